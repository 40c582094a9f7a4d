#include "core/bridge/bridge.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bridge/dispatch.h"
#include "core/bridge/testing.h"
#include "core/quarl.h"

namespace quarl::bridge {
namespace {

using testing::FakeHost;

class ReplyProtocol : public ::testing::Test {
 protected:
  FakeHost host;
};

TEST_F(ReplyProtocol, UndecodableTextGetsDecoderErrorThenOneRelease) {
  for (const std::string text : {"not json", "", "[1,2]", "{\"id\":"}) {
    HostObject o = host.NewObject();
    int64_t freed = host.Freed();
    ::invokeAction(o, FakeHost::Text(text));
    // The answer comes before invokeAction returns.
    ASSERT_EQ(host.Results(o).size(), 1u) << text;
    EXPECT_FALSE(host.Results(o)[0].empty());
    EXPECT_FALSE(nlohmann::json::accept(host.Results(o)[0])) << "a bare text, not a record";
    EXPECT_EQ(host.Releases(o), 1);
    EXPECT_EQ(host.Freed(), freed + 1) << "the action text is freed through free_string";
  }
}

TEST_F(ReplyProtocol, UnknownMethodAnswersCodeMinusOne) {
  EXPECT_EQ(host.InvokeRaw(R"({"id":"t","method":"noSuchMethod","data":"x"})"),
            R"({"id":"t","method":"noSuchMethod","data":"unknown method: noSuchMethod","code":-1})");
  EXPECT_EQ(host.InvokeText(R"({"id":"2"})")["data"], "unknown method: ");
}

TEST_F(ReplyProtocol, GetIsInitBeforeInitAnswersFalse) {
  EXPECT_EQ(host.InvokeRaw(R"({"id":"1","method":"getIsInit","extra":[1]})"),
            R"({"id":"1","method":"getIsInit","data":false,"code":0})");
}

TEST_F(ReplyProtocol, DataOfAnotherKindReadsAsEmpty) {
  EXPECT_EQ(host.Data("initQuarl", 5), false);
  EXPECT_EQ(host.Data("initQuarl", nlohmann::json::object()), false);
  EXPECT_EQ(host.Data("getIsInit", nlohmann::json::array()), false);
}

TEST_F(ReplyProtocol, ConcurrentActionsEachGetOneReplyAndOneRelease) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<HostObject>> objects(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) objects[t].push_back(host.NewObject());
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t * kEach + i);
        ::invokeAction(objects[t][i],
                       FakeHost::Text(R"({"id":")" + id + R"(","method":"getIsInit"})"));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      HostObject o = objects[t][i];
      auto reply = nlohmann::json::parse(host.WaitResult(o, std::chrono::seconds(30)));
      EXPECT_EQ(reply["id"], std::to_string(t * kEach + i));
      ASSERT_TRUE(host.WaitReleased(o, std::chrono::seconds(30)));
      EXPECT_EQ(host.Results(o).size(), 1u);
      EXPECT_EQ(host.Releases(o), 1);
    }
  }
}

TEST(ActionResultTest, EncodesKeysInOrderAndSurvivesBadUtf8) {
  ActionResult r;  // holds no host object: nothing is sent
  r.id = "a";
  r.method = "m";
  r.data = nlohmann::json{{"z", 1}, {"a", "x\xff"}};
  r.code = -1;
  EXPECT_EQ(r.Json(), "{\"id\":\"a\",\"method\":\"m\",\"data\":{\"a\":\"x\xEF\xBF\xBD\"," 
                      "\"z\":1},\"code\":-1}");
}

TEST_F(ReplyProtocol, RecordDroppedWithoutAnswerStillAnswersOnce) {
  HostObject o = host.NewObject();
  { ActionResult r("9", "m", o); }
  ASSERT_EQ(host.Results(o).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(host.Results(o)[0])["code"], -1);
  EXPECT_EQ(host.Releases(o), 1);

  HostObject p = host.NewObject();
  ActionResult a("1", "m", p);
  ActionResult b = std::move(a);
  b.success(true);
  b.success(false);  // a second answer does nothing
  a.send();          // nor does the moved-from record
  EXPECT_EQ(host.Results(p).size(), 1u);
  EXPECT_EQ(host.Releases(p), 1);
}

class EventListenerTest : public ReplyProtocol {};

TEST_F(EventListenerTest, ReplacingReleasesOldOnceAndEventsNeverRelease) {
  setEventListener(nullptr);  // none set: nothing to release
  HostObject a = host.NewObject(), b = host.NewObject();
  setEventListener(a);
  sendMessage({std::string(kMessageLoaded), "p1"});
  setEventListener(b);
  sendMessage({std::string(kMessageLog), {{"type", "info"}, {"payload", "x"}}});
  EXPECT_EQ(host.Releases(a), 1);
  EXPECT_EQ(host.Releases(b), 0);
  ASSERT_EQ(host.Results(a).size(), 1u);
  EXPECT_EQ(host.Results(a)[0],
            R"({"id":"","method":"message","data":{"type":"loaded","data":"p1"},"code":0})");
  ASSERT_EQ(host.Results(b).size(), 1u);
  setEventListener(nullptr);
  EXPECT_EQ(host.Releases(b), 1);
  sendMessage({std::string(kMessageLoaded), "p2"});  // no listener: nothing
  EXPECT_EQ(host.Results(b).size(), 1u);
}

TEST_F(EventListenerTest, OldListenerOutlivesEventCallsInFlight) {
  HostObject a = host.NewObject();
  const auto key = reinterpret_cast<uintptr_t>(a);
  std::promise<void> entered, leave;
  auto leave_f = leave.get_future().share();
  host.SetResultHook([&, key](uintptr_t o, const char*) {
    if (o == key) {
      entered.set_value();
      leave_f.wait();
    }
  });
  setEventListener(a);
  std::thread sender([] { sendMessage({std::string(kMessageDelay), nullptr}); });
  entered.get_future().wait();
  setEventListener(nullptr);  // the event call above still holds `a`
  EXPECT_EQ(host.Releases(a), 0);
  leave.set_value();
  sender.join();
  EXPECT_EQ(host.Releases(a), 1);
  host.SetResultHook(nullptr);
}

TEST(MemoryControls, GCPercentAnswersThePreviousValue) {
  ::setGCPercent(50);
  EXPECT_EQ(::setGCPercent(100), 50);
  EXPECT_EQ(::setGCPercent(100), 100);
}

TEST(Tasks, RetiredPoolLeavesNoThread) {
  std::latch done(4);
  for (int i = 0; i < 4; ++i) Go([&] { done.count_down(); });
  done.wait();
  RetireIdleWorkers();
  EXPECT_TRUE(WaitNoTaskThreads(std::chrono::seconds(10)));
  EXPECT_EQ(LiveTasks(), 0);
}

}  // namespace
}  // namespace quarl::bridge
