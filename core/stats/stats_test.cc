#include "core/stats/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxycore/tunnel/tunnel.h"

namespace quarl::stats {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

system_clock::time_point Utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return sys_days{std::chrono::year{y} / m / d} + hours{h} + minutes{min};
}

class FakeTracker final : public statistic::Tracker {
 public:
  explicit FakeTracker(constant::MetadataPtr m, constant::Chain chain = {"DIRECT"}) {
    info_.Metadata = std::move(m);
    info_.Chain = std::move(chain);
  }
  Result<void> Close() override { return {}; }
  const std::string& ID() const override { return id_; }
  const statistic::TrackerInfo& Info() const override { return info_; }
  void SetBytes(int64_t up, int64_t down) {
    info_.UploadTotal = up;
    info_.DownloadTotal = down;
  }

 private:
  statistic::TrackerInfo info_;
  std::string id_ = info_.UUID.String();
};

struct Conn {
  std::string host{};
  std::string dst_ip{};
  std::string process_path{};
  std::string process{};
  constant::Chain chain = {"DIRECT"};
  constant::Type type = constant::Type::kHTTP;
  std::string remote_dst{};
  std::string sniff_host{};
};

std::shared_ptr<FakeTracker> Track(const Conn& c) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = c.host;
  m->SniffHost = c.sniff_host;
  if (!c.dst_ip.empty()) m->DstIP = *netip::Addr::Parse(c.dst_ip);
  m->ProcessPath = c.process_path;
  m->Process = c.process;
  m->Type = c.type;
  m->RemoteDst = c.remote_dst;
  return std::make_shared<FakeTracker>(m, c.chain);
}

class FakeEnhancer final : public tunnel::Enhancer {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const netip::Addr& ip) const override {
    return netip::Prefix::Parse("198.18.0.0/15")->Contains(ip);
  }
  std::optional<std::string> FindHostByIP(const netip::Addr&) const override {
    return std::nullopt;
  }
};

std::optional<statsDay> ReadDay(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return decodeStatsDay(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / fmt::format("core_stats_{}_{}", ::getpid(), n++);
    dir_ = root_ / "stats";
    fs::remove_all(root_);
    forgetNodeServers();
    now_ = Utc(2026, 3, 29, 12);
    zone_ = LocateZone("Asia/Shanghai");
  }
  void TearDown() override {
    store_.reset();
    forgetNodeServers();
    tunnel::SetDefaultEnhancer(nullptr);
    fs::remove_all(root_);
  }

  trafficStats::Options Options() {
    trafficStats::Options o;
    o.dir = dir_.string();
    o.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.zone = [this] {
      std::lock_guard lock(mu_);
      return zone_;
    };
    o.totals = [this] {
      std::lock_guard lock(mu_);
      return totals_;
    };
    o.proxy_addresses = [this] {
      std::lock_guard lock(mu_);
      return proxies_;
    };
    return o;
  }
  trafficStats& Open() {
    store_ = std::make_shared<trafficStats>(Options());
    EXPECT_TRUE(store_->open());
    return *store_;
  }
  void At(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void AddTraffic(int64_t up, int64_t down, bool proxied = false) {
    std::lock_guard lock(mu_);
    totals_.up += up;
    totals_.down += down;
    if (proxied) {
      totals_.proxy_up += up;
      totals_.proxy_down += down;
    }
  }
  void WriteFile(const std::string& name, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name) << text;
  }
  std::optional<statsDay> Day(const std::string& date) { return ReadDay(dir_ / (date + ".json")); }

  fs::path root_, dir_;
  std::mutex mu_;
  system_clock::time_point now_;
  ZonePtr zone_;
  Totals totals_;
  std::vector<std::string> proxies_;
  std::shared_ptr<trafficStats> store_;
};

