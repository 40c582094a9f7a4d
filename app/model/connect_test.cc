// Connect and disconnect on virtual time against a fake tunnel and a fake
// controller: the start's inputs, the set-up once per connection, the
// stop reports, failed and cancelled starts, the controller that never answers.
#include "app/model/live_test_fixture.h"

namespace quarl::app::live_testing {
namespace {

class ConnectTest : public LiveModelTest {
 protected:
  std::unique_ptr<AppState> Connected() {
    auto app = MakeReady();
    app->InstallTunnelObservers();
    Await(app->Connect());
    EXPECT_EQ(tunnel_.starts.size(), 1u);
    tunnel_.Publish(VpnStatus::kConnected);
    EXPECT_TRUE(RunUntil([&] { return app->coreReady() && app->polling(); }));
    return app;
  }
};

TEST_F(ConnectTest, StartsTheTunnelWithTheBuiltFilesAndSetsUpOncePerConnection) {
  auto app = Connected();
  ASSERT_EQ(tunnel_.starts.size(), 1u);
  auto config = ParseJson(tunnel_.starts[0].config);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["proxies"][0]["name"], "a");
  EXPECT_TRUE(ParseJson(tunnel_.starts[0].selection)->is_object());
  EXPECT_FALSE(app->busy());
  EXPECT_TRUE(app->connectedSetup());
  EXPECT_EQ(ProxyServerHosts::Shared().Copy(), (std::set<std::string>{"s.a"}));
  size_t probes = ctl_.Count("GET", "/version");
  // Reasserting and back: the same connection, no second set-up.
  tunnel_.Publish(VpnStatus::kReasserting);
  tunnel_.Publish(VpnStatus::kConnected);
  RunUntil([&] { return app->status() == VpnStatus::kConnected; });
  EXPECT_EQ(ctl_.Count("GET", "/version"), probes);
}

TEST_F(ConnectTest, OnlyAStopByTheSystemReportsItsRedactedReason) {
  auto app = Connected();
  tunnel_.last_error = "dial tcp 8.8.4.4:443: connection refused";
  Await(app->SetConnected(false));
  EXPECT_TRUE(app->userStopped());
  tunnel_.Publish(VpnStatus::kDisconnected);
  RunUntil([&] { return !app->userStopped(); });
  for (int i = 0; i < 50; ++i) RunUntil([] { return false; }, 1ms);
  EXPECT_EQ(app->error(), std::nullopt);
  EXPECT_FALSE(app->polling());

  Await(app->Connect());
  tunnel_.Publish(VpnStatus::kConnected);
  ASSERT_TRUE(RunUntil([&] { return app->coreReady() && app->polling(); }));
  tunnel_.Publish(VpnStatus::kDisconnected);
  ASSERT_TRUE(RunUntil([&] { return app->error().has_value(); }));
  EXPECT_EQ(app->error()->rfind("Disconnected: ", 0), 0u) << *app->error();
  EXPECT_EQ(app->error()->find("8.8.4.4"), std::string::npos) << *app->error();
  EXPECT_TRUE(app->history().empty());
  // The offline core comes back after every stop.
  EXPECT_TRUE(RunUntil([&] { return app->offlineRunning(); }));
}

// The tunnel's own device holds an address of the range it started with:
// a change while connected keeps that range, and the reload carries the
// tunnel's form (or fails with its text, nothing sent).
TEST_F(ConnectTest, AChangeWhileConnectedReloadsInTheTunnelsFormAndRange) {
  bool in_use = false;
  default_range_in_use_ = [&] { return in_use; };
  auto app = Connected();
  ASSERT_TRUE(WritePrivateFile(CoreDirectory() / "config.yaml", tunnel_.starts[0].config));
  in_use = true;
  auto reloads = [&] {
    std::vector<Json> out;
    for (const auto& r : ctl_.requests()) {
      if (r.method != "PUT" || r.target != "/configs?force=true") continue;
      auto body = ParseJson(r.body);
      out.push_back(ParseJson((*body)["payload"].get<std::string>()).value_or(Json()));
    }
    return out;
  };
  Await(app->SetKeepRecords(!app->keepRecords()));
  auto sent = reloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tun"], (Json{{"enable", true}}));
  EXPECT_FALSE(sent[0].contains("dns")) << JsonString(sent[0]);
  EXPECT_FALSE(app->fakeIPConflictDetected());

  tunnel_.reload_error = "excludedRoutes is not a JSON array";
  Await(app->SetKeepRecords(!app->keepRecords()));
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_EQ(app->error(), "excludedRoutes is not a JSON array");
}

TEST_F(ConnectTest, AFailedStartShowsItsTextAndACancelledOneNothing) {
  auto app = MakeReady();
  struct Case {
    TunnelStartFailure failure;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{{{"the tunnel is in use by another user", false},
                                          std::string("the tunnel is in use by another user")},
                                         {{"", true}, std::nullopt}}) {
    tunnel_.starts.clear();
    tunnel_.start_result = std::unexpected(c.failure);
    Await(app->Connect());
    EXPECT_EQ(tunnel_.starts.size(), 1u);
    EXPECT_FALSE(app->busy());
    EXPECT_EQ(app->error(), c.error);
    EXPECT_TRUE(RunUntil([&] { return app->offlineRunning(); }));
  }
}

TEST_F(ConnectTest, SwitchingOffDuringTheApprovalWaitOnlyCancelsIt) {
  auto app = MakeReady();
  app->InstallTunnelObservers();
  tunnel_.message_observer("needs-approval");
  ASSERT_TRUE(RunUntil([&] { return app->needsApproval(); }));
  Await(app->SetConnected(false));
  EXPECT_EQ(tunnel_.approval_cancels, 1);
  EXPECT_FALSE(app->userStopped());
  tunnel_.message_observer(std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return !app->needsApproval(); }));
  tunnel_.Publish(VpnStatus::kConnecting);
  RunUntil([&] { return app->status() == VpnStatus::kConnecting; });
  // Switching off while connecting does nothing.
  Await(app->SetConnected(false));
  EXPECT_EQ(tunnel_.approval_cancels, 1);
  EXPECT_FALSE(app->userStopped());
}

TEST_F(ConnectTest, AControllerThatNeverAnswersIsReportedAndPollingStartsAnyway) {
  auto app = MakeReady();
  app->InstallTunnelObservers();
  Await(app->Connect());
  ctl_.Answer("GET /version", 500, "{}");
  tunnel_.Publish(VpnStatus::kConnected);
  for (int i = 0; i < 75; ++i) ASSERT_TRUE(Elapse(200ms)) << "probe " << i;
  ASSERT_TRUE(RunUntil([&] { return app->error().has_value(); }));
  EXPECT_EQ(app->error(), std::optional<std::string>("The core is not responding. Disconnect and try again."));
  EXPECT_FALSE(app->coreReady());
  EXPECT_TRUE(app->polling());
}

}  // namespace
}  // namespace quarl::app::live_testing
