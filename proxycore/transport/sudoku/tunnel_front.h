// The sudoku side of the HTTP tunnel: whether a configuration uses it, and
// the server front that classifies every accepted connection.
//
//   auto front = sudoku::NewHTTPMaskTunnelServer(&cfg);
//   auto w = co_await front->WrapConn(conn);   // stream and configuration to shake hands with
#pragma once

#include <memory>
#include <optional>

#include "proxycore/transport/sudoku/config.h"
#include "proxycore/transport/sudoku/obfs/httpmask/server.h"

namespace quarl::sudoku {

// The mode (trimmed, lower-cased) is "stream", "poll" or "auto".
bool httpTunnelMode(std::string_view mode);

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
