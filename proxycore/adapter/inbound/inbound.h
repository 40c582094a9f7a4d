// What every inbound shares when it turns an accepted connection or a received
// datagram into a routing record, and how it opens its sockets.
//
//   auto m = inbound::NewSocket(*target, *conn, constant::Type::kSocks5,
//                               {inbound::WithInName("DEFAULT-SOCKS")});
//   tunnel->HandleTCPConn(conn, m);
//
//   auto l = inbound::ListenContext(ex, "tcp", "127.0.0.1:7890");   // Result<ListenerPtr>
//
// The LAN access lists, the skip-auth prefixes and the listen settings are
// process-wide; they are replaced as a whole and read without tearing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::inbound {

// Changes a routing record; lists of them are applied in order, after a
// builder's own settings.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

void Apply(constant::Metadata& m, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
Addition WithDstAddr(net::Socksaddr addr);
Addition WithSrcAddr(net::Socksaddr addr);
Addition WithInAddr(net::Socksaddr addr);
// Does nothing; reserves a slot the caller fills later.
Addition Placeholder();

// Record builders.
constant::MetadataPtr NewSocket(const socks5::Addr& target, const net::Conn& conn,
                                constant::Type type, const Additions& additions);
constant::MetadataPtr NewHTTP(const socks5::Addr& target, const net::Conn& source,
                              const Additions& additions);
// `host` is the request's host ("host[:port]"); the port defaults to 443.
constant::MetadataPtr NewHTTPS(std::string_view host, const net::Conn& conn,
                               const Additions& additions);
constant::MetadataPtr NewPacket(const socks5::Addr& target, const constant::UDPPacket& packet,
                                constant::Type type, const Additions& additions);

// Reads a complete SOCKS address into the destination of `m`.
void ParseSocksAddr(const socks5::Addr& target, constant::Metadata& m);
// The destination of an HTTP CONNECT authority ("host[:port]", port 80 when
// absent).
Result<void> ParseHTTPAddr(std::string_view authority, constant::Metadata& m);

// Access lists.
void SetSkipAuthPrefixes(std::vector<netip::Prefix> p);
void SetAllowedIPs(std::vector<netip::Prefix> p);
void SetDisAllowedIPs(std::vector<netip::Prefix> p);
std::vector<netip::Prefix> SkipAuthPrefixes();
std::vector<netip::Prefix> AllowedIPs();
std::vector<netip::Prefix> DisAllowedIPs();
// True admits the client: inside the allowed list and outside the
// disallowed one. (The name reads the other way round.)
bool IsRemoteAddrDisAllowed(const net::Socksaddr& addr);
bool SkipAuthRemoteAddr(const net::Socksaddr& addr);
bool PrefixesContains(const std::vector<netip::Prefix>& prefixes, netip::Addr ip);

// Listen settings.
void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

// The bound on every inbound handshake (first request, SOCKS exchange,
// redirect lookup). 30 s by default.
std::chrono::milliseconds HandshakeTimeout();
void SetHandshakeTimeout(std::chrono::milliseconds d);

// The executor listeners run on when their caller gives none.
void SetDefaultExecutor(boost::asio::any_io_executor ex);
boost::asio::any_io_executor DefaultExecutor();

// Executors that accepted stream connections are spread over, round robin;
// a connection stays on its executor for its whole life (handshake, dials,
// relay). Each must run one thread. Empty (the default) keeps connections on
// their listener's executor. Listeners opened before a change keep
// following it.
void SetConnExecutors(std::vector<boost::asio::any_io_executor> executors);
// The next of those executors, or an empty one when there are none.
boost::asio::any_io_executor NextConnExecutor();

// "localhost" becomes a loopback literal; any other host must be an IP
// literal ("invalid network address: <address>").
Result<std::string> PreResolve(std::string_view network, std::string_view address);

// `plain`: without the inbound Fast Open and multipath settings. `spread`:
// accepted connections go to the connection executors (SetConnExecutors);
// otherwise they stay on `ex`. `keep_alive`: the listening socket carries the
// keep-alive settings, so ApplyAcceptedKeepAlive has nothing to set on its
// connections while the settings stay as they were.
Result<net::ListenerPtr> ListenContext(boost::asio::any_io_executor ex, std::string_view network,
                                       std::string_view address, bool plain = false,
                                       bool spread = true, bool keep_alive = false);
Result<net::EnhancePacketConnPtr> ListenPacketContext(boost::asio::any_io_executor ex,
                                                      std::string_view network,
                                                      std::string_view address);

// Applies the keep-alive listen settings to an accepted connection.
void ApplyAcceptedKeepAlive(net::Conn* c);

}  // namespace quarl::inbound
