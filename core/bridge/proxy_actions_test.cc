// Proxy, connection, traffic and diagnostics actions, driven as a host
// drives them. Every test runs in a process of its own.
#include "core/bridge/proxy_actions.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/actions_testing.h"
#include "core/quarl.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/constant/version.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EngineTest;
using testing::FakeHost;
using testing::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- proxies and delay tests ----

constexpr const char* kGroups =
    "proxies:\n"
    "  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: b, type: socks5, server: 127.0.0.1, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: main, type: select, proxies: [a, b]}\n"
    "  - {name: auto, type: url-test, proxies: [a, b], url: 'http://127.0.0.1:1/', interval: 0}\n"
    "  - {name: fb, type: fallback, proxies: [a, DIRECT], url: 'http://127.0.0.1:1/', interval: 0}\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

using ProxyActionsTest = EngineTest;

TEST_F(ProxyActionsTest, GetProxiesListsGroupsInProfileOrderWithGlobal) {
  Setup(kGroups);
  json d = host.Data("getProxies");
  EXPECT_EQ(d["all"], json({"GLOBAL", "main", "auto", "fb"}));
  for (const char* name : {"a", "b", "main", "auto", "fb", "GLOBAL", "DIRECT", "REJECT"}) {
    EXPECT_TRUE(d["proxies"].contains(name)) << name;
  }
  EXPECT_EQ(d["proxies"]["main"]["type"], "Selector");
  EXPECT_EQ(d["proxies"]["main"]["now"], "a");

  // A profile that names GLOBAL keeps it where the profile has it.
  std::string named = kGroups;
  named.insert(named.find("rules:"),
               "  - {name: GLOBAL, type: select, proxies: [main, DIRECT]}\n");
  WriteProfile(named);
  ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
  EXPECT_EQ(host.Data("getProxies")["all"], json({"main", "auto", "fb", "GLOBAL"}));
}

TEST_F(ProxyActionsTest, ChangeProxyAnswersAndAlwaysReleasesTheLock) {
  Setup(kGroups);
  struct Case {
    std::string data;
    std::string answer;  // "*" for any non-empty text
  };
  const Case cases[] = {
      {R"({"group-name":"main","proxy-name":"b"})", ""},
      {R"({"group-name":"nope","proxy-name":"a"})", "Not found group"},
      {R"({"group-name":"a","proxy-name":"b"})", "Group is not selectable"},
      {R"({"group-name":"main","proxy-name":"zzz"})", "*"},
      {R"({"group-name":"auto","proxy-name":""})", ""},
      {R"({"proxy-name":"a"})", "Not found group"},
      {R"({"group-name":1})", "*"},
      {"not json", "*"},
  };
  for (const auto& c : cases) {
    json answer = host.Data("changeProxy", c.data);
    ASSERT_TRUE(answer.is_string()) << c.data;
    if (c.answer == "*") {
      EXPECT_NE(answer, "") << c.data;
      EXPECT_NE(answer, "Not found group") << c.data;
    } else {
      EXPECT_EQ(answer, c.answer) << c.data;
    }
    // The switch has given the lock back on every path.
    ASSERT_TRUE(bridgeLock.try_lock()) << c.data;
    bridgeLock.unlock();
  }
  EXPECT_EQ(host.Data("getProxies")["proxies"]["main"]["now"], "b");
  // Data of another kind reads as an empty text.
  EXPECT_NE(host.Data("changeProxy", 5), "");
}

