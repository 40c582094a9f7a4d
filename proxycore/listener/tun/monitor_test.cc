// Needs root: each test runs in a network namespace of its own (unshared
// by the test process, so it goes away with it) with veth interfaces.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/iface/iface.h"
#include "proxycore/listener/tun/stack/monitor.h"
#include "proxycore/listener/tun/tun.h"
#include "proxycore/log/testing.h"
#include "tests/testing/require.h"

namespace quarl::tuninbound {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kSettle = 150ms;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

void Ip(const std::string& args) { ASSERT_TRUE(Sh("ip " + args)) << "ip " << args; }

bool HasAddr(const iface::Interface& ifc, const char* addr) {
  for (const auto& p : ifc.Addresses) {
    if (p.addr().String() == addr) return true;
  }
  return false;
}

// What the default-interface monitor told one subscriber.
class Events {
 public:
  void Push(iface::InterfacePtr ifc) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(ifc));
    cv_.notify_all();
  }
  // The next call's interface (nullptr: lost), or nullopt after `wait`.
  std::optional<iface::InterfacePtr> Next(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !q_.empty(); })) return std::nullopt;
    auto v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<iface::InterfacePtr> q_;
};

class MonitorNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
    if (!Sh("command -v ip")) QUARL_SKIP_OR_FAIL() << "iproute2 (ip) is not installed";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // No IPv6 link-local addresses appearing on their own mid-test.
    for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                          "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      std::ofstream(f) << "1\n";
    }
    iface::FlushCache();
    Ip("link set lo up");
    // The uplink: up0, default route via its gateway.
    Uplink("up0", "10.1.0.2/24");
    Ip("route add default via 10.1.0.1 dev up0");
  }
  void TearDown() override {
    if (monitor_) (void)monitor_->Close();
    if (network_) (void)network_->Close();
    dialer::DefaultRoutingMark().store(0);
  }

  static void Uplink(const std::string& name, const std::string& prefix) {
    Ip("link add " + name + " type veth peer name " + name + "p");
    Ip("link set " + name + "p up");
    Ip("link set " + name + " up");
    Ip("addr add " + prefix + " dev " + name);
  }

  void StartMonitor(std::chrono::milliseconds settle = kSettle) {
    network_ = std::make_shared<tunstack::NetworkUpdateMonitor>();
    ASSERT_TRUE(network_->Start());
    monitor_ =
        std::make_shared<tunstack::DefaultInterfaceMonitor>(network_, DefaultInterfaceFinder(), true);
    monitor_->SetSettleDelayForTest(settle);
    monitor_->RegisterCallback([this](iface::InterfacePtr ifc, int flags) {
      EXPECT_EQ(flags, 0);
      events_.Push(std::move(ifc));
    });
    ASSERT_TRUE(monitor_->Start());
  }

  tunstack::NetworkUpdateMonitorPtr network_;
  std::shared_ptr<tunstack::DefaultInterfaceMonitor> monitor_;
  Events events_;
};

TEST_F(MonitorNetns, PublishesTheWholeRecordAndReportsEachChange) {
  std::atomic<int> second{0};
  network_ = std::make_shared<tunstack::NetworkUpdateMonitor>();
  ASSERT_TRUE(network_->Start());
  monitor_ =
      std::make_shared<tunstack::DefaultInterfaceMonitor>(network_, DefaultInterfaceFinder(), true);
  monitor_->SetSettleDelayForTest(kSettle);
  monitor_->RegisterCallback([this](iface::InterfacePtr ifc, int) { events_.Push(ifc); });
  auto gone = monitor_->RegisterCallback([&](iface::InterfacePtr, int) { second++; });
  ASSERT_TRUE(monitor_->Start());

  // Start checks at once, on the caller's thread.
  auto first = events_.Next(0ms);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Name, "up0");
  EXPECT_TRUE(HasAddr(**first, "10.1.0.2"));
  EXPECT_EQ(monitor_->DefaultInterface(), *first);
  EXPECT_EQ(second.load(), 1) << "every subscriber hears of it";

  struct Step {
    const char* what;
    const char* ip;
    std::function<bool(const iface::Interface&)> seen;
  } steps[] = {
      {"a new address", "addr add 10.1.0.3/24 dev up0",
       [](const iface::Interface& i) { return HasAddr(i, "10.1.0.3"); }},
      {"a new MTU", "link set up0 mtu 1400", [](const iface::Interface& i) { return i.MTU == 1400; }},
      {"a new hardware address", "link set up0 address 02:00:00:00:00:42",
       [](const iface::Interface& i) {
         return i.HardwareAddr == std::vector<uint8_t>{2, 0, 0, 0, 0, 0x42};
       }},
      {"an address removed", "addr del 10.1.0.3/24 dev up0",
       [](const iface::Interface& i) { return !HasAddr(i, "10.1.0.3"); }},
  };
  for (const auto& s : steps) {
    if (&s == &steps[2]) monitor_->UnregisterCallback(gone);
    Ip(s.ip);
    auto got = events_.Next(3s);
    ASSERT_TRUE(got) << s.what << ": no callback";
    ASSERT_TRUE(*got) << s.what;
    EXPECT_EQ((*got)->Name, "up0") << s.what;
    EXPECT_TRUE(s.seen(**got)) << s.what;
    EXPECT_EQ(monitor_->DefaultInterface(), *got) << s.what;
    EXPECT_FALSE(events_.Next(kSettle + 400ms)) << s.what << ": one change, one callback";
  }
  EXPECT_EQ(second.load(), 3) << "an unregistered subscriber hears nothing more";

  // A route change that leaves the record as it was calls nobody.
  Ip("route add 192.0.2.0/24 via 10.1.0.1");
  EXPECT_FALSE(events_.Next(kSettle + 700ms));
}

