// How the Hysteria (version 1) client reaches its server: the packet
// connection under QUIC by protocol ("udp" plain, obfuscated or hopping
// over a port list; "wechat-video" with the fake call header) and the QUIC
// dial over it. Sockets come from the caller's PacketDialer.
//
//   auto q = co_await hysteria::QUICDial({.protocol = "udp", .server = "h:443", ...}, dialer);
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria/obfs/obfs.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::hysteria {

namespace asio = boost::asio;

inline const Error ErrFakeTCP = Error::Sentinel("faketcp is not supported on this platform");

// Supplied by the caller of every dial: resolves the server and opens a
// local UDP socket towards it.
struct PacketDialer {
  std::function<asio::awaitable<Result<netip::AddrPort>>(std::string address)> RemoteAddr;
  std::function<asio::awaitable<Result<net::PacketConnPtr>>(netip::AddrPort remote)> ListenPacket;
};

struct DialParams {
  std::string protocol;      // "", "udp" or "wechat-video"
  std::string server;        // host:port, IPv6 in brackets
  std::string ports;         // port-hopping list; empty: the port of `server`
  quic::DialOptions quic;
  obfs::ObfuscatorPtr obfs;  // none: plain
  std::chrono::milliseconds hop_interval{10000};
};

// The packet connection for `p` towards `server` (already resolved); the
// address QUIC is to dial over it comes back in `dial_to`.
asio::awaitable<Result<net::PacketConnPtr>> NewPacketConn(const DialParams& p, netip::AddrPort server,
                                                          PacketDialer dialer, net::Socksaddr* dial_to);

// Resolves, builds the packet connection and dials QUIC over it; the QUIC
// connection owns the packet connection from then on.
asio::awaitable<Result<quic::QuicConnPtr>> QUICDial(DialParams p, PacketDialer dialer);

}  // namespace quarl::hysteria
