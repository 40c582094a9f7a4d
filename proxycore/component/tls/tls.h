// TLS over any stream connection (a socket, a proxied stream, an in-memory
// pipe): the one OpenSSL engine behind the adapters' TLS clients, the DNS
// over TLS client and the TLS listeners.
//
//   auto cfg = ca::GetTLSConfig({.TLSConfig = base});      // server name, trust, pins
//   auto c = co_await tls::Client(ctx, conn, *cfg, {"h2"});  // client handshake
//
//   auto s = co_await tls::Server(conn, server_ctx);       // server handshake
//
// The result is a net::Conn whose `Upstream` is the carrier; closing it and
// its deadlines act on the carrier. On a failed handshake the carrier is left
// to the caller. One reader and one writer may run at once, as for every Conn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"

namespace quarl::tls {

// Runs the client handshake over `inner` with the trust, pins and server name
// of `cfg` until it finishes or `ctx` ends (the carrier is closed then, which
// ends the handshake, and the context's error is returned). ALPN is offered
// when `alpn` is not empty.
boost::asio::awaitable<Result<net::ConnPtr>> Client(ContextPtr ctx, net::ConnPtr inner,
                                                    ca::TLSConfigPtr cfg,
                                                    std::vector<std::string> alpn = {});

// The protocol ALPN settled on for a TLS connection made here (looked for
// through wrappers); empty when none was agreed or `c` carries no TLS.
std::string NegotiatedProtocol(net::Conn* c);

// Runs the server handshake over `inner` with the OpenSSL server context
// `ctx`, bounded only by the deadlines set on `inner`. The connection holds
// `ctx` (and whatever its owner keeps for the context's callbacks, when it
// is an aliasing pointer) as long as it lives.
boost::asio::awaitable<Result<net::ConnPtr>> Server(net::ConnPtr inner,
                                                    std::shared_ptr<SSL_CTX> ctx);

}  // namespace quarl::tls
