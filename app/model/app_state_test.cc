// The model on an io_context with virtual time, a fake engine and a fake
// controller (which also serves the subscription): stored settings, the
// offline core's set-up, probing and abandonment, the options handed to the
// core, the delay-test window and the tagged/untagged profile fetch.
#include "app/model/app_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app/services/applog.h"
#include "app/services/testing/helpers.h"
#include "app/services/testing/http_server.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback HTTP server on its own thread: fixed answers by request target,
// and delay tests held until the window is full.
class FakeServer final : public testing::LoopbackHttpServer {
 public:
  ~FakeServer() override { Stop(); }

  void Answer(const std::string& target, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[target] = {status, std::move(body)};
  }
  // Delay tests: held until `window` (or every one left of `total`) are in
  // flight, then answered oldest first with 42 ms (null for `dead`).
  void HoldDelays(size_t window, size_t total, std::string dead) {
    std::lock_guard l(mu_);
    window_ = window, total_ = total, dead_ = std::move(dead);
  }
  size_t max_in_flight() {
    std::lock_guard l(mu_);
    return max_in_flight_;
  }
  std::vector<std::string> targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  struct Held {
    std::shared_ptr<tcp::socket> s;
    std::string name;
  };
  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) override {
    auto request = co_await ReadRequest(*s);
    if (!request) co_return;
    std::string target = request->target;
    std::vector<Held> release;
    std::pair<int, std::string> answer{404, R"({"message":"no"})"};
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
      if (target.find("/delay?") != std::string::npos && window_ > 0) {
        std::string name = target.substr(9, target.find("/delay?") - 9);
        held_.push_back({s, name});
        max_in_flight_ = std::max(max_in_flight_, held_.size());
        while (!held_.empty() && held_.size() >= std::min(window_, total_ - answered_)) {
          release.push_back(held_.front());
          held_.pop_front();
          ++answered_;
        }
      } else if (auto it = answers_.find(target); it != answers_.end()) {
        answer = it->second;
      } else if (target == "/version") {
        answer = {200, R"({"version":"fake"})"};
      } else if (target.rfind("/proxies/", 0) == 0 || target.rfind("/configs", 0) == 0) {
        answer = {204, ""};
      }
    }
    if (target.find("/delay?") != std::string::npos && window_ > 0) {
      for (auto& h : release) {
        if (h.name == dead_) {
          co_await Send(h.s, 504, R"({"message":"timeout"})");
        } else {
          co_await Send(h.s, 200, R"({"delay":42})");
        }
      }
      co_return;
    }
    co_await Send(s, answer.first, answer.second);
  }

  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> targets_;
  std::deque<Held> held_;
  size_t window_ = 0, total_ = 0, answered_ = 0, max_in_flight_ = 0;
  std::string dead_;
};

// The engine: records what the model asked; patchConfig answers a fixed
// configuration holding the profile's names (one per line of the profile
// after its first line, "proxies:").
class FakeEngine final : public CoreEngine {
 public:
  asio::awaitable<std::string> QuickSetup(std::string init, std::string setup) override {
    inits.push_back(init);
    setups.push_back(setup);
    co_return setup_answer;
  }
  asio::awaitable<std::string> Shutdown() override {
    ++shutdowns;
    co_return std::string(R"({"method":"shutdown","data":true,"code":0})");
  }
  void StopProxyProviders() override { ++provider_stops; }
  std::expected<std::string, std::string> PatchConfig(const std::string& profile,
                                                      const std::string& options) override {
    this->options.push_back(*ParseJson(options));
    if (profile.rfind("error", 0) == 0) return std::unexpected("error: bad yaml: " + profile);
    Json proxies = Json::array();
    std::istringstream in(profile);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line != "proxies:") proxies.push_back({{"name", line}, {"type", "socks5"}, {"server", "Srv." + line}});
    }
    Json cfg = {{"proxies", proxies},
                {"proxy-groups", Json::array({{{"name", "Main"}, {"type", "select"}}})}};
    return JsonString(cfg);
  }
  std::optional<std::string> ValidateRule(const std::string&, const std::string& payload,
                                          const std::string&) override {
    if (payload.empty()) return std::string("empty payload");
    return std::nullopt;
  }
  // Normalises as the core does: blanks trimmed, a bare address gets its
  // full prefix; payloads in `refused` fail.
  std::expected<std::string, std::string> CheckRule(const std::string& type, const std::string& payload,
                                                    const std::string& target) override {
    if (auto e = ValidateRule(type, payload, target)) return std::unexpected(*e);
    if (refused.count(payload)) return std::unexpected(std::string("payloadRule error"));
    std::string p = payload;
    p.erase(0, p.find_first_not_of(' '));
    p.erase(p.find_last_not_of(' ') + 1);
    if (p.find('/') == std::string::npos) {
      if (type == "IP-CIDR") p += "/32";
      if (type == "IP-CIDR6") p += "/128";
    }
    return p;
  }
  std::set<std::string> refused;

  std::string setup_answer;
  std::vector<std::string> inits, setups;
  std::vector<Json> options;
  int shutdowns = 0, provider_stops = 0;
};

