#include "proxycore/transport/anytls/skiplist.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::anytls {
namespace {

template <typename It>
std::vector<int> Keys(It it) {
  std::vector<int> out;
  for (; it.IsNotEnd(); it.MoveToNext()) out.push_back(it.Key());
  return out;
}

std::vector<int> RefKeys(std::map<int, int>::iterator a, std::map<int, int>::iterator b) {
  std::vector<int> out;
  for (; a != b; ++a) out.push_back(a->first);
  return out;
}

// Random inserts, replacements, removals and range queries against std::map.
TEST(SkipList, MatchesSortedReferenceUnderRandomOperations) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    SkipList<int, int> list;
    std::map<int, int> ref;
    const int key_space = round % 2 ? 64 : 5000;  // dense (many replacements) and sparse
    for (int op = 0; op < 3000; ++op) {
      const int k = static_cast<int>(rng() % key_space);
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2: {
          const int v = static_cast<int>(rng());
          list.Insert(k, v);
          ref[k] = v;
          break;
        }
        case 3:
          ASSERT_EQ(list.Remove(k), ref.erase(k) == 1) << k;
          break;
        case 4: {
          int* v = list.Find(k);
          auto it = ref.find(k);
          ASSERT_EQ(v != nullptr, it != ref.end());
          if (v) {
            ASSERT_EQ(*v, it->second);
          }
          ASSERT_EQ(list.Has(k), v != nullptr);
          break;
        }
        case 5: {
          const int hi = k + static_cast<int>(rng() % 50);
          ASSERT_EQ(Keys(list.FindRange(k, hi)), RefKeys(ref.lower_bound(k), ref.upper_bound(hi)));
          ASSERT_EQ(Keys(list.LowerBound(k)), RefKeys(ref.lower_bound(k), ref.end()));
          ASSERT_EQ(Keys(list.UpperBound(k)), RefKeys(ref.upper_bound(k), ref.end()));
          break;
        }
      }
      ASSERT_EQ(list.Len(), ref.size());
    }
    ASSERT_EQ(Keys(list.Iterate()), RefKeys(ref.begin(), ref.end()));
    std::vector<std::pair<int, int>> walked;
    list.ForEach([&](int k, int v) { walked.emplace_back(k, v); });
    ASSERT_EQ(walked, (std::vector<std::pair<int, int>>(ref.begin(), ref.end())));
    // A list of n entries has no node above level 3 + log2(n).
    ASSERT_LE(list.Level(), 3 + std::bit_width(list.Len() + 1));
    // Emptying it entry by entry brings the level back to 1.
    for (const auto& [k, v] : ref) ASSERT_TRUE(list.Remove(k));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Level(), 1);
  }
}

TEST(SkipList, BoundsAndRanges) {
  SkipList<int, std::string> list;
  for (int k : {7, 3, 5}) list.Insert(k, std::to_string(k));
  EXPECT_EQ(Keys(list.Iterate()), (std::vector<int>{3, 5, 7}));
  EXPECT_EQ(Keys(list.FindRange(5, 5)), std::vector<int>{5});
  EXPECT_EQ(Keys(list.FindRange(6, 6)), std::vector<int>{});
  EXPECT_EQ(Keys(list.LowerBound(6)), std::vector<int>{7});
  EXPECT_FALSE(list.UpperBound(7).IsNotEnd());
  EXPECT_FALSE(list.Remove(4));
  EXPECT_EQ(list.Len(), 3u);
  list.Insert(5, "five");
  EXPECT_EQ(list.Len(), 3u);
  EXPECT_EQ(*list.Find(5), "five");
}

TEST(SkipList, MutationVisitorsAndClear) {
  SkipList<uint64_t, std::shared_ptr<int>> list;
  auto tracked = std::make_shared<int>(0);
  for (uint64_t k = 0; k < 100; ++k) list.Insert(~k, k == 50 ? tracked : std::make_shared<int>(1));
  int visited = 0;
  list.ForEachMutableIf([&](uint64_t, std::shared_ptr<int>& v) {
    *v += 10;
    return ++visited < 10;
  });
  EXPECT_EQ(visited, 10);
  // The complement keys walk from the largest creation number down.
  EXPECT_EQ(list.Iterate().Key(), ~uint64_t{99});
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(tracked.use_count(), 1);  // values are released
  list.Insert(1, tracked);
  EXPECT_EQ(list.Len(), 1u);
  EXPECT_LE(list.Level(), 3);  // a small list stays flat
}

}  // namespace
}  // namespace quarl::anytls
