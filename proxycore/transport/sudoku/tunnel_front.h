// The sudoku side of the HTTP tunnel: whether a configuration uses it, the
// client dials (one-shot, or over a reusable client whose connection pool
// serves every dial) and the server front that classifies every accepted
// connection.
//
//   auto c = co_await sudoku::DialHTTPMaskTunnel(ctx, addr, &cfg, dial, upgrade);
//   auto tc = sudoku::NewHTTPMaskTunnelClient(addr, &cfg, dial);   // multiplex "on"/"auto"
//   auto c2 = co_await (*tc)->Dial(ctx, upgrade);
//
//   auto front = sudoku::NewHTTPMaskTunnelServer(&cfg);
//   auto w = co_await front->WrapConn(conn);   // stream and configuration to shake hands with
#pragma once

#include <memory>
#include <optional>

#include "proxycore/transport/sudoku/config.h"
#include "proxycore/transport/sudoku/obfs/httpmask/client.h"
#include "proxycore/transport/sudoku/obfs/httpmask/server.h"

namespace quarl::sudoku {

// The mode (trimmed, lower-cased) is "stream", "poll" or "auto".
bool httpTunnelMode(std::string_view mode);

// The multiplex setting (trimmed, lower-cased) is "on" or "auto".
bool httpTunnelReuse(std::string_view multiplex);

// One tunnel dial without connection reuse: "config is required", "http
// mask is disabled", "http-mask-mode=%q does not use http tunnel", else
// the tunnel client's result.
boost::asio::awaitable<Result<net::ConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string server,
                                                                const ProtocolConfig* cfg,
                                                                httpmask::DialFunc dial,
                                                                httpmask::UpgradeFunc upgrade);

class HTTPMaskTunnelClient {
 public:
  HTTPMaskTunnelClient(std::string mode, std::string path_root, std::string auth_key,
                       httpmask::TunnelClientPtr client)
      : mode(std::move(mode)), pathRoot(std::move(path_root)), authKey(std::move(auth_key)),
        client(std::move(client)) {}
  boost::asio::awaitable<Result<net::ConnPtr>> Dial(ContextPtr ctx, httpmask::UpgradeFunc upgrade) const;
  void CloseIdleConnections() const;

  const std::string mode, pathRoot, authKey;
  const httpmask::TunnelClientPtr client;
};
using HTTPMaskTunnelClientPtr = std::shared_ptr<HTTPMaskTunnelClient>;
// The checks of DialHTTPMaskTunnel, then "http-mask-multiplex=%q does not
// enable reuse" unless the multiplex setting is "on" or "auto".
Result<HTTPMaskTunnelClientPtr> NewHTTPMaskTunnelClient(std::string server, const ProtocolConfig* cfg,
                                                        httpmask::DialFunc dial);

class HTTPMaskTunnelServer {
 public:
  HTTPMaskTunnelServer(const ProtocolConfig* cfg, httpmask::TunnelServerPtr ts)
      : cfg(cfg), ts(std::move(ts)) {}
  struct Wrapped {
    net::ConnPtr conn;                   // the stream to shake hands on; none when handled
    std::optional<ProtocolConfig> cfg;   // a copy without the raw head for a tunnel end
    bool handled = false;                // answered by the tunnel server: nothing more to do
  };
  boost::asio::awaitable<Result<Wrapped>> WrapConn(net::ConnPtr c) const;
  bool tunnel() const { return ts != nullptr; }

 private:
  const ProtocolConfig* cfg;
  httpmask::TunnelServerPtr ts;
};

// A tunnel server only when the HTTP mask is on and the mode is a tunnel
// mode; its auth key is the configured key. `cfg` must outlive the front.
std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(const ProtocolConfig* cfg);

}  // namespace quarl::sudoku
