#include "proxycore/common/net/event.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace quarl::net {
namespace {

namespace asio = boost::asio;

// What a waiting task owns, including the event it waits on: the event's
// callbacks hold the waiter, so only the io_context can end this cycle.
struct Task {
  Event ev;
  std::function<void()> on_destroy;
  ~Task() {
    if (on_destroy) on_destroy();
  }
};

asio::awaitable<void> WaitOn(std::shared_ptr<Task> t, bool* resumed) {
  co_await WaitAny(&t->ev);
  *resumed = true;
}

TEST(EventTest, FiredEventResumesItsWaiter) {
  asio::io_context io;
  auto t = std::make_shared<Task>();
  bool resumed = false;
  asio::co_spawn(io, WaitOn(t, &resumed), asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(resumed);
  t->ev.Fire();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(resumed);
}

// An io_context destroyed while tasks wait frees their coroutines, as it
// frees its own pending handlers; also when one task's teardown wakes
// another waiter during the shutdown.
TEST(EventTest, DestroyedIoContextFreesParkedWaiters) {
  std::weak_ptr<Task> first, second;
  bool resumed = false;
  {
    asio::io_context io;
    auto a = std::make_shared<Task>();
    auto b = std::make_shared<Task>();
    a->on_destroy = [b] { b->ev.Fire(); };
    first = a;
    second = b;
    asio::co_spawn(io, WaitOn(std::move(a), &resumed), asio::detached);
    asio::co_spawn(io, WaitOn(std::move(b), &resumed), asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(first.expired());
    ASSERT_FALSE(second.expired());
  }
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace quarl::net
