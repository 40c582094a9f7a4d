// The model over the real libquarl.so: the offline core started from a
// cached profile, custom rules checked and normalised by the core, refused
// ones kept and marked but never handed to the routing, a front rule first in
// /rules, and a configuration change whose reload keeps the user's choices.
#include <gtest/gtest.h>

#include <fstream>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/testing/helpers.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;

class CoreModelTest : public ::testing::Test {
 protected:
  CoreModelTest()
      : config_env_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_env_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        cache_env_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()),
        rt_(io_.get_executor()),
        settings_(Settings::DefaultPath()),
        keychain_("org.kelo.core-model-test"),
        device_(keychain_, "linux", "1.0.1"),
        http_(rt_),
        route_(rt_, http_, settings_, "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()), "Kelo/v1"),
        panel_(rt_, http_, route_, settings_, device_,
               PanelOptions{.app_version = "1.0.1"}),
        controller_(rt_, http_),
        engine_(MakeLibraryEngine()) {}

  std::unique_ptr<AppState> Make() {
    BuildSettings b;
    b.offline_controller_port = FreeLoopbackPort();
    b.tunnel_controller_port = FreeLoopbackPort();
    b.delay_test_url = "http://127.0.0.1:1/generate_204";
    ModelServices s{&rt_, &settings_, &keychain_, &device_, &route_, &panel_, &controller_, engine_.get(), &tunnel_, {}};
    s.default_fake_ip_in_use = [] { return false; };
    return std::make_unique<AppState>(s, b);
  }

  testing::TempDir dir_;
  testing::ScopedEnv config_env_, data_env_, cache_env_, bus_env_;
  asio::io_context io_;
  Runtime rt_;
  Settings settings_;
  Keychain keychain_;
  DeviceIdentity device_;
  HttpClient http_;
  ApiRoute route_;
  PanelClient panel_;
  ControllerClient controller_;
  std::unique_ptr<CoreEngine> engine_;
  StandInTunnel tunnel_;
};

std::string MainNow(const AppState& app) {
  const ProxyGroup* m = app.mainGroup();
  return m ? m->now : "(no main group)";
}

TEST_F(CoreModelTest, RulesAndReloadsReachTheRealCore) {
  uint16_t dead = FreeLoopbackPort();
  std::string profile =
      "proxies:\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: " + std::to_string(dead) + "}\n"
      "  - {name: b, type: socks5, server: 127.0.0.1, port: " + std::to_string(dead) + "}\n"
      "proxy-groups:\n"
      "  - {name: Main, type: select, proxies: [a, b]}\n"
      "rules:\n"
      "  - DOMAIN-SUFFIX,profile.example,DIRECT\n"
      "  - MATCH,Main\n";
  std::filesystem::create_directories(ContainerDirectory());
  std::ofstream(ContainerDirectory() / "profile.yaml") << profile;
  keychain_.Save("session", EncodeSession(Session{"a@b.example", "tok", "http://127.0.0.1:1/sub"}));
  settings_.Set("customRules", EncodeCustomRules({{"00000000-0000-4000-8000-000000000001", "DOMAIN-SUFFIX", "front.example", "DIRECT", true},
                                                  {"00000000-0000-4000-8000-000000000002", "DOMAIN", "a,b.example", "DIRECT", true},
                                                  {"00000000-0000-4000-8000-000000000003", "IP-CIDR", "10.1.2.3", "REJECT", false}}));
  auto app = Make();

  // The start task's check: the refused rule stays and is marked, the
  // address gets its prefix from the core.
  app->RevalidateRules();
  ASSERT_EQ(app->customRules().size(), 3u);
  ASSERT_EQ(app->invalidRules().size(), 1u);
  EXPECT_TRUE(app->invalidRules().count("00000000-0000-4000-8000-000000000002"));
  EXPECT_EQ(app->customRules()[2].payload, "10.1.2.3/32");

  RunCo(io_, app->RestoreSession(), std::chrono::seconds(60));
  RunCo(io_, app->WaitProfileFetch(), std::chrono::seconds(60));
  ASSERT_TRUE(app->coreReady()) << app->error().value_or("");
  EXPECT_EQ(MainNow(*app), "a");

  auto rules = RunCo(io_, app->LoadRules());
  ASSERT_GE(rules.size(), 4u);
  EXPECT_EQ(rules[0].payload, "front.example");
  EXPECT_EQ(rules[0].target, "DIRECT");
  for (auto& r : rules) EXPECT_EQ(r.payload.find("a,b"), std::string::npos) << "refused rule reached the core";
  bool has_cidr = false;
  for (auto& r : rules) has_cidr = has_cidr || r.payload == "10.1.2.3/32";
  EXPECT_TRUE(has_cidr);

  // A new front rule reloads the core; the chosen server survives the reload.
  RunCo(io_, app->SelectNode("b"));
  ASSERT_EQ(MainNow(*app), "b");
  // Someone else moves the core to "a"; the reload hands back the saved "b".
  ASSERT_TRUE(RunCo(io_, controller_.SelectProxy("Main", "a")));
  EXPECT_EQ(RunCo(io_, app->AddCustomRule("DOMAIN", "  second.example ", "Main", true)), std::nullopt);
  EXPECT_FALSE(app->error()) << *app->error();
  EXPECT_EQ(app->customRules().back().payload, "second.example");
  EXPECT_EQ(MainNow(*app), "b");
  rules = RunCo(io_, app->LoadRules());
  ASSERT_GE(rules.size(), 5u);
  EXPECT_EQ(rules[0].payload, "front.example");
  EXPECT_EQ(rules[1].payload, "second.example");
  EXPECT_EQ(rules[1].target, "Main");
  // A rule the core refuses is answered with its text and not stored.
  auto refused = RunCo(io_, app->AddCustomRule("DOMAIN", "x,y", "DIRECT", true));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->empty());
  EXPECT_EQ(app->customRules().size(), 4u);

  RunCo(io_, app->StopOfflineCore(false));
  EXPECT_FALSE(app->coreReady());
}

}  // namespace
}  // namespace quarl::app
