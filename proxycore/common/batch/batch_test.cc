#include "proxycore/common/batch/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quarl::batch {
namespace {

using namespace std::chrono_literals;

// Records the most functions ever running at once.
struct Probe {
  std::atomic<int> now{0}, peak{0};
  void Enter() {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void Leave() { --now; }
};

TEST(BatchTest, LimitBoundsRunningFunctionsAndEveryOutcomeIsKept) {
  struct Case {
    int limit;
    int want_peak;
  };
  for (auto [limit, want_peak] : {Case{2, 2}, Case{0, 1}}) {
    SCOPED_TRACE(limit);
    Probe probe;
    auto [b, ctx] = New<int>(Background(), WithConcurrencyNum(limit));
    for (int i = 0; i < 6; ++i) {
      b->Go(std::to_string(i), [&probe, i]() -> Result<int> {
        probe.Enter();
        std::this_thread::sleep_for(30ms);
        probe.Leave();
        return i * i;
      });
    }
    auto [results, err] = b->WaitAndGetResult();
    EXPECT_FALSE(err);
    EXPECT_EQ(probe.peak, want_peak);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results.at("5").value(), 25);
    EXPECT_TRUE(ctx->Done());
  }
}

asio::awaitable<Result<int>> Sleepy(Probe* probe, int v) {
  probe->Enter();
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
  probe->Leave();
  co_return v;
}

TEST(BatchTest, CoroutineTasksWaitForAPlaceWithoutBlockingTheThread) {
  asio::io_context io;  // one thread: a blocking wait would stall every task
  Probe probe;
  auto [b, ctx] = New<int>(Background(), WithConcurrencyNum(3));
  for (int i = 0; i < 10; ++i) {
    auto fn = [&probe, i] { return Sleepy(&probe, i); };
    b->Go(io.get_executor(), std::to_string(i), fn);
  }
  std::optional<std::optional<Error>> waited;
  asio::co_spawn(io, [&, b = b]() -> asio::awaitable<void> { waited.emplace(co_await b->AsyncWait()); },
                 asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  EXPECT_EQ(probe.peak, 3);
  EXPECT_EQ(b->Result().size(), 10u);
}

TEST(BatchTest, FirstFailureIsReportedAndEndsTheContextForRunningTasks) {
  auto [b, ctx] = New<int>(Background());
  std::atomic<bool> saw_end{false};
  // The later failure is held back by the first one ending the context, not
  // by a sleep, so the order holds however slowly the threads start.
  b->Go("slow-fail", [c = ctx]() -> Result<int> {
    c->BlockUntilDone(5s);
    return Unexpected(quarl::Error("second"));
  });
  b->Go("fast-fail", []() -> Result<int> { return Unexpected(quarl::Error("first")); });
  b->Go("watcher", [&, c = ctx]() -> Result<int> {
    saw_end = c->BlockUntilDone(5s);
    return 1;
  });
  // Two tasks of one key: the one that finishes last is kept.
  b->Go("dup", [b = b]() -> Result<int> {
    for (int i = 0; i < 5000 && !b->Result().contains("dup"); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return 2;
  });
  b->Go("dup", []() -> Result<int> { return 1; });
  std::optional<Error> err = b->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->key, "fast-fail");
  EXPECT_EQ(err->err.Message(), "first");
  EXPECT_TRUE(saw_end);
  auto results = b->Result();
  EXPECT_EQ(results.at("slow-fail").error().Message(), "second");
  EXPECT_EQ(results.at("watcher").value(), 1);
  EXPECT_EQ(results.at("dup").value(), 2);
}

}  // namespace
}  // namespace quarl::batch