// One sample every 10 minutes, each with 1 byte up, from the local midnight
// that begins the day until the first sample of the next day: the day's
// length and its hour buckets follow the zone's clock.
TEST_F(StatsTest, DaysAndHoursFollowTheZone) {
  struct Case {
    const char* zone;  // empty: a fixed zone the database does not know
    system_clock::time_point midnight;
    const char* date;
    const char* next;
    int day_hours;
    std::vector<int64_t> per_hour;  // bytes booked to each hour 0..23
  };
  std::vector<int64_t> normal(24, 6);
  normal[0] = 5;  // the 00:00 sample belongs to the day before's last interval
  std::vector<int64_t> spring = normal;
  spring[2] = 0;
  std::vector<int64_t> autumn = normal;
  autumn[2] = 12;
  const Case cases[] = {
      {"Asia/Shanghai", Utc(2026, 3, 28, 16), "2026-03-29", "2026-03-30", 24, normal},
      {"", Utc(2026, 3, 28, 16), "2026-03-29", "2026-03-30", 24, normal},
      {"Europe/Berlin", Utc(2026, 3, 28, 23), "2026-03-29", "2026-03-30", 23, spring},
      {"Europe/Berlin", Utc(2026, 10, 24, 22), "2026-10-25", "2026-10-26", 25, autumn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    fs::remove_all(root_);
    zone_ = *c.zone ? LocateZone(c.zone) : FixedZone("Mars/Olympus_Mons", 28800);
    ASSERT_TRUE(zone_);
    At(c.midnight);
    auto& store = Open();
    ASSERT_EQ(store.today(), c.date);
    int samples = 0;
    while (store.today() == c.date) {
      At(c.midnight + minutes{10} * ++samples);
      AddTraffic(1, 0);
      store.sample();
    }
    EXPECT_EQ(samples, c.day_hours * 6);
    auto day = Day(c.date);
    ASSERT_TRUE(day) << "the day change writes the finished day";
    std::vector<int64_t> got;
    for (const auto& b : day->Hours) got.push_back(b.Up);
    EXPECT_EQ(got, c.per_hour);
    EXPECT_EQ(day->Net["other"].Up, c.day_hours * 6 - 1);
    auto today = store.current();
    EXPECT_EQ(today.Date, c.next);
    EXPECT_EQ(today.Hours[0].Up, 1) << "the first sample after midnight books to hour 0";
  }
}

TEST_F(StatsTest, SetZoneNamesAZoneOrAFixedOffset) {
  // The process-wide zone: a database name, else the offset.
  struct Case {
    const char* name;
    int32_t offset;
    const char* date;  // at 2026-03-28 16:30 UTC
  };
  const Case cases[] = {
      {"Asia/Shanghai", 0, "2026-03-29"}, {"America/New_York", 28800, "2026-03-28"},
      {"", 28800, "2026-03-29"},          {"Mars/Olympus_Mons", 28800, "2026-03-29"},
      {"", -3600, "2026-03-28"},
  };
  for (const auto& c : cases) {
    setStatsTimeZone(c.name, c.offset);
    EXPECT_EQ(CivilTime::At(Utc(2026, 3, 28, 16, 30), *statsZone()).DateText(), c.date) << c.name;
  }
}

TEST_F(StatsTest, SamplesBookOnlyGrowth) {
  AddTraffic(1000, 1000);  // before the start: not counted
  auto& store = Open();
  AddTraffic(10, 20, /*proxied=*/true);
  AddTraffic(1, 2);
  store.sample();
  At(now_ + minutes{10});
  {
    std::lock_guard lock(mu_);
    totals_ = {};  // the engine's counters were reset
  }
  store.sample();
  AddTraffic(5, 5);
  store.setNetwork("wifi");  // books the 5 to "other" first
  AddTraffic(7, 0);
  store.sample();
  auto day = store.current();
  size_t hour = 20;  // 12:00 UTC is 20:00 in Shanghai
  EXPECT_EQ(day.Hours[hour], (statsBucket{16 + 7, 27, 10, 20}));
  EXPECT_EQ(day.Net["other"], (statsBucket{16, 27, 10, 20}));
  EXPECT_EQ(day.Net["wifi"], (statsBucket{7, 0, 0, 0}));
}

TEST_F(StatsTest, WritesEveryThirdTick) {
  auto& store = Open();
  auto path = dir_ / "2026-03-29.json";
  for (int i = 1; i <= 6; ++i) {
    At(now_ + seconds{10});
    store.tick();
    if (i == 3) {
      auto day = ReadDay(path);
      ASSERT_TRUE(day);
      EXPECT_EQ(day->Updated, system_clock::to_time_t(now_));
    } else if (i < 3) {
      EXPECT_FALSE(fs::exists(path)) << "tick " << i;
    }
  }
  EXPECT_EQ(ReadDay(path)->Updated, system_clock::to_time_t(now_));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir_ / "2026-03-29.json.tmp"));
}