class ModelTest : public ::testing::Test {
 protected:
  ModelTest()
      : config_env_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_env_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        cache_env_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()),
        clock_(std::make_shared<VirtualClock>()),
        rt_(io_.get_executor(), clock_),
        settings_(Settings::DefaultPath()),
        keychain_("org.kelo.model-test"),
        device_(keychain_, "linux", "1.0.1"),
        http_(rt_),
        route_(rt_, http_, settings_, "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()), "Kelo/v1"),
        panel_(rt_, http_, route_, settings_, device_,
               PanelOptions{.app_version = "1.0.1"}),
        controller_(rt_, http_) {}

  std::unique_ptr<AppState> Make(uint16_t offline_port) {
    BuildSettings b;
    b.offline_controller_port = offline_port;
    b.tunnel_controller_port = FreeLoopbackPort();
    b.delay_test_url = "http://127.0.0.1:1/generate_204";
    ModelServices s{&rt_, &settings_, &keychain_, &device_, &route_, &panel_, &controller_, &engine_, &tunnel_, {}};
    s.default_fake_ip_in_use = [this] {
      ++fake_ip_probes_;
      return fake_ip_in_use_;
    };
    return std::make_unique<AppState>(s, b);
  }
  void SignedIn(const std::string& sub_url) {
    keychain_.Save("session", EncodeSession(Session{"a@b.example", "tok", sub_url}));
  }
  // Lets the model's background tasks (profile fetch, device trust) end.
  void Drain(AppState& app) {
    RunCo(io_, app.WaitProfileFetch());
    RunCo(io_, app.WaitDeviceTrust());
  }
  void WriteProfile(const std::string& text) {
    std::filesystem::create_directories(ContainerDirectory());
    std::ofstream(ContainerDirectory() / "profile.yaml") << text;
  }

  testing::TempDir dir_;
  testing::ScopedEnv config_env_, data_env_, cache_env_, bus_env_;
  asio::io_context io_;
  std::shared_ptr<VirtualClock> clock_;
  Runtime rt_;
  Settings settings_;
  Keychain keychain_;
  DeviceIdentity device_;
  HttpClient http_;
  ApiRoute route_;
  PanelClient panel_;
  ControllerClient controller_;
  FakeEngine engine_;
  StandInTunnel tunnel_;
  bool fake_ip_in_use_ = false;
  int fake_ip_probes_ = 0;
};

TEST_F(ModelTest, StoredSettingsFallBackToTheirDefaults) {
  struct Case {
    Json port;
    int want;
  };
  for (auto [port, want] : std::vector<Case>{{1024, 1024}, {65535, 65535}, {1023, 7688}, {65536, 7688},
                                             {9688, 7688}, {9788, 7688}, {Json(), 7688}, {"2000", 2000}}) {
    if (port.is_null()) {
      settings_.Remove("localProxyPort");
    } else {
      settings_.Set("localProxyPort", port);
    }
    EXPECT_EQ(Make(1)->localProxyPort(), want) << port.dump();
  }
  settings_.Set("bypassLAN", "false");
  settings_.Set("secureDNS", false);
  settings_.Set("dataConsent", true);
  settings_.Set("groupSelections", "[1,2]");
  settings_.Set("plainNodeNames", Json{{"a x", "a"}, {"b", 3}});
  settings_.Set("mode", "global");
  auto app = Make(1);
  EXPECT_TRUE(app->bypassLAN());
  EXPECT_FALSE(app->secureDNS());
  EXPECT_TRUE(app->closeOnSwitch());
  EXPECT_TRUE(app->dataConsent());
  EXPECT_TRUE(app->groupSelections().empty());
  EXPECT_TRUE(app->plainNames().empty());
  EXPECT_EQ(app->mode(), "global");
  EXPECT_EQ(settings_.Get("groupSelections"), Json("[1,2]"));  // left as stored
  settings_.Set("dataConsent", "yes");
  EXPECT_FALSE(Make(1)->dataConsent());
}

