// The tunnel's link as systemd-resolved's DNS route for every domain.
//
// resolved sends a query to the DNS servers of the link its domain routes to,
// on a socket bound to that link: past the TUN's routes, leaking the query
// and missing the core's fake-IP answers. While the tunnel runs its link
// takes every domain ("~.") with the core's DNS address and the default
// route; the revert hands the link back to resolved.
//
//   if (auto link = FindNewTunLink(before)) SetTunnelLinkDns(link->index, link->dns);
//   RevertLinkDns(index);
//
// Where resolved does not run (no system bus, or nobody owns its name) the
// calls change nothing; they never start it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quarl::tunneld {

struct TunLink {
  int index = 0;
  std::string name;
  // The address one past the device's own IPv4 address (host order): routed
  // into the device, where the core's DNS hijack answers it.
  uint32_t dns = 0;
};

// The names of the TUN devices the core may make ("utun..."), present now.
std::set<std::string> TunLinkNames();
// A TUN device that is not in `before` and carries an IPv4 address.
std::optional<TunLink> FindNewTunLink(const std::set<std::string>& before);

// Both return whether resolved took the call.
bool SetTunnelLinkDns(int index, uint32_t dns);
bool RevertLinkDns(int index);

}  // namespace quarl::tunneld
