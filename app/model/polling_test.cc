// The polling loops on virtual time against a fake controller: the traffic
// gate, the bounded history and the stream's retry, the connections loop's
// period and its every-fifth-pass day total, and the loops' replacement and
// stop.
#include "app/model/live_test_fixture.h"

namespace quarl::app {
namespace {

using namespace live_testing;

TEST(SampleGate, KeepsOneSampleInAnyTwoThirdsOfASecond) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1'800'000'000));
  struct Case {
    system_clock::time_point last, now;
    bool due;
  } cases[] = {
      {system_clock::time_point::min(), t, true},  // nothing kept yet
      {t, t + 500ms, false},
      {t, t + 600ms, false},
      {t, t + 601ms, true},
      {t, t - 10s, true},  // the clock was set back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polling::SampleDue(c.last, c.now), c.due) << (c.now - t).count();
  }
}

class PollingTest : public LiveModelTest {
 protected:
  std::unique_ptr<AppState> Connected() {
    auto app = Make();
    controller_.SetController(ctl_.port(), "");
    app->SetStatus(VpnStatus::kConnected);
    return app;
  }
};

TEST_F(PollingTest, TrafficKeepsSixtySamplesAndReopensTwoSecondsAfterTheStreamEnds) {
  std::vector<std::string> fields;
  auto app = Connected();
  app->Observe([&](std::string_view f) { fields.emplace_back(f); });
  app->StartPolling();
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_open() == 1; }));

  ctl_.PushTraffic(1, 2);
  ASSERT_TRUE(RunUntil([&] { return app->history().size() == 1; }));
  for (int i = 2; i <= 61; ++i) {
    clock_->Advance(700ms);
    ctl_.PushTraffic(i, 10 * i);
    ASSERT_TRUE(RunUntil([&] { return app->history().back().id == i; })) << i;
  }
  ASSERT_EQ(app->history().size(), 60u);
  EXPECT_EQ(app->history().front(), (SpeedSample{2, 2, 20}));
  EXPECT_EQ(app->history().back(), (SpeedSample{61, 61, 610}));
  EXPECT_EQ(app->upSpeed(), 61);
  EXPECT_EQ(app->downSpeed(), 610);
  EXPECT_NE(std::find(fields.begin(), fields.end(), "history"), fields.end());

  // The stream ends: the figures stay, and a new stream opens 2 s later.
  ctl_.EndTraffic();
  ASSERT_TRUE(RunUntil([&] { return Sleeping(2s) == 1; }));
  EXPECT_EQ(ctl_.traffic_opened(), 1);
  EXPECT_EQ(app->upSpeed(), 61);
  clock_->Advance(2s);
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_open() == 1 && ctl_.traffic_opened() == 2; }));
  clock_->Advance(700ms);
  ctl_.PushTraffic(5, 6);
  ASSERT_TRUE(RunUntil([&] { return app->history().back().id == 62; }));  // ids go on
  EXPECT_EQ(app->history().size(), 60u);

  // Stopped: the stream closes and the figures are left for the caller.
  app->StopPolling();
  EXPECT_FALSE(app->polling());
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_open() == 0; }));
  EXPECT_EQ(app->upSpeed(), 5);
  app->ClearLiveFigures();
  EXPECT_EQ(app->upSpeed(), 0);
  EXPECT_TRUE(app->history().empty());
  // A later start goes on counting.
  app->StartPolling();
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_open() == 1; }));
  clock_->Advance(700ms);
  ctl_.PushTraffic(7, 8);
  ASSERT_TRUE(RunUntil([&] { return app->history().size() == 1; }));
  EXPECT_EQ(app->history().back(), (SpeedSample{63, 7, 8}));
}

