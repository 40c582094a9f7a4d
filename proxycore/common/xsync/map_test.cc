#include "proxycore/common/xsync/map.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::xsync {
namespace {

// Places key k in root bucket k mod L with fragment k mod 128, whatever the
// seed, so tests can lay out chains exactly.
struct ModHasher {
  uint64_t operator()(uint64_t, uint64_t k) const { return (k << 7) | (k & 0x7f); }
};
using ModMap = Map<uint64_t, int, ModHasher>;

TEST(XsyncMapTest, FreshMapStatsAndText) {
  Map<std::string, int> m;
  auto s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalBuckets, 32);
  EXPECT_EQ(s.EmptyBuckets, 32);
  EXPECT_EQ(s.Capacity, 160);
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(s.Counter, 0);
  EXPECT_EQ(s.CounterLen, 8);
  EXPECT_EQ(s.MinEntries, 0);
  EXPECT_EQ(s.MaxEntries, 0);
  EXPECT_NE(m.SeedForTesting(), 0u);
  std::string text = s.ToString();
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "MapStats{\nRootBuckets:  32\n");
  EXPECT_TRUE(text.ends_with("TotalShrinks: 0\n}\n"));
}

TEST(XsyncMapTest, OperationResults) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("x"), std::make_pair(0, false));
  EXPECT_EQ(m.LoadAndDelete("x"), std::make_pair(0, false));
  m.Delete("x");
  EXPECT_EQ(m.Size(), 0);

  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  int calls = 0;
  auto fn = [&] { return ++calls * 10; };
  EXPECT_EQ(m.LoadOrStoreFn("b", fn), std::make_pair(10, false));
  EXPECT_EQ(m.LoadOrStoreFn("b", fn), std::make_pair(10, true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.LoadOrCompute("c", [] { return std::make_pair(5, true); }), std::make_pair(0, false));
  EXPECT_FALSE(m.Load("c").second);
  EXPECT_EQ(m.LoadOrCompute("c", [] { return std::make_pair(5, false); }), std::make_pair(5, false));
  EXPECT_EQ(m.LoadAndStore("d", 7), std::make_pair(7, false));
  EXPECT_EQ(m.LoadAndStore("d", 8), std::make_pair(7, true));
  EXPECT_EQ(m.Load("d"), std::make_pair(8, true));
  EXPECT_EQ(m.LoadAndDelete("d"), std::make_pair(8, true));

  struct Case {
    bool present;
    ComputeOp op;
    std::pair<int, bool> want;
    bool present_after;
  };
  for (const Case& c : std::vector<Case>{{true, StoreOp, {2, true}, true},
                                         {true, KeepOp, {1, true}, true},
                                         {true, RemoveOp, {1, false}, false},
                                         {false, StoreOp, {2, true}, true},
                                         {false, KeepOp, {0, false}, false},
                                         {false, RemoveOp, {0, false}, false}}) {
    Map<std::string, int> cm;
    if (c.present) cm.Store("k", 1);
    auto got = cm.Compute("k", [&](int, bool) { return std::make_pair(2, c.op); });
    EXPECT_EQ(got, c.want) << c.present << " " << c.op;
    EXPECT_EQ(cm.Load("k").second, c.present_after) << c.present << " " << c.op;
    EXPECT_EQ(cm.Size(), c.present_after ? 1 : 0);
  }
}

TEST(XsyncMapTest, FullChainTakesOverflowBucketBelowGrowThreshold) {
  ModMap m;
  for (uint64_t i = 0; i < 6; ++i) m.Store(i * 32, static_cast<int>(i));
  auto s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalBuckets, 33);
  EXPECT_EQ(s.MaxEntries, 6);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(m.Load(i * 32), std::make_pair(int(i), true));
  m.Delete(0);  // frees a root slot; the next insert takes it
  m.Store(6 * 32, 6);
  EXPECT_EQ(m.Stats().TotalBuckets, 33);
}

