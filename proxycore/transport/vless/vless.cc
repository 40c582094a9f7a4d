#include "proxycore/transport/vless/vless.h"

#include <algorithm>
#include <array>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/pool/pool.h"
#include "proxycore/transport/vless/vision/vision.h"

namespace quarl::vless {

namespace {

// Reads and drops `n` bytes of the stream.
asio::awaitable<Result<void>> Skip(net::Conn& r, size_t n) {
  std::array<uint8_t, 1024> scratch;
  while (n > 0) {
    size_t k = std::min(n, scratch.size());
    if (auto x = co_await net::io::ReadFull(r, std::span(scratch.data(), k)); !x) {
      co_return Unexpected(x.error());
    }
    n -= k;
  }
  co_return Result<void>{};
}

}  // namespace

std::vector<uint8_t> EncodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  auto field = [&out](uint8_t tag, std::span<const uint8_t> v) {
    if (v.empty()) return;  // proto3 leaves empty fields out
    out.push_back(tag);
    size_t n = v.size();
    while (n >= 0x80) {
      out.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), v.begin(), v.end());
  };
  field(0x0a, std::span(reinterpret_cast<const uint8_t*>(a.Flow.data()), a.Flow.size()));
  field(0x12, a.Seed);
  return out;
}

Result<DstAddr> NewDstAddr(std::string_view host, const netip::Addr& ip, uint16_t port, bool udp,
                           bool mux) {
  DstAddr d;
  d.UDP = udp;
  d.Port = port;
  d.Mux = udp && mux;
  if (!host.empty() || !ip.IsValid()) {
    if (host.size() > 255) return Unexpected(Error("domain name too long"));
    d.AddrType = kAtypDomainName;
    d.Addr.reserve(1 + host.size());
    d.Addr.push_back(static_cast<uint8_t>(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (ip.Is4() || ip.Is4In6()) {
    d.AddrType = kAtypIPv4;
    auto b = ip.Unmap().As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = kAtypIPv6;
    auto b = ip.As16();
    d.Addr.assign(b.begin(), b.end());
  }
  return d;
}

std::vector<uint8_t> EncodeRequest(const utils::UUID& id, std::span<const uint8_t> addons,
                                   const DstAddr& dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> b;
  b.reserve(payload.size() + 22 + addons.size() + dst.Addr.size());
  b.push_back(kVersion);
  b.insert(b.end(), id.bytes.begin(), id.bytes.end());
  b.push_back(static_cast<uint8_t>(addons.size()));
  b.insert(b.end(), addons.begin(), addons.end());
  if (dst.Mux) {
    b.push_back(kCommandMux);
  } else {
    b.push_back(dst.UDP ? kCommandUDP : kCommandTCP);
    b.push_back(static_cast<uint8_t>(dst.Port >> 8));
    b.push_back(static_cast<uint8_t>(dst.Port));
    b.push_back(dst.AddrType);
    b.insert(b.end(), dst.Addr.begin(), dst.Addr.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Client::Client(utils::UUID id, std::optional<Addons> addons)
    : id_(id), addons_(std::move(addons)) {
  if (addons_) addons_wire_ = EncodeAddons(*addons_);
}

Result<net::ConnPtr> Client::StreamConn(net::ConnPtr carrier, const DstAddr& dst) const {
  auto c = std::make_shared<Conn>(carrier, id_, addons_wire_, dst);
  if (addons_ && addons_->Flow == kXRV) return vision::NewConn(c, carrier, id_);
  return net::ConnPtr(c);
}

Result<Client> NewClient(std::string_view user, std::optional<Addons> addons) {
  if (user.empty()) return Unexpected(Error("empty uuid"));
  return Client(utils::UUIDMap(user), std::move(addons));
}

Conn::Conn(net::ConnPtr carrier, utils::UUID id, std::vector<uint8_t> addons, DstAddr dst)
    : WrapperConn(std::move(carrier)), id_(id), addons_(std::move(addons)), dst_(std::move(dst)) {}

asio::awaitable<Result<void>> ReadResponse(net::Conn& c) {
  std::array<uint8_t, 2> head;
  if (auto r = co_await net::io::ReadFull(c, head); !r) co_return Unexpected(r.error());
  if (head[0] != kVersion) co_return Unexpected(Error("unexpected response version"));
  // A failure here shows on the next read.
  (void)co_await Skip(c, head[1]);
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (!received_.load()) {
    if (auto r = co_await ReadResponse(*inner_); !r) co_return Unexpected(r.error());
    received_.store(true);
  }
  co_return co_await inner_->Read(buf);
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  if (sent_.load()) co_return co_await inner_->Write(buf);
  auto req = EncodeRequest(id_, addons_, dst_, buf);
  auto w = co_await inner_->Write(req);
  if (!w) co_return Unexpected(w.error());
  sent_.store(true);
  co_return buf.size();
}

asio::awaitable<Result<net::PacketConn::Packet>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  std::array<uint8_t, 2> len_bytes;
  if (auto r = co_await net::io::ReadFull(*stream_, len_bytes); !r) {
    co_return Unexpected(r.error());
  }
  size_t length = size_t(len_bytes[0]) << 8 | len_bytes[1];
  if (length > buf.size()) {
    // The datagram is passed over, so the next read starts at a frame.
    if (auto r = co_await Skip(*stream_, length); !r) co_return Unexpected(r.error());
    co_return Unexpected(ErrShortBuffer);
  }
  if (auto r = co_await net::io::ReadFull(*stream_, buf.first(length)); !r) {
    co_return Unexpected(r.error());
  }
  co_return Packet{length, remote_};
}

asio::awaitable<Result<net::WaitReadResult>> PacketConn::WaitReadFrom() {
  std::array<uint8_t, 2> len_bytes;
  if (auto r = co_await net::io::ReadFull(*stream_, len_bytes); !r) {
    co_return Unexpected(r.error());
  }
  size_t length = size_t(len_bytes[0]) << 8 | len_bytes[1];
  net::WaitReadResult out;
  out.from = remote_;
  if (length == 0) co_return out;
  auto buf = std::make_shared<pool::Buffer>(pool::Get(length));
  if (auto r = co_await net::io::ReadFull(*stream_, buf->span()); !r) {
    co_return Unexpected(r.error());
  }
  out.data = buf->span();
  out.put = [buf]() mutable { buf.reset(); };
  co_return out;
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b,
                                                    const net::Socksaddr&) {
  // A longer datagram cannot be framed as one; cut, it would reach the
  // destination as several.
  if (b.size() > kMaxPacketSize) {
    co_return Unexpected(
        Errorf("packet too large: {} bytes, at most {}", b.size(), kMaxPacketSize));
  }
  pool::Buffer f = pool::Get(b.size() + 2);
  f[0] = static_cast<uint8_t>(b.size() >> 8);
  f[1] = static_cast<uint8_t>(b.size());
  if (!b.empty()) std::copy(b.begin(), b.end(), f.data() + 2);
  auto w = co_await stream_->Write(f.span());
  if (!w) co_return Unexpected(w.error());
  co_return b.size();
}

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr stream, net::Socksaddr remote) {
  return std::make_shared<PacketConn>(std::move(stream), std::move(remote));
}

}  // namespace quarl::vless
