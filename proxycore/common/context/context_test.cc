#include "proxycore/common/context/context.h"
#include "proxycore/common/context/exclusive.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

namespace quarl {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_EQ(bg->Value("k"), nullptr);
  EXPECT_FALSE(bg->BlockUntilDone(1ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto valued = WithValue(child, "k", 7);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);

  cancel_child();
  EXPECT_FALSE(parent->Done());
  for (const auto& c : {child, valued, grandchild}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err());
    EXPECT_TRUE(c->Err()->Is(ErrCanceled));
  }
  cancel_child();  // a second call changes nothing
  EXPECT_TRUE(child->Err()->Is(ErrCanceled));

  // A child made from an ended parent starts ended.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late->Done());
  cancel_parent();
}

TEST(ContextTest, DeadlineFiresWithoutPollingAndChildrenInheritIt) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);  // parent's deadline is earlier
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_EQ(child->Deadline(), ctx->Deadline());

  std::atomic<int> fired{0};
  std::promise<void> called;
  child->OnDone([&] {
    if (fired++ == 0) called.set_value();
  });
  ASSERT_TRUE(child->BlockUntilDone(5s));
  // Waiters wake as the context ends; its callbacks run right after.
  ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(child->Err()->Is(ErrContextDeadline));
  EXPECT_TRUE(child->Err()->IsTimeout());
  EXPECT_EQ(fired.load(), 1);
  cancel();  // cancelling after the deadline keeps the deadline error
  EXPECT_TRUE(ctx->Err()->Is(ErrContextDeadline));
}

TEST(ContextTest, PastDeadlineAndEarlierCancel) {
  auto [past, c1] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  EXPECT_TRUE(past->Err()->Is(ErrContextDeadline));

  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  cancel();
  EXPECT_TRUE(ctx->Err()->Is(ErrCanceled));
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(ctx->Err()->Is(ErrCanceled));  // the deadline does not overwrite it

  // A parent that ended before the child's deadline passes its own error on.
  auto [parent, cancel_parent] = WithCancel(Background());
  cancel_parent();
  auto [child, c2] = WithDeadline(parent, Context::Clock::now() - 1s);
  EXPECT_TRUE(child->Err()->Is(ErrCanceled));
}

// A deadline's callback that wakes a waiter goes on running on the timer
// thread; WaitFiredDeadlines returns only after it, so a loop it reached can
// be torn down safely.
TEST(ContextTest, WaitFiredDeadlinesOutlastsTheRunningCallbacks) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  std::atomic<bool> woke{false}, finished{false};
  ctx->OnDone([&] {
    woke = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!woke) std::this_thread::yield();
  WaitFiredDeadlines();
  EXPECT_TRUE(finished);
}

TEST(ContextTest, ValuesShadowAndPassThrough) {
  auto a = WithValue(Background(), "k", std::string("outer"));
  auto b = WithValue(a, "other", 1);
  auto c = WithValue(b, "k", std::string("inner"));
  auto [d, cancel] = WithCancel(c);
  EXPECT_EQ(*a->ValueAs<std::string>("k"), "outer");
  EXPECT_EQ(*d->ValueAs<std::string>("k"), "inner");
  EXPECT_EQ(*d->ValueAs<int>("other"), 1);
  EXPECT_EQ(d->ValueAs<int>("k"), nullptr);  // wrong type
  EXPECT_EQ(d->Value("missing"), nullptr);
  cancel();
  EXPECT_TRUE(c->Done() == false);  // value contexts above the cancel point keep running
}

TEST(ContextTest, OnDoneRegistrationStopAndLateRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  int a = 0, b = 0;
  auto ra = ctx->OnDone([&] { a++; });
  auto rb = ctx->OnDone([&] { b++; });
  EXPECT_TRUE(rb.Stop());
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(ra.Stop());  // already ran

  int late = 0;
  auto rl = ctx->OnDone([&] { late++; });
  EXPECT_EQ(late, 1);  // ran at once
  EXPECT_FALSE(rl.Stop());
}

