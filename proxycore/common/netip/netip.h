// IP addresses, address-port pairs and prefixes as small value types.
//
//   auto a = netip::Addr::Parse("fe80::1%eth0");   // std::optional<Addr>
//   a->Zone();                                      // "eth0"
//   netip::Addr::Parse("::ffff:1.2.3.4")->Unmap();  // 1.2.3.4
//   netip::Prefix::Parse("10.0.0.0/8")->Contains(*netip::Addr::Parse("10.1.2.3"));
//
// A default-constructed Addr is "absent" (IsValid() false); the core uses it
// wherever an address may be missing. Addresses compare and hash by family,
// bytes and zone. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are IPv6 until
// Unmap() is called; callers that want them treated as IPv4 unmap first.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace quarl::netip {

class Addr {
 public:
  Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);
  // Parses dotted IPv4 or IPv6 text (an IPv6 text may carry "%zone").
  // Brackets are not accepted. Returns nullopt on any malformed input.
  static std::optional<Addr> Parse(std::string_view text);
  // The unspecified addresses 0.0.0.0 and ::.
  static Addr IPv4Unspecified();
  static Addr IPv6Unspecified();

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // ::ffff:a.b.c.d becomes a.b.c.d (zone dropped); anything else unchanged.
  Addr Unmap() const;
  // 0 (absent), 32 or 128.
  int BitLen() const { return bits_; }

  // IPv4 bytes (only meaningful when Is4()).
  std::array<uint8_t, 4> As4() const;
  // 16-byte form; IPv4 addresses are returned IPv4-mapped.
  std::array<uint8_t, 16> As16() const;
  // Raw bytes as stored: 4 for IPv4, 16 for IPv6.
  const uint8_t* data() const { return bytes_.data() + (bits_ == 32 ? 12 : 0); }
  size_t size() const { return bits_ / 8; }

  std::string_view Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // The next and previous address in the same family; absent on overflow.
  Addr Next() const;
  Addr Prev() const;

  // Dotted IPv4; canonical short IPv6 (RFC 5952) with "%zone"; "invalid IP"
  // for an absent address.
  std::string String() const;

  // Fills a sockaddr_in/sockaddr_in6 with this address and port; returns its
  // length, 0 for an absent address.
  unsigned ToSockaddr(uint16_t port, sockaddr_storage* out) const;
  // Reads an AF_INET/AF_INET6 sockaddr; absent for other families.
  static Addr FromSockaddr(const sockaddr* sa, uint16_t* port = nullptr);

  friend bool operator==(const Addr& a, const Addr& b) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  // Bytes are stored in the 16-byte form; IPv4 lives in the last four bytes
  // behind ::ffff: so that comparisons stay simple.
  std::array<uint8_t, 16> bytes_{};
  uint8_t bits_ = 0;
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  // "1.2.3.4:80" or "[::1]:80" (the bracketed form may carry a zone).
  static std::optional<AddrPort> Parse(std::string_view text);

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80"; "invalid AddrPort" when absent.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  // bits must be within 0..addr.BitLen(); otherwise the prefix is invalid.
  Prefix(Addr addr, int bits);

  // "10.0.0.0/8", "2001:db8::/32". Host bits may be set (Masked() clears
  // them). Zones are refused.
  static std::optional<Prefix> Parse(std::string_view text);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  // Same family and within the prefix. IPv4 never matches an IPv6 prefix and
  // vice versa; unmap first where mapped addresses must match IPv4 prefixes.
  bool Contains(const Addr& a) const;
  // The prefix with host bits cleared.
  Prefix Masked() const;
  // First and last address covered.
  Addr First() const { return Masked().addr(); }
  Addr Last() const;
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// Splits "host:port" at the last colon; an IPv6 host stands in brackets.
// Returns nullopt when there is no port separator or the brackets are wrong
// (the error text of such a split is "missing port in address").
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quarl::netip

template <>
struct std::hash<quarl::netip::Addr> {
  size_t operator()(const quarl::netip::Addr& a) const noexcept;
};
template <>
struct std::hash<quarl::netip::AddrPort> {
  size_t operator()(const quarl::netip::AddrPort& a) const noexcept;
};
