#include "proxycore/common/loop/loop.h"

#include <filesystem>
#include <future>
#include <iterator>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quarl {
namespace {

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A stop ends the context: what waits on it is destroyed without running and
// its descriptors close; an executor taken before the stop posts to the fresh
// context, whose work runs at the next start.
TEST(LoopTest, StopEndsTheContextAndLaterWorkRunsAfterStart) {
  const size_t fds = OpenDescriptors();
  Loop loop(2);
  auto ex = loop.Executor();
  auto token = std::make_shared<int>(0);
  std::promise<void> armed;
  // The timer belongs to the work waiting on it, as a coroutine's would.
  boost::asio::post(ex, [&, ex] {
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::hours(1));
    timer->async_wait([timer, token](boost::system::error_code) { ++*token; });
    armed.set_value();
  });
  armed.get_future().get();
  EXPECT_GT(OpenDescriptors(), fds);  // the reactor's descriptors
  Loop::StopAll();
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(token.use_count(), 1) << "the waiting handler outlived the stop";
  EXPECT_EQ(*token, 0);
  EXPECT_EQ(OpenDescriptors(), fds);

  std::promise<int> later;
  auto f = later.get_future();
  boost::asio::post(ex, [&] { later.set_value(2); });
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Loop::StartAll();  // the loop ran before, so it runs again
  EXPECT_TRUE(loop.Running());
  EXPECT_EQ(f.get(), 2);
}

// A handler of one loop asking another loop that the same stop already
// joined for its executor gets it at once (its post goes with the old
// context) instead of waiting for a stop that waits for it.
TEST(LoopTest, LoopThreadAskingAStoppingLoopDoesNotWait) {
  Loop first(1);  // registered first, so joined first
  Loop second(1);
  (void)first.Executor();
  std::promise<void> entered;
  std::atomic<bool> posted = false, ran = false;
  boost::asio::post(second.Executor(), [&] {
    entered.set_value();
    while (first.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    boost::asio::post(first.Executor(), [&] { ran = true; });
    posted = true;
  });
  entered.get_future().get();
  Loop::StopAll();
  EXPECT_TRUE(posted);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(first.Running());
}

TEST(LoopTest, UnusedLoopIsNotStartedByStartAll) {
  Loop loop(1);
  Loop::StartAll();
  EXPECT_FALSE(loop.Running());
}

}  // namespace
}  // namespace quarl
