#include "proxycore/common/netip/netip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quarl::netip {

namespace {
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  std::memcpy(a.bytes_.data(), kV4MappedPrefix.data(), 12);
  std::memcpy(a.bytes_.data() + 12, b.data(), 4);
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.bytes_ = b;
  a.bits_ = 128;
  return a;
}

Addr Addr::IPv4Unspecified() { return From4({0, 0, 0, 0}); }
Addr Addr::IPv6Unspecified() { return From16({}); }

std::optional<Addr> Addr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  // The C parsers below stop at a NUL; "1.2.3.4\0junk" is not an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    // inet_pton accepts exactly four decimal parts without leading zeros
    // trouble (it refuses "01.2.3.4" style octal), which is what we want.
    in_addr v4;
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &v4, 4);
    return From4(b);
  }
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &v6, 16);
  Addr a = From16(b);
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::Is4In6() const {
  return bits_ == 128 && std::memcmp(bytes_.data(), kV4MappedPrefix.data(), 12) == 0;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::array<uint8_t, 4> Addr::As4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}
std::array<uint8_t, 16> Addr::As16() const { return bytes_; }

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  if (a.bits_ == 128) a.zone_ = std::move(zone);
  return a;
}

bool Addr::IsUnspecified() const {
  if (bits_ == 32) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (bits_ == 128) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool Addr::IsLoopback() const {
  if (bits_ == 32) return bytes_[12] == 127;
  if (bits_ == 128) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return bytes_ == one;
  }
  return false;
}

bool Addr::IsMulticast() const {
  if (bits_ == 32) return (bytes_[12] & 0xf0) == 0xe0;
  if (bits_ == 128) return bytes_[0] == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  if (bits_ == 32) return bytes_[12] == 169 && bytes_[13] == 254;
  if (bits_ == 128) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsPrivate() const {
  if (bits_ == 32) {
    uint8_t a = bytes_[12], b = bytes_[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (bits_ == 128) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (bits_ == 32 && As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr a = *this;
  int lo = bits_ == 32 ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return {};
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  Addr a = *this;
  int lo = bits_ == 32 ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return {};
}

std::string Addr::String() const {
  if (bits_ == 32) {
    return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  if (bits_ == 128) {
    std::string s;
    if (Is4In6()) {
      s = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    } else {
      // RFC 5952 by hand: inet_ntop writes some other addresses (::a00:1) in
      // the deprecated IPv4-compatible dotted form.
      uint16_t w[8];
      for (int i = 0; i < 8; ++i)
        w[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
      int best = -1, best_len = 0;
      for (int i = 0; i < 8;) {
        if (w[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j;
      }
      if (best_len < 2) best = -1;  // a single zero group is not shortened
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          s += "::";
          i += best_len - 1;
          continue;
        }
        if (!s.empty() && s.back() != ':') s += ':';
        s += fmt::format("{:x}", w[i]);
      }
    }
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  return "invalid IP";
}

unsigned Addr::ToSockaddr(uint16_t port, sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (bits_ == 32) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, bytes_.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  if (bits_ == 128) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, bytes_.data(), 16);
    if (!zone_.empty()) {
      // A numeric zone is an interface index; one too large for the field
      // (zones come from outside text) names no interface rather than
      // throwing.
      uint32_t idx = 0;
      const char* end = zone_.data() + zone_.size();
      auto [ptr, ec] = std::from_chars(zone_.data(), end, idx);
      if (ptr != end || ec == std::errc::invalid_argument) {
        idx = if_nametoindex(zone_.c_str());
      } else if (ec != std::errc()) {
        idx = 0;
      }
      sin6->sin6_scope_id = idx;
    }
    return sizeof(sockaddr_in6);
  }
  return 0;
}

Addr Addr::FromSockaddr(const sockaddr* sa, uint16_t* port) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    if (port) *port = ntohs(sin->sin_port);
    return From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    if (port) *port = ntohs(sin6->sin6_port);
    Addr a = From16(b);
    if (sin6->sin6_scope_id) {
      char name[IF_NAMESIZE];
      if (if_indextoname(sin6->sin6_scope_id, name)) {
        a.zone_ = name;
      } else {
        a.zone_ = std::to_string(sin6->sin6_scope_id);
      }
    }
    return a;
  }
  return {};
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp || hp->port.empty() || hp->port.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto a = Addr::Parse(hp->host);
  if (!a) return std::nullopt;
  // An IPv6 address must have been bracketed.
  if (a->Is6() && (text.empty() || text.front() != '[')) return std::nullopt;
  return AddrPort(*a, static_cast<uint16_t>(port));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  return JoinHostPort(addr_.String(), std::to_string(port_));
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

Prefix::Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {
  if (!addr_.IsValid() || bits < 0 || bits > addr_.BitLen()) {
    addr_ = {};
    bits_ = -1;
  }
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = Addr::Parse(text.substr(0, slash));
  if (!a || !a->Zone().empty()) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return std::nullopt;
  return Prefix(*a, bits);
}

// Compares the first bits_ bits in place: rule matching and the fake-IP
// pool ask this for every connection and every answer.
bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  const auto x = a.As16(), y = addr_.As16();
  int i = 128 - addr_.BitLen();  // IPv4 lives in the last 32 bits
  const int end = i + bits_;
  for (; i + 8 <= end; i += 8) {
    if (x[i / 8] != y[i / 8]) return false;
  }
  if (i == end) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - (end - i)));
  return ((x[i / 8] ^ y[i / 8]) & mask) == 0;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  int total = addr_.BitLen();
  int offset = 128 - total;  // IPv4 lives in the last 32 bits
  for (int i = offset + bits_; i < 128; ++i) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  Addr m = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(m, bits_);
}

Addr Prefix::Last() const {
  if (!IsValid()) return {};
  auto b = Masked().addr().As16();
  int offset = 128 - addr_.BitLen();
  for (int i = offset + bits_; i < 128; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (port.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace quarl::netip

size_t std::hash<quarl::netip::Addr>::operator()(const quarl::netip::Addr& a) const noexcept {
  auto b = a.As16();
  uint64_t h1, h2;
  std::memcpy(&h1, b.data(), 8);
  std::memcpy(&h2, b.data() + 8, 8);
  size_t h = std::hash<uint64_t>()(h1 * 0x9e3779b97f4a7c15ULL ^ h2) ^ a.BitLen();
  if (!a.Zone().empty()) h ^= std::hash<std::string_view>()(a.Zone()) * 31;
  return h;
}

size_t std::hash<quarl::netip::AddrPort>::operator()(
    const quarl::netip::AddrPort& a) const noexcept {
  return std::hash<quarl::netip::Addr>()(a.addr()) * 65599 + a.port();
}
