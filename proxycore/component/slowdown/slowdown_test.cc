#include "proxycore/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::slowdown {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Backoff, ForAttemptBounds) {
  Backoff fresh = New()->GetBackoff();
  EXPECT_EQ(fresh.ForAttempt(0), Nanos(10ms));
  for (int i = 0; i < 50; ++i) {
    auto d1 = fresh.ForAttempt(1);
    EXPECT_GE(d1, Nanos(10ms));
    EXPECT_LE(d1, Nanos(20ms));
    auto d2 = fresh.ForAttempt(2);
    EXPECT_LE(d2, Nanos(40ms));
  }
  EXPECT_EQ(fresh.ForAttempt(100), Nanos(1s));
  EXPECT_EQ(fresh.ForAttempt(5000), Nanos(1s));  // overflows the float range
  EXPECT_EQ(Backoff(2, false, 2s, 1s).ForAttempt(0), Nanos(1s));
  // Unset bounds fall back to 100 ms and 10 s.
  Backoff zero(0, false, Nanos(0), Nanos(0));
  EXPECT_EQ(zero.ForAttempt(0), Nanos(100ms));
  EXPECT_EQ(zero.ForAttempt(3), Nanos(800ms));
  EXPECT_EQ(zero.ForAttempt(20), Nanos(10s));

  Backoff b(2, false, 10ms, 1s);
  EXPECT_EQ(b.Duration(), Nanos(10ms));
  EXPECT_EQ(b.Duration(), Nanos(20ms));
  EXPECT_EQ(b.Attempt(), 2);
  EXPECT_EQ(b.Copy().Attempt(), 0);
}

TEST(SlowDown, TwelfthFailingCallWaitsAndSuccessResets) {
  asio::io_context io;
  auto sd = New();
  auto ctx = Background();
  int calls = 0;
  auto fail = [&]() -> asio::awaitable<Result<int>> {
    ++calls;
    co_return Unexpected(Error("down"));
  };
  auto run = [&](std::function<asio::awaitable<Result<int>>()> f) {
    auto t0 = std::chrono::steady_clock::now();
    (void)net::testing::RunCo(io, Do<int>(*sd, ctx, f));
    return std::chrono::steady_clock::now() - t0;
  };
  for (int i = 0; i < 11; ++i) EXPECT_LT(run(fail), 5ms);
  EXPECT_GE(run(fail), 10ms);
  auto thirteenth = run(fail);
  EXPECT_GE(thirteenth, 10ms);
  EXPECT_LT(thirteenth, 200ms);
  EXPECT_EQ(calls, 13);

  auto ok = [&]() -> asio::awaitable<Result<int>> { co_return 1; };
  (void)run(ok);  // waits once more, then resets both counters
  EXPECT_EQ(sd->ErrTimes(), 0);
  EXPECT_EQ(sd->GetBackoff().Attempt(), 0);
  EXPECT_LT(run(fail), 5ms);
}

TEST(SlowDown, WaitCutShortByContextSkipsTheCall) {
  asio::io_context io;
  auto sd = std::make_shared<SlowDown>(Backoff(2, false, 5s, 10s));
  for (int i = 0; i < 11; ++i) sd->Failed();
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  bool called = false;
  auto r = net::testing::RunCo(io, Do<int>(*sd, ctx, [&]() -> asio::awaitable<Result<int>> {
                                 called = true;
                                 co_return 1;
                               }));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadline));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quarl::slowdown
