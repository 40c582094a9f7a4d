#include "proxycore/common/loop/loop.h"

#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace quarl {
namespace {

TEST(LoopTest, StopJoinsAndWorkPostedMeanwhileRunsAfterStart) {
  Loop loop(2);
  std::promise<int> first;
  boost::asio::post(loop.Executor(), [&] { first.set_value(1); });
  EXPECT_EQ(first.get_future().get(), 1);
  auto ex = loop.Executor();
  Loop::StopAll();
  EXPECT_FALSE(loop.Running());

  std::promise<int> later;
  auto f = later.get_future();
  boost::asio::post(ex, [&] { later.set_value(2); });
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Loop::StartAll();  // the loop ran before, so it runs again
  EXPECT_TRUE(loop.Running());
  EXPECT_EQ(f.get(), 2);
}

TEST(LoopTest, UnusedLoopIsNotStartedByStartAll) {
  Loop loop(1);
  Loop::StartAll();
  EXPECT_FALSE(loop.Running());
}

}  // namespace
}  // namespace quarl
