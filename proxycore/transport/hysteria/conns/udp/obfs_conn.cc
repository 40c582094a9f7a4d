#include "proxycore/transport/hysteria/conns/udp/obfs_conn.h"

#include <vector>

namespace quarl::hysteria {

namespace {

namespace asio = boost::asio;

class ObfsUDPConn final : public net::PacketConn {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
      : orig_(std::move(orig)), obfs_(std::move(obfs)), read_buf_(65535) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto p = co_await orig_->ReadFrom(read_buf_);
      if (!p) co_return Unexpected(p.error());
      if (p->n == 0) co_return Packet{0, p->from};
      const size_t n = obfs_->Deobfuscate(std::span(read_buf_).first(p->n), buf);
      if (n > 0) co_return Packet{n, p->from};
    }
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    // Writes may overlap while one waits for the socket: each has its own buffer.
    std::vector<uint8_t> out(buf.size() + obfs_->Overhead());
    const size_t n = obfs_->Obfuscate(buf, out);
    auto w = co_await orig_->WriteTo(std::span(out).first(n), to);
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
  std::vector<uint8_t> read_buf_;  // one reader at a time
};

}  // namespace

net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  return std::make_shared<ObfsUDPConn>(std::move(orig), std::move(obfs));
}

}  // namespace quarl::hysteria
