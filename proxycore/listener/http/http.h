// The HTTP proxy protocol on one client connection: CONNECT tunnels,
// forwarded requests with absolute URLs, and protocol upgrades (WebSocket),
// all behind optional Basic proxy authentication.
//
//   auto l = http::NewWithConfig(settings, tunnel, {});   // "DEFAULT-HTTP"
//
// Requests and responses are streamed: bodies of any size pass through
// without being held, chunked bodies keep their framing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/config/config.h"

namespace quarl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.x message head.
struct Head {
  // Request line.
  std::string method;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  int major = 1;
  int minor = 1;
  Headers headers;

  // The first value, case-insensitive name; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  void Set(std::string_view name, std::string value);
};

// Reads one head; fails on a malformed one or past 64 KiB.
boost::asio::awaitable<Result<Head>> ReadHead(net::BufferedConn& c, bool request);

// The credentials after "Basic " (any case), or empty.
std::string ParseBasicProxyAuthorization(const Head& req);
// "user:password" in standard base64; split at the first ':'.
Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view cred);

void RemoveProxyHeaders(Headers& h);
// The proxy headers, TE, Trailers, Transfer-Encoding, Upgrade, Connection and
// every header named in Connection.
void RemoveHopByHopHeaders(Head& h);
// Drops a port of exactly 80 from the host.
std::string RemoveExtraHTTPHostPort(std::string_view host);
bool IsUpgradeRequest(const Head& req);

boost::asio::awaitable<void> HandleConn(net::ConnPtr c, constant::TunnelPtr tunnel,
                                        auth::AuthStorePtr store, inbound::Additions additions);

Result<listener::ProxyListenerPtr> NewWithConfig(const listener::AuthServer& settings,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions,
                                                 boost::asio::any_io_executor ex = {});

}  // namespace quarl::http