TEST_F(StatsTest, GoesOnFromTodaysFileAndIgnoresDamagedOnes) {
  statsDay saved;
  saved.Date = "2026-03-29";
  saved.Conns = 5;
  saved.Hours[3].Down = 100;
  saved.Domains = {{"example.com", 2, 1, 1}, {"example.com", 3, 4, 4}, {"x.org", 1, 0, 0}};
  WriteFile("2026-03-29.json", encodeStatsDay(saved));
  WriteFile("2026-03-30.json", R"({"date":"2026-03-30","conns":)");  // cut short
  saved.Date = "2026-03-30";
  WriteFile("2026-03-31.json", encodeStatsDay(saved));  // another day's record

  auto& store = Open();
  store.onJoin(Track({.host = "www.example.com"}));
  auto day = store.current();
  EXPECT_EQ(day.Conns, 6);
  EXPECT_EQ(day.Hours[3].Down, 100);
  ASSERT_EQ(day.Domains.size(), 2u);
  EXPECT_EQ(day.Domains[0], (statsEntry{"example.com", 4, 4, 4})) << "the later entry wins";

  for (auto [when, date] : {std::pair{Utc(2026, 3, 29, 16), "2026-03-30"},
                            std::pair{Utc(2026, 3, 30, 16), "2026-03-31"}}) {
    At(when);
    store.sample();
    EXPECT_EQ(store.current().Conns, 0) << date;
  }
  store.flush();
  EXPECT_EQ(Day("2026-03-30")->Conns, 0) << "the damaged file is overwritten";
  EXPECT_EQ(Day("2026-03-31")->Date, "2026-03-31");
  EXPECT_EQ(Day("2026-03-29")->Conns, 6);
}

TEST_F(StatsTest, PrunesDaysOlderThanThirtyAtStartAndDayChange) {
  for (const char* name :
       {"2026-02-27.json", "2026-02-28.json", "2026-03-01.json", "2026-03-28.json", "notes.json",
        "2026-01-01.json.tmp", "2026-1-1.json"}) {
    WriteFile(name, "{}");
  }
  auto& store = Open();  // 2026-03-29: keeps 2026-02-28 and later
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"2026-02-28.json", "2026-03-01.json", "2026-03-28.json",
                                   "notes.json", "2026-01-01.json.tmp", "2026-1-1.json"}));
  store.flush();
  WriteFile("2026-01-02.json", "{}");
  store.flush();
  store.sample();
  EXPECT_TRUE(fs::exists(dir_ / "2026-01-02.json")) << "only the start and a day change prune";
  At(Utc(2026, 3, 29, 16));  // 2026-03-30 in Shanghai
  store.sample();
  EXPECT_FALSE(fs::exists(dir_ / "2026-01-02.json"));
  EXPECT_FALSE(fs::exists(dir_ / "2026-02-28.json"));
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-01.json"));
}

TEST_F(StatsTest, ResetDeletesTheDayFilesAndStartsOver) {
  auto& store = Open();
  AddTraffic(100, 100);
  store.sample();
  store.onJoin(Track({.host = "example.com"}));
  store.flush();
  WriteFile("2026-03-01.json", "{}");
  WriteFile("2026-03-29.json.tmp", "");
  store.reset();
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"2026-03-29.json.tmp"}));
  AddTraffic(3, 4);
  store.sample();
  store.flush();
  auto day = Day("2026-03-29");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->Hours[20], (statsBucket{3, 4, 0, 0}));
  EXPECT_EQ(day->Conns, 0);
  EXPECT_TRUE(day->Domains.empty());
}

