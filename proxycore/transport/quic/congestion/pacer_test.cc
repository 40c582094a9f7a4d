#include "proxycore/transport/quic/congestion/pacer.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarl::quic::congestion {
namespace {

struct BudgetCase {
  const char* name;
  uint64_t bytes_per_second;
  ByteCount sent;  // one packet of this size at t = 1 s (0: nothing sent)
  Duration later;  // Budget asked this long after it
  ByteCount want;
};

// The burst is 2 ms of the rate (at least ten datagrams), the budget earns
// the rate over time up to it, and rates and times whose product leaves 64
// bits saturate rather than wrap.
TEST(PacerTest, BudgetEarnsTheRateUpToTwoMilliseconds) {
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  const std::vector<BudgetCase> cases = {
      {"nothing sent: a full burst", 100'000'000, 0, 0, 200'000},
      {"slow rate: ten datagrams", 1'000'000, 0, 0, 12'000},
      {"spent then earned 1 ms", 100'000'000, 150'000, kMillisecond, 150'000},
      {"earned back to the burst", 100'000'000, 150'000, 10 * kMillisecond, 200'000},
      {"a huge rate over 10 s saturates", kHuge, 1200, 10 * kSecond, static_cast<ByteCount>(kHuge / 500)},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetPacer p([bw = c.bytes_per_second] { return bw; }, 1200, -1);
    const Time t0 = kSecond;
    if (c.sent > 0) p.SentPacket(t0, c.sent);
    EXPECT_EQ(p.Budget(t0 + c.later), c.want);
  }
}

}  // namespace
}  // namespace quarl::quic::congestion
