// The routing-netlink requests the TUN inbound makes: link state and MTU,
// interface addresses, routes in a routing table, policy rules, the route
// dump, the kernel's route for one destination, and a watcher of route
// changes.
//
//   netlink::SetLinkUp(index, 9000);
//   netlink::AddAddress(index, *netip::Prefix::Parse("198.18.0.1/30"));
//   netlink::AddRoute(*netip::Prefix::Parse("1.0.0.0/8"), 2022, index);
//   netlink::AddRule({.family = AF_INET, .priority = 9001, .table = 2022,
//                     .fwmark = 8228, .invert = true});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::netlink {

Result<void> SetLinkUp(int index, uint32_t mtu);
Result<void> AddAddress(int index, const netip::Prefix& p);
// A route of `dst` through interface `oif` in `table`.
Result<void> AddRoute(const netip::Prefix& dst, uint32_t table, int oif);
// An unreachable default route of the family in `table`.
Result<void> AddUnreachableDefault(int family, uint32_t table);

struct Rule {
  int family = 0;
  uint32_t priority = 0;
  uint32_t table = 0;
  uint32_t fwmark = 0;  // 0: any packet
  bool invert = false;  // "not fwmark ..."
  int suppress_prefixlength = -1;
  friend bool operator==(const Rule&, const Rule&) = default;
};
Result<void> AddRule(const Rule& r);
Result<void> DelRule(const Rule& r);
Result<std::vector<Rule>> ListRules(int family);

// One route of a routing-table dump.
struct Route {
  int family = 0;
  uint32_t table = 0;
  uint8_t type = 0;      // RTN_UNICAST, RTN_LOCAL, ...
  uint8_t dst_len = 0;   // 0 with no destination: a default route
  netip::Addr dst{};     // invalid for a default route
  bool gateway = false;  // RTA_GATEWAY or RTA_VIA (of the first next hop)
  int oif = 0;           // of the first next hop
  uint32_t flags = 0;    // rtm_flags: RTNH_F_DEAD, RTNH_F_LINKDOWN, ...
};
// Every table's routes of the family (AF_UNSPEC: all), in the kernel's
// order (within a table: by prefix, then metric).
Result<std::vector<Route>> ListRoutes(int family);

// The interface index the kernel sends a packet to `dst` out of when the
// socket carries routing mark `mark` (0: none), policy rules included;
// the kernel's error (such as "network is unreachable") when it has no
// route, and "no route to host" for unreachable, blackhole and prohibit
// routes.
Result<int> RouteInterface(const netip::Addr& dst, uint32_t mark);

// Calls `on_change` on its own thread after every route change and every
// link change (state, carrier, MTU, hardware address; not wireless events)
// the kernel reports, and after the kernel dropped messages for it, until
// Close.
class RouteMonitor {
 public:
  RouteMonitor() = default;
  ~RouteMonitor() { Close(); }
  Result<void> Start(std::function<void()> on_change);
  void Close();

 private:
  int sock_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace quarl::netlink
