#include "proxycore/transport/tuic/common/address.h"

#include <fmt/format.h>

#include "proxycore/constant/metadata.h"

namespace quarl::tuic {

Result<uint8_t> Reader::Byte() {
  if (off_ >= in_.size()) return Unexpected(ErrUnexpectedEOF);
  return in_[off_++];
}

Result<uint16_t> Reader::U16() {
  auto b = Take(2);
  if (!b) return Unexpected(b.error());
  return static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
}

Result<uint32_t> Reader::U32() {
  auto b = Take(4);
  if (!b) return Unexpected(b.error());
  return uint32_t{(*b)[0]} << 24 | uint32_t{(*b)[1]} << 16 | uint32_t{(*b)[2]} << 8 | (*b)[3];
}

Result<std::span<const uint8_t>> Reader::Take(size_t n) {
  if (in_.size() - off_ < n) return Unexpected(ErrUnexpectedEOF);
  auto out = in_.subspan(off_, n);
  off_ += n;
  return out;
}

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

void Address::WriteTo(Bytes& out, bool v5) const {
  out.push_back(type);
  if (v5 && type == kAddrNone) return;
  out.insert(out.end(), addr.begin(), addr.end());
  PutU16(out, port);
}

namespace {

netip::Addr IPOf(const Bytes& b) {
  if (b.size() == 4) return netip::Addr::From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return netip::Addr::From16(a);
  }
  return {};
}

std::string DomainOf(const Bytes& b) {
  if (b.empty()) return {};
  return std::string(b.begin() + 1, b.end());
}

}  // namespace

std::string Address::String() const {
  if (type == kAddrDomain) {
    std::string name = DomainOf(addr);
    if (name.find(':') != std::string::npos) return fmt::format("[{}]:{}", name, port);
    return fmt::format("{}:{}", name, port);
  }
  netip::Addr ip = IPOf(addr);
  if (!ip.IsValid()) return "invalid AddrPort";
  return net::Socksaddr{ip, {}, port}.String();
}

socks5::Addr Address::SocksAddr() const {
  socks5::Addr out;
  out.reserve(addr.size() + 3);
  switch (type) {
    case kAddrDomain:
      out.push_back(3);
      break;
    case kAddrIPv4:
      out.push_back(1);
      break;
    case kAddrIPv6:
      out.push_back(4);
      break;
    default:
      out.push_back(0);
  }
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

net::Socksaddr Address::UDPAddr() const { return net::Socksaddr{IPOf(addr), {}, port}; }

std::optional<net::Socksaddr> Address::Socksaddr() const {
  if (type == kAddrDomain) {
    std::string name = DomainOf(addr);
    if (name.empty()) return std::nullopt;
    return net::Socksaddr::FromFqdn(std::move(name), port);
  }
  netip::Addr ip = IPOf(addr);
  if (!ip.IsValid() || (type == kAddrIPv4) != ip.Is4()) return std::nullopt;
  return net::Socksaddr{ip, {}, port};
}

Result<Address> ReadAddress(Reader& r, bool v5) {
  Address a;
  auto t = r.Byte();
  if (!t) return Unexpected(t.error());
  a.type = *t;
  if (v5 && a.type == kAddrNone) return a;
  size_t n = 0;
  switch (a.type) {
    case kAddrDomain: {
      auto len = r.Byte();
      if (!len) return Unexpected(len.error());
      a.addr.push_back(*len);
      n = *len;
      break;
    }
    case kAddrIPv4:
      n = 4;
      break;
    case kAddrIPv6:
      n = 16;
      break;
    default:
      break;
  }
  auto b = r.Take(n);
  if (!b) return Unexpected(b.error());
  a.addr.insert(a.addr.end(), b->begin(), b->end());
  auto port = r.U16();
  if (!port) return Unexpected(port.error());
  a.port = *port;
  return a;
}

namespace {

Result<Address> DomainAddress(const std::string& host, uint16_t port) {
  if (host.size() > 255) return Unexpected(ErrHostTooLong);
  Address a{kAddrDomain, {static_cast<uint8_t>(host.size())}, port};
  a.addr.insert(a.addr.end(), host.begin(), host.end());
  return a;
}

}  // namespace

Result<Address> NewAddress(const constant::Metadata& m) {
  if (!m.Host.empty()) return DomainAddress(m.Host, m.DstPort);
  if (m.DstIP.IsValid()) {
    if (m.DstIP.Is4()) {
      auto b = m.DstIP.As4();
      return Address{kAddrIPv4, {b.begin(), b.end()}, m.DstPort};
    }
    auto b = m.DstIP.As16();
    return Address{kAddrIPv6, {b.begin(), b.end()}, m.DstPort};
  }
  return Address{kAddrDomain, {0}, m.DstPort};
}

Address NewAddressAddrPort(const netip::Addr& ip, uint16_t port) {
  netip::Addr a = ip.Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    return Address{kAddrIPv4, {b.begin(), b.end()}, port};
  }
  if (a.IsValid()) {
    auto b = a.As16();
    return Address{kAddrIPv6, {b.begin(), b.end()}, port};
  }
  return Address{kAddrIPv6, {}, port};
}

Result<Address> NewAddressSocksaddr(const net::Socksaddr& a) {
  if (a.IsIP()) return NewAddressAddrPort(a.addr, a.port);
  if (auto ip = netip::Addr::Parse(a.fqdn)) return NewAddressAddrPort(*ip, a.port);
  return DomainAddress(a.fqdn, a.port);
}

}  // namespace quarl::tuic
