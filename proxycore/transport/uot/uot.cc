#include "proxycore/transport/uot/uot.h"

#include <array>
#include <atomic>
#include <cstring>

#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::uot {

namespace {

asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> b) {
  auto r = co_await shadowaead::ReadFull(c, b);
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeFrame(const net::Socksaddr& addr,
                                         std::span<const uint8_t> data) {
  if (data.size() > 0xFFFF) return Unexpected(Errorf("datagram too large: {} bytes", data.size()));
  std::vector<uint8_t> out;
  out.reserve(data.size() + 24);
  if (addr.IsFqdn()) {
    if (addr.fqdn.size() > 255) return Unexpected(Error("domain name too long"));
    out.push_back(2);
    out.push_back(uint8_t(addr.fqdn.size()));
    out.insert(out.end(), addr.fqdn.begin(), addr.fqdn.end());
  } else if (addr.IsIP()) {
    auto ip = addr.addr.Unmap();
    if (ip.Is4()) {
      out.push_back(0);
      auto b = ip.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(1);
      auto b = ip.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    return Unexpected(Error("invalid address"));
  }
  out.push_back(uint8_t(addr.port >> 8));
  out.push_back(uint8_t(addr.port));
  out.push_back(uint8_t(data.size() >> 8));
  out.push_back(uint8_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

asio::awaitable<Result<net::PacketConn::Packet>> ReadFrame(net::Conn& c, std::span<uint8_t> buf) {
  uint8_t type;
  if (auto r = co_await ReadFull(c, {&type, 1}); !r) co_return Unexpected(r.error());
  net::Socksaddr from;
  auto more = [](Result<void> r) {
    return r ? r : Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
  };
  switch (type) {
    case 0: {
      std::array<uint8_t, 4> ip;
      if (auto r = more(co_await ReadFull(c, ip)); !r) co_return Unexpected(r.error());
      from.addr = netip::Addr::From4(ip);
      break;
    }
    case 1: {
      std::array<uint8_t, 16> ip;
      if (auto r = more(co_await ReadFull(c, ip)); !r) co_return Unexpected(r.error());
      from.addr = netip::Addr::From16(ip);
      break;
    }
    case 2: {
      uint8_t len;
      if (auto r = more(co_await ReadFull(c, {&len, 1})); !r) co_return Unexpected(r.error());
      std::string name(len, '\0');
      if (auto r = more(co_await ReadFull(c, {reinterpret_cast<uint8_t*>(name.data()), len})); !r) {
        co_return Unexpected(r.error());
      }
      from.fqdn = std::move(name);
      break;
    }
    default:
      co_return Unexpected(Errorf("unknown address type: {}", type));
  }
  uint8_t pl[4];
  if (auto r = more(co_await ReadFull(c, pl)); !r) co_return Unexpected(r.error());
  from.port = uint16_t(pl[0] << 8 | pl[1]);
  size_t len = size_t(pl[2]) << 8 | pl[3];
  size_t n = std::min(len, buf.size());
  if (auto r = more(co_await ReadFull(c, buf.first(n))); !r) co_return Unexpected(r.error());
  if (len > n) {
    std::vector<uint8_t> rest(len - n);
    if (auto r = more(co_await ReadFull(c, rest)); !r) co_return Unexpected(r.error());
  }
  co_return net::PacketConn::Packet{n, std::move(from)};
}

std::vector<uint8_t> EncodeRequest(bool is_connect, const net::Socksaddr& dest) {
  std::vector<uint8_t> out = {uint8_t(is_connect ? 1 : 0)};
  auto a = shadowsocks::EncodeAddr(dest);
  if (a) out.insert(out.end(), a->begin(), a->end());
  return out;
}

asio::awaitable<Result<Request>> ReadRequest(net::Conn& c) {
  uint8_t flag = 0;
  if (auto r = co_await ReadFull(c, {&flag, 1}); !r) co_return Unexpected(r.error());
  auto a = co_await socks5::ReadAddr(c);
  if (!a) co_return Unexpected(a.error());
  auto dest = a->Socksaddr();
  // An empty name is no destination either.
  if (!dest || !dest->IsValid()) co_return Unexpected(Errorf("invalid destination {}", a->String()));
  co_return Request{flag != 0, std::move(*dest)};
}

namespace {

class Conn final : public net::PacketConn {
 public:
  Conn(net::ConnPtr stream, net::Socksaddr dest, bool lazy, bool connect)
      : stream_(std::move(stream)),
        dest_(std::move(dest)),
        request_pending_(lazy),
        connect_(connect) {}

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    // Checked before anything is written, so the stream stays in step.
    auto frame = connect_ ? EncodeConnectFrame(b) : EncodeFrame(to, b);
    if (!frame) co_return Unexpected(frame.error());
    if (request_pending_) {
      auto req = EncodeRequest(connect_, dest_);
      frame->insert(frame->begin(), req.begin(), req.end());
    }
    auto w = co_await stream_->Write(*frame);
    if (!w) co_return Unexpected(w.error());
    request_pending_ = false;
    co_return b.size();
  }
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    if (connect_) co_return co_await ReadConnectFrame(buf);
    co_return co_await ReadFrame(*stream_, buf);
  }
  Result<void> Close() override { return stream_->Close(); }
  net::Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  static Result<std::vector<uint8_t>> EncodeConnectFrame(std::span<const uint8_t> data) {
    if (data.size() > 0xFFFF) return Unexpected(Errorf("datagram too large: {} bytes", data.size()));
    std::vector<uint8_t> out;
    out.reserve(2 + data.size());
    out.push_back(uint8_t(data.size() >> 8));
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  asio::awaitable<Result<Packet>> ReadConnectFrame(std::span<uint8_t> buf) {
    uint8_t l[2];
    if (auto r = co_await ReadFull(*stream_, l); !r) co_return Unexpected(r.error());
    size_t len = size_t(l[0]) << 8 | l[1];
    size_t n = std::min(len, buf.size());
    auto more = [](Result<void> r) {
      return r ? r : Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
    };
    if (auto r = more(co_await ReadFull(*stream_, buf.first(n))); !r) {
      co_return Unexpected(r.error());
    }
    if (len > n) {
      std::vector<uint8_t> rest(len - n);
      if (auto r = more(co_await ReadFull(*stream_, rest)); !r) co_return Unexpected(r.error());
    }
    co_return Packet{n, dest_};
  }

  net::ConnPtr stream_;
  net::Socksaddr dest_;
  bool request_pending_;
  const bool connect_;
};

}  // namespace

net::PacketConnPtr NewConn(net::ConnPtr stream, net::Socksaddr dest, bool lazy_request) {
  return std::make_shared<Conn>(std::move(stream), std::move(dest), lazy_request, false);
}

net::PacketConnPtr NewConnectConn(net::ConnPtr stream, net::Socksaddr dest, bool lazy_request) {
  return std::make_shared<Conn>(std::move(stream), std::move(dest), lazy_request, true);
}

}  // namespace quarl::uot