TEST_F(StatsTest, ConnectionsAreBookedBySiteAndApplication) {
  tunnel::SetDefaultEnhancer(std::make_shared<FakeEnhancer>());
  auto& store = Open();
  struct Case {
    Conn conn;
    int64_t up, down;
    const char* site;  // "" when no site entry is expected
    const char* app;
  };
  const Case cases[] = {
      {{.host = "a.b.news.example.co.uk"}, 1, 0, "example.co.uk", ""},
      {{.host = " WWW.Example.COM. "}, 1, 0, "example.com", ""},
      {{.host = "", .sniff_host = "cdn.example.org"}, 1, 0, "example.org", ""},
      {{.host = "192.0.2.1"}, 1, 0, "192.0.2.1", ""},
      {{.dst_ip = "::ffff:192.0.2.2"}, 1, 0, "192.0.2.2", ""},
      {{.dst_ip = "198.18.0.9", .process = "curl"}, 1, 0, "", "curl"},
      {{.host = "x.test",
        .process_path = "/Applications/Foo.app/Contents/MacOS/Foo",
        .process = "Foo Helper"},
       1,
       0,
       "",
       "Foo"},
      {{.host = "y.test",
        .process_path = "/Applications/Outer.app/Contents/Inner.app/x",
        .process = "x"},
       1,
       0,
       "",
       "Outer"},
      {{.host = "z.test", .process_path = "/usr/bin/.app/wget", .process = "wget"},
       1,
       0,
       "",
       "wget"},
  };
  int64_t conns = 0;
  for (const auto& c : cases) {
    auto t = Track(c.conn);
    store.onJoin(t);
    t->SetBytes(c.up, c.down);
    store.onLeave(t);
    ++conns;
  }
  auto day = store.current();
  EXPECT_EQ(day.Conns, conns);
  EXPECT_EQ(day.Rejects, 0);
  std::map<std::string, statsEntry> domains, apps;
  for (const auto& e : day.Domains) domains[e.Name] = e;
  for (const auto& e : day.Apps) apps[e.Name] = e;
  for (const auto& c : cases) {
    if (*c.site) {
      EXPECT_EQ(domains[c.site], (statsEntry{c.site, 1, 1, 0}));
    }
    if (*c.app) {
      EXPECT_EQ(apps[c.app], (statsEntry{c.app, 1, 1, 0}));
    }
  }
  EXPECT_EQ(domains.count(""), 0u);
  EXPECT_EQ(apps.count(""), 0u);
  EXPECT_EQ(day.Domains.size(), 8u) << "no entry for the fake IP";
}

TEST_F(StatsTest, RejectsInnerAndProxyServerConnectionsAreLeftOut) {
  proxies_ = {"proxy.example.net:443", "[2001:db8::1]:8443", "203.0.113.5:80", "", "[.]:1"};
  auto& store = Open();
  auto join_leave = [&](const Conn& c) {
    auto t = Track(c);
    store.onJoin(t);
    t->SetBytes(10, 10);
    store.onLeave(t);
  };
  join_leave({.host = "ads.test", .process = "app", .chain = {"REJECT"}});
  join_leave({.host = "ads.test", .process = "app", .chain = {"REJECT-DROP", "group"}});
  auto day = store.current();
  EXPECT_EQ(day.Conns, 2);
  EXPECT_EQ(day.Rejects, 2);
  EXPECT_TRUE(day.Domains.empty() && day.Apps.empty());

  join_leave({.host = "geo.test", .type = constant::Type::kInner});
  join_leave({.host = "Proxy.Example.NET."});
  join_leave({.dst_ip = "2001:db8::1"});
  join_leave({.dst_ip = "::ffff:203.0.113.5"});
  join_leave({.host = "", .sniff_host = "proxy.example.net"});
  EXPECT_EQ(store.current().Conns, 2);

  // A connection through a proxy teaches the address the proxy was reached
  // at; what was booked under it before goes, and it counts no more.
  join_leave({.dst_ip = "198.51.100.7"});
  EXPECT_EQ(store.current().Domains.size(), 1u);
  store.onJoin(
      Track({.host = "site.test", .chain = {"node-1", "auto"}, .remote_dst = "198.51.100.7"}));
  day = store.current();
  EXPECT_EQ(day.Conns, 4);
  ASSERT_EQ(day.Domains.size(), 1u);
  EXPECT_EQ(day.Domains[0].Name, "site.test");
  join_leave({.dst_ip = "198.51.100.7"});
  EXPECT_EQ(store.current().Conns, 4);

  forgetNodeServers();
  join_leave({.dst_ip = "198.51.100.7"});
  EXPECT_EQ(store.current().Conns, 5);
}

