// The application's tunnel controller against the helper's real server, with
// polkit and the core faked: the configuration steps, the start options and
// pending flags, the one retry, the restart of a connected tunnel, the settle
// wait, the approval wait and the helper's death.
#include "app/services/tunnel_controller.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/services/applog.h"
#include "app/tunneld/daemon.h"
#include "app/tunneld/testing_fakes.h"
#include "tests/testing/require.h"

namespace quarl::app {
namespace {

namespace td = quarl::tunneld;

class TunnelControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) QUARL_SKIP_OR_FAIL() << "the helper's server needs root";
    char tmpl[] = "/tmp/tunnel-controller-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    fs::create_directories(ContainerDirectory());
    SetRecordsMarker(true);  // the log lines go to vpn.log
    StartHelper();
    clock_ = std::make_shared<VirtualClock>();
    rt_ = std::make_unique<Runtime>(main_.get_executor(), clock_);
    settings_ = std::make_unique<Settings>(dir_ / "settings.json");
    tunnel_ = std::make_unique<TunnelController>(*rt_, *settings_, TunnelControllerOptions{socket_, {}, {}, {}});
  }
  void TearDown() override {
    if (!rt_) return;
    tunnel_.reset();
    rt_.reset();
    StopHelper();
    fs::remove_all(dir_);
  }
  void StartHelper() {
    socket_ = (dir_ / "tunnel.sock").string();
    helper_ = std::make_unique<td::Daemon>(helper_io_.get_executor(),
                                           td::DaemonOptions{socket_, (dir_ / "state").string(), false}, auth_,
                                           runner_);
    ASSERT_TRUE(helper_->Listen()) << helper_->error();
    helper_io_.restart();
    helper_thread_ = std::thread([this] {
      auto work = asio::make_work_guard(helper_io_);
      helper_io_.run();
    });
  }
  void StopHelper() {
    if (!helper_thread_.joinable()) return;
    asio::post(helper_io_, [this] {
      helper_.reset();
      helper_io_.stop();
    });
    helper_thread_.join();
  }
  // Runs `task` on the main context until it ends.
  template <typename T>
  T Run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(main_, std::move(task), asio::use_future);
    RunUntil([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    return f.get();
  }
  // Runs the main context until `done` holds (false after 10 s).
  bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      main_.restart();
      if (main_.run_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  std::string Log() {
    std::ifstream in(CachesDirectory() / "vpn.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  asio::awaitable<std::expected<void, TunnelError>> Start() {
    return tunnel_->StartTunnel(R"({"secret":"s","proxies":[]})", R"({"main":"a"})", {"10.0.0.0/8"});
  }

  fs::path dir_;
  std::string socket_;
  td::FakeAuthorizer auth_;
  td::FakeRunner runner_;
  asio::io_context helper_io_, main_;
  std::unique_ptr<td::Daemon> helper_;
  std::thread helper_thread_;
  std::shared_ptr<VirtualClock> clock_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<TunnelController> tunnel_;
};

// A reload of the connected tunnel's core takes the start's TUN inbound and
// routes, also in a controller that did not start it (the routes come from
// the start's file).
TEST_F(TunnelControllerTest, TheReloadFormKeepsTheStartsTunAndRoutes) {
  ASSERT_TRUE(Run(Start()));
  TunnelController other(*rt_, *settings_, TunnelControllerOptions{socket_, {}, {}, {}});
  for (TunnelController* c : {tunnel_.get(), &other}) {
    auto form = c->ReloadForm(R"({"secret":"s","proxies":[],"external-controller":"0.0.0.0:1"})");
    ASSERT_TRUE(form) << form.error();
    auto j = ParseJson(*form);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["tun"]["enable"], true);
    EXPECT_EQ((*j)["tun"]["route-exclude-address"], Json::array({"10.0.0.0/8"}));
    EXPECT_EQ((*j)["external-controller"], "127.0.0.1:9688");
  }
  EXPECT_FALSE(tunnel_->ReloadForm("not json"));
}

TEST_F(TunnelControllerTest, SavesTheConfigurationOnlyWhenItChanged) {
  EXPECT_EQ(Run(tunnel_->LoadManager()), std::nullopt);
  EXPECT_EQ(tunnel_->status(), 0);
  ASSERT_TRUE(Run(Start()));
  EXPECT_EQ(Count(Log(), "prepare: saving configuration (new=true)"), 1u);
  EXPECT_EQ(tunnel_->status(), 3);
  EXPECT_TRUE(tunnel_->activated());
  // Restarting a connected tunnel: stopped first, nothing saved again.
  ASSERT_TRUE(Run(Start()));
  std::string log = Log();
  EXPECT_EQ(Count(log, "prepare: saving"), 1u);
  EXPECT_EQ(Count(log, "already connected, restarting tunnel"), 1u);
  EXPECT_NE(log.find("startVPNTunnel enabled=true status=disconnected"), std::string::npos) << log;
  {
    std::lock_guard lock(runner_.mu);
    EXPECT_EQ(runner_.stops, 1);
    ASSERT_EQ(runner_.starts.size(), 2u);
    auto& o = runner_.starts[1].second;
    EXPECT_EQ(o.at("selection"), R"({"main":"a"})");
    EXPECT_EQ(o.at("config"), R"({"secret":"s","proxies":[]})");
    EXPECT_EQ(o.at("records"), "1");
    EXPECT_EQ(o.at("excludedRoutes"), R"(["10.0.0.0/8"])");
    EXPECT_FALSE(o.contains("statsReset"));
  }
  EXPECT_TRUE(fs::exists(CoreDirectory() / "selected.json"));
  // A configuration found disabled is enabled and saved as not new.
  tunnel_->StopTunnel();
  ASSERT_TRUE(RunUntil([&] { return tunnel_->status() == 1; }));
  asio::post(helper_io_, [this] { helper_->SaveRecord(0, {TunnelController::kExtensionId, "Kelo", "Kelo", false}); });
  ASSERT_TRUE(Run(Start()));
  EXPECT_EQ(Count(Log(), "prepare: saving configuration (new=false)"), 1u);
}

TEST_F(TunnelControllerTest, PendingFlagsGoOnlyAfterASuccessfulStartAndAFailureIsRetriedOnce) {
  settings_->Set("statsResetPending", true);
  settings_->Set("logResetPending", true);
  {
    std::lock_guard lock(runner_.mu);
    runner_.fail = "configure tun interface: busy";
  }
  auto failed = Run(Start());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description, "configure tun interface: busy");
  EXPECT_FALSE(failed.error().cancelled);
  EXPECT_EQ(Count(Log(), "; rebuilding configuration and retrying"), 1u);
  EXPECT_TRUE(settings_->GetBool("statsResetPending"));
  EXPECT_TRUE(settings_->GetBool("logResetPending"));
  {
    std::lock_guard lock(runner_.mu);
    ASSERT_EQ(runner_.starts.size(), 2u);
    EXPECT_EQ(runner_.starts[0].second.at("statsReset"), "1");
    EXPECT_EQ(runner_.starts[0].second.at("logReset"), "1");
    runner_.fail.clear();
  }
  ASSERT_TRUE(Run(Start()));
  EXPECT_FALSE(settings_->GetBool("statsResetPending"));
  EXPECT_FALSE(settings_->GetBool("logResetPending"));
}