TEST_F(MonitorNetns, ReportsAnOutageOnceAndTheReturn) {
  StartMonitor();
  auto first = events_.Next(0ms);
  ASSERT_TRUE(first && *first);

  struct Step {
    const char* what;
    std::vector<const char*> ip;
    std::optional<const char*> want;  // nullopt: no callback; "": lost
  } steps[] = {
      {"cable pulled (peer down: no carrier)", {"link set up0p down"}, ""},
      {"more changes during the outage", {"route add 192.0.2.0/24 dev lo"}, std::nullopt},
      {"cable back", {"link set up0p up"}, "up0"},
      {"default route deleted", {"route del default"}, ""},
      // Taken in the kernel's order: the metric 5 route without a gateway
      // is passed over for the one with a gateway.
      {"second uplink, a route without a gateway first",
       {"link add up1 type veth peer name up1p", "link set up1p up", "link set up1 up",
        "addr add 10.3.0.2/24 dev up1", "route add default dev up0 metric 5",
        "route add default via 10.3.0.1 dev up1 metric 10"},
       "up1"},
      {"a better default route elsewhere", {"route add default via 10.1.0.1 dev up0 metric 7"}, "up0"},
  };
  for (const auto& s : steps) {
    for (auto* c : s.ip) Ip(c);
    auto got = events_.Next(s.want ? 3000ms : kSettle + 700ms);
    if (!s.want) {
      EXPECT_FALSE(got) << s.what;
      continue;
    }
    ASSERT_TRUE(got) << s.what;
    if (**s.want == '\0') {
      EXPECT_EQ(*got, nullptr) << s.what;
      EXPECT_EQ(monitor_->DefaultInterface(), nullptr) << s.what;
    } else {
      ASSERT_TRUE(*got) << s.what;
      EXPECT_EQ((*got)->Name, *s.want) << s.what;
    }
    EXPECT_FALSE(events_.Next(kSettle + 300ms)) << s.what << ": one callback";
  }
}

TEST_F(MonitorNetns, ABurstOfChangesMakesOneCheckASecondAfterTheLast) {
  StartMonitor(1000ms);
  ASSERT_TRUE(events_.Next(0ms));
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(300ms);
    Ip("link set up0 mtu " + std::to_string(1400 - i));
    last = std::chrono::steady_clock::now();
  }
  auto got = events_.Next(3s);
  auto at = std::chrono::steady_clock::now() - last;
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->MTU, 1398) << "the check ran after the last change";
  EXPECT_GE(at, 900ms);
  EXPECT_FALSE(events_.Next(1300ms)) << "one check for the burst";
}

