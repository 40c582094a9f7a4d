// A TLS client over any stream connection (a proxied stream, a socket), for
// adapters that speak TLS to their server and for the URL test of https
// addresses.
//
//   auto cfg = ca::GetTLSConfig({.TLSConfig = base});     // server name, trust, pins
//   auto tls = co_await outbound::TLSClient(ctx, conn, *cfg);
//   if (!tls) co_return Unexpected(tls.error());           // conn is left to the caller
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/tls.h"

namespace quarl::outbound {

// Runs the client handshake over `inner` until it finishes or `ctx` ends
// (the connection is closed then, which ends the handshake); returns the
// encrypted connection. ALPN is offered when `alpn` is not empty.
inline boost::asio::awaitable<Result<net::ConnPtr>> TLSClient(ContextPtr ctx, net::ConnPtr inner,
                                                              ca::TLSConfigPtr cfg,
                                                              std::vector<std::string> alpn = {}) {
  return tls::Client(std::move(ctx), std::move(inner), std::move(cfg), std::move(alpn));
}

}  // namespace quarl::outbound
