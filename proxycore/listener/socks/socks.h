// SOCKS on the core's local ports: the SOCKS4/4a server handshake, the
// stream handlers for versions 4 and 5, the SOCKS stream listener and the
// SOCKS5 UDP relay socket.
//
//   auto l = socks::NewWithConfig(settings, tunnel, {});   // stream listener
//   auto u = socks::NewUDP("127.0.0.1:7891", tunnel, {});   // UDP relay
//   ...
//   l.value()->Close();
//
// Every handshake is bounded by inbound::HandshakeTimeout(); a failed one
// closes its connection with a debug line and affects nothing else.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/base/base.h"
#include "proxycore/listener/config/config.h"

namespace quarl::socks4 {

inline constexpr uint8_t kReplyGranted = 90;
inline constexpr uint8_t kReplyRejected = 93;
// The longest user id and SOCKS4a host name read before the request is
// dropped.
inline constexpr size_t kMaxFieldLen = 255;

struct ServerResult {
  std::string addr;  // "host:port"
  uint8_t command = 0;
  std::string user;
};
// Reads the request and writes the 8-byte reply (granted or rejected). A
// rejected request still writes its reply and then fails with "request
// rejected because the client program and identd report different
// user-ids".
boost::asio::awaitable<Result<ServerResult>> ServerHandshake(net::Conn& c,
                                                             const auth::AuthenticatorPtr& a);

}  // namespace quarl::socks4

namespace quarl::socks {

boost::asio::awaitable<void> HandleSocks(net::ConnPtr c, constant::TunnelPtr tunnel,
                                         auth::AuthStorePtr store, inbound::Additions additions);
boost::asio::awaitable<void> HandleSocks4(net::ConnPtr c, constant::TunnelPtr tunnel,
                                          auth::AuthStorePtr store, inbound::Additions additions);
boost::asio::awaitable<void> HandleSocks5(net::ConnPtr c, constant::TunnelPtr tunnel,
                                          auth::AuthStorePtr store, inbound::Additions additions);

// The SOCKS stream listener (default inbound name "DEFAULT-SOCKS").
Result<listener::ProxyListenerPtr> NewWithConfig(const listener::AuthServer& settings,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions,
                                                 boost::asio::any_io_executor ex = {});

using UDPListener = listener::PacketListener;
using UDPListenerPtr = std::shared_ptr<UDPListener>;

// The UDP relay: every datagram with a SOCKS5 UDP header goes to the routing
// engine; answers are wrapped the same way. No additions: "DEFAULT-SOCKS".
Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr tunnel,
                              inbound::Additions additions,
                              boost::asio::any_io_executor ex = {});

}  // namespace quarl::socks