TEST(ContextTest, ConcurrentCancelRunsCallbacksOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    auto [ctx, cancel] = WithTimeout(parent, 1ms);
    std::atomic<int> runs{0};
    ctx->OnDone([&] { runs++; });
    std::vector<std::thread> threads;
    threads.emplace_back([&, cancel = cancel] { cancel(); });
    threads.emplace_back([&, cp = cancel_parent] { cp(); });
    threads.emplace_back([&, c = ctx] { c->OnDone([&] { runs++; }); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(ctx->BlockUntilDone(5s));
    EXPECT_EQ(runs.load(), 2);
  }
}

TEST(ContextTest, DroppedChildLeavesNoCallbackOnParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::weak_ptr<Context> weak;
  {
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    weak = child;
    cancel_child();
  }
  EXPECT_TRUE(weak.expired());
  cancel_parent();  // must not touch the freed child
}

// Returns -1 when cut short.
asio::awaitable<int> SlowValue(std::chrono::milliseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? -1 : v;
}

TEST(ContextTest, RaceCancelsOperationWhenContextEndsFirst) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  std::optional<Result<int>> got;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, Race(ctx, SlowValue(10s, 1)), [&](std::exception_ptr e, Result<int> r) {
    ASSERT_FALSE(e);
    got = std::move(r);
  });
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().Is(ErrContextDeadline));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ContextTest, RaceReturnsOperationResultAndSkipsEndedContext) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Result<int>> fast;
  asio::co_spawn(io, Race(ctx, SlowValue(1ms, 42)),
                 [&](std::exception_ptr, Result<int> r) { fast = std::move(r); });
  io.run();
  ASSERT_TRUE(fast && fast->has_value());
  EXPECT_EQ(**fast, 42);

  cancel();
  bool started = false;
  auto op = [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  };
  std::optional<Result<void>> ended;
  io.restart();
  asio::co_spawn(io, Race(ctx, op()), [&](std::exception_ptr e, Result<void> r) {
    ASSERT_FALSE(e);
    ended = r;
  });
  io.run();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().Is(ErrCanceled));
  EXPECT_FALSE(started);
}

TEST(ContextTest, WaitWakesFromAnotherThread) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Background());
  bool woke = false;
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    co_await Wait(c);
    woke = true;
  }, asio::detached);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  io.run();  // must not return before the wait completes
  canceller.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, BindCancellationAbortsOneOperation) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  asio::cancellation_signal signal;
  auto reg = BindCancellation(ctx, signal, io.get_executor());
  asio::steady_timer timer(io, 10s);
  boost::system::error_code got;
  timer.async_wait(asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec) {
    got = ec;
  }));
  io.run();
  EXPECT_EQ(got, asio::error::operation_aborted);
  reg.Stop();
}

// With an executor run by several threads, the emit may run on one thread
// while the operation's owner stops the registration on another and then
// destroys the signal: once Stop has returned, no cancellation handler may
// still run.
TEST(ContextTest, ExclusiveStopWaitsForARunningCallbackAndLaterOnesNeverRun) {
  auto [ctx, cancel] = Context::WithCancel(Background());
  std::atomic<bool> in{false}, out{false};
  auto reg = OnDoneExclusive(ctx, [&] {
    in = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!in) std::this_thread::yield();
  reg.Stop();
  EXPECT_TRUE(out);  // the close-like callback finished before Stop returned
  canceller.join();

  auto [ctx2, cancel2] = Context::WithCancel(Background());
  bool ran = false;
  auto reg2 = OnDoneExclusive(ctx2, [&] { ran = true; });
  EXPECT_TRUE(reg2.Stop());
  cancel2();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, BindCancellationStopWaitsForARunningEmit) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  std::atomic<int> late{0};
  for (int round = 0; round < 3000; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    auto signal = std::make_unique<asio::cancellation_signal>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    signal->slot().assign([stopped, &late](asio::cancellation_type) {
      // Long enough for Stop to return on the other thread if it does not
      // wait for a running emit.
      volatile int spin = 0;
      for (int i = 0; i < 2000; ++i) spin = spin + 1;
      if (stopped->load()) late.fetch_add(1);
    });
    auto reg = BindCancellation(ctx, *signal, io.get_executor());
    cancel();
    if (round % 2) std::this_thread::yield();
    reg.Stop();
    stopped->store(true);
    signal.reset();
  }
  guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(late.load(), 0) << "cancellation handlers ran after Stop returned";
}

}  // namespace
}  // namespace quarl

namespace quarl {
namespace {

// Contexts dropped while their deadline is due, from several threads, race
// the timer thread for the same table entry; the timer must keep working.
TEST(ContextTest, DeadlinesOfDroppedContextsRaceTheTimerSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds((i * 7 + t) % 300));
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
        if (i % 5 == 0) cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(5));
  EXPECT_TRUE(ctx->BlockUntilDone(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx->Err()->Is(ErrContextDeadline));
}

// Threads arm their deadlines on different timer threads; a context armed on
// one thread and cancelled or dropped on another must leave its own timer
// clean, and every deadline still fires.
TEST(ContextTest, DeadlinesArmedOnManyThreadsFireAndCancelAcrossThreads) {
  constexpr int kThreads = 16;
  std::vector<ContextPtr> armed(kThreads);
  std::vector<CancelFunc> cancels(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd ones end by their deadline; even ones are cancelled first.
      auto timeout = t % 2 ? 20ms + t * 1ms : std::chrono::milliseconds(1h);
      std::tie(armed[t], cancels[t]) = WithTimeout(Background(), timeout);
    });
  }
  for (auto& th : threads) th.join();
  // Cancelled here, on another thread than the one that armed them.
  for (int t = 0; t < kThreads; t += 2) cancels[t]();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(armed[t]->BlockUntilDone(5s)) << t;
    EXPECT_TRUE(armed[t]->Err()->Is(t % 2 ? ErrContextDeadline : ErrCanceled)) << t;
  }
}

}  // namespace
}  // namespace quarl