TEST_F(ProxyActionsTest, AsyncTestDelayAnswersAndRaisesDelayEvents) {
  HttpServer web({{"/gen", {"204 No Content", ""}}});
  Setup(kGroups);
  host.ListenEvents();
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/gen";

  auto test = [&](const std::string& name, const std::string& test_url) {
    json data = json{{"proxy-name", name}, {"test-url", test_url}, {"timeout", 5000}};
    return json::parse(host.Data("asyncTestDelay", data.dump()).get<std::string>());
  };
  json ok = test("DIRECT", url);
  EXPECT_EQ(ok["url"], url);
  EXPECT_EQ(ok["name"], "DIRECT");
  EXPECT_GT(ok["value"].get<int>(), 0);
  EXPECT_GE(web.Requests(), 1);
  EXPECT_TRUE(host.WaitEvent("delay", [&](const json& d) {
    return d["name"] == "DIRECT" && d["url"] == url && d["value"].get<int>() > 0;
  }));

  json failed = test("a", url);
  EXPECT_EQ(failed["value"], -1);
  EXPECT_TRUE(host.WaitEvent("delay", [&](const json& d) {
    return d["name"] == "a" && d["value"] == -1;
  }));

  json missing = test("nobody", "");
  EXPECT_EQ(missing["url"], constant::DefaultTestURL());
  EXPECT_EQ(missing["value"], -1);

  EXPECT_EQ(host.Data("asyncTestDelay", "not json"), "");
  EXPECT_EQ(host.Data("asyncTestDelay", R"({"proxy-name":"DIRECT","timeout":"5"})"), "");
}

// More tests than the batch runs at once: every one answers once.
TEST_F(ProxyActionsTest, AsyncTestDelayBeyondTheBatchAnswersEveryAction) {
  HttpServer web({{"/gen", {"204 No Content", ""}}});
  Setup(kGroups);
  const std::string data =
      json{{"proxy-name", "DIRECT"},
           {"test-url", "http://127.0.0.1:" + std::to_string(web.port()) + "/gen"},
           {"timeout", 20000}}
          .dump();
  std::vector<HostObject> objects;
  for (int i = 0; i < 120; ++i) {
    HostObject o = host.NewObject();
    objects.push_back(o);
    invokeAction(o, FakeHost::Text(json{{"id", std::to_string(i)}, {"method", "asyncTestDelay"},
                                        {"data", data}}
                                       .dump()));
  }
  for (HostObject o : objects) {
    json r = json::parse(host.WaitResult(o, std::chrono::seconds(60)));
    EXPECT_GT(json::parse(r["data"].get<std::string>())["value"].get<int>(), 0);
    EXPECT_TRUE(host.WaitReleased(o, std::chrono::seconds(60)));
  }
  for (HostObject o : objects) {
    EXPECT_EQ(host.Results(o).size(), 1u);
    EXPECT_EQ(host.Releases(o), 1);
  }
}

// A delay test still waiting for its server when the engine shuts down is
// ended and answered; the shutdown does not wait for its time-out.
TEST_F(ProxyActionsTest, ShutdownEndsADelayTestInFlight) {
  uint16_t silent_port = 0;
  int silent = testing::ListenLoopback(silent_port);
  Setup(kGroups);

  HostObject o = host.NewObject();
  json data = {{"proxy-name", "DIRECT"},
               {"test-url", "http://127.0.0.1:" + std::to_string(silent_port) + "/"},
               {"timeout", 120000}};
  invokeAction(o, FakeHost::Text(json{{"id", "d"}, {"method", "asyncTestDelay"},
                                      {"data", data.dump()}}
                                     .dump()));
  // The test's connection has arrived: it now waits for an answer.
  int held = ::accept(silent, nullptr, nullptr);
  ASSERT_GE(held, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.Data("shutdown"), true);
  json r = json::parse(host.WaitResult(o, std::chrono::seconds(60)));
  EXPECT_EQ(json::parse(r["data"].get<std::string>())["value"], -1);
  EXPECT_TRUE(host.WaitReleased(o, std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ::close(held);
  ::close(silent);
}

// ---- connections, with trackers of the test's making ----

class FakeTracker : public statistic::Tracker {
 public:
  FakeTracker(std::chrono::system_clock::time_point start, bool close_fails)
      : close_fails_(close_fails) {
    info_.UUID = utils::NewV4();
    id_ = info_.UUID.String();
    info_.Metadata = std::make_shared<constant::Metadata>();
    info_.Start = start;
  }
  Result<void> Close() override {
    statistic::DefaultManager()->Leave(*this);
    closed = true;
    if (close_fails_) return Unexpected(Error("use of closed network connection"));
    return {};
  }
  const std::string& ID() const override { return id_; }
  const statistic::TrackerInfo& Info() const override { return info_; }
  void Move(int64_t bytes) { info_.UploadTotal.fetch_add(bytes); }

  std::atomic<bool> closed{false};

 private:
  statistic::TrackerInfo info_;
  std::string id_;
  bool close_fails_;
};

class ConnectionActionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : trackers_) (void)t->Close();
  }
  std::shared_ptr<FakeTracker> Track(std::chrono::seconds age, bool close_fails = false) {
    auto t = std::make_shared<FakeTracker>(std::chrono::system_clock::now() - age, close_fails);
    statistic::DefaultManager()->Join(t);
    trackers_.push_back(t);
    return t;
  }
  json Trim(json keep) {
    return json::parse(host.Data("trimConnections", std::move(keep)).get<std::string>());
  }
  static json Trimmed(int total, int idle, int closed) {
    return json{{"total", total}, {"idle", idle}, {"closed", closed}, {"left", total - closed}};
  }

  FakeHost host;
  std::vector<std::shared_ptr<FakeTracker>> trackers_;
};

