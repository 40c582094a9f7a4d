// WebSocket carrier, client side: upgrades an already dialled stream (TLS
// first when asked) and returns a stream whose writes are binary frames and
// whose reads deliver the payload of the server's text and binary frames.
//
//   vmess::WebsocketConfig cfg{.Host = "example.org", .Path = "/ws"};
//   auto ws = co_await vmess::StreamWebsocketConn(ctx, tcp, cfg);
//
// With early data (`MaxEarlyData` above 0, or `ed` in the path) the
// returned stream dials on its first write, which it sends partly inside
// the upgrade request; until then it asks for that write (`NeedHandshake`).
// With `V2rayHttpUpgrade` the upgrade is a plain HTTP one and the stream
// carries raw bytes afterwards. The handshake runs under `ctx`: when it ends
// first the stream is closed and the context's error returned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/http/http.h"
#include "proxycore/transport/vmess/tls.h"

namespace quarl::vmess {

namespace asio = boost::asio;

// Every member has an initializer, so designated initializers may leave any out.
struct WebsocketConfig {
  std::string Host{};  // Host header and TLS server name
  std::string Port{};  // only for the request URL
  std::string Path{};  // path, optionally with a query
  std::map<std::string, std::vector<std::string>> Headers{};
  bool TLS = false;
  // nullptr with TLS: the system roots, server name `Host`.
  ca::TLSConfigPtr TLSConfig{};
  ECHConfigSource ECHConfig{};  // empty: no ECH
  // ALPN offered by the TLS layer; empty: "http/1.1". A browser hello
  // offers "http/1.1" only.
  std::vector<std::string> NextProtos{};
  // Largest number of first-write bytes sent inside the upgrade request;
  // 0 or less: none. A path query parameter `ed` sets it (and the header).
  int64_t MaxEarlyData = 0;
  // Request header carrying the early data; empty: appended to the path.
  std::string EarlyDataHeaderName{};
  // Browser hello the TLS layer imitates; empty: the standard client.
  std::string ClientFingerprint{};
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Takes the early-data parameter `ed` out of `cfg.Path`: a non-empty
// decimal value sets `MaxEarlyData` and the header "Sec-WebSocket-Protocol";
// the remaining query is written back with its keys sorted.
void ApplyEarlyDataParam(WebsocketConfig& cfg);

inline const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

// The largest frame header a write puts in front of its payload.
inline constexpr size_t kFrontHeadroom = 14;

asio::awaitable<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn,
                                                          WebsocketConfig cfg);

// The frame header of one final binary frame of `len` bytes; with `mask` the
// masked form carrying the 4 key bytes (exposed for tests).
std::vector<uint8_t> FrameHeader(uint64_t len, const uint8_t* mask);

// A WebSocket stream over `conn` (already upgraded): the client side masks
// what it sends. Pings are answered, a close frame is answered and ends the
// stream; a control frame over 125 bytes or fragmented breaks it.
net::ConnPtr NewWebsocketConn(net::ConnPtr conn, bool server = false);

// Server side. An upgrade request as read from an accepted connection.
struct UpgradeRequest {
  std::string Method;
  std::string Target;  // request target, as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, as sent
  // The first value of `name` (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The longest request head a server reads.
inline constexpr size_t kMaxRequestHead = 8192;

// Reads one HTTP/1.1 request head from `conn`; what follows it stays
// readable in `conn`. Ends with `ctx` (the connection is closed then).
asio::awaitable<Result<UpgradeRequest>> ReadUpgradeRequest(ContextPtr ctx,
                                                           const net::BufferedConnPtr& conn);
// The head parser on its own: the request and the head's length, or an
// error; nothing while the head is incomplete.
Result<std::optional<std::pair<UpgradeRequest, size_t>>> ParseRequestHead(std::string_view data);

// A plain HTTP upgrade: `Upgrade` is exactly "websocket" and there is no
// `Sec-WebSocket-Key`.
bool IsV2rayHttpUpdate(const UpgradeRequest& req);

// Answers the upgrade `req` (read from `conn`, whose unread bytes follow the
// head) with 101 and gives the server-side stream: WebSocket frames, or raw
// bytes for a plain upgrade. Early data in `Sec-WebSocket-Protocol` (base64
// in either alphabet, padded or not) is read first.
asio::awaitable<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn,
                                                                  const UpgradeRequest& req);

// The carrier settings the WebSocket plugins' options give: headers under
// their canonical names (a "Host" header also names the TLS server) and TLS
// through the certificate store, with ECH when asked.
template <typename PluginOption>
Result<WebsocketConfig> PluginWebsocketConfig(const PluginOption& o) {
  WebsocketConfig cfg;
  cfg.Host = o.Host;
  cfg.Port = o.Port;
  cfg.Path = o.Path;
  std::string server_name = o.Host;
  for (const auto& [k, v] : o.Headers) {
    auto name = http::CanonicalHeaderKey(k);
    cfg.Headers[name] = {v};
    if (name == "Host") server_name = v;
  }
  if (o.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = server_name;
    base->InsecureSkipVerify = o.SkipCertVerify;
    auto tc = ca::GetTLSConfig({.TLSConfig = base,
                                .Fingerprint = o.Fingerprint,
                                .ZeroTrust = false,
                                .Certificate = o.Certificate,
                                .PrivateKey = o.PrivateKey});
    if (!tc) return Unexpected(tc.error());
    cfg.TLSConfig = *tc;
    cfg.ECHConfig = o.ECHConfig;
  }
  return cfg;
}

}  // namespace quarl::vmess