TEST_F(ModelTest, OfflineOptionsCarryTheirOwnSecretAndDerivedNames) {
  settings_.Set("landingNodes", EncodeLandingNodes({LandingNode{"0F8C2B1E-4D3A-4E5B-9C7D-1A2B3C4D5E6F", "relay-x", "type: ss", "b", {}, {}}}));
  settings_.Set("mode", "direct");
  auto app = Make(9788);
  auto other = Make(9788);
  std::vector<std::string> fields;
  app->Observe([&](std::string_view f) { fields.emplace_back(f); });
  ASSERT_TRUE(app->BuildCoreConfig("a\nb\nrelay-x\n", true));
  const Json& o = engine_.options.back();
  EXPECT_EQ(o["mixed-port"], 0);
  EXPECT_EQ(o["external-controller"], "127.0.0.1:9788");
  EXPECT_EQ(o["allow-lan"], false);
  EXPECT_EQ(o["secure-dns"], false);  // direct mode
  EXPECT_EQ(o["custom-rules"], Json::array());
  EXPECT_EQ(o["no-history"], true);
  EXPECT_FALSE(o.contains("find-process"));
  EXPECT_FALSE(o.contains("local-bypass"));
  ASSERT_EQ(o["secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(o["secret"], app->offlineSecret());
  EXPECT_NE(app->offlineSecret(), other->offlineSecret());  // fresh per run
  EXPECT_FALSE(settings_.Get("controllerSecret"));          // nothing stored for it

  ASSERT_TRUE(app->BuildCoreConfig("a\n", false));
  const Json& t = engine_.options.back();
  EXPECT_EQ(t["mixed-port"], 7688);
  ASSERT_TRUE(settings_.GetString("controllerSecret"));
  EXPECT_EQ(t["secret"], *settings_.GetString("controllerSecret"));
  EXPECT_NE(t["secret"], app->offlineSecret());

  ASSERT_TRUE(app->BuildCoreConfig("a\nb\nrelay-x\n", true));
  EXPECT_EQ(app->subscriptionNodeNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app->cachedMainGroupName(), "Main");
  EXPECT_EQ(ProxyServerHosts::Shared().Copy(), (std::set<std::string>{"srv.a", "srv.b", "srv.relay-x"}));
  EXPECT_NE(std::find(fields.begin(), fields.end(), "subscriptionNodeNames"), fields.end());
  EXPECT_EQ(app->BuildCoreConfig("error here", true).error(), "error: bad yaml: error here");
}

TEST_F(ModelTest, OfflineStartSetsUpReadsGroupsAndWritesPrivateFiles) {
  FakeServer ctl;
  ctl.Answer("/proxies", 200,
             R"({"proxies":{"GLOBAL":{"type":"Selector","now":"Main","all":["Main"]},)"
             R"("Main":{"type":"Selector","now":"a","all":["a","b"]}}})");
  settings_.Set("groupSelections", Json{{"Main", "gone"}, {"Other", "x"}});
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("a\nb\n");
  auto app = Make(ctl.port());
  settings_.Set("selectedNode", "b");
  RunCo(io_, app->RestoreSession());
  ASSERT_TRUE(app->coreReady()) << app->error().value_or("");
  ASSERT_EQ(engine_.inits.size(), 1u);
  EXPECT_EQ(engine_.inits[0], R"({"home-dir":")" + OfflineCoreDirectory().string() + R"(","version":0})");
  EXPECT_EQ(ParseJson(engine_.setups[0])->at("test-url"), "http://127.0.0.1:1/generate_204");
  ASSERT_NE(app->mainGroup(), nullptr);
  EXPECT_EQ(app->mainGroup()->name, "Main");
  // A vanished member's selection is dropped and stored; another group's stays.
  EXPECT_EQ(app->groupSelections(), (std::map<std::string, std::string>{{"Other", "x"}}));
  EXPECT_EQ(settings_.Get("groupSelections"), (Json{{"Other", "x"}}));
  struct stat st {};
  ASSERT_EQ(::stat((OfflineCoreDirectory() / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunCo(io_, app->StopOfflineCore(false));
  EXPECT_FALSE(app->coreReady());
  EXPECT_TRUE(app->groups().empty());
  EXPECT_EQ(engine_.provider_stops, 1);
  EXPECT_EQ(engine_.shutdowns, 1);
  RunCo(io_, app->StopOfflineCore(true));  // not running: nothing more
  EXPECT_EQ(engine_.shutdowns, 1);
  Drain(*app);
}

TEST_F(ModelTest, ChangesWaitWhileTheTunnelMovesAndSignOutForgetsTheAccount) {
  FakeServer ctl;
  ctl.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"a","all":["a","b"]}}})");
  settings_.Set("groupSelections", Json{{"Main", "b"}});
  settings_.Set("plainNodeNames", Json{{"a x", "a"}});
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("proxies:\na\nb\n");
  auto app = Make(ctl.port());
  RunCo(io_, app->RestoreSession());
  Drain(*app);
  ASSERT_TRUE(app->offlineRunning());
  auto reloads = [&] {
    auto t = ctl.targets();
    return std::count_if(t.begin(), t.end(), [](auto& x) { return x.rfind("/configs", 0) == 0 && x != "/configs"; });
  };
  for (VpnStatus moving : {VpnStatus::kConnecting, VpnStatus::kReasserting, VpnStatus::kDisconnecting}) {
    app->SetStatus(moving);
    size_t builds = engine_.options.size();
    EXPECT_EQ(RunCo(io_, app->AddCustomRule("DOMAIN", "a.example", "DIRECT", false)), std::nullopt);
    EXPECT_EQ(engine_.options.size(), builds) << static_cast<int>(moving);
    EXPECT_EQ(reloads(), 0);
  }
  app->SetStatus(VpnStatus::kDisconnected);
  EXPECT_EQ(RunCo(io_, app->AddCustomRule("DOMAIN", "b.example", "DIRECT", true)), std::nullopt);
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(engine_.options.back()["custom-rules"].size(), 4u);
  EXPECT_EQ(RunCo(io_, app->AddCustomRule("DOMAIN", "", "DIRECT", true)), "empty payload");
  EXPECT_EQ(app->customRules().size(), 4u);

  RunCo(io_, app->SignOut(true));
  EXPECT_FALSE(app->session());
  EXPECT_FALSE(keychain_.Load("session"));
  EXPECT_FALSE(std::filesystem::exists(ContainerDirectory() / "profile.yaml"));
  EXPECT_FALSE(std::filesystem::exists(OfflineCoreDirectory() / "config.yaml"));
  EXPECT_FALSE(settings_.Get("plainNodeNames"));
  EXPECT_TRUE(app->groups().empty());
  EXPECT_EQ(app->groupSelections(), (std::map<std::string, std::string>{{"Main", "b"}}));
  EXPECT_EQ(app->customRules().size(), 4u);
  EXPECT_EQ(engine_.shutdowns, 1);
}

TEST_F(ModelTest, FailedOrAbandonedStartsStopTheEngine) {
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("a\n");
  {
    // The set-up answers an error.
    engine_.setup_answer = "apply failed";
    auto app = Make(FreeLoopbackPort());
    RunCo(io_, app->RestoreSession());
    EXPECT_EQ(app->error(), "apply failed");
    EXPECT_FALSE(app->offlineRunning());
    EXPECT_EQ(engine_.provider_stops, 1);
    EXPECT_EQ(engine_.shutdowns, 1);
    Drain(*app);
  }
  engine_.setup_answer.clear();
  {
    // The controller never answers: 80 probes 250 ms apart, then 30 late
    // probes 2 s apart, then the engine is stopped.
    auto app = Make(FreeLoopbackPort());
    auto work = asio::make_work_guard(io_);
    io_.restart();
    std::thread t([&] { io_.run(); });
    bool done = false;
    asio::post(io_, [&] {
      asio::co_spawn(io_, app->RestoreSession(), [&](std::exception_ptr) { done = true; });
    });
    // Other sleeps (request time-outs of the background account calls) may
    // be pending too: each step waits for the model's own wait.
    auto wait_for = [&](Clock::Duration d) {
      for (int i = 0; i < 20000; ++i) {
        auto p = clock_->Pending();
        if (std::find(p.begin(), p.end(), d) != p.end()) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    for (int i = 0; i < 80; ++i) {
      ASSERT_TRUE(wait_for(250ms)) << "probe " << i;
      clock_->Advance(250ms);
    }
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(wait_for(2000ms)) << "late probe " << i;
      clock_->Advance(2s);
    }
    // The last late probe fails on the network; wait for the stop it ends in.
    for (int i = 0; i < 10000; ++i) {
      std::promise<int> p;
      auto f = p.get_future();
      asio::post(io_, [&] { p.set_value(engine_.shutdowns); });
      if (f.get() == 2) break;
      std::this_thread::sleep_for(1ms);
    }
    asio::post(io_, [&] { work.reset(); });
    t.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(app->coreReady());
    EXPECT_EQ(engine_.provider_stops, 2);
    EXPECT_EQ(engine_.shutdowns, 2);
  }
}

TEST_F(ModelTest, GroupDelaysRunSixteenAtATime) {
  FakeServer ctl;
  Json all = Json::array({"DIRECT"});
  for (int i = 0; i < 40; ++i) all.push_back("n" + std::to_string(i));
  all.push_back("REJECT");
  ctl.Answer("/proxies", 200,
             JsonString({{"proxies", {{"Main", {{"type", "Selector"}, {"now", "n0"}, {"all", all}}}}}}));
  ctl.HoldDelays(16, 40, "n7");
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("n0\n");
  auto app = Make(ctl.port());
  RunCo(io_, app->RestoreSession());
  ASSERT_TRUE(app->coreReady());
  RunCo(io_, app->TestGroupDelays("Main"));
  EXPECT_EQ(ctl.max_in_flight(), 16u);
  EXPECT_EQ(app->delays().size(), 39u);  // n7 timed out; DIRECT and REJECT skipped
  EXPECT_FALSE(app->delays().count("n7"));
  EXPECT_EQ(app->delays().at("n39"), 42);
  EXPECT_TRUE(app->testingGroups().empty());
  Drain(*app);
}

TEST_F(ModelTest, ProfileFetchMapsTaggedNamesAndKeepsThemWhenOnlyTheUntaggedArrives) {
  FakeServer srv;
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/sub?t=1";
  srv.Answer("/sub?t=1", 200, "proxies:\na\nb\n");
  srv.Answer("/sub?t=1&flag=tags", 200, "proxies:\na [ss]\nb [vmess]\n");
  srv.Answer("/proxies", 200,
             R"({"proxies":{"Main":{"type":"Selector","now":"a [ss]","all":["a [ss]","b [vmess]"]}}})");
  settings_.Set("groupSelections", Json{{"Main", "b"}});
  settings_.Set("selectedNode", "b");
  SignedIn(url);
  auto app = Make(srv.port());
  RunCo(io_, app->RestoreSession());
  RunCo(io_, app->WaitProfileFetch());
  EXPECT_EQ(app->plainNames(), (std::map<std::string, std::string>{{"a [ss]", "a"}, {"b [vmess]", "b"}}));
  EXPECT_EQ(app->selectedNode(), "b [vmess]");
  EXPECT_EQ(app->groupSelections().at("Main"), "b [vmess]");
  EXPECT_EQ(app->displayName("b [vmess]"), "b");
  struct stat st {};
  ASSERT_EQ(::stat((ContainerDirectory() / "profile.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Next run only the untagged profile downloads: the map and the tagged
  // choices stay, though the running core lists plain names.
  srv.Answer("/sub?t=1&flag=tags", 500, "");
  srv.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"a","all":["a","b"]}}})");
  RunCo(io_, app->StopOfflineCore(false));
  std::filesystem::remove(ContainerDirectory() / "profile.yaml");  // the core starts from the fetched text
  auto next = Make(srv.port());
  RunCo(io_, next->RestoreSession());
  RunCo(io_, next->WaitProfileFetch());
  RunCo(io_, next->RefreshGroups());
  EXPECT_EQ(next->plainNames().size(), 2u);
  EXPECT_EQ(next->groupSelections().at("Main"), "b [vmess]");
  EXPECT_EQ(settings_.Get("groupSelections"), (Json{{"Main", "b [vmess]"}}));
  EXPECT_EQ(settings_.GetString("selectedNode"), "b [vmess]");
  Drain(*next);
  Drain(*app);
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(ModelTest, CustomRulesAreNormalisedMarkedKeptAndDeleted) {
  SetRecordsMarker(true);
  std::vector<CustomRule> stored = {{"00000000-0000-4000-8000-000000000001", "IP-CIDR", "1.2.3.4", "DIRECT", false},
                                    {"00000000-0000-4000-8000-000000000002", "DOMAIN", "bad-one", "DIRECT", true},
                                    {"00000000-0000-4000-8000-000000000003", "DOMAIN", "ok.example", "Main", true},
                                    {"00000000-0000-4000-8000-000000000004", "DOMAIN", "bad-two", "REJECT", false}};
  settings_.Set("customRules", EncodeCustomRules(stored));
  engine_.refused = {"bad-one", "bad-two"};
  auto app = Make(1);
  app->RevalidateRules();
  // Refused rules stay, marked; the normalised payload is rewritten in place.
  EXPECT_EQ(app->invalidRules(),
            (std::map<std::string, std::string>{{"00000000-0000-4000-8000-000000000002", "payloadRule error"}, {"00000000-0000-4000-8000-000000000004", "payloadRule error"}}));
  ASSERT_EQ(app->customRules().size(), 4u);
  EXPECT_EQ(app->customRules()[0].payload, "1.2.3.4/32");
  EXPECT_EQ(app->customRules()[1].payload, "bad-one");
  EXPECT_EQ(DecodeCustomRules(*settings_.Get("customRules")), app->customRules());
  std::string log_path = (ContainerDirectory() / "tunnel.log").string();
  EXPECT_EQ(Occurrences(ReadAll(log_path), "custom rules: 2 invalid, skipped"), 1u);

  // The core's check gives the normalised payload; a refusal adds nothing.
  EXPECT_EQ(RunCo(io_, app->AddCustomRule("IP-CIDR6", " 2001:db8::1 ", "DIRECT", true)), std::nullopt);
  EXPECT_EQ(app->customRules().back().payload, "2001:db8::1/128");
  EXPECT_EQ(RunCo(io_, app->AddCustomRule("DOMAIN", "bad-one", "DIRECT", true)), "payloadRule error");
  ASSERT_EQ(app->customRules().size(), 5u);
  EXPECT_EQ(DecodeCustomRules(*settings_.Get("customRules"))->size(), 5u);
  EXPECT_EQ(app->invalidRules().size(), 2u);  // only the start-up check writes the marks

  RunCo(io_, app->DeleteCustomRule("00000000-0000-4000-8000-000000000003"));
  RunCo(io_, app->DeleteCustomRule("no-such-id"));
  std::vector<std::string> ids;
  for (auto& r : app->customRules()) ids.push_back(r.id);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{stored[0].id, stored[1].id, stored[3].id}));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(DecodeCustomRules(*settings_.Get("customRules")), app->customRules());
  EXPECT_EQ(app->invalidRules().size(), 2u);

  // Once the core takes every rule, the marks go and nothing is logged.
  engine_.refused.clear();
  app->RevalidateRules();
  EXPECT_TRUE(app->invalidRules().empty());
  EXPECT_EQ(Occurrences(ReadAll(log_path), "invalid, skipped"), 1u);
}

