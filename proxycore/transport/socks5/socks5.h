// SOCKS version 5 on the wire (RFC 1928 with the RFC 1929 user name and
// password method): the address encoding several protocols reuse, both sides
// of the handshake, and the UDP datagram header.
//
//   auto target = socks5::ParseAddr("example.com:443");           // std::optional<Addr>
//   auto bound = co_await socks5::ClientHandshake(conn, *target, socks5::kCmdConnect, user);
//   auto pkt = socks5::EncodeUDPPacket(*target, payload);          // Result<std::vector<uint8_t>>
//
// Pure encoding and decoding over a stream or bytes; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::socks5 {

namespace asio = boost::asio;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

// The largest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

inline const Error ErrAuth = Error::Sentinel("auth failed");

// A reply code used as an error: "SOCKS error: <code>". `Code()` of the
// returned error is the reply code.
Error ReplyError(uint8_t code);
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;

// One address exactly as on the wire.
struct Addr : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  // "host:port" (IPv6 bracketed); ":" for an unknown type byte.
  std::string String() const;
  // IPv4 and IPv6 forms only.
  std::optional<net::Socksaddr> UDPAddr() const;
  // Any form, domain names included.
  std::optional<net::Socksaddr> Socksaddr() const;
};

// Reads exactly one address from the stream; an unknown type byte gives
// ReplyError(8); a short stream the stream's error.
asio::awaitable<Result<Addr>> ReadAddr(net::Conn& c);
// The address at the start of `b`, or nothing when it is incomplete or of
// an unknown type.
std::optional<Addr> SplitAddr(std::span<const uint8_t> b);
// "host:port"; nothing for a malformed text, a bad port or a name over 255
// bytes. ::ffff:a.b.c.d is written as IPv4.
std::optional<Addr> ParseAddr(std::string_view hostport);
// IP addresses directly (IPv4-mapped as IPv4), names through ParseAddr;
// nothing for an invalid address.
std::optional<Addr> ParseAddrToSocksAddr(const net::Socksaddr& a);
// IPv4 as type 1, anything else as type 4 (16 zero bytes when invalid).
Addr AddrFromStdAddrPort(const netip::Addr& ip, uint16_t port);

// Checks a user name and password; true accepts.
using Authenticator = std::function<bool(std::string_view user, std::string_view pass)>;

struct ServerResult {
  Addr target;
  uint8_t command = 0;
  // The authenticated user; empty when no authenticator checked one.
  std::string user;
};
// The server side. Without an authenticator, a client that offers only the
// user name method is let through the sub-negotiation with any credentials,
// but no user is reported for it: a name nobody checked must not select
// per-user rules. On failure the connection stays open for the caller.
asio::awaitable<Result<ServerResult>> ServerHandshake(net::Conn& c, const Authenticator& auth);

struct User {
  std::string username;
  std::string password;
};
// The client side; returns the address the server bound. Fails with
// "SOCKS version error", "auth failed", "rejected username/password",
// "SOCKS need auth", or ReplyError(code) when the server refuses the
// request. Names and passwords over 255 bytes are refused before anything
// is sent.
asio::awaitable<Result<Addr>> ClientHandshake(net::Conn& c, const Addr& target, uint8_t command,
                                              const std::optional<User>& user);

// 00 00 00 (reserved, fragment 0), the address, the payload.
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);
struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // a view into the datagram
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> datagram);

// Reads exactly buf.size() bytes.
asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> buf);

}  // namespace quarl::socks5