TEST_F(PollingTest, ConnectionsEveryThreeSecondsAndTodaysTotalEveryFifthPass) {
  SetRecordsMarker(true);
  auto app = Connected();
  ASSERT_TRUE(app->keepRecords());
  tunnel_.replies["stats-export:today"] = JsonString(Json{{Today() + ".json", DayFile(Today(), 100, 23)}});
  ctl_.Answer("GET /connections", 200,
              R"({"downloadTotal":5,"uploadTotal":7,"connections":[)"
              R"({"id":"1","metadata":{"type":"HTTP","host":"a.example"},"chains":["DIRECT"]}]})");
  app->StartPolling();
  ASSERT_TRUE(RunUntil([&] { return Sleeping(3s) == 1; }));
  EXPECT_EQ(app->connections().count, 1);
  EXPECT_EQ(app->todayBytes(), 123);  // pulled out of the tunnel, then read
  EXPECT_EQ(tunnel_.messages, std::vector<std::string>{"stats-export:today"});
  EXPECT_EQ(Sleeping(polling::kProfileRefreshInterval), 1u);

  // A failed summary keeps the last one.
  ctl_.Answer("GET /connections", 500, "{}");
  for (size_t pass = 1; pass <= 5; ++pass) {
    clock_->Advance(3s);
    ASSERT_TRUE(RunUntil([&] { return Sleeping(3s) == 1 && ctl_.Count("GET", "/connections") == pass + 1; }))
        << pass;
    EXPECT_EQ(app->connections().count, 1);
  }
  EXPECT_EQ(tunnel_.messages.size(), 2u);  // passes 0 and 5

  // The day file's date must be today's.
  tunnel_.replies.clear();
  WritePrivateFile(TrafficStatsStore::Directory() / (Today() + ".json"), DayFile("2000-01-01", 1, 1));
  Await(app->RefreshTodayStats());
  EXPECT_EQ(app->todayBytes(), 0);

  app->StopPolling();
  clock_->Advance(30s);
  RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(ctl_.Count("GET", "/connections"), 6u);
  EXPECT_EQ(app->connections().count, 1);
}

TEST_F(PollingTest, WithoutRecordsTodaysTotalIsReadLocally) {
  auto app = Connected();
  ASSERT_FALSE(app->keepRecords());
  TrafficStatsStore::EnsureStatsDirectory();
  WritePrivateFile(TrafficStatsStore::Directory() / (Today() + ".json"), DayFile(Today(), 40, 2));
  Await(app->RefreshTodayStats());
  EXPECT_EQ(app->todayBytes(), 42);
  EXPECT_TRUE(tunnel_.messages.empty());
  // A model starting up reads it too.
  EXPECT_EQ(Make()->todayBytes(), 42);
}

TEST_F(PollingTest, StartingAgainReplacesTheLoopsAndTheProfileRefreshWaitsHalfAnHour) {
  keychain_.Save("session", EncodeSession(Session{"a@b.example", "tok",
                                                   "http://127.0.0.1:" + std::to_string(ctl_.port()) + "/sub"}));
  auto app = Make();
  Await(app->RestoreSession());
  Await(app->WaitProfileFetch());
  Await(app->WaitDeviceTrust());
  ASSERT_TRUE(app->session());
  size_t fetches = ctl_.Count("GET", "/sub?flag=tags");
  controller_.SetController(ctl_.port(), "");
  app->SetStatus(VpnStatus::kConnected);

  app->StartPolling();
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_open() == 1 && Sleeping(3s) == 1; }));
  app->StartPolling();
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_opened() == 2 && ctl_.traffic_open() == 1 && Sleeping(3s) == 2; }));
  // One set of loops: one summary request per period.
  clock_->Advance(3s);
  ASSERT_TRUE(RunUntil([&] { return ctl_.Count("GET", "/connections") == 3; }));
  RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(ctl_.Count("GET", "/connections"), 3u);

  clock_->Advance(polling::kProfileRefreshInterval - 4s);
  RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(ctl_.Count("GET", "/sub?flag=tags"), fetches);  // never at once
  clock_->Advance(1s);
  ASSERT_TRUE(RunUntil([&] { return ctl_.Count("GET", "/sub?flag=tags") == fetches + 1; }));
  Await(app->WaitProfileFetch());

  // Stopped during the wait: no fetch.
  app->StopPolling();
  ASSERT_TRUE(RunUntil([&] { return ctl_.traffic_open() == 0; }));
  clock_->Advance(polling::kProfileRefreshInterval);
  RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(ctl_.Count("GET", "/sub?flag=tags"), fetches + 1);
}

}  // namespace
}  // namespace quarl::app
