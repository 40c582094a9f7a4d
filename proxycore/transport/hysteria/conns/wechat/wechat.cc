#include "proxycore/transport/hysteria/conns/wechat/wechat.h"

#include <openssl/rand.h>

#include <atomic>
#include <vector>

#include "proxycore/log/log.h"

namespace quarl::hysteria {

namespace {

namespace asio = boost::asio;

class ObfsWeChatUDPConn final : public net::PacketConn {
 public:
  ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn)
      : orig_(std::move(orig)), obfs_(std::move(obfs)), sn_(sn), read_buf_(65535) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto p = co_await orig_->ReadFrom(read_buf_);
      if (!p) co_return Unexpected(p.error());
      if (p->n <= kWeChatHeaderSize) co_return Packet{0, p->from};
      const size_t n =
          obfs_->Deobfuscate(std::span(read_buf_).subspan(kWeChatHeaderSize, p->n - kWeChatHeaderSize), buf);
      if (n > 0) co_return Packet{n, p->from};
    }
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    std::vector<uint8_t> out(kWeChatHeaderSize + buf.size() + obfs_->Overhead());
    const uint32_t sn = sn_.fetch_add(1);
    const uint8_t head[kWeChatHeaderSize] = {0xa1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8),
                                             uint8_t(sn), 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    std::copy(std::begin(head), std::end(head), out.begin());
    const size_t n = obfs_->Obfuscate(buf, std::span(out).subspan(kWeChatHeaderSize));
    auto w = co_await orig_->WriteTo(std::span(out).first(kWeChatHeaderSize + n), to);
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }
  Result<void> Close() override { return orig_->Close(); }
  net::Socksaddr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return orig_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return orig_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return orig_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return orig_.get(); }

 private:
  net::PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::atomic<uint32_t> sn_;
  std::vector<uint8_t> read_buf_;
};

}  // namespace

net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, int64_t first_sn) {
  if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
  uint32_t sn = static_cast<uint32_t>(first_sn);
  if (first_sn < 0) {
    uint16_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    sn = r;
  }
  log::Infoln("new wechat");
  return std::make_shared<ObfsWeChatUDPConn>(std::move(orig), std::move(obfs), sn);
}

}  // namespace quarl::hysteria