TEST_F(StatsTest, LearnedAddressesStartOverPastTheirBound) {
  auto learn = [](const std::string& addr) {
    return learnNodeAddr(*Track({.chain = {"node"}, .remote_dst = addr}));
  };
  EXPECT_EQ(learn("[2001:DB8::1]"), "2001:db8::1");
  EXPECT_EQ(learn("2001:db8::1"), std::nullopt) << "known already";
  EXPECT_EQ(learnNodeAddr(*Track({.chain = {"DIRECT"}, .remote_dst = "192.0.2.1"})), std::nullopt);
  for (int i = 1; i < 512; ++i) ASSERT_TRUE(learn(fmt::format("10.0.{}.{}", i / 256, i % 256)));
  constant::Metadata m;
  m.DstIP = *netip::Addr::Parse("2001:db8::1");
  EXPECT_TRUE(learnedNodeIP(m));
  EXPECT_TRUE(learn("node.example"));  // the 513th: the set starts over
  EXPECT_FALSE(learnedNodeIP(m));
  m.Host = "NODE.example";
  EXPECT_TRUE(learnedNodeIP(m));
}

TEST_F(StatsTest, DomainsAreBoundedByCountAndTraffic) {
  auto& store = Open();
  auto name = [](int i) { return fmt::format("site{}.com", i); };
  // 0..3749 have two connections; 5000..8749 carry traffic; 10000 names in all.
  for (int i = 0; i < 10000; ++i) {
    auto t = Track({.host = name(i)});
    store.onJoin(t);
    if (i < 3750) store.onJoin(t);
    if (i >= 5000 && i < 8750) {
      t->SetBytes(i, 0);
      store.onLeave(t);
    }
  }
  ASSERT_EQ(store.current().Domains.size(), 10000u);
  store.onJoin(Track({.host = name(10000)}));
  auto day = store.current();
  std::set<std::string> kept;
  for (const auto& e : day.Domains) kept.insert(e.Name);
  EXPECT_EQ(kept.size(), 7500u);
  for (int i : {0, 3749, 5000, 8749}) EXPECT_TRUE(kept.contains(name(i))) << i;
  for (int i : {3750, 4999, 8750, 10000}) EXPECT_FALSE(kept.contains(name(i))) << i;
  EXPECT_EQ(day.Domains.front().Name, name(8749)) << "ordered by traffic";
  EXPECT_EQ(day.Conns, 10001 + 3750);
}

// The hooks run on connection tasks: they must never wait for the disk.
TEST_F(StatsTest, HooksDoNotWaitForAWriteInProgress) {
  auto& store = Open();
  // A FIFO in place of the temporary file: the write blocks in open() until
  // a reader appears.
  auto fifo = dir_ / "2026-03-29.json.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto writer = std::async(std::launch::async, [&] { store.flush(); });
  ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto hook = std::async(std::launch::async, [&] {
    auto t = Track({.host = "example.com"});
    store.onJoin(t);
    t->SetBytes(1, 1);
    store.onLeave(t);
  });
  EXPECT_EQ(hook.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  writer.get();
  EXPECT_EQ(store.current().Conns, 1);
}

TEST_F(StatsTest, LoopTicksAndStopWritesTheLastSample) {
  auto options = Options();
  options.interval = std::chrono::milliseconds(1);
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  options.on_tick = [&] {
    std::lock_guard lock(mu);
    ++ticks;
    cv.notify_all();
  };
  store_ = std::make_shared<trafficStats>(options);
  ASSERT_TRUE(store_->open());
  store_->startLoop();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= 3; }));
  }
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-29.json"));
  AddTraffic(9, 9);
  store_->stopLoop();
  EXPECT_EQ(Day("2026-03-29")->Hours[20].Up, 9);
}

