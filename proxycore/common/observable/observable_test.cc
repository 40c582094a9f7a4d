#include "proxycore/common/observable/observable.h"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace quarl::observable {
namespace {

using namespace std::chrono_literals;

TEST(ObservableTest, FansOutAndEndsWithItsSource) {
  auto src = std::make_shared<Channel<int>>();
  Observable<int> obs(src);
  auto a = obs.Subscribe();
  auto b = obs.Subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(obs.SubscriberCount(), 2u);
  EXPECT_TRUE(src->Send(7));
  EXPECT_EQ((*a)->RecvFor(2s), 7);
  EXPECT_EQ((*b)->RecvFor(2s), 7);

  obs.UnSubscribe(*a);
  obs.UnSubscribe(*a);  // second time: nothing
  EXPECT_EQ(obs.SubscriberCount(), 1u);
  EXPECT_TRUE(src->Send(8));
  EXPECT_EQ((*b)->RecvFor(2s), 8);
  EXPECT_FALSE((*a)->RecvFor(10ms).has_value());

  src->Close();
  EXPECT_FALSE((*b)->RecvFor(2s).has_value());  // closed by the stream's end
  // The stream ends asynchronously; Subscribe fails once it has.
  Result<Subscription<int>> late = obs.Subscribe();
  for (int i = 0; i < 200 && late; ++i) {
    std::this_thread::sleep_for(5ms);
    late = obs.Subscribe();
  }
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "observable is closed");
  EXPECT_FALSE(src->Send(9));
}

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch;
  auto sent = std::async(std::launch::async, [&] { return ch.Send(1); });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(sent.get());

  auto failed = std::async(std::launch::async, [&] { return ch.Send(2); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  EXPECT_FALSE(failed.get());
  EXPECT_FALSE(ch.Recv().has_value());
}

}  // namespace
}  // namespace quarl::observable
