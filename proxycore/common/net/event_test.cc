#include "proxycore/common/net/event.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>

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

asio::awaitable<void> AskPool(asio::thread_pool* pool, std::shared_future<void> released,
                              std::optional<int>* got, int value) {
  auto work = [released, value] {
    released.wait();
    return value;
  };
  *got = co_await RunOn(pool->get_executor(), std::move(work));
}

// The result comes back on the caller's executor; a caller whose io_context
// goes away while the pool still works is dropped, and the late result with it.
TEST(EventTest, RunOnPoolOutlivesItsCaller) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ready;
  ready.set_value();
  std::optional<int> got;
  {
    asio::io_context io;
    asio::co_spawn(io, AskPool(&pool, ready.get_future().share(), &got, 7), asio::detached);
    io.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(got, 7);
    got.reset();

    asio::co_spawn(io, AskPool(&pool, released, &got, 8), asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  release.set_value();
  pool.join();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace quarl::net
