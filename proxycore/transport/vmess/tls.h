// TLS carrier: the TLS layer of the VMess, VLESS and Trojan outbounds and of
// the carriers above it. With a browser fingerprint the hello is built by
// the fingerprinting client (REALITY and ECH ride on it); without one the
// standard client is used, and ECH goes through the fingerprinting client's
// default hello.
//
//   vmess::TLSConfig cfg{.Host = "example.org", .NextProtos = {"h2"}};
//   auto tls = co_await vmess::StreamTLSConn(ctx, tcp, cfg);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/reality.h"

namespace quarl::vmess {

// Gives the ECHConfigList to offer for a server name (looked up or fixed).
using ECHConfigSource = std::function<boost::asio::awaitable<Result<std::vector<uint8_t>>>(
    ContextPtr ctx, std::string server_name)>;

// Every member has an initializer, so designated initializers may leave any out.
struct TLSConfig {
  std::string Host{};  // server name
  bool SkipCertVerify = false;
  std::string FingerPrint{};  // pinned certificate, SHA-256 hex
  std::string Certificate{};  // client certificate (PEM text or path)
  std::string PrivateKey{};
  std::string ClientFingerprint{};  // browser hello to imitate; empty: none
  std::vector<std::string> NextProtos{};
  ECHConfigSource ECH{};                        // empty: no ECH
  std::optional<tls::RealityConfig> Reality{};  // REALITY instead of plain TLS
  // Settings already completed by the certificate store: used instead of
  // the fields above them (`Host` still names the server when they name
  // none).
  ca::TLSConfigPtr Completed{};
  // A browser hello offers "http/1.1" only (the WebSocket layer's ALPN).
  bool HTTP11Hello = false;
};

// Runs the handshake over `conn` under `ctx` and returns the TLS stream. On
// failure `conn` is left to the caller.
boost::asio::awaitable<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr conn,
                                                           TLSConfig cfg);

}  // namespace quarl::vmess
