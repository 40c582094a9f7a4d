// Settings actions and statistics commands on virtual time: the local proxy
// port's checks before and after the core's change, the fake-IP range's
// checks, the tunnel's statistics export, and the reset flags.
#include "app/model/settings_actions.h"

#include "app/model/live_test_fixture.h"

namespace quarl::app {
namespace {

using namespace live_testing;

const std::string kInUse = "Port unavailable (maybe in use); reverted";

class SettingsActionsTest : public LiveModelTest {
 protected:
  size_t Patches() { return ctl_.Count("PATCH", "/configs"); }
  Json LastPatch() {
    auto r = ctl_.requests();
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
      if (it->method == "PATCH") return ParseJson(it->body).value_or(Json());
    }
    return Json();
  }
};

TEST_F(SettingsActionsTest, PortsOutsideTheRangeAreRefusedAndADisconnectedChangeIsOnlyStored) {
  auto app = Make();
  for (int port : {1023, 65536, 9688, 9788, -1}) {
    EXPECT_EQ(Await(app->SetLocalProxyPort(port)), "Invalid port, use 1024–65535") << port;
  }
  app->SetLanguage("zh");
  EXPECT_EQ(settings_.GetString("lang"), "zh");
  EXPECT_EQ(Await(app->SetLocalProxyPort(80)), "端口无效，请填 1024–65535");
  EXPECT_EQ(app->localProxyPort(), 7688);
  EXPECT_FALSE(settings_.Get("localProxyPort"));

  for (int port : {1024, 65535}) {
    EXPECT_EQ(Await(app->SetLocalProxyPort(port)), std::nullopt) << port;
    EXPECT_EQ(app->localProxyPort(), port);
    EXPECT_EQ(settings_.GetInteger("localProxyPort"), port);
  }
  EXPECT_TRUE(ctl_.requests().empty());
}

TEST_F(SettingsActionsTest, PortChangeIsCheckedBeforeAndAfterTheCoreTakesIt) {
  int start = net::testing::FreeLoopbackPort();
  settings_.Set("localProxyPort", start);
  auto app = MakeReady();
  app->SetStatus(VpnStatus::kConnected);
  // The core opens a listener on each port it is given, but for `refuse`.
  std::mutex mu;
  asio::io_context listeners;
  std::vector<std::unique_ptr<tcp::acceptor>> open;
  int refuse = 0;
  ctl_.OnPatch([&](const Json& body) {
    std::lock_guard l(mu);
    if (!body.contains("mixed-port") || body["mixed-port"] == refuse) return;
    auto a = std::make_unique<tcp::acceptor>(listeners);
    boost::system::error_code ec;
    a->open(tcp::v4(), ec);
    a->bind({asio::ip::make_address("127.0.0.1"), body["mixed-port"].get<uint16_t>()}, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    open.push_back(std::move(a));
  });

  // Another program already accepts on the port: refused before the core is asked.
  {
    asio::io_context other;
    uint16_t taken = net::testing::FreeLoopbackPort();
    tcp::acceptor program(other, {asio::ip::make_address("127.0.0.1"), taken});
    size_t before = Patches();
    EXPECT_EQ(Await(app->SetLocalProxyPort(taken)), kInUse);
    EXPECT_EQ(Patches(), before);
    EXPECT_EQ(app->localProxyPort(), start);
    EXPECT_EQ(settings_.GetInteger("localProxyPort"), start);
  }

  // The core takes the port but nothing listens 300 ms later: put back in
  // the model, the settings and the core.
  {
    int port = net::testing::FreeLoopbackPort();
    {
      std::lock_guard l(mu);
      refuse = port;
    }
    size_t before = Patches();
    auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
    asio::co_spawn(io_, app->SetLocalProxyPort(port),
                   [answer](std::exception_ptr, std::optional<std::string> a) { answer->emplace(a); });
    ASSERT_TRUE(Elapse(300ms));
    ASSERT_TRUE(RunUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, kInUse);
    EXPECT_EQ(app->localProxyPort(), start);
    EXPECT_EQ(settings_.GetInteger("localProxyPort"), start);
    EXPECT_EQ(Patches(), before + 2);
    EXPECT_EQ(LastPatch(), (Json{{"mixed-port", start}}));
  }

  // The core refuses the change itself.
  {
    ctl_.Answer("PATCH /configs", 400, R"({"message":"Body invalid"})");
    EXPECT_EQ(Await(app->SetLocalProxyPort(net::testing::FreeLoopbackPort())),
              "Couldn't change the port, disconnect and try again");
    EXPECT_EQ(app->localProxyPort(), start);
    ctl_.Answer("PATCH /configs", 204, "");
  }

  // Taken: the port stays, and the same port again sends nothing.
  {
    int port = net::testing::FreeLoopbackPort();
    auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
    asio::co_spawn(io_, app->SetLocalProxyPort(port),
                   [answer](std::exception_ptr, std::optional<std::string> a) { answer->emplace(a); });
    ASSERT_TRUE(Elapse(300ms));
    ASSERT_TRUE(RunUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, std::nullopt);
    EXPECT_EQ(app->localProxyPort(), port);
    EXPECT_EQ(settings_.GetInteger("localProxyPort"), port);
    size_t before = Patches();
    EXPECT_EQ(Await(app->SetLocalProxyPort(port)), std::nullopt);
    EXPECT_EQ(Patches(), before);
  }

  // LAN access is patched into whichever core answers.
  Await(app->SetAllowLAN(true));
  EXPECT_TRUE(app->allowLAN());
  EXPECT_EQ(settings_.GetBool("allowLAN"), true);
  EXPECT_EQ(LastPatch(), (Json{{"allow-lan", true}, {"bind-address", "*"}}));
  ctl_.OnPatch(nullptr);
}

TEST(FakeIPRangeOverlap, ComparesTheShorterPrefix) {
  struct Case {
    std::string range;
    std::vector<std::string> bypass;
    std::optional<std::string> hit;
  } cases[] = {
      {"198.18.0.1/16", {"198.18.5.0/24"}, "198.18.5.0/24"},
      {"198.18.0.1/16", {"198.19.0.1"}, std::nullopt},
      {"198.19.0.1/16", {"10.0.0.0/8", "198.19.0.1"}, "198.19.0.1"},
      {"198.18.0.1/15", {"0.0.0.0/0"}, "0.0.0.0/0"},
      {"198.18.0.1/16", {"fd00::/8", "example.com"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FakeIPRangeOverlap(c.range, c.bypass), c.hit) << c.range;
}

TEST_F(SettingsActionsTest, FakeIPRangeIsStoredNormalisedUnlessInvalidOrBypassed) {
  settings_.Set("customBypass", "198.18.5.0/24\nfd00::/8");
  auto app = Make();
  int notes = 0;
  app->Observe([&](std::string_view f) { notes += f == "fakeIPRangeSetting"; });
  const std::string invalid = "Invalid range: use a range inside 198.18.0.0/15 with a /15 to /20 prefix.";
  EXPECT_EQ(Await(app->SetFakeIPRange("10.0.0.0/16")), invalid);
  EXPECT_EQ(Await(app->SetFakeIPRange("198.18.0.0/24")), invalid);
  EXPECT_EQ(Await(app->SetFakeIPRange("198.18.0.0/16")), "Overlaps 198.18.5.0/24 in your bypass list; choose another range");
  EXPECT_EQ(Await(app->SetFakeIPRange("198.19.0.0/16")), std::nullopt);
  EXPECT_EQ(app->fakeIPRangeSetting(), "198.19.0.1/16");
  EXPECT_EQ(settings_.GetString("fakeIPRange"), "198.19.0.1/16");
  EXPECT_EQ(Await(app->SetFakeIPRange("198.19.0.1/16")), std::nullopt);  // the same: nothing
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(Await(app->SetFakeIPRange("")), std::nullopt);  // automatic
  EXPECT_EQ(app->fakeIPRangeSetting(), "");
  app->SetLanguage("zh");
  EXPECT_EQ(Await(app->SetFakeIPRange("198.18.0.0/17")), "与「自定义绕过」里的 198.18.5.0/24 重叠，请换一个网段");
}

TEST(StatsExport, TakesOnlyPlainDayFileNames) {
  EXPECT_FALSE(ParseStatsExport("[]"));
  EXPECT_FALSE(ParseStatsExport(R"({"a.json":"x","b.json":5})"));
  EXPECT_FALSE(ParseStatsExport(""));
  auto parsed = ParseStatsExport(R"({"a.json":"x","a\u0000.json":"y"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{{"2026-12-18.json", true},
                                                                    {"../x.json", false},
                                                                    {"x.json.tmp", false},
                                                                    {std::string("a\0.json", 7), false},
                                                                    {"notes.txt", false}}) {
    EXPECT_EQ(IsStatsFileName(name), ok) << name;
  }

  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir.path() / name) << text; };
  auto read = [&](const std::string& name) {
    std::ifstream f(dir.path() / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  write("old.json", "old");
  write("keep.txt", "keep");
  write("2026-12-17.json", "before");
  // Today only: nothing is deleted.
  WriteStatsExport(dir.path(), {{"2026-12-18.json", "today"}}, false);
  EXPECT_EQ(read("old.json"), "old");
  EXPECT_EQ(read("2026-12-18.json"), "today");
  // An empty whole export deletes nothing either.
  WriteStatsExport(dir.path(), {}, true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "old.json"));
  // The whole history: the days it lacks go, other files stay.
  WriteStatsExport(dir.path(),
                   {{"2026-12-17.json", "after"}, {"../escape.json", "x"}, {std::string("z\0.json", 7), "x"}}, true);
  EXPECT_EQ(read("2026-12-17.json"), "after");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "old.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "2026-12-18.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "z"));
  EXPECT_EQ(read("keep.txt"), "keep");
}

