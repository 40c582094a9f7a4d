#include "proxycore/common/picker/picker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quarl::picker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PickerTest, FirstSuccessWinsAndEndsTheContextButWaitWaitsForAll) {
  auto [p, ctx] = Picker<int>::WithTimeout(Background(), 10s);
  const Error e1("first failure");
  std::atomic<bool> late_saw_end{false};
  auto start = Clock::now();
  p->Go([&]() -> Result<int> {
    std::this_thread::sleep_for(10ms);
    return Unexpected(e1);
  });
  p->Go([]() -> Result<int> {
    std::this_thread::sleep_for(60ms);
    return 0;  // an empty value is a success too
  });
  p->Go([&, c = ctx]() -> Result<int> {  // ignores the context
    std::this_thread::sleep_for(200ms);
    late_saw_end = c->Done();
    return 3;
  });
  p->Go([]() -> Result<int> {
    std::this_thread::sleep_for(100ms);
    return Unexpected(Error("later failure"));
  });
  Result<int> r = p->Wait();
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(late_saw_end);
  EXPECT_TRUE(ctx->Err()->Is(ErrCanceled));
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(*p->Error(), e1);
}

TEST(PickerTest, AllFailingGivesEveryErrorJoinedAndTheFirstAsError) {
  auto [p, ctx] = Picker<int>::WithTimeout(Background(), 10s);
  for (int i = 0; i < 3; ++i) {
    p->Go([i]() -> Result<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
      if (i == 1) throw std::runtime_error("thrown");
      return Unexpected(Errorf("fail {}", i));
    });
  }
  Result<int> r = p->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fail 0\nthrown\nfail 2");
  EXPECT_EQ(p->Error()->Message(), "fail 0");
  EXPECT_TRUE(ctx->Done());

  auto [empty, unused] = Picker<int>::WithTimeout(Background(), 10s);
  EXPECT_TRUE(empty->Wait().error().Is(ErrNoAttempt));
}

asio::awaitable<Result<int>> Answer(ContextPtr ctx, std::chrono::milliseconds after, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  auto slept = co_await Race(ctx, t.async_wait(asio::use_awaitable));
  if (!slept) co_return Result<int>(Unexpected(slept.error()));
  co_return v;
}

TEST(PickerTest, CoroutineAttemptsAreCutShortByTheWinnerOrTheTimeout) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::optional<int> want;  // nullopt: every attempt runs out of time
  };
  for (auto [timeout, want] : {Case{10s, 1}, Case{50ms, std::nullopt}}) {
    asio::io_context io;
    auto [p, ctx] = Picker<int>::WithTimeout(Background(), timeout);
    auto first = [c = ctx, w = want.has_value()] { return Answer(c, w ? 20ms : 30s, 1); };
    auto slow = [c = ctx] { return Answer(c, 30s, 2); };
    p->Go(io.get_executor(), first);
    p->Go(io.get_executor(), slow);
    std::optional<Result<int>> got;
    auto start = Clock::now();
    asio::co_spawn(io, [&, p = p]() -> asio::awaitable<void> { got.emplace(co_await p->AsyncWait()); },
                   asio::detached);
    io.run_for(5s);
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_TRUE(got);
    if (want) {
      EXPECT_EQ(got->value(), *want);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_TRUE(got->error().Is(ErrContextDeadline));
    }
  }
}

}  // namespace
}  // namespace quarl::picker
