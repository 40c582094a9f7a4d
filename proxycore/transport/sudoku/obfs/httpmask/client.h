// The HTTP tunnel client: a sudoku byte stream carried by HTTP/1.1 requests
// to a tunnel server. Mode "stream" opens a split session (pushes up, pulls
// down, raw bodies), mode "poll" a session of base64 lines, mode "auto"
// tries "stream" for 3 seconds and then "poll". Every request goes out on a
// connection of its own (the server closes its side after each answer).
//
//   auto c = co_await httpmask::DialTunnel(ctx, "1.2.3.4:443",
//                                          {.Mode = "stream", .AuthKey = seed, .Dial = dial});
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"

namespace quarl::sudoku::httpmask {

namespace asio = boost::asio;

using DialFunc =
    std::function<asio::awaitable<Result<net::ConnPtr>>(ContextPtr ctx, std::string address)>;
using UpgradeFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(net::ConnPtr)>;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  UpgradeFunc Upgrade;  // run on the tunnel connection; a null result keeps it
  DialFunc Dial;        // opens every TCP connection of the tunnel
};

asio::awaitable<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string server,
                                                 TunnelDialOptions o);
// The stream-one form alone (one full-duplex POST), which "stream" falls
// back to when a split session cannot be opened.
asio::awaitable<Result<net::ConnPtr>> DialStreamOne(ContextPtr ctx, std::string server,
                                                    TunnelDialOptions o);

}  // namespace quarl::sudoku::httpmask