TEST_F(SettingsActionsTest, RecordsOffCopiesTheTunnelsHistoryBeforeItStops) {
  SetRecordsMarker(true);
  auto app = Make();
  app->SetStatus(VpnStatus::kConnected);
  TrafficStatsStore::EnsureStatsDirectory();
  WritePrivateFile(TrafficStatsStore::Directory() / "2000-01-01.json", "{}");
  tunnel_.replies["stats-export"] = JsonString(Json{{Today() + ".json", DayFile(Today(), 5, 6)}});
  bool copied_first = false;
  tunnel_.on_message = [&](const std::string& m) {
    if (m == "records-off") copied_first = std::filesystem::exists(TrafficStatsStore::Directory() / (Today() + ".json"));
  };
  Await(app->SetKeepRecords(false));
  EXPECT_EQ(tunnel_.messages, (std::vector<std::string>{"stats-export", "records-off"}));
  EXPECT_TRUE(copied_first);
  EXPECT_FALSE(std::filesystem::exists(TrafficStatsStore::Directory() / "2000-01-01.json"));
  EXPECT_FALSE(RecordsMarkerExists());
  EXPECT_EQ(app->todayBytes(), 11);

  Await(app->SetKeepRecords(false));  // unchanged: nothing
  EXPECT_EQ(tunnel_.messages.size(), 2u);
  Await(app->SetKeepRecords(true));
  EXPECT_EQ(tunnel_.messages.back(), "records-on");
  EXPECT_TRUE(RecordsMarkerExists());

  // The statistics screen's refresh pulls today's file or all of them.
  Await(app->RefreshStats(true));
  Await(app->RefreshStats(false));
  EXPECT_EQ(tunnel_.messages, (std::vector<std::string>{"stats-export", "records-off", "records-on",
                                                        "stats-export:today", "stats-export"}));
}

