// Dialers that go through a proxy of the routing engine, and the toolkit
// dialer shape transports and services (NTP, WireGuard, multiplexing) use.
//
//   auto d = proxydialer::NewByName("hk-01");               // looked up per dial
//   auto conn = co_await d->DialContext(ctx, "tcp", "example.org:443");
//
//   auto td = proxydialer::NewToolkitDialer(d);              // Socksaddr form
//   auto pc = co_await td->ListenPacket(ctx, server);
//
// The routing engine plugs in here: it replaces the proxy table as a whole
// with `UpdateProxies` and installs its statistics trackers with
// `SetTrackerFactory`. Until it does, the table is empty and no dial is
// tracked. All functions may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/slowdown/slowdown.h"
#include "proxycore/constant/adapters.h"

namespace quarl::proxydialer {

namespace asio = boost::asio;

using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;

// Replaces the engine's proxy table; lookups see the old or the new table.
void UpdateProxies(std::shared_ptr<const ProxyTable> table);
// The proxy of that name in the current table, or nullptr.
constant::ProxyPtr LookupProxy(std::string_view name);

// The engine's statistics trackers: the wrapped connection is listed until it
// closes, with its own totals only (not added to the global counters).
class TrackerFactory {
 public:
  virtual ~TrackerFactory() = default;
  virtual constant::ConnPtr NewTCPTracker(constant::ConnPtr conn,
                                          constant::MetadataPtr metadata) = 0;
  virtual constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn,
                                                constant::MetadataPtr metadata) = 0;
};
void SetTrackerFactory(std::shared_ptr<TrackerFactory> factory);

using DialerPtr = std::shared_ptr<constant::Dialer>;

// "proxyName[<name>] not found" when the name is missing at dial time.
DialerPtr NewByName(std::string proxy_name);
// Dials through `proxy`; with `statistic` the results are tracked.
DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);

class ToolkitDialer {
 public:
  virtual ~ToolkitDialer() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                            net::Socksaddr destination) = 0;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(
      ContextPtr ctx, net::Socksaddr destination) = 0;
};
using ToolkitDialerPtr = std::shared_ptr<ToolkitDialer>;

ToolkitDialerPtr NewToolkitDialer(DialerPtr dialer);

// Runs both operations of `dialer` through `slowdown` (see slowdown::Do).
class SlowDownToolkitDialer final : public ToolkitDialer {
 public:
  SlowDownToolkitDialer(ToolkitDialerPtr dialer, std::shared_ptr<slowdown::SlowDown> slowdown)
      : dialer_(std::move(dialer)), slowdown_(std::move(slowdown)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    net::Socksaddr destination) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                           net::Socksaddr destination) override;

 private:
  ToolkitDialerPtr dialer_;
  std::shared_ptr<slowdown::SlowDown> slowdown_;
};

}  // namespace quarl::proxydialer
