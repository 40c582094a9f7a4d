// The pieces both TUIC versions share: the address form (type, bytes,
// port; version 5 adds the bare "none" type), the relay modes, the reader
// the command parsers work on, and the client's error values.
//
//   tuic::Reader r(datagram);
//   auto a = tuic::ReadAddress(r, /*v5=*/true);
//   a->String();                         // "1.2.3.4:53", "example.org:443"
//   Bytes out; a->WriteTo(out);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::constant {
struct Metadata;
}

namespace quarl::tuic {

namespace asio = boost::asio;

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kVersion4 = 0x04;
inline constexpr uint8_t kVersion5 = 0x05;

// How a client's UDP datagrams travel: each on a unidirectional stream of
// its own, or each as an unreliable QUIC datagram.
enum class UdpRelayMode : uint8_t { kQuic = 0, kDatagram = 1 };

inline constexpr uint8_t kAddrDomain = 0x00;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrIPv6 = 0x02;
inline constexpr uint8_t kAddrNone = 0xFF;  // version 5 only

// Application close codes.
inline constexpr uint64_t kCodeClientError = 0xFFFFFFF0;
inline constexpr uint64_t kCodeAuthFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCodeAuthTimeout = 0xFFFFFFF2;

inline const Error ErrTooManyOpenStreams = Error::Sentinel("tuic: too many open streams");
inline const Error ErrClientClosed = Error::Sentinel("tuic: client closed");
inline const Error ErrConnectFailed = Error::Sentinel("connect failed");
inline const Error ErrHostTooLong = Error::Sentinel("tuic: host name longer than 255 bytes");

// Reads fields from the front of a byte span; a span that ends too early
// gives ErrUnexpectedEOF (so a stream reader knows to wait for more).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  Result<uint8_t> Byte();
  Result<uint16_t> U16();
  Result<uint32_t> U32();
  Result<std::span<const uint8_t>> Take(size_t n);
  size_t Consumed() const { return off_; }
  std::span<const uint8_t> Rest() const { return in_.subspan(off_); }

 private:
  std::span<const uint8_t> in_;
  size_t off_ = 0;
};

void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);

struct Address {
  uint8_t type = kAddrDomain;
  Bytes addr;  // a domain keeps its length byte first
  uint16_t port = 0;

  static Address None() { return Address{kAddrNone, {}, 0}; }
  // The none type is a bare type byte in version 5 only; version 4 reads
  // and writes 0xFF like any unknown type, with its port.
  size_t BytesLen(bool v5 = true) const { return v5 && type == kAddrNone ? 1 : 3 + addr.size(); }
  void WriteTo(Bytes& out, bool v5 = true) const;
  // "host:port" ("[host]:port" for a name with a colon); "invalid AddrPort"
  // for an address that is neither a name nor 4 or 16 bytes.
  std::string String() const;
  // The SOCKS form: type 3, 1 or 4 (0 for anything else), the bytes, the port.
  socks5::Addr SocksAddr() const;
  // IP addresses only (by their byte count); an invalid address otherwise.
  net::Socksaddr UDPAddr() const;
  // The destination: a name, an IP, or nothing for a broken address.
  std::optional<net::Socksaddr> Socksaddr() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// Any type other than the three (and, in version 5, none) reads as type and
// port only, without an error.
Result<Address> ReadAddress(Reader& r, bool v5);

// The destination of a routed connection: its host name when set, else its
// IP; a name over 255 bytes cannot be carried and fails.
Result<Address> NewAddress(const constant::Metadata& m);
// IPv4-mapped addresses travel as IPv4; an invalid IP gives type IPv6 with
// no bytes.
Address NewAddressAddrPort(const netip::Addr& ip, uint16_t port);
Result<Address> NewAddressSocksaddr(const net::Socksaddr& a);

}  // namespace quarl::tuic
