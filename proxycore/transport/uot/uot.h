// UDP over TCP: datagrams carried inside one proxied stream opened to a
// reserved destination name. Each datagram is a frame of its address (type
// 0 IPv4, 1 IPv6, 2 domain), port, 16-bit length and data; version 2 first
// sends a request header (a connect flag and a SOCKS address); in connect
// mode the frames leave the address out.
//
//   auto stream = co_await method->DialConn(tcp, Socksaddr::FromFqdn(uot::kMagicAddress, 0));
//   auto pc = uot::NewConn(*stream, dest, /*lazy_request=*/true);   // version 2
//   co_await pc->WriteTo(payload, dest);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::uot {

namespace asio = boost::asio;

inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";

// One frame: address, port, length, data. "datagram too large" for data
// over 65535 bytes; nothing for an invalid address.
Result<std::vector<uint8_t>> EncodeFrame(const net::Socksaddr& addr, std::span<const uint8_t> data);
// Reads one frame: data cut to `buf` (the rest is skipped), its address.
asio::awaitable<Result<net::PacketConn::Packet>> ReadFrame(net::Conn& c, std::span<uint8_t> buf);

// Version 2 request header: connect flag, then the SOCKS address.
std::vector<uint8_t> EncodeRequest(bool is_connect, const net::Socksaddr& dest);
struct Request {
  bool is_connect = false;
  net::Socksaddr destination;
};
// The server side of EncodeRequest.
asio::awaitable<Result<Request>> ReadRequest(net::Conn& c);

// A packet connection over `stream`. `lazy_request` (version 2) writes the
// request header for `dest` ahead of the first datagram; version 1 sends
// frames only. Closing it closes the stream. A datagram over 65535 bytes is
// refused with an error and the stream stays usable.
net::PacketConnPtr NewConn(net::ConnPtr stream, net::Socksaddr dest, bool lazy_request);
// Version 2 in connect mode: every datagram goes to and comes from `dest`,
// so a frame is only the 16-bit length and the data; the request (connect
// flag set) goes ahead of the first datagram when `lazy_request`.
net::PacketConnPtr NewConnectConn(net::ConnPtr stream, net::Socksaddr dest, bool lazy_request);

}  // namespace quarl::uot
