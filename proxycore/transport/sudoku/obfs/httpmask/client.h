// The HTTP tunnel client: a sudoku byte stream carried by HTTP requests to
// a tunnel server. Mode "stream" opens a split session (pushes up, pulls
// down, raw bodies), mode "poll" a session of base64 lines, mode "auto"
// tries "stream" for 3 seconds and then "poll". Requests travel over the
// keep-alive pool of an HTTP transport (transport.h): HTTP/1.1, or HTTP/2
// when TLS negotiates it. A one-shot dial builds a transport for each of
// its attempts; a `TunnelClient` shares one among all its dials.
//
//   auto c = co_await httpmask::DialTunnel(ctx, "1.2.3.4:443",
//                                          {.Mode = "stream", .AuthKey = seed, .Dial = dial});
//   auto tc = httpmask::NewTunnelClient("1.2.3.4:443", true, "cdn.example", dial, 0);
//   auto c2 = co_await (*tc)->DialTunnel(ctx, {.Mode = "auto", .AuthKey = seed});
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/sudoku/obfs/httpmask/transport.h"

namespace quarl::sudoku::httpmask {

namespace asio = boost::asio;

using UpgradeFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(net::ConnPtr)>;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  UpgradeFunc Upgrade;  // run on the tunnel connection; a null result keeps it
  std::string Multiplex;  // carried along, not read
  DialFunc Dial;        // opens every TCP connection of the tunnel
};

asio::awaitable<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string server,
                                                 TunnelDialOptions o);
// The stream-one form alone (one full-duplex POST), which "stream" falls
// back to when a split session cannot be opened.
asio::awaitable<Result<net::ConnPtr>> DialStreamOne(ContextPtr ctx, std::string server,
                                                    TunnelDialOptions o);

// Dials over one transport whose pool serves every dial; of the options
// it reads only the mode, path root, auth key and upgrade.
class TunnelClient {
 public:
  explicit TunnelClient(HTTPTransportPtr t) : transport_(std::move(t)) {}
  asio::awaitable<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, TunnelDialOptions o);
  // Closes the pooled connections no request uses.
  void CloseIdleConnections();
  const HTTPTransportPtr& transport() const { return transport_; }

 private:
  HTTPTransportPtr transport_;
};
using TunnelClientPtr = std::shared_ptr<TunnelClient>;
// An idle limit of 0 or less is 32.
Result<TunnelClientPtr> NewTunnelClient(std::string_view server, bool tls, std::string_view host_override,
                                        DialFunc dial, int idle_limit);

}  // namespace quarl::sudoku::httpmask
