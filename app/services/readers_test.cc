// Fake-IP range checks, route tables, bypass entries, resolv.conf, the port
// probe and the statistics folder.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "app/services/applog.h"
#include "app/services/bypass.h"
#include "app/services/fakeip.h"
#include "app/services/probe.h"
#include "app/services/stats_reader.h"
#include "app/services/testing/helpers.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;

TEST(FakeIPTest, RangesAndOverlaps) {
  struct Norm {
    const char* in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Norm>{{"198.18.0.0", "198.18.0.1/16"},
                                         {" 198.19.128.0/17\t", "198.19.128.1/17"},
                                         {"198.18.5.9/20", "198.18.0.1/20"},
                                         {"198.18.0.0/15", "198.18.0.1/15"},
                                         {"198.20.0.0/16", std::nullopt},
                                         {"198.18.0.0/14", std::nullopt},
                                         {"198.18.0.0/21", std::nullopt},
                                         {"10.0.0.0/16", std::nullopt},
                                         {"198.18.0.0/16\n", std::nullopt}}) {
    EXPECT_EQ(NormalizedFakeIPRange(c.in), c.want) << c.in;
  }
  EXPECT_EQ(CidrNetwork("198.18.0.1/16"), "198.18.0.0/16");
  EXPECT_EQ(CidrNetwork("1.2.3.4/0"), "0.0.0.0/0");
  EXPECT_EQ(CidrNetwork("1.2.3.4/33"), "1.2.3.4/33");
  EXPECT_EQ(ParseIPv4("010.1.1.1"), 0x0A010101u);
  for (auto bad : {"1..1.1", "1.1.1", "1.1.1.1.1", "1.1.1.256", ""}) EXPECT_FALSE(ParseIPv4(bad)) << bad;

  auto never = [] {
    ADD_FAILURE() << "routes read although an address decided";
    return std::vector<Route>{};
  };
  EXPECT_TRUE(IsDefaultFakeIPRangeInUse({*ParseIPv4("198.18.7.1")}, never));
  struct RouteCase {
    Route route;
    bool in_use;
  };
  for (const auto& c : std::vector<RouteCase>{{{*ParseIPv4("198.18.0.0"), 16}, true},
                                              {{*ParseIPv4("198.16.0.0"), 12}, true},
                                              {{*ParseIPv4("128.0.0.0"), 1}, true},
                                              {{0, 1}, false},
                                              {{*ParseIPv4("198.18.44.1"), 32}, true},
                                              {{*ParseIPv4("10.0.0.0"), 8}, false}}) {
    EXPECT_EQ(IsDefaultFakeIPRangeInUse({0x7F000001}, [&] { return std::vector<Route>{c.route}; }), c.in_use)
        << FormatIPv4(c.route.first) << "/" << c.route.second;
  }
  // /proc/net/route: little-endian words; the default route is left out.
  std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "tun0\t000012C6\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "bad\tzz\n";
  EXPECT_EQ(ParseProcNetRoute(table),
            (std::vector<Route>{{*ParseIPv4("192.168.0.0"), 24}, {*ParseIPv4("198.18.0.0"), 16}}));
}

TEST(BypassTest, EntriesRoutesAndSystemDns) {
  auto parsed = ParseCustomBypass(
      "# a.example, 10.1.2.3\n192.168.1.77/24 1.2.3.4/33 256.1.1.1 1.2.3.4.5 8.8.8.8/0 1..2.3.4\n"
      "fe80::/10 Corp.Example.COM. host 1.example.123 内部.例子");
  EXPECT_EQ(parsed.routes,
            (std::vector<std::string>{"10.1.2.3/32", "192.168.1.0/24", "0.0.0.0/0", "1.2.3.4/32"}));
  EXPECT_EQ(parsed.domains, (std::vector<std::string>{"a.example", "corp.example.com", "内部.例子"}));
  EXPECT_EQ(BypassRoutes(true, "").size(), 10u);
  EXPECT_EQ(BypassRoutes(true, "")[9], "255.255.255.255/32");
  EXPECT_TRUE(BypassRoutes(false, "").empty());

  SystemDns raw = ParseResolvConf(
      "# comment\nnameserver 172.19.0.2\nnameserver 127.0.0.1\nnameserver 0.0.0.0\nnameserver 198.18.0.1\n"
      "nameserver 2001:db8::1\nnameserver 192.168.1.1\nnameserver 192.168.1.1\nsearch Lan. local corp.example\n"
      "domain corp.example\n");
  EXPECT_EQ(UsableSystemDns(raw), (SystemDns{{"192.168.1.1"}, {"corp.example"}}));  // "lan" has no dot

  testing::TempDir dir;
  std::ofstream(dir.path() / "resolv.conf") << "nameserver 127.0.0.53\nsearch home.example\n";
  std::ofstream(dir.path() / "upstream.conf") << "nameserver 10.0.0.1\nsearch office.example\n";
  EXPECT_EQ(ReadSystemDns((dir.path() / "resolv.conf").string(), (dir.path() / "upstream.conf").string()),
            (SystemDns{{"10.0.0.1"}, {"office.example"}}));

  testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  Settings settings(dir.path() / "settings.json");
  EXPECT_FALSE(LocalBypassOptions(false, "", false, raw, settings));
  auto on = LocalBypassOptions(false, "intranet.example", false, raw, settings);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, Json::parse(R"({"lan":false,"servers":["192.168.1.1"],"domains":["intranet.example"]})"));
  // No usable server: while connected the last usable answer stands in.
  SystemDns none{{"127.0.0.53"}, {}};
  EXPECT_EQ((*LocalBypassOptions(true, "", true, none, settings))["servers"], Json::parse(R"(["192.168.1.1"])"));
  EXPECT_EQ((*LocalBypassOptions(true, "", true, none, settings))["domains"], Json::parse(R"(["corp.example"])"));
  EXPECT_EQ((*LocalBypassOptions(true, "", false, none, settings))["servers"], Json::array());
  settings.Set("lastSystemDNS", Json{{"servers", {"1.1.1.1"}}});
  EXPECT_EQ((*LocalBypassOptions(true, "", true, none, settings))["servers"], Json::array());
}