TEST_F(ModelTest, LandingNodesRulesAndMissingRelaysThroughTheOfflineCore) {
  FakeServer ctl;
  ctl.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"a","all":["a","b"]}}})");
  ctl.Answer("/rules", 200,
             R"({"rules":[{"type":"DomainSuffix","payload":"x.example","proxy":"Main"},)"
             R"({"type":"Match","payload":"","proxy":"DIRECT"}]})");
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("a\nb\n");
  auto app = Make(ctl.port());
  auto other = Make(ctl.port());
  // Without a ready core: no request at all.
  EXPECT_TRUE(RunCo(io_, other->LoadRules()).empty());
  EXPECT_EQ(ctl.targets().size(), 0u);
  EXPECT_EQ(app->ruleTargets(), (std::vector<std::string>{"DIRECT", "REJECT"}));

  RunCo(io_, app->RestoreSession());
  Drain(*app);
  ASSERT_TRUE(app->coreReady());
  EXPECT_EQ(app->ruleTargets(), (std::vector<std::string>{"Main", "DIRECT", "REJECT"}));
  auto rules = RunCo(io_, app->LoadRules());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].payload, "x.example");

  auto reloads = [&] {
    auto t = ctl.targets();
    return std::count(t.begin(), t.end(), "/configs?force=true");
  };
  LandingNode home{"00000000-0000-4000-8000-0000000000A1", "home", "type: socks5", "a", {}, {}};
  LandingNode lab{"00000000-0000-4000-8000-0000000000A2", "lab", "type: socks5", "zz", std::string("before"), std::string("a")};
  RunCo(io_, app->SaveLandingNode(home));
  RunCo(io_, app->SaveLandingNode(lab));
  EXPECT_EQ(reloads(), 2);
  EXPECT_EQ(engine_.options.back()["landing-nodes"].size(), 2u);
  EXPECT_EQ(engine_.options.back()["landing-nodes"][1]["position"], "before");
  EXPECT_EQ(DecodeLandingNodes(*settings_.Get("landingNodes")), app->landingNodes());
  EXPECT_EQ(app->missingRelays(), (std::set<std::string>{"zz"}));

  LandingNode renamed = lab;
  renamed.name = "home";  // takes the other's name: the other goes
  RunCo(io_, app->SaveLandingNode(renamed));
  ASSERT_EQ(app->landingNodes().size(), 1u);
  EXPECT_EQ(app->landingNodes()[0].id, "00000000-0000-4000-8000-0000000000A2");
  RunCo(io_, app->DeleteLandingNode("00000000-0000-4000-8000-0000000000A2"));
  EXPECT_TRUE(app->landingNodes().empty());
  EXPECT_EQ(settings_.Get("landingNodes"), Json::array());
  EXPECT_EQ(reloads(), 4);
  EXPECT_TRUE(app->missingRelays().empty());
}

