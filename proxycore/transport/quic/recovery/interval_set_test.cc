#include "proxycore/transport/quic/recovery/interval_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace quarl::quic {
namespace {

// Random adds and removes against a set of single values.
TEST(IntervalSetTest, MatchesAReferenceSet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    IntervalSet s;
    std::set<uint64_t> ref;
    for (int op = 0; op < 200; ++op) {
      uint64_t a = rng() % 100, b = a + rng() % 12;
      if (rng() % 3 == 0) {
        s.Remove(a, b);
        for (uint64_t v = a; v < b; ++v) ref.erase(v);
      } else {
        s.Add(a, b);
        for (uint64_t v = a; v < b; ++v) ref.insert(v);
      }
      uint64_t prev_end = 0;
      bool first = true;
      for (auto [start, end] : s.Ranges()) {
        ASSERT_LT(start, end);
        if (!first) {
          ASSERT_LT(prev_end, start) << "ranges stay merged";
        }
        prev_end = end;
        first = false;
      }
      uint64_t q = rng() % 110, r = q + rng() % 10;
      bool all = true, any = false;
      for (uint64_t v = q; v < r; ++v) {
        if (ref.count(v)) any = true;
        else all = false;
      }
      ASSERT_EQ(s.Covers(q, r), all);
      ASSERT_EQ(s.Intersects(q, r), any);
      ASSERT_EQ(s.Contains(q), ref.count(q) == 1);
      auto from = s.FirstFrom(q);
      auto it = ref.lower_bound(q);
      ASSERT_EQ(from.has_value(), it != ref.end());
      if (from) {
        ASSERT_EQ(from->first, *it);
      }
      uint64_t expect = q, missing = 0;
      s.ForEachGap(q, r, [&](uint64_t a, uint64_t b) {
        ASSERT_LE(expect, a);
        for (uint64_t v = a; v < b; ++v) ASSERT_EQ(ref.count(v), 0u);
        expect = b;
        missing += b - a;
      });
      uint64_t absent = 0;
      for (uint64_t v = q; v < r; ++v) absent += ref.count(v) ? 0 : 1;
      ASSERT_EQ(missing, absent);
    }
    size_t n = 0;
    for (auto [start, end] : s.Ranges()) n += end - start;
    ASSERT_EQ(n, ref.size());
  }
}

}  // namespace
}  // namespace quarl::quic