TEST(XsyncMapTest, GrowsOnlyWhenChainFullAndAboveThreeQuarters) {
  ModMap m;
  uint64_t seed = m.SeedForTesting();
  for (uint64_t k = 0; k < 160; ++k) m.Store(k, 1);  // every root bucket full, no growth
  EXPECT_EQ(m.Stats().RootBuckets, 32);
  m.Store(160, 1);
  auto s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 64);
  EXPECT_EQ(s.TotalGrowths, 1);
  EXPECT_EQ(s.Size, 161);
  EXPECT_EQ(m.Size(), 161);
  EXPECT_EQ(m.SeedForTesting(), seed);
  for (uint64_t k = 0; k <= 160; ++k) ASSERT_TRUE(m.Load(k).second) << k;
}

TEST(XsyncMapTest, ShrinksWhenNearlyEmptyUnlessAtMinimumOrGrowOnly) {
  ModMap m;
  ModMap grow_only(32, /*grow_only=*/true);
  for (ModMap* mp : {&m, &grow_only}) {
    for (uint64_t k = 0; k <= 160; ++k) mp->Store(k, 1);
    ASSERT_EQ(mp->Stats().RootBuckets, 64);
  }
  uint64_t seed = m.SeedForTesting();
  for (uint64_t k = 0; k <= 158; ++k) m.Delete(k);  // last removal empties bucket 30
  auto s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalShrinks, 1);
  EXPECT_NE(m.SeedForTesting(), seed);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_TRUE(m.Load(159).second);
  EXPECT_TRUE(m.Load(160).second);
  m.Delete(159);
  m.Delete(160);
  EXPECT_EQ(m.Stats().RootBuckets, 32);  // never below the minimum

  for (uint64_t k = 0; k <= 160; ++k) grow_only.Delete(k);
  EXPECT_EQ(grow_only.Stats().RootBuckets, 64);
  EXPECT_EQ(grow_only.Stats().TotalShrinks, 0);
}

TEST(XsyncMapTest, TableSizingRules) {
  EXPECT_EQ(StripesFor(32), 8u);
  EXPECT_EQ(StripesFor(16383), 8u);
  EXPECT_EQ(StripesFor(16384), 16u);
  EXPECT_EQ(StripesFor(32768), 32u);
  EXPECT_EQ(StripesFor(1 << 20), 32u);
  EXPECT_EQ(TransferChunk(32, 7), 64);
  EXPECT_EQ(TransferChunk(65536, 7), 1170);
  EXPECT_EQ(ResizeHelperLimitFor(1), 1);
  EXPECT_EQ(ResizeHelperLimitFor(2), 1);
  EXPECT_EQ(ResizeHelperLimitFor(8), 7);
  EXPECT_EQ(ResizeHelperLimitFor(32), 31);
  EXPECT_EQ(ResizeHelperLimitFor(64), 31);
}

TEST(XsyncMapTest, ClearOnIdleMap) {
  ModMap m;
  for (uint64_t k = 0; k <= 160; ++k) m.Store(k, 1);
  uint64_t seed = m.SeedForTesting();
  m.Clear();
  auto s = m.Stats();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalGrowths, 1);
  EXPECT_EQ(s.TotalShrinks, 0);
  EXPECT_NE(m.SeedForTesting(), seed);
  EXPECT_FALSE(m.Load(5).second);
}

