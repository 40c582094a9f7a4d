// The secure front and the carriers shared by the stream servers (VLESS,
// VMess, Trojan): TLS with the listener's certificate (or the REALITY front,
// which relays clients that do not prove themselves to its dest), then
// optionally a
// WebSocket upgrade on one path and gRPC-style HTTP/2 calls for one service
// name, before the protocol's own request is read.
//
//   auto f = front::New({.Tls = {.Certificate = pem, .PrivateKey = key}, .WsPath = "/ws"},
//                       "disallow using Vmess without certificates config", true, tunnel);
//   co_await (*f)->Serve(accepted, [](net::ConnPtr c) -> asio::awaitable<void> { ... });
//
// Every step before the protocol's handler runs under the handshake
// time-out, so connections that open and say nothing cannot pile up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/tls.h"
#include "proxycore/listener/tls13/reality.h"

namespace quarl::listener::front {

struct Options {
  TLSServerOptions Tls{};
  std::string WsPath{};
  std::string GrpcServiceName{};
  // The REALITY front; in force when its PrivateKey is set.
  reality::Config Reality{};
};

using StreamHandler = std::function<boost::asio::awaitable<void>(net::ConnPtr)>;

class Front {
 public:
  // Runs the front over an accepted connection and gives every stream it
  // carries to `next` (one for TLS or a bare connection, one per WebSocket
  // upgrade, one per gRPC call). Returns when the connection is done.
  boost::asio::awaitable<void> Serve(net::ConnPtr raw, StreamHandler next) const;
  bool Tls() const { return tls_ != nullptr || reality_ != nullptr; }
  // True when the port speaks HTTP (a WebSocket path or a gRPC name).
  bool Http() const { return !opt_.WsPath.empty() || !opt_.GrpcServiceName.empty(); }

 private:
  friend Result<std::shared_ptr<Front>> New(Options, std::string_view, bool, constant::TunnelPtr);
  boost::asio::awaitable<void> ServeHttp(net::ConnPtr c, StreamHandler next) const;
  Options opt_;
  TLSServerConfigPtr tls_;
  reality::BuilderPtr reality_;
};
using FrontPtr = std::shared_ptr<const Front>;

// Builds the TLS settings (the ALPN list as the carriers need: "h2" first
// for gRPC, "http/1.1" last for WebSocket). Fails with `bare_error` when
// there is neither a certificate nor REALITY and `bare_ok` is false, and
// with the front rules' messages when REALITY meets a certificate or client
// authentication. Connections REALITY relays leave through `tunnel`.
Result<std::shared_ptr<Front>> New(Options opt, std::string_view bare_error, bool bare_ok,
                                   constant::TunnelPtr tunnel);

}  // namespace quarl::listener::front