TEST_F(TunnelControllerTest, AStuckDisconnectDelaysTheStartByAtMost25Waits) {
  ASSERT_TRUE(Run(Start()));
  {
    std::lock_guard lock(runner_.mu);
    runner_.hang_on_stop = true;
  }
  tunnel_->StopTunnel();
  ASSERT_TRUE(RunUntil([&] { return tunnel_->status() == 5; }));
  auto f = asio::co_spawn(main_, Start(), asio::use_future);
  // 25 waits before the start, and 25 again before its one retry.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(RunUntil([&] { return clock_->Pending().size() == 1; })) << "wait " << i;
    EXPECT_EQ(clock_->Pending()[0], std::chrono::milliseconds(200));
    clock_->Advance(std::chrono::milliseconds(200));
    RunUntil([&] { return clock_->Pending().empty(); });
  }
  ASSERT_TRUE(RunUntil([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }))
      << Log();
  auto r = f.get();
  // Attempted anyway: the helper answers that the tunnel is changing state.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "the tunnel is changing state");
  std::string log = Log();
  EXPECT_EQ(Count(log, "startVPNTunnel enabled=true status=disconnecting"), 2u) << log;
  EXPECT_EQ(Count(log, "retrying"), 1u);
}

TEST_F(TunnelControllerTest, CancellingTheApprovalWaitEndsTheStartWithoutARetry) {
  {
    std::lock_guard lock(auth_.mu);
    auth_.answers[0] = td::AuthOutcome::kChallenge;
    auth_.wait_for_user = true;
  }
  std::vector<std::optional<std::string>> messages;
  tunnel_->ObserveMessage([&](const std::optional<std::string>& m) { messages.push_back(m); });
  auto f = asio::co_spawn(main_, Start(), asio::use_future);
  ASSERT_TRUE(RunUntil([&] { return tunnel_->extensionMessage() == std::optional<std::string>("needs-approval"); }));
  tunnel_->CancelApprovalWait();
  ASSERT_TRUE(RunUntil([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_EQ(tunnel_->extensionMessage(), std::nullopt);
  std::string log = Log();
  EXPECT_EQ(Count(log, "system extension approval wait cancelled by user"), 1u);
  EXPECT_EQ(Count(log, "retrying"), 0u);
  std::lock_guard lock(runner_.mu);
  EXPECT_TRUE(runner_.starts.empty());
}

TEST_F(TunnelControllerTest, APolkitRefusalReachesTheCallerAndStartsNothing) {
  {
    std::lock_guard lock(auth_.mu);
    auth_.answers[0] = td::AuthOutcome::kDenied;
  }
  auto r = Run(Start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "Authentication is required (polkit said no)");
  std::lock_guard lock(runner_.mu);
  EXPECT_TRUE(runner_.starts.empty());
}

TEST_F(TunnelControllerTest, TheHelpersDeathIsADisconnectWithTheControllersOwnText) {
  EXPECT_EQ(Run(tunnel_->SendMessage("stats-export")), std::string());
  SetRecordsMarker(false);
  ASSERT_TRUE(Run(Start()));
  EXPECT_EQ(Run(tunnel_->SendMessage("stats-export")), std::string("reply to stats-export"));
  {
    std::lock_guard lock(runner_.mu);
    EXPECT_EQ(runner_.starts.back().second.at("records"), "0");
  }
  StopHelper();
  // A message sent as the helper goes (the polling's) may see it gone before
  // the lost link does: the same disconnect either way.
  EXPECT_EQ(Run(tunnel_->SendMessage("stats-export")), std::string());
  ASSERT_TRUE(RunUntil([&] { return tunnel_->status() == 1; }));
  EXPECT_EQ(Run(tunnel_->LastDisconnectError()), std::optional<std::string>("The VPN helper stopped unexpectedly."));
  // A helper that is not there fails the start with its reason.
  auto r = Run(Start());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("the tunnel helper is not running"), std::string::npos);
}

}  // namespace
}  // namespace quarl::app
