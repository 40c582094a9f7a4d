// The application coming to the front again: the offline core is asked once
// and restarted when it no longer answers, a stale plan is refreshed
// without showing its failure, and a refresh the user asked for shows it.
#include "app/model/live_test_fixture.h"

namespace quarl::app {
namespace {

using namespace live_testing;

using ResumeTest = LiveModelTest;

TEST_F(ResumeTest, OfflineCoreIsAskedOnceAndRestartedWhenItNoLongerAnswers) {
  auto app = MakeReady();
  ASSERT_TRUE(app->offlineRunning());

  // Answering: its groups are read again, nothing restarts.
  size_t versions = ctl_.Count("GET", "/version");
  size_t proxies = ctl_.Count("GET", "/proxies");
  int builds = engine_.builds;
  Await(app->AppDidBecomeActive());
  EXPECT_EQ(ctl_.Count("GET", "/version"), versions + 1);
  EXPECT_GT(ctl_.Count("GET", "/proxies"), proxies);
  EXPECT_EQ(engine_.builds, builds);
  EXPECT_TRUE(app->coreReady());

  // Dead: stopped, keeping its groups on screen, and started afresh.
  ctl_.Answer("GET /version", 500, "{}");
  bool dropped_groups = false;
  app->Observe([&](std::string_view f) { dropped_groups = dropped_groups || (f == "groups" && app->groups().empty()); });
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io_, app->AppDidBecomeActive(), [done](std::exception_ptr) { *done = true; });
  ASSERT_TRUE(RunUntil([&] { return engine_.builds > builds; }));  // set up again
  EXPECT_FALSE(dropped_groups);
  ctl_.Answer("GET /version", 200, R"({"version":"fake"})");
  // Its first probe may have come before the answer changed: let its wait run out.
  EXPECT_TRUE(RunUntil([&] {
    if (Sleeping(std::chrono::milliseconds(250)) > 0) clock_->Advance(std::chrono::milliseconds(250));
    return *done;
  }));
  EXPECT_TRUE(RunUntil([&] { return app->offlineRunning() && app->coreReady(); }));
}

TEST_F(ResumeTest, StalePlanRefreshesSilentlyAndAnAskedRefreshShowsItsFailure) {
  auto app = MakeReady();
  // The account API is not there: every plan request fails.
  clock_->Advance(std::chrono::seconds(601));
  Await(app->AppDidBecomeActive());
  RunUntil([] { return false; }, std::chrono::milliseconds(500));  // the refresh runs on its own
  EXPECT_FALSE(app->error().has_value()) << *app->error();

  EXPECT_FALSE(Await(app->RefreshPlan(false)));
  EXPECT_TRUE(app->error().has_value());
  EXPECT_TRUE(app->session().has_value());  // not a 401/403: still signed in
}

TEST_F(ResumeTest, WithoutASessionOnlyTodaysFigureIsRead) {
  auto app = Make();
  Await(app->AppDidBecomeActive());
  EXPECT_FALSE(app->offlineRunning());
  EXPECT_EQ(ctl_.requests().size(), 0u);
  EXPECT_FALSE(Await(app->RefreshPlan(false)));
}

}  // namespace
}  // namespace quarl::app
