#include "proxycore/common/arc/arc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::arc {
namespace {

using Keys = std::vector<std::string>;

TEST(ArcTest, AdaptiveTraceWithGhostHit) {
  ARC<std::string, int> c(WithSize(4));
  int n = 0;
  for (const char* k : {"a", "b", "d", "e"}) c.Set(k, ++n);
  auto s = c.SnapshotForTesting();
  EXPECT_EQ(s.t1, (Keys{"e", "d", "b", "a"}));
  EXPECT_EQ(c.Len(), 4);

  c.Set("f", 5);  // t1 is full and b1 empty: a leaves entirely
  EXPECT_FALSE(c.Get("a").second);
  s = c.SnapshotForTesting();
  EXPECT_EQ(s.t1, (Keys{"f", "e", "d", "b"}));
  EXPECT_TRUE(s.b1.empty());

  EXPECT_EQ(c.Get("b"), std::make_pair(2, true));
  s = c.SnapshotForTesting();
  EXPECT_EQ(s.t1, (Keys{"f", "e", "d"}));
  EXPECT_EQ(s.t2, (Keys{"b"}));

  c.Set("g", 6);  // d demoted to b1
  s = c.SnapshotForTesting();
  EXPECT_EQ(s.t1, (Keys{"g", "f", "e"}));
  EXPECT_EQ(s.b1, (Keys{"d"}));
  EXPECT_EQ(s.p, 0);

  EXPECT_FALSE(c.Get("d").second);  // ghost hit: adapts p, demotes e, d to t2 without value
  s = c.SnapshotForTesting();
  EXPECT_EQ(s.p, 1);
  EXPECT_EQ(s.t1, (Keys{"g", "f"}));
  EXPECT_EQ(s.b1, (Keys{"e"}));
  EXPECT_EQ(s.t2, (Keys{"d", "b"}));
  EXPECT_EQ(c.Len(), 3);

  c.Set("d", 40);  // a hit on t2 gives it its value
  s = c.SnapshotForTesting();
  EXPECT_EQ(c.Len(), 4);
  EXPECT_EQ(s.t2, (Keys{"d", "b"}));
  EXPECT_EQ(c.Get("d"), std::make_pair(40, true));

  c.Clear();
  s = c.SnapshotForTesting();
  EXPECT_EQ(s.p, 0);
  EXPECT_EQ(c.Len(), 0);
  for (int i = 0; i < 10; ++i) c.Set(std::to_string(i), i);
  EXPECT_EQ(c.Len(), 4);  // capacity kept
}

TEST(ArcTest, ExpiryIsReportedNeverEnforced) {
  ARC<std::string, int> c(WithSize(2));
  c.Set("epoch", 1);
  auto [v, expires, found] = c.GetWithExpire("epoch");
  EXPECT_TRUE(found);
  EXPECT_EQ(expires, WallTime{});
  auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
  c.SetWithExpire("old", 2, past);
  auto [v2, e2, f2] = c.GetWithExpire("old");
  EXPECT_TRUE(f2);
  EXPECT_EQ(e2, std::chrono::floor<std::chrono::seconds>(past));
}

TEST(ArcTest, BoundsHoldUnderMixedLoad) {
  ARC<int, int> c(WithSize(8));
  uint32_t x = 1;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525 + 1013904223;
    int key = (x >> 8) % 40;
    if (x & 1) c.Set(key, key); else c.Get(key);
    auto s = c.SnapshotForTesting();
    int64_t t1 = s.t1.size(), t2 = s.t2.size(), b1 = s.b1.size(), b2 = s.b2.size();
    ASSERT_LE(t1 + t2, 8);
    ASSERT_LE(t1 + b1, 8);
    ASSERT_LE(t1 + t2 + b1 + b2, 16);
    ASSERT_LE(c.Len(), 8);
    ASSERT_GE(s.p, 0);
    ASSERT_LE(s.p, 8);
  }
}

}  // namespace
}  // namespace quarl::arc
