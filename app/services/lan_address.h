// The IPv4 address other devices on the local network use to reach this
// computer: the address of the interface the default route leaves through,
// else that of the first interface that is up, not loopback and not one of
// the virtual ones (tun*, veth*, docker*). The dashboard shows it beside the
// local proxy port while LAN access is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::app {

struct InterfaceAddress {
  std::string name;
  std::string address;  // IPv4, numeric text
  bool up = false;
  bool loopback = false;
};

// The interface of the default route in a /proc/net/route text (the up route
// with destination and mask 0 and the lowest metric), or nullopt.
std::optional<std::string> DefaultRouteInterface(std::string_view proc_net_route);

// The choice on given addresses (in the system's order) and default-route
// interface. A default route through a virtual interface (a connected tunnel)
// does not count: its address is not reachable from the network.
std::optional<std::string> PickLANAddress(const std::vector<InterfaceAddress>& addresses,
                                          const std::optional<std::string>& default_interface);

// The machine's IPv4 interface addresses.
std::vector<InterfaceAddress> InterfaceIPv4List();

// PickLANAddress over this machine's interfaces and /proc/net/route.
std::optional<std::string> PrimaryLANAddress();

}  // namespace quarl::app
