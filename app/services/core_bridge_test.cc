// The bridge client driving the real libquarl.so: set-up, the controller
// coming up, "shutdown", many cycles with every callback box released exactly
// once, and the synchronous checks.
#include "app/services/core_bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/services/controller.h"
#include "app/services/testing/helpers.h"
#include "core/quarl.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;

TEST(CoreBridgeTest, SetupControllerShutdownCyclesReleaseEveryBoxOnce) {
  std::thread a(core::InstallCoreCallbacks), b(core::InstallCoreCallbacks);
  a.join();
  b.join();
  testing::TempDir home;
  uint16_t ctl = FreeLoopbackPort(), mixed = FreeLoopbackPort();
  {
    std::ofstream f(home.path() / "config.yaml");
    f << "mixed-port: " << mixed << "\nexternal-controller: 127.0.0.1:" << ctl
      << "\nsecret: s3cret\nlog-level: silent\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  }
  Json init = {{"home-dir", home.path().string()}, {"version", 1}};
  asio::io_context io;
  Runtime rt(io.get_executor());
  HttpClient http(rt);
  ControllerClient controller(rt, http);
  controller.SetController(ctl, "s3cret");

  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    std::string answer = RunCo(io, core::QuickSetup(JsonString(init), R"({"selected-map":{}})"));
    ASSERT_EQ(answer, "") << "cycle " << i;
    if (i == 0 || i == kCycles - 1) {
      auto version = RunCo(io, controller.Request("GET", "/version"));
      ASSERT_TRUE(version.has_value()) << DescribeServiceError(version.error());
    }
    std::string reply = RunCo(io, core::InvokeCoreAction("shutdown", Json()));
    auto parsed = ParseJson(reply);
    ASSERT_TRUE(parsed && parsed->is_object()) << reply;
    EXPECT_EQ((*parsed)["method"], "shutdown");
    EXPECT_EQ((*parsed)["data"], true);
    EXPECT_EQ((*parsed)["code"], 0);
  }
  // Each set-up box goes with its answer, each action box with its release;
  // the release may follow the resumed caller by a moment.
  for (int i = 0; i < 2000 && core::CallbackBox::Alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(core::CallbackBox::Alive(), 0);

  // A set-up whose parameters do not parse is refused.
  EXPECT_EQ(RunCo(io, core::QuickSetup("{not json", "{}")), "init failed");
  for (int i = 0; i < 2000 && core::CallbackBox::Alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(core::CallbackBox::Alive(), 0);
}

TEST(CoreBridgeTest, CallbackBoxDeliversOnceAndDropsTheCoresReference) {
  core::InstallCoreCallbacks();
  int calls = 0;
  std::string got = "unset";
  auto* box = core::CallbackBox::Create([&](std::string t) { ++calls, got = std::move(t); }, true);
  int64_t before = core::CallbackBox::Alive();
  resultFunc(box, nullptr);  // a missing answer arrives as the empty text
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "");
  EXPECT_EQ(core::CallbackBox::Alive(), before - 1);
  resultFunc(nullptr, "ignored");

  auto* action = core::CallbackBox::Create([&](std::string t) { got = std::move(t); }, false);
  resultFunc(action, "answer");
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(core::CallbackBox::Alive(), before);  // kept until release_object
  releaseObjectFunc(action);
  releaseObjectFunc(nullptr);
  EXPECT_EQ(core::CallbackBox::Alive(), before - 1);
  char* text = resolveProcessFunc(nullptr, 6, "a", "b", -1);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  freeStringFunc(text);
}

TEST(CoreBridgeTest, RuleChecksAndPatching) {
  auto ok = core::ValidateRuleWithCore("IP-CIDR", " 1.2.3.4 ", "DIRECT");
  EXPECT_EQ(ok.payload, "1.2.3.4/32");
  EXPECT_FALSE(ok.error);
  auto geo = core::ValidateRuleWithCore("GEOIP", "C N", "DIRECT");
  EXPECT_EQ(geo.payload, "");  // the core's answer carries an empty payload on error
  EXPECT_EQ(geo.error, "GEOIP expects a country code such as CN or US");
  auto comma = core::ValidateRuleWithCore("DOMAIN", "a,b", "DIRECT");
  EXPECT_EQ(comma.error, "payload must not contain a comma");

  auto none = core::PatchConfig("rules: []\n", "{}");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "error: not a quarl config (no proxies)");
  auto patched = core::PatchConfig("proxies: []\nrules:\n  - MATCH,DIRECT\n", R"({"mixed-port":7688,"mode":"rule"})");
  ASSERT_TRUE(patched.has_value()) << patched.error().message;
  auto j = ParseJson(*patched);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["mixed-port"], 7688);
  core::StopProxyProviders();
}

}  // namespace
}  // namespace quarl::app
