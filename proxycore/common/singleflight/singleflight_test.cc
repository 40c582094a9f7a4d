#include "proxycore/common/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quarl::singleflight {
namespace {

using namespace std::chrono_literals;

const Error kBoom = Error::Sentinel("boom");

// Holds the function until the test lets it go, so joiners find it running.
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

TEST(SingleflightTest, ConcurrentCallersShareOneRunAndItsError) {
  for (bool with_error : {false, true}) {
    SCOPED_TRACE(with_error);
    Group<int> g;
    Gate gate;
    quarl::Result<int> out = with_error ? quarl::Result<int>(Unexpected(kBoom)) : 7;
    std::vector<std::future<Result<int>>> callers;
    for (int i = 0; i < 4; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        return g.Do("k", [&] { return gate.Run(out); });
      }));
    }
    std::this_thread::sleep_for(100ms);  // let every caller reach the group
    gate.open.set_value();
    for (auto& c : callers) {
      Result<int> r = c.get();
      EXPECT_TRUE(r.shared);
      if (with_error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(kBoom));
      } else {
        EXPECT_EQ(r.value(), 7);
      }
    }
    EXPECT_EQ(gate.runs, 1);
    // A lone call afterwards runs again and is not shared.
    Result<int> lone = g.Do("k", [] { return quarl::Result<int>(1); });
    EXPECT_EQ(lone.value(), 1);
    EXPECT_FALSE(lone.shared);
  }
}

TEST(SingleflightTest, KeptOutcomesIncludingErrorsUntilForgetOrReset) {
  Group<int> g(/*store_result=*/true);
  int runs = 0;
  auto fail = [&] {
    ++runs;
    return quarl::Result<int>(Unexpected(kBoom));
  };
  EXPECT_FALSE(g.Do("a", fail).shared);
  Result<int> again = g.Do("a", fail);
  EXPECT_TRUE(again.shared);
  EXPECT_TRUE(again.error().Is(kBoom));
  EXPECT_EQ(runs, 1);

  g.Forget("a");
  g.Do("a", fail);
  EXPECT_EQ(runs, 2);

  g.Do("b", fail);
  g.Reset();
  g.Do("a", fail);
  g.Do("b", fail);
  EXPECT_EQ(runs, 5);
}

TEST(SingleflightTest, ForgetWhileRunningStartsASecondRunThatSurvivesTheFirst) {
  Group<int> g;
  Gate first;
  auto running = std::async(std::launch::async, [&] {
    return g.Do("k", [&] { return first.Run(1); });
  });
  while (first.runs == 0) std::this_thread::sleep_for(1ms);
  auto waiter = std::async(std::launch::async, [&] {
    return g.Do("k", [] { return quarl::Result<int>(-1); });
  });
  std::this_thread::sleep_for(50ms);
  g.Forget("k");

  Gate second;
  auto second_run = std::async(std::launch::async, [&] {
    return g.Do("k", [&] { return second.Run(2); });
  });
  while (second.runs == 0) std::this_thread::sleep_for(1ms);
  first.open.set_value();
  EXPECT_EQ(running.get().value(), 1);
  EXPECT_EQ(waiter.get().value(), 1);  // the forgotten run's waiter keeps its outcome

  // The first run's end must not have removed the second run's record.
  auto joiner = std::async(std::launch::async, [&] {
    return g.Do("k", [] { return quarl::Result<int>(-1); });
  });
  std::this_thread::sleep_for(50ms);
  second.open.set_value();
  EXPECT_EQ(second_run.get().value(), 2);
  EXPECT_EQ(joiner.get().value(), 2);
}

TEST(SingleflightTest, FuturesAndBlockingCallersShareOneRun) {
  Group<int> g;
  Gate gate;
  auto fn = [&] { return gate.Run(5); };
  std::vector<std::future<Result<int>>> slots;
  slots.push_back(g.DoChan("k", fn));
  while (gate.runs == 0) std::this_thread::sleep_for(1ms);
  slots.push_back(g.DoChan("k", fn));
  slots.push_back(g.DoChan("k", fn));
  for (int i = 0; i < 2; ++i) {
    slots.push_back(std::async(std::launch::async, [&] { return g.Do("k", fn); }));
  }
  std::this_thread::sleep_for(100ms);
  gate.open.set_value();
  for (auto& s : slots) {
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    Result<int> r = s.get();
    EXPECT_EQ(r.value(), 5);
    EXPECT_TRUE(r.shared);
  }
  EXPECT_EQ(gate.runs, 1);
}

TEST(SingleflightTest, ThrowingFunctionReachesEveryCaller) {
  Group<int> g;
  Gate gate;
  auto fn = [&]() -> quarl::Result<int> {
    gate.Run(0);
    throw std::runtime_error("bad input");
  };
  auto runner = std::async(std::launch::async, [&] { return g.Do("k", fn); });
  while (gate.runs == 0) std::this_thread::sleep_for(1ms);
  auto waiter = std::async(std::launch::async, [&] { return g.Do("k", fn); });
  auto slot = g.DoChan("k", fn);
  std::this_thread::sleep_for(50ms);
  gate.open.set_value();

  std::string texts[2];
  int i = 0;
  for (auto* f : {&runner, &waiter}) {
    try {
      f->get();
      ADD_FAILURE() << "no exception";
    } catch (const PanicError& e) {
      texts[i++] = e.what();
      EXPECT_NE(e.Unwrap(), nullptr);
    }
  }
  EXPECT_EQ(texts[0].rfind("bad input\n\n", 0), 0u) << texts[0];
  EXPECT_EQ(texts[0], texts[1]);
  // A future cannot be thrown into later: it carries the same text as an error.
  Result<int> r = slot.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrPanic));
  EXPECT_EQ(r.error().Message(), texts[0]);
}

asio::awaitable<quarl::Result<int>> SlowAnswer(std::atomic<int>* runs, quarl::Result<int> r) {
  ++*runs;
  asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return r;
}

TEST(SingleflightTest, CoroutineCallersSuspendAndShareOneRun) {
  asio::io_context io;
  Group<int> g;
  std::atomic<int> runs{0};
  std::vector<Result<int>> got;
  auto [short_ctx, cancel] = WithTimeout(Background(), 20ms);
  std::optional<Result<int>> impatient;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto fn = [&] { return SlowAnswer(&runs, Unexpected(kBoom)); };
      got.push_back(co_await g.Do("q", fn));
    }, asio::detached);
  }
  asio::co_spawn(io, [&, ctx = short_ctx]() -> asio::awaitable<void> {
    auto fn = [&] { return SlowAnswer(&runs, 1); };
    impatient.emplace(co_await g.Do(ctx, "q", fn));
  }, asio::detached);
  // All four callers live on this one thread: none of them may block it.
  io.run_for(5s);
  cancel();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(got.size(), 3u);
  for (auto& r : got) {
    EXPECT_TRUE(r.shared);
    EXPECT_TRUE(r.error().Is(kBoom));
  }
  ASSERT_TRUE(impatient);
  EXPECT_TRUE(impatient->error().Is(ErrContextDeadline));
}

}  // namespace
}  // namespace quarl::singleflight
