// Whether the default fake-IP range 198.18.0.0/16 is taken by another network
// on this machine (an interface address in it, or a route overlapping it),
// and the checks of a range the user chooses. IPv4 addresses are 32-bit
// values in host order, the first octet most significant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::app {

std::optional<uint32_t> ParseIPv4(std::string_view text);
std::optional<std::pair<uint32_t, int>> ParseCIDR(std::string_view text);
std::string FormatIPv4(uint32_t address);
// The network with host bits cleared ("198.18.0.0/16"), or the text unchanged.
std::string CidrNetwork(std::string_view text);
// "198.18.0.1/16" for an acceptable range inside 198.18.0.0/15 with a prefix
// of 15 to 20 ("/16" when none is given), else nullopt.
std::optional<std::string> NormalizedFakeIPRange(std::string_view text);

using Route = std::pair<uint32_t, int>;  // network, prefix length
// The machine's IPv4 interface addresses, whatever their state.
std::vector<uint32_t> InterfaceIPv4Addresses();
// The IPv4 routes of a /proc/net/route text, without the default route.
std::vector<Route> ParseProcNetRoute(std::string_view text);
std::vector<Route> SystemRoutes();

// The decision on given addresses and routes (routes asked for only when no
// address decides).
bool IsDefaultFakeIPRangeInUse(const std::vector<uint32_t>& addresses,
                               const std::function<std::vector<Route>()>& routes);
bool IsDefaultFakeIPRangeInUse();

}  // namespace quarl::app