TEST_F(ConnectionActionsTest, GetAndCloseConnection) {
  auto x = Track(std::chrono::seconds(5));
  auto y = Track(std::chrono::seconds(5));
  json list = json::parse(host.Data("getConnections").get<std::string>());
  ASSERT_EQ(list["connections"].size(), 2u);
  EXPECT_EQ(host.Data("closeConnection", x->ID()), true);
  EXPECT_TRUE(x->closed);
  EXPECT_EQ(host.Data("closeConnection", x->ID()), false);
  EXPECT_EQ(host.Data("closeConnection", 7), false);
  list = json::parse(host.Data("getConnections").get<std::string>());
  ASSERT_EQ(list["connections"].size(), 1u);
  EXPECT_EQ(list["connections"][0]["id"], y->ID());
}

// A close that reports an error does not keep the other connections open.
TEST_F(ConnectionActionsTest, CloseConnectionsClosesAllWhateverACloseReports) {
  for (int i = 0; i < 4; ++i) Track(std::chrono::seconds(1), /*close_fails=*/true);
  EXPECT_EQ(host.Data("closeConnections"), true);
  for (auto& t : trackers_) EXPECT_TRUE(t->closed);
  EXPECT_EQ(statistic::DefaultManager()->Count(), 0u);
}

TEST_F(ConnectionActionsTest, TrimWithoutACountOnlySetsTheBaseline) {
  for (int i = 0; i < 3; ++i) Track(std::chrono::seconds(10));
  EXPECT_EQ(Trim(-1), Trimmed(3, 0, 0));
  // From the second call on nothing has moved, so all three are idle; every
  // kind of data other than a number counts as -1 and closes nothing.
  for (json keep : {json("2"), json(true), json(nullptr), json(-3.5), json(-1)}) {
    EXPECT_EQ(Trim(keep), Trimmed(3, 3, 0)) << keep;
  }
  for (auto& t : trackers_) EXPECT_FALSE(t->closed);
  EXPECT_EQ(statistic::DefaultManager()->Count(), 3u);
}

TEST_F(ConnectionActionsTest, TrimClosesIdleThenOldestActive) {
  auto idle = Track(std::chrono::seconds(60));
  auto busy = Track(std::chrono::seconds(50));
  EXPECT_EQ(Trim(2), Trimmed(2, 0, 0));
  busy->Move(100);
  // One connection moved no byte between the calls: closed, the busy one stays.
  EXPECT_EQ(Trim(1), Trimmed(2, 1, 1));
  EXPECT_TRUE(idle->closed);
  EXPECT_FALSE(busy->closed);

  // Five active connections and keep 2: the three oldest go.
  std::vector<std::shared_ptr<FakeTracker>> five;
  for (int age : {40, 10, 30, 20, 5}) five.push_back(Track(std::chrono::seconds(age)));
  busy->Move(1);
  EXPECT_EQ(Trim(2.9), Trimmed(6, 0, 4));
  EXPECT_TRUE(busy->closed);  // oldest of all (50 s)
  EXPECT_TRUE(five[0]->closed);
  EXPECT_TRUE(five[2]->closed);
  EXPECT_TRUE(five[3]->closed);
  EXPECT_FALSE(five[1]->closed);
  EXPECT_FALSE(five[4]->closed);
}

