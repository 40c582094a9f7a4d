#include "proxycore/transport/vmess/packetaddr.h"

#include <algorithm>
#include <cstring>

namespace quarl::vmess {

namespace {

const Error ErrPacketAddrName =
    Error::Sentinel("packet-addr: only IP destinations can be carried");
const Error ErrPacketAddrShort = Error::Sentinel("packet-addr: bad packet address");

}  // namespace

net::Socksaddr PacketAddrDestination() {
  return net::Socksaddr::FromFqdn(std::string(kPacketAddrFqdn), 443);
}

bool IsPacketAddrDestination(const net::Socksaddr& a) {
  return a.IsFqdn() && a.fqdn == kPacketAddrFqdn;
}

Result<std::vector<uint8_t>> EncodePacketAddr(const net::Socksaddr& to,
                                              std::span<const uint8_t> payload) {
  if (!to.IsIP()) return Unexpected(ErrPacketAddrName);
  std::vector<uint8_t> out;
  out.reserve(kPacketAddrMaxHeader + payload.size());
  auto ip = to.addr.Unmap();
  if (ip.Is4()) {
    out.push_back(kPacketAddrIPv4);
    auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kPacketAddrIPv6);
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(uint8_t(to.port >> 8));
  out.push_back(uint8_t(to.port));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<PacketAddrHeader> DecodePacketAddr(std::span<const uint8_t> p) {
  if (p.empty()) return Unexpected(ErrPacketAddrShort);
  PacketAddrHeader h;
  size_t alen = 0;
  if (p[0] == kPacketAddrIPv4) {
    alen = 4;
  } else if (p[0] == kPacketAddrIPv6) {
    alen = 16;
  } else {
    return Unexpected(ErrPacketAddrShort);
  }
  if (p.size() < 1 + alen + 2) return Unexpected(ErrPacketAddrShort);
  if (alen == 4) {
    h.addr.addr = netip::Addr::From4({p[1], p[2], p[3], p[4]});
  } else {
    std::array<uint8_t, 16> b;
    std::copy_n(p.begin() + 1, 16, b.begin());
    h.addr.addr = netip::Addr::From16(b).Unmap();
  }
  h.addr.port = uint16_t(p[1 + alen] << 8 | p[2 + alen]);
  h.size = 1 + alen + 2;
  return h;
}

asio::awaitable<Result<net::PacketConn::Packet>> PacketAddrConn::ReadFrom(
    std::span<uint8_t> buf) {
  if (in_.empty()) in_.resize(65535 + kPacketAddrMaxHeader);
  for (;;) {
    auto r = co_await inner_->ReadFrom(in_);
    if (!r) co_return Unexpected(r.error());
    auto h = DecodePacketAddr(std::span(in_.data(), r->n));
    // A reply whose source cannot be told is of no use to anyone.
    if (!h) continue;
    size_t n = std::min(buf.size(), r->n - h->size);
    if (n > 0) std::memcpy(buf.data(), in_.data() + h->size, n);
    co_return Packet{n, h->addr};
  }
}

asio::awaitable<Result<size_t>> PacketAddrConn::WriteTo(std::span<const uint8_t> buf,
                                                        const net::Socksaddr& to) {
  auto p = EncodePacketAddr(to, buf);
  if (!p) co_return Unexpected(p.error());
  auto w = co_await inner_->WriteTo(*p, PacketAddrDestination());
  if (!w) co_return Unexpected(w.error());
  co_return buf.size();
}

std::shared_ptr<PacketAddrConn> NewPacketAddrConn(net::PacketConnPtr inner) {
  return std::make_shared<PacketAddrConn>(std::move(inner));
}

}  // namespace quarl::vmess
