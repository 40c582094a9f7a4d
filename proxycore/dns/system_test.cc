#include "proxycore/dns/system.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"
#include "tests/testing/require.h"

extern char** environ;

namespace quarl::dns {
namespace {

using testing::RunCo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dns2-resolv-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    SetResolvConfPaths((dir_ / "resolv.conf").string(), (dir_ / "systemd.conf").string());
  }
  void TearDown() override {
    SetResolvConfPaths("/etc/resolv.conf", "/run/systemd/resolve/resolv.conf");
    UpdateSystemDNS({});
    fs::remove_all(dir_);
  }
  void Write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};

TEST_F(ResolvConf, ReadsNameserversAndFollowsTheSystemdStub) {
  Write("resolv.conf",
        "# generated\nnameserver 192.0.2.53\n#nameserver 192.0.2.54\n; x\nnameserver bogus\n"
        "search example\nnameserver 2001:db8::53\n");
  EXPECT_EQ(*dnsReadConfig(), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  Write("resolv.conf", "nameserver 127.0.0.53\noptions edns0\n");
  Write("systemd.conf", "nameserver 192.0.2.60\n");
  EXPECT_EQ(*dnsReadConfig(), (std::vector<std::string>{"192.0.2.60"}));
  fs::remove(dir_ / "resolv.conf");
  auto missing = dnsReadConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().Message().starts_with("failed to read " + (dir_ / "resolv.conf").string()))
      << missing.error().Message();
}

TEST_F(ResolvConf, SystemClientServersHostListAndLastResort) {
  Write("resolv.conf", "nameserver 192.0.2.53\n#nameserver 192.0.2.54\n");
  auto sys = newSystemClient({});
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.53:53)");
  UpdateSystemDNS({"192.0.2.70:53"});
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.70:53)");
  UpdateSystemDNS({});
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.53:53)");

  Write("resolv.conf", "# nothing usable\n");
  auto last = NameServer::UDP("192.0.2.99:53");
  auto with_default = newSystemClient(transform({last}, nullptr));
  EXPECT_EQ(with_default->Address(), "system[defaultNS](udp://192.0.2.99:53)");
  asio::io_context io;
  auto none =
      RunCo(io, newSystemClient({})->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "all DNS requests failed");
}

TEST_F(ResolvConf, DroppedServersLeaveUseAtOnceAndTheTableAfter13Reads) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto sys = newSystemClient({}, [now] { return *now; });
  auto next_read = [&] { *now += 301s; };
  AddSystemDnsBlacklist({"192.0.2.9"});
  Write("resolv.conf", "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.9\n");
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  // Between reads the file is not looked at.
  Write("resolv.conf", "nameserver 192.0.2.1\n");
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  next_read();
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.1:53)");
  // Coming back within 13 reads reuses the entry; the 14th read without it
  // forgets it (a new client would be made).
  for (int i = 0; i < 13; ++i) {
    next_read();
    sys->Address();
  }
  Write("resolv.conf", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  next_read();
  EXPECT_EQ(sys->Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  RemoveSystemDnsBlacklist({"192.0.2.9"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.7"}) == false);
  AddSystemDnsBlacklist({"192.0.2.8"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.7", "192.0.2.8"}));
  RemoveSystemDnsBlacklist({"192.0.2.8"});
}

// ---- DHCP in a namespace made here ----

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

class DHCP : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
    if (Sh("command -v dnsmasq") != 0) QUARL_SKIP_OR_FAIL() << "dnsmasq not installed";
    std::string id = std::to_string(getpid() % 100000);
    ns_ = "dns2dhcp" + id;
    inner_ = "d2i" + id;
    outer_ = "d2o" + id;
    dir_ = fs::temp_directory_path() / ("dns2-dhcp-" + id);
    fs::create_directories(dir_);
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    made_ns_ = true;
    ASSERT_EQ(Sh("ip link add " + outer_ + " type veth peer name " + inner_), 0);
    ASSERT_EQ(Sh("ip link set " + inner_ + " netns " + ns_), 0);
    ASSERT_EQ(Sh("ip netns exec " + ns_ + " ip addr add 10.77.0.1/24 dev " + inner_), 0);
    ASSERT_EQ(Sh("ip netns exec " + ns_ + " ip link set " + inner_ + " up"), 0);
    ASSERT_EQ(Sh("ip link set " + outer_ + " up"), 0);
    std::string d = dir_.string();
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     ns_,
                                     "dnsmasq",
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--interface=" + inner_,
                                     "--bind-interfaces",
                                     "--dhcp-range=10.77.0.50,10.77.0.60,2m",
                                     "--dhcp-option=6,10.77.0.1",
                                     "--address=/dhcp.test/192.0.2.44",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--pid-file=" + d + "/pid",
                                     "--dhcp-leasefile=" + d + "/leases",
                                     "--user=root",
                                     "--log-facility=" + d + "/log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "ip", nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for(500ms);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!outer_.empty()) Sh("ip link del " + outer_);
    if (made_ns_) Sh("ip netns del " + ns_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string ns_, inner_, outer_;
  fs::path dir_;
  pid_t pid_ = 0;
  bool made_ns_ = false;
};

TEST_F(DHCP, DiscoveryFindsTheOfferedServerAndQueriesIt) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto servers = RunCo(io, ResolveDNSFromDHCP(ctx, outer_));
  cancel();
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].String(), "10.77.0.1");

  // The client kind: without an IPv4 address on the interface it fails with
  // the interface error; with one it discovers and asks the offered server.
  auto c = newDHCPClient(outer_);
  auto no_addr = RunCo(io, c->ExchangeContext(Background(), NewQuery("dhcp.test.", kTypeA)));
  ASSERT_FALSE(no_addr);
  EXPECT_NE(no_addr.error().Message().find("no IPv4 address"), std::string::npos);
  ASSERT_EQ(Sh("ip addr add 10.77.0.2/24 dev " + outer_), 0);
  auto c2 = newDHCPClient(outer_);
  // Two queries during one discovery both wait for it.
  auto [ctx2, cancel2] = WithTimeout(Background(), 15s);
  auto both = RunCo(
      io, [](ClientPtr c, ContextPtr ctx) -> asio::awaitable<std::pair<Result<Msg>, Result<Msg>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await (c->ExchangeContext(ctx, NewQuery("dhcp.test.", kTypeA)) &&
                                c->ExchangeContext(ctx, NewQuery("dhcp.test.", kTypeA)));
        co_return std::pair{std::move(a), std::move(b)};
      }(c2, ctx2));
  cancel2();
  for (auto* r : {&both.first, &both.second}) {
    ASSERT_TRUE(*r) << r->error().Message();
    EXPECT_EQ(msgToIP(**r).at(0).String(), "192.0.2.44");
  }
  EXPECT_EQ(c2->Address(), "udp://10.77.0.1:53");
}

TEST_F(DHCP, SilentNetworkIsNotResponding) {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  auto r = RunCo(io, ResolveDNSFromDHCP(ctx, outer_));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDHCPNotResponding));
}

}  // namespace
}  // namespace quarl::dns
