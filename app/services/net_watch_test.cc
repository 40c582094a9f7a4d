#include "app/services/net_watch.h"

#include <linux/if_arp.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/testing/require.h"

namespace quarl::app {
namespace {

using namespace std::chrono_literals;

NetInterface Eth(bool running = true) { return {"eth0", ARPHRD_ETHER, running, false, ""}; }
NetInterface Wlan(bool running = true) { return {"wlan0", ARPHRD_ETHER, running, true, "wlan"}; }
NetInterface Wwan() { return {"wwan0", ARPHRD_NONE, true, false, "wwan"}; }

TEST(ClassifyNetwork, Table) {
  struct Case {
    const char* what;
    std::vector<NetInterface> defaults;
    NetworkKind want;
  };
  const Case cases[] = {
      {"no default route", {}, NetworkKind::kNone},
      {"default interface down", {Eth(false)}, NetworkKind::kNone},
      {"wired", {Eth()}, NetworkKind::kWired},
      {"Wi-Fi and Ethernet at once", {Eth(), Wlan()}, NetworkKind::kWifi},
      {"Wi-Fi by its phy alone", {{"wl", ARPHRD_ETHER, true, true, ""}}, NetworkKind::kWifi},
      {"Wi-Fi down, Ethernet up", {Wlan(false), Eth()}, NetworkKind::kWired},
      {"cellular by devtype", {Wwan()}, NetworkKind::kCellular},
      {"cellular by raw-IP link", {{"rmnet0", ARPHRD_RAWIP, true, false, ""}}, NetworkKind::kCellular},
      {"cellular before wired", {Eth(), Wwan()}, NetworkKind::kCellular},
      {"Ethernet-typed wwan is cellular", {{"usb0", ARPHRD_ETHER, true, false, "wwan"}}, NetworkKind::kCellular},
      {"tunnel", {{"tun0", ARPHRD_NONE, true, false, ""}}, NetworkKind::kOther},
      {"PPP", {{"ppp0", ARPHRD_PPP, true, false, ""}}, NetworkKind::kOther},
      {"loopback-typed", {{"x", ARPHRD_LOOPBACK, true, false, ""}}, NetworkKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyNetwork(c.defaults), c.want) << c.what;
}

// The names the screens key their texts and icons by.
TEST(NetworkKindName, EveryKind) {
  EXPECT_EQ(NetworkKindName(NetworkKind::kWifi), "wifi");
  EXPECT_EQ(NetworkKindName(NetworkKind::kCellular), "cellular");
  EXPECT_EQ(NetworkKindName(NetworkKind::kWired), "wired");
  EXPECT_EQ(NetworkKindName(NetworkKind::kOther), "other");
  EXPECT_EQ(NetworkKindName(NetworkKind::kNone), "none");
}

// A watcher released before its first check reaches the main executor
// never calls back.
TEST(NetworkWatcher, GoneWatcherDeliversNothing) {
  boost::asio::io_context main;
  int calls = 0;
  auto w = NetworkWatcher::Start(main.get_executor(), [&](NetworkKind) { ++calls; });
  EXPECT_EQ(w->kind(), NetworkKind::kOther);
  std::this_thread::sleep_for(50ms);  // the check has been posted
  w.reset();
  main.run();
  EXPECT_EQ(calls, 0);
}

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs the main executor until the watcher has reported `want`, at most 5 s.
bool AwaitKind(boost::asio::io_context& main, const std::vector<NetworkKind>& seen, NetworkKind want) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    main.run_for(20ms);
    if (!seen.empty() && seen.back() == want) return true;
  }
  return false;
}

// In a network namespace of the test's own thread (and of the processes and
// threads it starts), which goes away with the thread.
TEST(NetworkWatcher, FollowsTheDefaultRoute) {
  if (::geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
  if (!Sh("command -v ip")) QUARL_SKIP_OR_FAIL() << "iproute2 (ip) is not installed";
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(Sh("ip link set lo up"));
    boost::asio::io_context main;
    auto work = boost::asio::make_work_guard(main);
    std::vector<NetworkKind> seen;
    auto w = NetworkWatcher::Start(main.get_executor(), [&](NetworkKind k) { seen.push_back(k); });
    ASSERT_TRUE(AwaitKind(main, seen, NetworkKind::kNone)) << "a namespace without routes is offline";
    ASSERT_TRUE(Sh("ip link add nwd0 type veth peer name nwd1 && ip link set nwd1 up && ip link set nwd0 up && ip addr add 10.77.0.2/24 dev nwd0"));
    main.run_for(100ms);
    EXPECT_EQ(seen.back(), NetworkKind::kNone) << "an interface without a default route is not used";
    ASSERT_TRUE(Sh("ip route add default via 10.77.0.1 dev nwd0"));
    ASSERT_TRUE(AwaitKind(main, seen, NetworkKind::kWired));
    EXPECT_EQ(w->kind(), NetworkKind::kWired);
    // The cable pulled: the default route stays, but its link has no carrier.
    ASSERT_TRUE(Sh("ip link set nwd1 down"));
    ASSERT_TRUE(AwaitKind(main, seen, NetworkKind::kNone));
    ASSERT_TRUE(Sh("ip link set nwd1 up"));
    ASSERT_TRUE(AwaitKind(main, seen, NetworkKind::kWired));
    ASSERT_TRUE(Sh("ip link set nwd0 down"));
    ASSERT_TRUE(AwaitKind(main, seen, NetworkKind::kNone));
    EXPECT_EQ(seen, (std::vector<NetworkKind>{NetworkKind::kNone, NetworkKind::kWired, NetworkKind::kNone,
                                              NetworkKind::kWired, NetworkKind::kNone}));
  }).join();
}

}  // namespace
}  // namespace quarl::app