TEST_F(ConnectionActionsTest, TrafficCountersAndExports) {
  auto m = statistic::DefaultManager();
  m->StopTicker();
  m->AddUpload(true, 100);
  m->AddDownload(true, 40);
  m->AddUpload(false, 7);
  m->AddDownload(false, 3);
  m->Tick();
  EXPECT_EQ(json::parse(host.Data("getTotalTraffic", false).get<std::string>()),
            json({{"up", 107}, {"down", 43}}));
  EXPECT_EQ(json::parse(host.Data("getTotalTraffic", true).get<std::string>()),
            json({{"up", 100}, {"down", 40}}));
  EXPECT_EQ(json::parse(host.Data("getTraffic", true).get<std::string>()),
            json({{"up", 100}, {"down", 40}}));
  EXPECT_EQ(host.Data("getTraffic", "yes"), host.Data("getTraffic", false));

  char* text = ::getTraffic(true);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, R"({"up":100,"down":40})");
  ::freeCString(text);
  text = ::getTotalTraffic(false);
  EXPECT_STREQ(text, R"({"up":107,"down":43})");
  ::freeCString(text);

  EXPECT_EQ(host.Data("resetTraffic"), true);
  EXPECT_EQ(host.Data("getTotalTraffic", false), R"({"up":0,"down":0})");
}

// ---- diagnostics ----

TEST(DiagnosticsTest, MemStatsKeysAndCollections) {
  FakeHost host;
  json m = json::parse(host.Data("memStats").get<std::string>());
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(host.Data("memStats").get<std::string>());
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("heapLive", "heapInuse", "heapFree", "stack", "sys",
                                           "goroutines", "numGC", "gcCPU"));
  EXPECT_GE(m["goroutines"].get<int64_t>(), 1);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator reports no glibc figures
  EXPECT_GT(m["heapLive"].get<double>(), 0);
#endif
  EXPECT_GE(m["heapInuse"].get<double>(), m["heapLive"].get<double>());
  EXPECT_GT(m["stack"].get<double>(), 0);
  EXPECT_GT(m["sys"].get<double>(), 0);
  EXPECT_GE(m["gcCPU"].get<double>(), 0);
  EXPECT_LE(m["gcCPU"].get<double>(), 1);
  // MiB figures have a resolution of one KiB.
  double kib = m["heapLive"].get<double>() * 1024;
  EXPECT_EQ(kib, std::floor(kib));

  EXPECT_EQ(host.Data("forceGc"), true);
  json after = json::parse(host.Data("memStats").get<std::string>());
  EXPECT_GT(after["numGC"].get<int64_t>(), m["numGC"].get<int64_t>());
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bridge-profile-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return out;
  }
  FakeHost host;
  fs::path dir_;
};

TEST_F(ProfileTest, HeapProfileIsAGzippedPprofProfile) {
  std::string path = (dir_ / "heap.pb.gz").string();
  EXPECT_EQ(host.Data("heapProfile", path), path);
  std::string decoded =
      Run("gzip -dc '" + path + "' | protoc --decode=perftools.profiles.Profile " +
          "-I/usr/share/gocode/src/github.com/google/pprof/proto profile.proto");
  EXPECT_THAT(decoded, HasSubstr("sample_type"));
  EXPECT_THAT(decoded, HasSubstr("\"inuse_space\""));
  EXPECT_THAT(decoded, HasSubstr("\"malloc.arena.inuse\""));
  EXPECT_THAT(decoded, HasSubstr("location_id: 1"));
}