TEST_F(ModelTest, ConfigChangeReloadsPushesSelectionsBackAndReportsFailures) {
  FakeServer ctl;
  ctl.Answer("/proxies", 200,
             R"({"proxies":{"Main":{"type":"Selector","now":"a","all":["a","b"]},)"
             R"("Video":{"type":"Selector","now":"x","all":["x","y"]}}})");
  ctl.Answer("/proxies/Gone", 404, R"({"message":"resource not found"})");
  settings_.Set("groupSelections", Json{{"Video", "y"}, {"Gone", "q"}});
  settings_.Set("selectedNode", "b");
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("a\nb\n");
  auto app = Make(ctl.port());
  RunCo(io_, app->RestoreSession());
  Drain(*app);
  ASSERT_TRUE(app->coreReady());

  size_t before = ctl.targets().size();
  RunCo(io_, app->ApplyConfigChange());
  auto t = ctl.targets();
  std::vector<std::string> sent(t.begin() + before, t.end());
  // Reload, mode, every saved choice (a vanished group skipped), then groups.
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent[0], "/configs?force=true");
  EXPECT_EQ(sent[1], "/configs");
  std::set<std::string> pushed(sent.begin() + 2, sent.begin() + 5);
  EXPECT_EQ(pushed, (std::set<std::string>{"/proxies/Main", "/proxies/Video", "/proxies/Gone"}));
  EXPECT_EQ(sent[5], "/proxies");
  EXPECT_FALSE(app->error());
  struct stat st {};
  ASSERT_EQ(::stat((OfflineCoreDirectory() / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(engine_.options.back()["mixed-port"], 0);

  // Connected: the tunnel's configuration goes to the core folder.
  app->SetStatus(VpnStatus::kConnected);
  RunCo(io_, app->ApplyConfigChange());
  EXPECT_EQ(engine_.options.back()["mixed-port"], 7688);
  EXPECT_TRUE(std::filesystem::exists(CoreDirectory() / "config.yaml"));

  // While connecting the change waits.
  app->SetStatus(VpnStatus::kConnecting);
  size_t builds = engine_.options.size();
  RunCo(io_, app->ApplyConfigChange());
  EXPECT_TRUE(app->pendingReload());
  EXPECT_EQ(engine_.options.size(), builds);

  // A refused reload is reported (redacted) and nothing more is sent.
  app->SetStatus(VpnStatus::kDisconnected);
  ctl.Answer("/configs?force=true", 400, R"({"message":"bad"})");
  before = ctl.targets().size();
  RunCo(io_, app->ApplyConfigChange());
  ASSERT_TRUE(app->error());
  EXPECT_NE(app->error()->find("controller PUT"), std::string::npos) << *app->error();
  EXPECT_EQ(ctl.targets().size(), before + 1);

  // Without a ready core nothing is built or sent.
  RunCo(io_, app->StopOfflineCore(true));
  builds = engine_.options.size();
  RunCo(io_, app->ApplyConfigChange());
  EXPECT_EQ(engine_.options.size(), builds);
  EXPECT_EQ(ctl.targets().size(), before + 1);
}

TEST_F(ModelTest, TunnelFilesAreWrittenOnceASecondAfterTheLastChange) {
  FakeServer ctl;
  ctl.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"a","all":["a","b"]}}})");
  settings_.Set("customBypass", "203.0.113.0/24");
  settings_.Set("bypassLAN", false);
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("a\nb\n");
  auto app = Make(ctl.port());
  RunCo(io_, app->RestoreSession());
  Drain(*app);
  ASSERT_TRUE(app->coreReady());
  std::filesystem::path dir = CoreDirectory();
  auto step = [&](Clock::Duration d) {
    clock_->Advance(d);
    io_.restart();
    io_.poll();
  };
  auto settle = [&] {
    io_.restart();
    io_.poll();
  };
  auto schedule = [&] {
    app->ScheduleTunnelFilesWrite();
    settle();
  };
  // Before any tunnel start there is nothing to refresh.
  schedule();
  step(1s);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml"));

  std::ofstream(dir / "config.yaml") << "old";
  size_t builds = engine_.options.size();
  schedule();
  step(400ms);
  schedule();
  step(400ms);
  schedule();
  step(200ms);  // the first call's second is up, but two calls came after it
  step(799ms);
  EXPECT_EQ(ReadAll(dir / "config.yaml"), "old");
  EXPECT_EQ(engine_.options.size(), builds);
  step(1ms);  // one second after the third call
  EXPECT_EQ(engine_.options.size(), builds + 1);
  EXPECT_NE(ReadAll(dir / "config.yaml"), "old");
  EXPECT_EQ(engine_.options.back()["mixed-port"], 7688);  // the tunnel's configuration
  EXPECT_EQ(ReadAll(dir / "selected.json"), "{}");
  EXPECT_EQ(ReadAll(dir / "excluded-routes.json"), R"(["203.0.113.0/24"])");
  for (auto name : {"config.yaml", "selected.json", "excluded-routes.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A choice rewrites them, a second after.
  RunCo(io_, app->SelectNode("b"));
  settle();
  step(1s);
  EXPECT_EQ(ReadAll(dir / "selected.json"), R"({"Main":"b"})");

  // So do the bypass settings, which are stored and read back at the next start.
  auto fields = std::make_shared<std::vector<std::string>>();
  app->Observe([fields](std::string_view f) { fields->emplace_back(f); });
  app->SetCustomBypass("10.1.2.3, corp.example\n# note 192.168.7.9/16");
  settle();
  step(1s);
  EXPECT_EQ(ReadAll(dir / "excluded-routes.json"), R"(["10.1.2.3/32","192.168.0.0/16"])");
  app->SetBypassLAN(true);
  settle();
  step(1s);
  Json routes = *ParseJson(ReadAll(dir / "excluded-routes.json"));
  ASSERT_EQ(routes.size(), 12u);
  EXPECT_EQ(routes[0], "10.0.0.0/8");
  EXPECT_EQ(routes[10], "10.1.2.3/32");
  EXPECT_EQ(*fields, (std::vector<std::string>{"customBypass", "bypassLAN"}));
  EXPECT_EQ(settings_.GetString("customBypass"), "10.1.2.3, corp.example\n# note 192.168.7.9/16");
  EXPECT_EQ(settings_.GetObjectBool("bypassLAN"), true);
  {
    auto again = Make(ctl.port());
    EXPECT_TRUE(again->bypassLAN());
    EXPECT_EQ(again->customBypass(), app->customBypass());
    EXPECT_EQ(again->CustomBypassHint(),
              "One IP, IP range or internal domain per line. Takes effect after reconnecting.");
    again->SetLanguage("zh");
    EXPECT_EQ(again->CustomBypassHint(), "每行一个 IP、IP 段或内部域名。重新连接后生效。");
    again->SetLanguage("en");
  }

  // Never while the tunnel is up or on its way.
  for (VpnStatus s : {VpnStatus::kConnecting, VpnStatus::kConnected, VpnStatus::kReasserting}) {
    std::ofstream(dir / "config.yaml") << "old";
    app->SetStatus(s);
    schedule();
    step(1s);
    EXPECT_EQ(ReadAll(dir / "config.yaml"), "old") << static_cast<int>(s);
  }
  // Nor after sign-out, which also drops a pending write.
  app->SetStatus(VpnStatus::kDisconnected);
  schedule();
  RunCo(io_, app->SignOut(false));
  settle();
  std::ofstream(dir / "config.yaml") << "old";
  step(1s);
  schedule();
  step(1s);
  EXPECT_EQ(ReadAll(dir / "config.yaml"), "old");
}

TEST_F(ModelTest, CurrentAndAllDelaysUpdateTheDashboardFigure) {
  FakeServer ctl;
  ctl.Answer("/proxies", 200,
             R"({"proxies":{"Main":{"type":"Selector","now":"a","all":["a","b","DIRECT"]}}})");
  ctl.HoldDelays(1, 100, "b");
  SignedIn("http://127.0.0.1:1/sub");
  WriteProfile("a\nb\n");
  auto app = Make(ctl.port());
  RunCo(io_, app->RestoreSession());
  Drain(*app);
  ASSERT_TRUE(app->coreReady());
  RunCo(io_, app->TestAllDelays());
  EXPECT_EQ(app->currentDelay(), 42);
  EXPECT_EQ(app->delays(), (std::map<std::string, int64_t>{{"a", 42}}));
  EXPECT_FALSE(app->testingAll());
  // The current server now fails: its figure and entry go.
  ctl.HoldDelays(1, 100, "a");
  RunCo(io_, app->TestCurrentDelay());
  EXPECT_EQ(app->currentDelay(), std::nullopt);
  EXPECT_TRUE(app->delays().empty());
  EXPECT_FALSE(app->testingCurrent());
}

TEST_F(ModelTest, FakeIPRangeMovesAsideOnlyWhenTheDefaultIsTaken) {
  SetRecordsMarker(true);
  auto app = Make(1);
  ASSERT_TRUE(app->BuildCoreConfig("a\n", true));
  EXPECT_FALSE(engine_.options.back().contains("fake-ip-range"));
  EXPECT_FALSE(app->fakeIPConflictDetected());
  fake_ip_in_use_ = true;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(app->BuildCoreConfig("a\n", i == 0));
    EXPECT_EQ(engine_.options.back()["fake-ip-range"], "198.19.0.1/16");
  }
  EXPECT_TRUE(app->fakeIPConflictDetected());
  std::string log = ReadAll(ContainerDirectory() / "tunnel.log");
  EXPECT_EQ(Occurrences(log, "fake-ip: 198.18.0.0/16 is used by another network, using 198.19.0.1/16"), 1u);
  // A range of the user's own is taken as it is, without probing.
  settings_.Set("fakeIPRange", "198.18.64.1/18");
  auto own = Make(1);
  int probes = fake_ip_probes_;
  ASSERT_TRUE(own->BuildCoreConfig("a\n", true));
  EXPECT_EQ(engine_.options.back()["fake-ip-range"], "198.18.64.1/18");
  EXPECT_FALSE(own->fakeIPConflictDetected());
  EXPECT_EQ(fake_ip_probes_, probes);
}

}  // namespace
}  // namespace quarl::app