TEST_F(MonitorNetns, NetworkMonitorCloseEndsAWaitingRead) {
  auto net = std::make_shared<tunstack::NetworkUpdateMonitor>();
  std::atomic<int> calls{0};
  net->RegisterCallback([&] { calls++; });
  ASSERT_TRUE(net->Start());
  Ip("route add 192.0.2.0/24 dev lo");
  for (int i = 0; i < 100 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(calls.load(), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(net->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  int seen = calls.load();
  Ip("route del 192.0.2.0/24 dev lo");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), seen) << "closed: nobody is called";
  EXPECT_TRUE(net->Close()) << "a second close does nothing";
}

// The finder that auto-detect-interface installs, between an uplink (up0,
// default route), a second network card (lan1, with a network behind a
// gateway on it) and a device standing in for the TUN (utun7).
TEST_F(MonitorNetns, DialerFinderPicksTheInterfacePerDestination) {
  Uplink("lan1", "10.2.0.2/24");
  Ip("route add 10.9.0.0/16 via 10.2.0.1 dev lan1");
  Uplink("utun7", "198.18.0.1/30");
  Ip("route add 203.0.113.0/24 dev utun7");
  // The TUN's own table and rule, as auto-route makes them: everything not
  // carrying the core's mark goes into the device.
  Ip("route add 0.0.0.0/1 dev utun7 table 2022");
  Ip("route add 128.0.0.0/1 dev utun7 table 2022");
  Ip("rule add not fwmark 8228 lookup 2022 pref 9001");
  dialer::DefaultRoutingMark().store(8228);
  StartMonitor();
  ASSERT_TRUE(events_.Next(0ms));
  auto finder = NewDialerInterfaceFinder("utun7", monitor_);
  auto sub = *log::Subscribe();

  struct Case {
    const char* dest;
    const char* want;
    const char* warning;  // a warning the lookup logs, or nullptr
  } cases[] = {
      {"10.9.1.1", "lan1", nullptr},      // behind lan1's gateway: no address of lan1 covers it
      {"10.2.0.77", "lan1", nullptr},     // on lan1's own network
      {"10.1.0.99", "up0", nullptr},
      {"10.2.0.2", "lan1", nullptr},      // the machine's own address: its interface, not lo
      {"127.0.0.1", "lo", nullptr},
      {"1.1.1.1", "up0", nullptr},        // the default route, not the TUN's table
      {"::ffff:10.9.1.1", "lan1", nullptr},
      {"203.0.113.5", "up0", "[TUN] Auto detect interface for 203.0.113.5 get same name with tun"},
      {"198.18.0.2", "up0", "[TUN] Auto detect interface for 198.18.0.2 get same name with tun"},
      {"2001:db8::1", "up0", nullptr},    // no IPv6 route: the default interface
  };
  for (const auto& c : cases) {
    auto dest = *netip::Addr::Parse(c.dest);
    EXPECT_EQ(finder->FindInterfaceName(dest), c.want) << c.dest;
    std::string logged;
    for (const auto& l : log::testing::DrainPayloads(sub)) logged += l + "\n";
    if (c.warning) {
      EXPECT_THAT(logged, HasSubstr(c.warning)) << c.dest;
    } else {
      EXPECT_THAT(logged, Not(HasSubstr("get same name with tun"))) << c.dest;
    }
    EXPECT_THAT(logged, HasSubstr(std::string("[TUN] Auto detect interface for ") + c.dest +
                                  " --> " + c.want))
        << c.dest;
  }

  // Without the core's mark the kernel's answer is the TUN: never used.
  dialer::DefaultRoutingMark().store(0);
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse("10.9.1.1")), "up0");
  (void)log::testing::DrainPayloads(sub);

  // No route anywhere and no default interface: "<invalid>", so the bind
  // fails rather than the connection going into the TUN.
  Ip("rule del pref 9001");
  Ip("route del default");
  Ip("route del 10.9.0.0/16");
  auto lost = events_.Next(3s);
  ASSERT_TRUE(lost);
  ASSERT_EQ(*lost, nullptr);
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse("10.9.1.1")), "<invalid>");
  std::string logged;
  for (const auto& l : log::testing::DrainPayloads(sub)) logged += l + "\n";
  EXPECT_THAT(logged, HasSubstr("[TUN] Auto detect interface for 10.9.1.1 get empty name."));
  EXPECT_THAT(logged, HasSubstr("[TUN] Auto detect interface for 10.9.1.1 failed, return "
                                "'<invalid>' to avoid lookback"));
  log::UnSubscribe(sub);
}

// The listeners' executor, on a thread of its own while it lives.
class Executor {
 public:
  Executor() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {
    inbound::SetDefaultExecutor(io_.get_executor());
  }
  ~Executor() {
    inbound::SetDefaultExecutor({});
    work_.reset();
    io_.stop();
    runner_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

std::string Drain(const log::Subscription& sub) {
  std::string out;
  for (const auto& l : log::testing::DrainPayloads(sub)) out += l + "\n";
  return out;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The listener with auto-detect-interface: its monitor's first check
// reports the default interface, its finder is the dialer's while it runs,
// a second such listener is refused without taking it away, and a change of
// the default interface's record reaches the listener.
TEST_F(MonitorNetns, AutoDetectInterfaceListenerOwnsTheDialersFinder) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) QUARL_SKIP_OR_FAIL() << "no /dev/net/tun";
  Uplink("lan1", "10.2.0.2/24");
  Ip("route add 10.9.0.0/16 via 10.2.0.1 dev lan1");
  Executor executor;
  auto sub = *log::Subscribe();
  listener::Tun t;
  t.Enable = true;
  t.Device = "utun5";
  t.Stack = constant::TUNStack::kSystem;
  t.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
  t.AutoDetectInterface = true;
  auto l = New(nullptr, {}, t);
  ASSERT_TRUE(l) << l.error().Message();
  const std::string changed = "[TUN] default interface changed by monitor, => up0";
  EXPECT_EQ(Count(Drain(sub), changed), 1u);

  auto finder = dialer::DefaultInterfaceFinder().Load();
  ASSERT_TRUE(finder);
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse("10.9.1.1")), "lan1");
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse("1.1.1.1")), "up0");
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse("198.18.0.2")), "up0");

  auto t2 = t;
  t2.Device = "utun6";
  auto second = New(nullptr, {}, t2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::DefaultInterfaceFinder().Load(), finder) << "the first one's finder stays";

  (void)Drain(sub);
  Ip("link set up0 mtu 1400");
  std::string seen;
  for (int i = 0; i < 40 && Count(seen, changed) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    seen += Drain(sub);
  }
  EXPECT_EQ(Count(seen, changed), 1u) << seen;

  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(dialer::DefaultInterfaceFinder().Load()) << "Close takes its finder away";
  log::UnSubscribe(sub);
}

}  // namespace
}  // namespace quarl::tuninbound