TEST_F(StatsTest, ConcurrentHooksAndWritesLoseNothing) {
  auto& store = Open();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&store, i] {
      for (int j = 0; j < kEach; ++j) {
        auto t = Track({.host = fmt::format("s{}.test", j % 50), .process = fmt::format("p{}", i)});
        store.onJoin(t);
        t->SetBytes(1, 2);
        store.onLeave(t);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    AddTraffic(1, 1);
    store.tick();
  }
  for (auto& t : threads) t.join();
  store.flush();
  auto day = Day("2026-03-29");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->Conns, kThreads * kEach);
  int64_t up = 0;
  for (const auto& e : day->Apps) up += e.Up;
  EXPECT_EQ(up, kThreads * kEach);
  EXPECT_EQ(day->Hours[20].Up, 50);
}

// The process-wide store behind the exports, on the real clock and manager.
TEST_F(StatsTest, ExportsStartOnceAndStopWithALastWrite) {
  setStatsTimeZone("", 28800);
  setStatsNetwork("early");  // no store yet: ignored
  EXPECT_EQ(installedStats(), nullptr);
  startStats(root_.string());
  auto store = installedStats();
  ASSERT_NE(store, nullptr);
  startStats((root_ / "other").string());
  EXPECT_EQ(installedStats(), store);
  EXPECT_FALSE(fs::exists(root_ / "other"));

  auto date_now = [] {
    return CivilTime::At(system_clock::now(), *FixedZone("", 28800)).DateText();
  };
  auto today = date_now();
  auto tracker = Track({.host = "example.com", .process = "curl"});
  const auto& manager = statistic::DefaultManager();
  manager->Join(tracker);
  manager->AddUpload(false, 5);
  tracker->SetBytes(5, 0);
  manager->Leave(*tracker);
  stopStats();
  EXPECT_EQ(installedStats(), nullptr);
  if (date_now() != today) GTEST_SKIP() << "ran across midnight";
  auto day = Day(today);
  ASSERT_TRUE(day) << "stop writes before it returns";
  EXPECT_EQ(day->Conns, 1);
  ASSERT_EQ(day->Apps.size(), 1u);
  EXPECT_EQ(day->Apps[0], (statsEntry{"curl", 1, 5, 0}));
  int64_t up = 0;
  for (const auto& b : day->Hours) up += b.Up;
  EXPECT_EQ(up, 5);
  EXPECT_EQ(day->Net.count("early"), 0u);
  EXPECT_EQ(day->Net["other"].Up, 5);

  // Stopped: the hooks are gone, and the exports do nothing.
  manager->Join(Track({.host = "late.test"}));
  flushStats();
  resetStats();
  EXPECT_EQ(Day(today)->Conns, 1);

  // A new start goes on from today's file.
  startStats(root_.string());
  ASSERT_NE(installedStats(), nullptr);
  EXPECT_EQ(installedStats()->current().Conns, 1);
  resetStats();
  EXPECT_FALSE(fs::exists(dir_ / (today + ".json")));
  flushStats();
  EXPECT_EQ(Day(today)->Conns, 0);
  stopStats();
}

TEST_F(StatsTest, AFolderThatCannotBeMadeLeavesTheStoreStopped) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  startStats((root_ / "file").string());
  EXPECT_EQ(installedStats(), nullptr);
}

}  // namespace
}  // namespace quarl::stats