TEST(ProbeTest, ListeningClosedAndFullQueue) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualClock>();
  Runtime rt(io.get_executor(), clock);
  EXPECT_FALSE(RunCo(io, IsListening(rt, 0)));
  EXPECT_FALSE(RunCo(io, IsListening(rt, 65536)));
  asio::io_context server_io;
  asio::ip::tcp::acceptor open(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(RunCo(io, IsListening(rt, open.local_endpoint().port())));
  EXPECT_FALSE(RunCo(io, IsListening(rt, FreeLoopbackPort())));  // refused at once, no time passes

  // A listener whose accept queue is full drops new handshakes: the probe
  // gives up after 1.5 s.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);
  // A backlog of 0 holds one connection that nobody accepts.
  asio::ip::tcp::socket filler(server_io);
  filler.connect({asio::ip::make_address("127.0.0.1"), port});
  std::thread driver([&] {
    ASSERT_TRUE(clock->WaitPending(1));
    EXPECT_EQ(clock->Pending().front(), std::chrono::milliseconds(1500));
    clock->Advance(std::chrono::milliseconds(1500));
  });
  EXPECT_FALSE(RunCo(io, IsListening(rt, port)));
  driver.join();
  ::close(fd);
}

TEST(StatsReaderTest, FolderUpkeepAndSummaries) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}} + hours(10); };
  auto now = at(2026, 3, 31);
  TrafficStatsStore::EnsureStatsDirectory();
  auto stats = TrafficStatsStore::Directory();
  auto day_file = [&](const std::string& key, const std::string& date, const std::string& extra) {
    std::string hours = "[";
    for (int i = 0; i < 24; ++i) hours += std::string(i ? "," : "") + (i == 3 ? R"({"u":5,"d":7,"pu":1,"pd":2})"
                                                                                 : R"({"u":0,"d":0,"pu":0,"pd":0})");
    hours += "]";
    std::ofstream(stats / (key + ".json"))
        << R"({"date":")" << date << R"(","hours":)" << hours << R"(,"conns":2,"rejects":1,"updated":1)" << extra
        << "}";
  };
  day_file("2026-03-31", "2026-03-31",
           R"(,"net":{"wifi":{"u":1,"d":1,"pu":0,"pd":0}},"domains":[{"n":"b.example","c":3,"u":1,"d":1},)"
           R"({"n":"a.example","c":3,"u":5,"d":5}],"apps":null)");
  day_file("2026-03-29", "2026-03-29", R"(,"domains":[{"n":"b.example","c":4,"u":10,"d":10}])");
  day_file("2026-03-30", "2026-03-28", "");  // another day's content under this name
  std::ofstream(stats / "2026-03-27.json") << R"({"date":"2026-03-27","hours":[],"conns":1,"rejects":0})";

  auto one = TrafficStatsStore::LoadStatsSummary(1, now);
  ASSERT_EQ(one.days.size(), 1u);
  EXPECT_EQ(one.total, (StatsBucket{5, 7, 1, 2}));
  EXPECT_EQ(one.net["wifi"], (StatsBucket{1, 1, 0, 0}));
  EXPECT_EQ(TrafficStatsStore::TodayBytes(now), 12);
  EXPECT_EQ(TrafficStatsStore::TodayBytes(at(2026, 3, 30)), 0);

  auto week = TrafficStatsStore::LoadStatsSummary(7, now);
  ASSERT_EQ(week.days.size(), 7u);
  EXPECT_EQ(week.days.front().date, "2026-03-25");
  EXPECT_EQ(week.days.back().date, "2026-03-31");
  EXPECT_EQ(week.days[5].hours.size(), 24u);  // the foreign file reads as a placeholder
  EXPECT_EQ(week.days[5].conns, 0);
  EXPECT_EQ(week.conns, 4);
  EXPECT_EQ(week.domainsByCount, (std::vector<StatsEntry>{{"b.example", 7, 11, 11}, {"a.example", 3, 5, 5}}));
  EXPECT_EQ(week.domainsByTraffic.front().n, "b.example");
  EXPECT_EQ(one.domainsByCount.front().n, "a.example");  // equal counts: by name
  EXPECT_TRUE(TrafficStatsStore::LoadStatsSummary(0, now).days.empty());

  std::ofstream(stats / "2026-03-01.json") << "{}";
  std::ofstream(stats / "2026-03-02.json") << "{}";
  std::ofstream(stats / "notes.json") << "{}";
  std::ofstream(stats / "2026-03-01.json.tmp") << "{}";
  TrafficStatsStore::PruneStats(now);
  EXPECT_FALSE(std::filesystem::exists(stats / "2026-03-01.json"));
  EXPECT_TRUE(std::filesystem::exists(stats / "2026-03-02.json"));
  EXPECT_TRUE(std::filesystem::exists(stats / "notes.json"));
  EXPECT_TRUE(std::filesystem::exists(stats / "2026-03-01.json.tmp"));
  TrafficStatsStore::ClearStats();
  EXPECT_FALSE(std::filesystem::exists(stats / "2026-03-31.json"));
  EXPECT_TRUE(std::filesystem::exists(stats / "2026-03-01.json.tmp"));
}

}  // namespace
}  // namespace quarl::app