TEST_F(ProfileTest, TaskProfileCountsEveryThread) {
  std::string path = (dir_ / "tasks.txt").string();
  EXPECT_EQ(host.Data("goroutineProfile", path), path);
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_THAT(s.str(), StartsWith("goroutine profile: total "));
  EXPECT_THAT(s.str(), HasSubstr(" @ "));
}

TEST_F(ProfileTest, ProfileFailuresAnswerError) {
  for (const char* method : {"heapProfile", "goroutineProfile"}) {
    EXPECT_EQ(host.Data(method, ""), "error: empty path") << method;
    EXPECT_EQ(host.Data(method, 12), "error: empty path") << method;
    json missing = host.Data(method, (dir_ / "no/such/dir/p").string());
    EXPECT_THAT(missing.get<std::string>(), StartsWith("error: ")) << method;
    EXPECT_THAT(missing.get<std::string>(), HasSubstr("No such file or directory")) << method;
  }
}

TEST(LogActionsTest, LogEventsFollowTheLevelAndOneSubscription) {
  FakeHost host;
  log::SetLevel(log::LogLevel::kInfo);
  host.ListenEvents();
  EXPECT_EQ(host.Data("startLog"), true);
  // A second start replaces the first subscription: each line arrives once.
  EXPECT_EQ(host.Data("startLog"), true);
  log::Debugln("below the level");
  log::Warnln("first line");
  EXPECT_EQ(host.Data("forceGc"), true);
  auto gc = host.WaitEvent("log", [](const json& d) {
    return d["Payload"] == "[APP] request force GC";
  });
  ASSERT_TRUE(gc);
  EXPECT_EQ((*gc)["data"]["LogLevel"], "info");
  // Seen in order by the one pump: the warning came first, once.
  HostObject events = reinterpret_cast<HostObject>(FakeHost::kEventObject);
  int first = 0, below = 0;
  for (const auto& text : host.Results(events)) {
    if (text.find("first line") != std::string::npos) ++first;
    if (text.find("below the level") != std::string::npos) ++below;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(below, 0);

  EXPECT_EQ(host.Data("stopLog"), true);
  // The pump's task has ended with its subscription.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (LiveTasks() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(LiveTasks(), 0);
}

class CountryCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("bridge-country-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    ASSERT_EQ(host.Data("initQuarl", json{{"home-dir", home_.string()}}.dump()), true);
  }
  void TearDown() override { fs::remove_all(home_); }
  FakeHost host;
  fs::path home_;
};

// Without a readable country database every answer is empty and the
// process goes on.
TEST_F(CountryCodeTest, AnswersEmptyWithoutAReadableDatabase) {
  EXPECT_EQ(host.Data("getCountryCode", "1.0.1.1"), "");
  std::ofstream(home_ / "Country.mmdb") << "not a database";
  mmdb::ReloadIP();
  EXPECT_EQ(host.Data("getCountryCode", "1.0.1.1"), "");
  EXPECT_EQ(host.Data("getCountryCode", "2001:db8::1"), "");
}

TEST_F(CountryCodeTest, LooksUpTheCountryDatabase) {
  std::string cmd = std::string("/usr/bin/perl ") + QUARL_MAKE_MMDB + " country " +
                    (home_ / "Country.mmdb").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  mmdb::ReloadIP();
  const std::pair<json, std::string> cases[] = {
      {"1.0.1.1", "cn"}, {"2001:db8::5", "jp"}, {"9.9.9.9", ""},
      {"8.8.8.8", ""},   {"not an ip", ""},     {42, ""},
  };
  for (const auto& [ip, code] : cases) EXPECT_EQ(host.Data("getCountryCode", ip), code) << ip;
}

TEST(CrashTest, AnswersThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the fatal line goes to standard output
        FakeHost host;
        host.SetResultHook([](uintptr_t, const char* text) { std::fprintf(stderr, "reply %s\n", text); });
        host.Invoke("crash", nullptr, std::chrono::seconds(30));
        // The process ends on its own; this line is never passed for long.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "reply .*\"data\":true(.|\n)*handle invoke crash");
}

}  // namespace
}  // namespace quarl::bridge
