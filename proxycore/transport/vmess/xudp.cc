#include "proxycore/transport/vmess/xudp.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/pool/pool.h"
#include "proxycore/common/utils/utils.h"

namespace quarl::vmess {

namespace {

constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 2;
constexpr uint8_t kAtypIPv6 = 3;

void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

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

// Parses "network, port, address" at the start of `m`; the count of bytes
// it took goes to `used`.
Result<net::Socksaddr> ParseAddr(std::span<const uint8_t> m, size_t& used) {
  if (m.size() < 4) return Unexpected(Error("xudp: short address"));
  uint16_t port = BE16(&m[1]);
  uint8_t atyp = m[3];
  auto a = m.subspan(4);
  switch (atyp) {
    case kAtypIPv4: {
      if (a.size() < 4) return Unexpected(Error("xudp: short address"));
      std::array<uint8_t, 4> b;
      std::copy_n(a.begin(), 4, b.begin());
      used = 4 + 4;
      return net::Socksaddr{netip::Addr::From4(b), {}, port};
    }
    case kAtypIPv6: {
      if (a.size() < 16) return Unexpected(Error("xudp: short address"));
      std::array<uint8_t, 16> b;
      std::copy_n(a.begin(), 16, b.begin());
      used = 4 + 16;
      return net::Socksaddr{netip::Addr::From16(b).Unmap(), {}, port};
    }
    case kAtypDomain: {
      if (a.empty() || a[0] == 0 || a.size() < size_t{1} + a[0]) return Unexpected(Error("xudp: short address"));
      std::string name(a.begin() + 1, a.begin() + 1 + a[0]);
      used = 4 + 1 + a[0];
      // A reply may name its source by a literal address.
      if (auto ip = netip::Addr::Parse(name)) return net::Socksaddr{ip->Unmap(), {}, port};
      return net::Socksaddr::FromFqdn(std::move(name), port);
    }
    default:
      return Unexpected(Errorf("xudp: unknown address type {}", atyp));
  }
}

// The address type and bytes of `to`.
Result<void> AppendAddr(std::vector<uint8_t>& addr, const net::Socksaddr& to) {
  if (to.IsIP()) {
    netip::Addr ip = to.addr.Unmap();
    if (ip.Is4()) {
      addr.push_back(kAtypIPv4);
      auto b = ip.As4();
      addr.insert(addr.end(), b.begin(), b.end());
    } else {
      addr.push_back(kAtypIPv6);
      auto b = ip.As16();
      addr.insert(addr.end(), b.begin(), b.end());
    }
    return {};
  }
  if (to.fqdn.empty()) return Unexpected(Error("address is invalid"));
  if (to.fqdn.size() > 255) return Unexpected(Error("domain name too long"));
  addr.push_back(kAtypDomain);
  addr.push_back(static_cast<uint8_t>(to.fqdn.size()));
  addr.insert(addr.end(), to.fqdn.begin(), to.fqdn.end());
  return {};
}

}  // namespace

XUDPGlobalID GlobalID(std::string_view source) {
  uint64_t h = utils::MapHash(source);
  XUDPGlobalID id;
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
  return id;
}

Result<std::vector<uint8_t>> EncodeXUDPFrame(bool first, const net::Socksaddr& to,
                                             const XUDPGlobalID& id,
                                             std::span<const uint8_t> payload) {
  if (payload.size() > kXUDPMaxPacketSize) {
    return Unexpected(
        Errorf("packet too large: {} bytes, at most {}", payload.size(), kXUDPMaxPacketSize));
  }
  std::vector<uint8_t> addr;
  addr.reserve(2 + to.fqdn.size());
  if (auto a = AppendAddr(addr, to); !a) return Unexpected(a.error());
  size_t meta = 2 + 1 + 1 + 1 + 2 + addr.size() + (first ? id.size() : 0);
  std::vector<uint8_t> f;
  f.reserve(2 + meta + 2 + payload.size());
  Put16(f, meta);
  Put16(f, 0);  // session ID
  f.push_back(first ? kXUDPStatusNew : kXUDPStatusKeep);
  f.push_back(kXUDPOptionData);
  f.push_back(kXUDPNetworkUDP);
  Put16(f, to.port);
  f.insert(f.end(), addr.begin(), addr.end());
  if (first) f.insert(f.end(), id.begin(), id.end());
  Put16(f, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> XUDPEndFrame() { return {0x00, 0x04, 0x00, 0x00, kXUDPStatusEnd, 0x00}; }

Result<MuxMeta> ParseMuxMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return Unexpected(Errorf("xudp: invalid metadata length {}", meta.size()));
  MuxMeta m;
  m.id = BE16(meta.data());
  m.status = meta[2];
  m.option = meta[3];
  switch (m.status) {
    case kXUDPStatusNew:
    case kXUDPStatusKeep:
      if (meta.size() > 4) {
        size_t used = 0;
        auto a = ParseAddr(meta.subspan(4), used);
        if (!a) return Unexpected(a.error());
        m.has_addr = true;
        m.network = meta[4];
        m.addr = std::move(*a);
        auto rest = meta.subspan(4 + used);
        if (m.status == kXUDPStatusNew && rest.size() >= m.global_id.size()) {
          m.has_global_id = true;
          std::copy_n(rest.begin(), m.global_id.size(), m.global_id.begin());
        }
      }
      break;
    case kXUDPStatusEnd:
    case kXUDPStatusKeepAlive:
      break;
    default:
      return Unexpected(Errorf("xudp: unknown frame status {}", m.status));
  }
  return m;
}

Result<std::vector<uint8_t>> EncodeMuxHead(uint16_t id, uint8_t status, uint8_t option,
                                           uint8_t network, const net::Socksaddr* addr,
                                           size_t data_len) {
  std::vector<uint8_t> a;
  if (addr) {
    if (auto r = AppendAddr(a, *addr); !r) return Unexpected(r.error());
  }
  std::vector<uint8_t> f;
  f.reserve(2 + 4 + 3 + a.size() + 2);
  Put16(f, 4 + (addr ? 3 + a.size() : 0));
  Put16(f, id);
  f.push_back(status);
  f.push_back(option);
  if (addr) {
    f.push_back(network);
    Put16(f, addr->port);
    f.insert(f.end(), a.begin(), a.end());
  }
  if (option & kXUDPOptionData) Put16(f, data_len);
  return f;
}

asio::awaitable<Result<XUDPFrame>> ReadXUDPFrameHead(net::Conn& r) {
  std::array<uint8_t, 2> len;
  if (auto x = co_await net::io::ReadFull(r, len); !x) co_return Unexpected(x.error());
  size_t meta_len = BE16(len.data());
  if (meta_len < 4) co_return Unexpected(Errorf("xudp: invalid metadata length {}", meta_len));
  // At most 65535 bytes: the length field's own limit.
  std::vector<uint8_t> meta(meta_len);
  if (auto x = co_await net::io::ReadFull(r, meta); !x) co_return Unexpected(x.error());
  auto m = ParseMuxMeta(meta);
  if (!m) co_return Unexpected(m.error());
  XUDPFrame f;
  f.status = m->status;
  f.has_addr = m->has_addr;
  f.addr = std::move(m->addr);
  if (m->option & kXUDPOptionData) {
    if (auto x = co_await net::io::ReadFull(r, len); !x) co_return Unexpected(x.error());
    f.length = BE16(len.data());
  }
  co_return f;
}

asio::awaitable<Result<XUDPFrame>> XUDPConn::NextDatagram() {
  for (;;) {
    auto f = co_await ReadXUDPFrameHead(*stream_);
    if (!f) co_return Unexpected(f.error());
    if (f->status == kXUDPStatusEnd) {
      if (auto x = co_await Skip(*stream_, f->length); !x) co_return Unexpected(x.error());
      co_return Unexpected(ErrEOF);
    }
    if (f->status == kXUDPStatusKeepAlive) {
      if (auto x = co_await Skip(*stream_, f->length); !x) co_return Unexpected(x.error());
      continue;
    }
    if (!f->has_addr) f->addr = dest_;
    co_return f;
  }
}

asio::awaitable<Result<net::PacketConn::Packet>> XUDPConn::ReadFrom(std::span<uint8_t> buf) {
  auto f = co_await NextDatagram();
  if (!f) co_return Unexpected(f.error());
  size_t n = std::min(f->length, buf.size());
  if (auto x = co_await net::io::ReadFull(*stream_, buf.first(n)); !x) {
    co_return Unexpected(x.error());
  }
  // One datagram per call: what did not fit the buffer is dropped.
  if (auto x = co_await Skip(*stream_, f->length - n); !x) co_return Unexpected(x.error());
  co_return Packet{n, std::move(f->addr)};
}

asio::awaitable<Result<net::WaitReadResult>> XUDPConn::WaitReadFrom() {
  auto f = co_await NextDatagram();
  if (!f) co_return Unexpected(f.error());
  net::WaitReadResult out;
  out.from = std::move(f->addr);
  if (f->length == 0) co_return out;
  auto buf = std::make_shared<pool::Buffer>(pool::Get(f->length));
  if (auto x = co_await net::io::ReadFull(*stream_, buf->span()); !x) {
    co_return Unexpected(x.error());
  }
  out.data = buf->span();
  out.put = [buf]() mutable { buf.reset(); };
  co_return out;
}

asio::awaitable<Result<size_t>> XUDPConn::WriteTo(std::span<const uint8_t> b,
                                                  const net::Socksaddr& to) {
  bool first = !opened_.load();
  auto f = EncodeXUDPFrame(first, to, id_, b);
  if (!f) co_return Unexpected(f.error());
  auto w = co_await stream_->Write(*f);
  if (!w) co_return Unexpected(w.error());
  opened_.store(true);
  co_return b.size();
}

std::shared_ptr<XUDPConn> NewXUDPConn(net::ConnPtr stream, net::Socksaddr dest, XUDPGlobalID id) {
  return std::make_shared<XUDPConn>(std::move(stream), std::move(dest), id);
}

}  // namespace quarl::vmess