// A Clear that meets a running resize must still remove what was there.
TEST(XsyncMapTest, ClearDuringResizeStillClears) {
  ModMap m;
  for (uint64_t k = 0; k < 160; ++k) m.Store(k, 1);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  m.SetResizeHookForTesting([&] {
    entered.set_value();
    released.wait();
  });
  std::thread grower([&] { m.Store(160, 1); });  // starts a grow and parks inside it
  entered.get_future().wait();
  std::thread clearer([&] { m.Clear(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  grower.join();
  clearer.join();
  for (uint64_t k = 0; k < 160; ++k) ASSERT_FALSE(m.Load(k).second) << k;
  EXPECT_LE(m.Size(), 1);  // the grower's own store may land after the clear
}

TEST(XsyncMapTest, RangeStopsEarlyAndMayDelete) {
  Map<int, int> m;
  for (int i = 0; i < 500; ++i) m.Store(i, i);
  int calls = 0;
  m.Range([&](int, int) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);
  int seen = 0;
  m.Range([&](int k, int v) {
    EXPECT_EQ(k, v);
    seen++;
    m.Delete(k);
    return true;
  });
  EXPECT_EQ(seen, 500);
  EXPECT_EQ(m.Size(), 0);
  int after = 0;
  m.Range([&](int, int) { return ++after > 0; });
  EXPECT_EQ(after, 0);
}

// 15 threads: stable keys must stay visible with their values while other
// threads drive the table through repeated grows and shrinks.
TEST(XsyncMapTest, StressStableKeysSurviveGrowAndShrink) {
  Map<uint64_t, uint64_t> m;
  constexpr uint64_t kStable = 100;
  for (uint64_t k = 0; k < kStable; ++k) m.Store(k, k * 7);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> missing{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      uint64_t x = r + 1;
      while (!stop.load(std::memory_order_relaxed)) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t k = (x >> 33) % kStable;
        auto [v, ok] = m.Load(k);
        if (!ok) missing++;
        else if (v != k * 7) wrong++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 12; ++w) {
    writers.emplace_back([&, w] {
      uint64_t base = 1'000'000ULL * (w + 1);
      for (int round = 0; round < 4; ++round) {
        for (uint64_t i = 0; i < 3000; ++i) m.Store(base + i, i);
        for (uint64_t i = 0; i < 3000; ++i) {
          auto [v, ok] = m.LoadAndDelete(base + i);
          if (!ok || v != i) wrong++;
        }
        // Touch stable keys through the writing path too.
        m.Compute(w % kStable, [](uint64_t v, bool) { return std::make_pair(v, StoreOp); });
      }
    });
  }
  for (auto& t : writers) t.join();
  // How far the table grew above depends on how much the writers overlapped;
  // with little overlap the stable keys alone keep it from shrinking. Grow it
  // past what they can hold sparse and empty it again, the readers still on.
  for (uint64_t i = 0; i < 8000; ++i) m.Store(1'000'000'000ULL + i, i);
  for (uint64_t i = 0; i < 8000; ++i) {
    auto [v, ok] = m.LoadAndDelete(1'000'000'000ULL + i);
    if (!ok || v != i) wrong++;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  auto s = m.Stats();
  EXPECT_GT(s.TotalGrowths, 0);
  EXPECT_GT(s.TotalShrinks, 0);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(kStable));
  EXPECT_EQ(s.Size, static_cast<int64_t>(kStable));
}

// Removed and replaced values hold sockets and managers: they must be
// released once no reader can see them, not when the writing thread ends.
TEST(XsyncMapTest, RemovedValuesAreReleasedOnceNoReaderHoldsThem) {
  auto v = std::make_shared<int>(1);
  {
    Map<int, std::shared_ptr<int>> m;
    m.Store(1, v);
    m.Store(1, std::make_shared<int>(2));  // replaced
    EXPECT_EQ(v.use_count(), 1);
    m.Store(2, v);
    m.Delete(2);  // removed
    EXPECT_EQ(v.use_count(), 1);
    m.Store(3, v);
    for (int k = 100; k < 400; ++k) m.Store(k, nullptr);  // grows past the first table
    m.Clear();
    EXPECT_EQ(v.use_count(), 1);
  }

  // A reader in its read section pins what a thread retires; once that
  // thread has ended and the reader has left, a later write elsewhere frees it.
  Map<int, std::shared_ptr<int>> m;
  m.Store(1, v);
  {
    internal::ReadGuard reader;
    std::thread([&] { m.Delete(1); }).join();
    EXPECT_EQ(v.use_count(), 2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m.Store(2, nullptr);
  m.Delete(2);
  EXPECT_EQ(v.use_count(), 1);
}

}  // namespace
}  // namespace quarl::xsync