TEST_F(SettingsActionsTest, ResetAndPurgeLeaveFlagsUnlessTheTunnelConfirms) {
  struct Case {
    bool purge;
    VpnStatus status;
    std::string reply;
    bool flags;
  } cases[] = {
      {false, VpnStatus::kDisconnected, "", true}, {false, VpnStatus::kConnected, "ok", false},
      {false, VpnStatus::kReasserting, "no", true}, {true, VpnStatus::kDisconnected, "", true},
      {true, VpnStatus::kConnecting, "ok", false},  {true, VpnStatus::kConnected, "", true},
  };
  auto app = Make();
  for (const auto& c : cases) {
    std::string message = c.purge ? "stats-purge" : "stats-reset";
    settings_.Remove("statsResetPending");
    settings_.Remove("logResetPending");
    TrafficStatsStore::EnsureStatsDirectory();
    WritePrivateFile(TrafficStatsStore::Directory() / (Today() + ".json"), DayFile(Today(), 1, 2));
    std::filesystem::create_directories(CachesDirectory());
    std::ofstream(CachesDirectory() / "vpn.log") << "x";
    app->RefreshTodayBytes();
    ASSERT_EQ(app->todayBytes(), 3);
    app->SetStatus(c.status);
    tunnel_.messages.clear();
    tunnel_.replies[message] = c.reply;
    // The reset clears the local files before asking the tunnel, the purge after.
    bool files_at_message = false;
    tunnel_.on_message = [&](const std::string&) {
      files_at_message = std::filesystem::exists(TrafficStatsStore::Directory() / (Today() + ".json"));
    };
    Await(c.purge ? app->PurgeStats() : app->ResetStats());
    bool active = c.status != VpnStatus::kDisconnected;
    EXPECT_EQ(tunnel_.messages, active ? std::vector<std::string>{message} : std::vector<std::string>{}) << message;
    if (active) {
      EXPECT_EQ(files_at_message, c.purge) << message;
    }
    EXPECT_EQ(settings_.GetBool("statsResetPending"), c.flags) << message << " " << c.reply;
    EXPECT_EQ(settings_.GetBool("logResetPending"), c.flags) << message << " " << c.reply;
    EXPECT_FALSE(std::filesystem::exists(TrafficStatsStore::Directory() / (Today() + ".json")));
    EXPECT_FALSE(std::filesystem::exists(CachesDirectory() / "vpn.log"));
    EXPECT_EQ(app->todayBytes(), 0);
  }
}

}  // namespace
}  // namespace quarl::app
