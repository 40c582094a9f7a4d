#include "proxycore/common/callback/callback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::utils {
namespace {

using namespace std::chrono_literals;

// Counts calls and lets the test wait for a number of them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  void Add(int v) {
    std::lock_guard lk(mu);
    seen.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 2s, [&] { return seen.size() >= n; });
  }
};

TEST(CallbackTest, EmitReachesEveryRegistrationUntilClosed) {
  Callback<int> cb;
  cb.Emit(0);  // nothing registered: nothing happens
  Calls calls;
  auto a = cb.Register([&](int v) { calls.Add(100 + v); });
  auto b = cb.Register([&](int v) { calls.Add(200 + v); });
  auto c = cb.Register([&](int v) { calls.Add(300 + v); });
  cb.Emit(1);
  ASSERT_TRUE(calls.WaitFor(3));

  EXPECT_TRUE(b->Close().has_value());
  EXPECT_TRUE(b->Close().has_value());  // second close: nothing more
  cb.Emit(2);
  ASSERT_TRUE(calls.WaitFor(5));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(calls.mu);
  std::sort(calls.seen.begin(), calls.seen.end());
  EXPECT_EQ(calls.seen, (std::vector<int>{101, 102, 201, 301, 302}));
}

TEST(CallbackTest, EmitNeverWaitsForAFunction) {
  Callback<int> cb;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Calls calls;
  auto slow = cb.Register([gate](int) { gate.wait(); });
  auto fast = cb.Register([&](int v) { calls.Add(v); });
  // A function closing its own registration from inside does not deadlock.
  std::unique_ptr<Closer> self;
  std::promise<void> closed;
  self = cb.Register([&](int) {
    (void)self->Close();
    closed.set_value();
  });

  auto emitted = std::async(std::launch::async, [&] { cb.Emit(7); });
  ASSERT_EQ(emitted.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(calls.WaitFor(1));  // the fast one ran while the slow one blocks
  EXPECT_EQ(closed.get_future().wait_for(2s), std::future_status::ready);
  release.set_value();
}

}  // namespace
}  // namespace quarl::utils
