// The LAN address choice: default route first, virtual and down interfaces
// never.
#include "app/services/lan_address.h"

#include <gtest/gtest.h>

#include "app/services/fakeip.h"

namespace quarl::app {
namespace {

constexpr std::string_view kRoutes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "down0\t00000000\t0100000A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"  // not up
    "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";  // not default

TEST(LanAddressTest, DefaultRouteInterfaceTakesTheLowestMetric) {
  EXPECT_EQ(DefaultRouteInterface(kRoutes), "eth0");
  EXPECT_EQ(DefaultRouteInterface("Iface\tDestination\n"), std::nullopt);
  EXPECT_EQ(DefaultRouteInterface(""), std::nullopt);
  EXPECT_EQ(DefaultRouteInterface("h\nbroken line\n"), std::nullopt);
}

TEST(LanAddressTest, PicksTheDefaultRoutesInterfaceElseTheFirstUsable) {
  std::vector<InterfaceAddress> all = {
      {"lo", "127.0.0.1", true, true},          {"docker0", "172.17.0.1", true, false},
      {"veth12ab", "169.254.3.3", true, false}, {"tun0", "172.19.0.1", true, false},
      {"eth9", "10.9.9.9", false, false},       {"wlan0", "192.168.1.20", true, false},
      {"eth0", "10.0.0.5", true, false},
  };
  struct Case {
    const char* what;
    std::optional<std::string> route;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"default route's interface", "eth0", all, "10.0.0.5"},
      {"no default route", std::nullopt, all, "192.168.1.20"},
      {"default route through the tunnel", "tun0", all, "192.168.1.20"},
      {"default route's interface is down", "eth9", all, "192.168.1.20"},
      {"default route's interface has no IPv4", "ppp0", all, "192.168.1.20"},
      {"only loopback, virtual and down", "tun0", {all[0], all[1], all[2], all[3], all[4]}, std::nullopt},
      {"nothing", std::nullopt, {}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(PickLANAddress(c.addresses, c.route), c.want) << c.what;

  // This machine: nothing, or a numeric IPv4 address off the loopback range.
  if (auto mine = PrimaryLANAddress()) {
    auto parsed = ParseIPv4(*mine);
    ASSERT_TRUE(parsed) << *mine;
    EXPECT_NE(*parsed >> 24, 127u) << *mine;
  }
}

}  // namespace
}  // namespace quarl::app
