#include "proxycore/transport/quic/congestion/windowed_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarl::quic::congestion {
namespace {

struct Step {
  uint64_t sample;
  uint64_t time;
  std::vector<uint64_t> want;  // best, second, third after the update
};

template <FilterEmptiness kEmpty>
void RunSteps(const std::vector<Step>& steps) {
  WindowedFilter<uint64_t, uint64_t, kEmpty> f(10, MaxFilter<uint64_t>);
  for (const Step& s : steps) {
    f.Update(s.sample, s.time);
    EXPECT_EQ((std::vector<uint64_t>{f.GetBest(), f.GetSecondBest(), f.GetThirdBest()}), s.want)
        << "after " << s.sample << " at " << s.time;
  }
}

TEST(WindowedFilterTest, MaximumAgesOutThroughSecondAndThird) {
  RunSteps<FilterEmptiness::kZeroSample>({
      {10, 0, {10, 10, 10}},
      {8, 1, {10, 10, 10}},  // a quarter window has not passed
      {8, 3, {10, 8, 8}},
      {6, 9, {10, 8, 6}},
      {5, 11, {8, 6, 5}},  // the best expires
      {9, 12, {9, 9, 9}},  // at least the best replaces all three
  });
}

TEST(WindowedFilterTest, ThirdOlderThanTheWindowResetsAll) {
  RunSteps<FilterEmptiness::kZeroSample>({
      {10, 0, {10, 10, 10}},
      {1, 11, {1, 1, 1}},
  });
}

// The first BBR sender's filter: empty until time 0 is left, 100 at round 1
// then 50 for rounds 2 to 12 answers 100 up to round 11 and 50 from 12.
TEST(WindowedFilterTest, FirstPortFilterHoldsTheBestForTheWindow) {
  WindowedFilter<uint64_t, uint64_t, FilterEmptiness::kEmptyByTime> f(10, MaxFilter<uint64_t>);
  f.Update(100, 1);
  for (uint64_t round = 2; round <= 12; ++round) {
    f.Update(50, round);
    EXPECT_EQ(f.GetBest(), round <= 11 ? 100u : 50u) << round;
  }
  // A zero sample at time 0 is no sample for it: the next one resets.
  WindowedFilter<uint64_t, uint64_t, FilterEmptiness::kEmptyByTime> z(10, MaxFilter<uint64_t>);
  z.Update(0, 5);
  z.Update(7, 6);
  EXPECT_EQ(z.GetBest(), 7u);
}

}  // namespace
}  // namespace quarl::quic::congestion
