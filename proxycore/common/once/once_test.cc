#include "proxycore/common/once/once.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::once {
namespace {

using namespace std::chrono_literals;

TEST(OnceTest, RunsOnceUnderContentionAndAgainAfterReset) {
  Once o;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      o.Do([&] {
        std::this_thread::sleep_for(20ms);
        ++runs;
      });
      EXPECT_EQ(runs, 1);  // nobody returns before the action has finished
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);

  // A reset issued while the action runs waits for it, then re-arms.
  Reset(o);
  std::promise<void> started;
  auto running = std::async(std::launch::async, [&] {
    o.Do([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      ++runs;
    });
  });
  started.get_future().wait();
  Reset(o);
  EXPECT_EQ(runs, 2);  // the running action finished before the reset returned
  running.get();
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 3);
}

TEST(OnceTest, OnceValueComputesOnceAndRepeatsAFailure) {
  std::atomic<int> runs{0};
  auto value = OnceValue([&] {
    std::this_thread::sleep_for(20ms);
    return ++runs * 10;
  });
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return value(); }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), 10);
  EXPECT_EQ(runs, 1);

  int tries = 0;
  auto broken = OnceValue([&]() -> int {
    ++tries;
    throw std::runtime_error("no roots");
  });
  for (int i = 0; i < 3; ++i) {
    try {
      broken();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no roots");
    }
  }
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace quarl::once
