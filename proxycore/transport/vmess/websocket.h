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
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/http/http.h"

namespace quarl::vmess {

namespace asio = boost::asio;

struct WebsocketConfig {
  std::string Host;  // Host header and TLS server name
  std::string Port;  // only for the request URL
  std::string Path;  // path, optionally with a query
  std::map<std::string, std::vector<std::string>> Headers;
  bool TLS = false;
  // nullptr with TLS: the system roots, server name `Host`.
  ca::TLSConfigPtr TLSConfig;
  // Largest number of first-write bytes sent inside the upgrade request;
  // 0 or less: none. A path query parameter `ed` sets it (and the header).
  int64_t MaxEarlyData = 0;
  // Request header carrying the early data; empty: appended to the path.
  std::string EarlyDataHeaderName;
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

// A client-side WebSocket stream over `conn` (already upgraded).
net::ConnPtr NewWebsocketConn(net::ConnPtr conn);

// The carrier settings the WebSocket plugins' options give: headers under
// their canonical names (a "Host" header also names the TLS server) and TLS
// through the certificate store.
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
  }
  return cfg;
}

}  // namespace quarl::vmess
