// The bridge through which protocol servers and the TUN stack hand streams,
// packet connections and datagrams to the routing engine: it turns what the
// server learnt about a connection (protocol, source, destination) into a
// routing record with the inbound's additions.
//
//   auto h = handler::NewListenerHandler({.Tunnel = tunnel, .Type = constant::Type::kTrojan,
//                                         .Additions = {inbound::WithInName("trojan-in")}});
//   co_await (*h)->NewConnection(ctx, conn, {.Source = client, .Destination = target});
//
// A server puts per-connection extras into the context it passes:
// `kAdditionsKey` (inbound::Additions), `kInAddrKey` (net::Socksaddr) and
// `kUserKey` (the authenticated user, a std::string) and `kFlowScopeKey`
// (what tells that user's credentials apart, a std::string, when users may
// share a name: it scopes their XUDP global IDs; `kUserKey` when absent).
//
// The reserved destination names that ask for stream multiplexing or UDP
// over a stream are recognised. A multiplexing carrier is served by the
// handler's multiplexing service, a VMess/VLESS multiplexed stream by the
// Mux.Cool server (XUDP included), both handing their sub-connections back
// to `NewConnection` and `NewPacketConnection`; a UDP-over-TCP stream
// (version 1, or version 2 with or without connect mode) is served as a
// packet connection, as is a packet connection to the packet-address name
// with each datagram's own address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/transport/mux/mux.h"

namespace quarl::handler {

inline constexpr std::string_view kAdditionsKey = "Additions";
inline constexpr std::string_view kInAddrKey = "InAddr";
inline constexpr std::string_view kUserKey = "User";
inline constexpr std::string_view kFlowScopeKey = "FlowScope";

// The reserved destination names (exact bytes).
inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kVmessMuxDestination = "v1.mux.cool";
inline constexpr std::string_view kUoTV2Destination = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTV1Destination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";

// What a server knows of a stream or packet connection. Each address holds
// an IP address or a host name, and a port.
struct InboundMetadata {
  std::string Protocol;
  net::Socksaddr Source;
  net::Socksaddr Destination;
};

// Every member has an initializer, so designated initializers may leave any out.
struct ListenerConfig {
  constant::TunnelPtr Tunnel{};
  constant::Type Type = constant::Type::kHTTP;
  inbound::Additions Additions{};
  std::chrono::nanoseconds UDPTimeout{0};
  listener::MuxOption MuxOption{};
};

bool IsSpecialFqdn(std::string_view name);
// True for time-outs, closed connections and ended contexts: the normal end
// of a packet connection.
bool ShouldIgnorePacketError(const Error& err);

class ListenerHandler;
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  explicit ListenerHandler(ListenerConfig cfg);

  const ListenerConfig& Config() const { return cfg_; }

  // One accepted stream; returns when the engine is done with it.
  boost::asio::awaitable<Result<void>> NewConnection(ContextPtr ctx, net::ConnPtr conn,
                                                     InboundMetadata md);
  // Reads datagrams (each with its own destination) until the connection
  // fails; every packet connection is one flow of its own in the engine,
  // unless `flow_id` names one: packet connections of the same identity
  // share the engine's flow (its outbound socket, so the client's public
  // port), and replies go to the one that sent last.
  boost::asio::awaitable<Result<void>> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr pc,
                                                           InboundMetadata md,
                                                           std::string flow_id = {});
  // One datagram of a TUN flow; replies go through `writer`, whose local
  // address (when valid) is the inbound address. The flow is keyed by the
  // source address.
  void NewPacket(ContextPtr ctx, std::vector<uint8_t> data, InboundMetadata md,
                 net::PacketConnPtr writer);
  // "<type> listener get error: <error>" at warning level.
  void NewError(const Error& err);
  // A stream whose destination the server read itself; the stream is closed
  // when it cannot be served.
  boost::asio::awaitable<void> HandleSocket(socks5::Addr target, net::ConnPtr conn,
                                            inbound::Additions additions);
  boost::asio::awaitable<Result<void>> ParseSpecialFqdn(ContextPtr ctx, net::ConnPtr conn,
                                                        InboundMetadata md);
  // A copy that differs only in its inbound type.
  ListenerHandlerPtr TypeMutation(constant::Type type) const;

 private:
  void HandlePacket(const ContextPtr& ctx, constant::UDPPacketPtr packet, net::Socksaddr src,
                    net::Socksaddr dst, std::optional<net::Socksaddr> in_addr);

  ListenerConfig cfg_;
  std::shared_ptr<const mux::Service> mux_;
};

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig cfg);

// For the plain proxy inbounds (SOCKS5, HTTP CONNECT): true when a client
// asked for the multiplexing destination, which `ServeMux` then serves with
// a handler of that inbound's type and additions; returns when the carrier
// ends.
bool IsMuxDestination(std::string_view host);
boost::asio::awaitable<void> ServeMux(constant::TunnelPtr tunnel, constant::Type type,
                                      inbound::Additions additions, net::ConnPtr conn,
                                      net::Socksaddr destination);

InboundMetadata ConvertMetadata(const constant::Metadata& m);

// The flow identity of an XUDP sub-connection: the client's global ID,
// scoped to its user so that one user cannot reach another's flow.
std::string XUDPFlowID(std::string_view user, std::span<const uint8_t, 8> global_id);

// Reaches destinations through the routing engine (optionally one proxy).
class Dialer {
 public:
  Dialer(constant::TunnelPtr t, std::string proxy) : t_(std::move(t)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4", "tcp6"; anything else: "unsupported network <network>".
  Result<net::ConnPtr> DialContext(ContextPtr ctx, std::string_view network,
                                   const net::Socksaddr& destination) const;
  Result<net::PacketConnPtr> ListenPacket(ContextPtr ctx, const net::Socksaddr& destination) const;

 private:
  constant::TunnelPtr t_;
  std::string proxy_;
};

}  // namespace quarl::handler
