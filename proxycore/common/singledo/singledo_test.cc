#include "proxycore/common/singledo/singledo.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quarl::singledo {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const Error kBoom = Error::Sentinel("boom");

struct FakeClock {
  std::atomic<TimePoint> now{TimePoint{} + 1h};
  Single<int>::Clock fn() {
    return [this] { return now.load(); };
  }
  void Advance(std::chrono::nanoseconds d) { now = now.load() + d; }
};

// Holds the function until the test lets it go.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> runs{0};
  quarl::Result<int> Run(quarl::Result<int> r) {
    ++runs;
    opened.wait();
    return r;
  }
};

TEST(SingleTest, WaitPeriodDecidesBetweenRememberedAndFresh) {
  // elapsed since the last run finished -> whether the function runs again
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool runs;
  };
  for (auto [elapsed, runs_again] : {Case{5s, false}, Case{10s - 1ns, false}, Case{10s, true},
                                      Case{11s, true}}) {
    SCOPED_TRACE(elapsed.count());
    for (bool failing : {false, true}) {
      FakeClock clock;
      Single<int> s(10s, clock.fn());
      int runs = 0;
      auto fn = [&]() -> quarl::Result<int> {
        ++runs;
        if (failing) return Unexpected(kBoom);
        return runs;
      };
      EXPECT_FALSE(s.Do(fn).shared);
      clock.Advance(elapsed);
      Result<int> r = s.Do(fn);
      EXPECT_EQ(r.shared, !runs_again);
      EXPECT_EQ(runs, runs_again ? 2 : 1);
      if (failing) {
        EXPECT_TRUE(r.error().Is(kBoom));
      } else {
        EXPECT_EQ(r.value(), runs);
      }
    }
  }
}

TEST(SingleTest, ConcurrentCallersShareOneRunEvenWithZeroWait) {
  Single<int> s(0s);
  Gate gate;
  auto runner = std::async(std::launch::async, [&] { return s.Do([&] { return gate.Run(3); }); });
  while (gate.runs == 0) std::this_thread::sleep_for(1ms);
  auto joiner = std::async(std::launch::async, [&] { return s.Do([&] { return gate.Run(4); }); });
  std::this_thread::sleep_for(50ms);
  gate.open.set_value();
  Result<int> a = runner.get(), b = joiner.get();
  EXPECT_EQ(a.value(), 3);
  EXPECT_FALSE(a.shared);
  EXPECT_EQ(b.value(), 3);
  EXPECT_TRUE(b.shared);
  EXPECT_EQ(gate.runs, 1);
  // Zero wait remembers nothing.
  EXPECT_EQ(s.Do([] { return quarl::Result<int>(9); }).value(), 9);
}

TEST(SingleTest, ResetWhileRunningStartsAFreshRunAndForgetsTheOldOutcome) {
  Single<int> s(1h);
  s.Reset();  // nothing running, nothing remembered: harmless
  Gate first;
  auto runner = std::async(std::launch::async, [&] { return s.Do([&] { return first.Run(1); }); });
  while (first.runs == 0) std::this_thread::sleep_for(1ms);
  auto waiter = std::async(std::launch::async, [&] { return s.Do([] { return quarl::Result<int>(-1); }); });
  std::this_thread::sleep_for(50ms);
  s.Reset();
  Result<int> fresh = s.Do([] { return quarl::Result<int>(2); });
  EXPECT_EQ(fresh.value(), 2);
  EXPECT_FALSE(fresh.shared);
  first.open.set_value();
  EXPECT_EQ(runner.get().value(), 1);
  EXPECT_EQ(waiter.get().value(), 1);
  // The fresh outcome stays remembered; the older one did not replace it.
  EXPECT_EQ(s.Do([] { return quarl::Result<int>(3); }).value(), 2);
}

TEST(SingleTest, ThrowingRunnerReleasesWaitersAndIsNotRemembered) {
  Single<int> s(1h);
  Gate gate;
  auto runner = std::async(std::launch::async, [&] {
    return s.Do([&]() -> quarl::Result<int> {
      gate.Run(0);
      throw std::runtime_error("bad");
    });
  });
  while (gate.runs == 0) std::this_thread::sleep_for(1ms);
  auto waiter = std::async(std::launch::async, [&] { return s.Do([] { return quarl::Result<int>(-1); }); });
  std::this_thread::sleep_for(50ms);
  gate.open.set_value();
  EXPECT_THROW(runner.get(), std::runtime_error);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().error().Is(ErrAbandoned));
  EXPECT_EQ(s.Do([] { return quarl::Result<int>(5); }).value(), 5);
}

asio::awaitable<quarl::Result<int>> Slow(int* runs) {
  ++*runs;
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return Unexpected(kBoom);
}

TEST(SingleTest, CoroutineJoinersSuspendOnTheSameThread) {
  asio::io_context io;
  Single<int> s(1h);
  int runs = 0;
  std::vector<Result<int>> got;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto fn = [&] { return Slow(&runs); };
      got.push_back(co_await s.Do(fn));
    }, asio::detached);
  }
  io.run_for(5s);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(got.size(), 3u);
  int unshared = 0;
  for (auto& r : got) {
    EXPECT_TRUE(r.error().Is(kBoom));
    unshared += !r.shared;
  }
  EXPECT_EQ(unshared, 1);
}

}  // namespace
}  // namespace quarl::singledo
