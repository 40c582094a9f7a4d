// HTTP proxying, SOCKS4/4a and SOCKS5 on one port, told apart by the first
// byte a client sends; the port is paired with a SOCKS5 UDP relay by its
// owner (socks::NewUDP on the same address).
//
//   auto l = mixed::NewWithConfig(settings, tunnel, {});   // "DEFAULT-MIXED"
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxycore/listener/config/config.h"

namespace quarl::mixed {

boost::asio::awaitable<void> HandleConn(net::ConnPtr c, constant::TunnelPtr tunnel,
                                        auth::AuthStorePtr store, inbound::Additions additions);

Result<listener::ProxyListenerPtr> NewWithConfig(const listener::AuthServer& settings,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions,
                                                 boost::asio::any_io_executor ex = {});

}  // namespace quarl::mixed
