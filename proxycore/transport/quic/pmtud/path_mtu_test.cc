#include "proxycore/transport/quic/pmtud/path_mtu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/recording_controller.h"
#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::pmtud {
namespace {

struct SearchCase {
  size_t ceiling;
  size_t path;  // the largest datagram the path carries
};

// Runs the search over a path: probes up to `path` arrive, larger ones are
// lost. Every growth goes to the congestion driver.
TEST(PathMtuTest, SearchFindsThePathWithinTheGranularity) {
  std::vector<SearchCase> cases = {{1500, 1500}, {1500, 1400}, {1500, 1280}, {1500, 1200}, {9000, 1500},
                                   {1200, 1500}, {1452, 1472}};
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.ceiling) + " over " + std::to_string(c.path));
    congestion::testing::FakeClock clock;
    congestion::RTTStats rtt;
    std::vector<std::string> log;
    congestion::Driver driver(&rtt, std::make_shared<congestion::testing::Recorder>(&log), kBasePlpmtu);
    log.clear();
    PathMtu p(c.ceiling);
    EXPECT_FALSE(p.ProbeToSend(clock.Now())) << "not before Start";
    p.Start(clock.Now());
    int probes = 0;
    while (auto size = p.ProbeToSend(clock.Advance(congestion::kMillisecond))) {
      ASSERT_LT(++probes, 60);
      p.OnProbeSent(*size);
      EXPECT_FALSE(p.ProbeToSend(clock.Now())) << "one probe at a time";
      if (*size <= c.path) {
        if (auto grown = p.OnProbeAcked(*size, clock.Now())) driver.SetMaxDatagramSize(static_cast<int64_t>(*grown));
      } else {
        p.OnProbeLost(*size, clock.Now());
      }
    }
    size_t want = std::min(c.ceiling, c.path);
    EXPECT_EQ(p.Phase(), State::kSearchComplete);
    EXPECT_LE(p.Current(), want);
    EXPECT_LT(want - p.Current(), kSearchGranularity);
    if (p.Current() > kBasePlpmtu) {
      EXPECT_EQ(log.back(), "SetMaxDatagramSize " + std::to_string(p.Current()));
    } else {
      EXPECT_TRUE(log.empty());
    }
    if (c.path >= c.ceiling) {
      EXPECT_LE(probes, 1) << "the ceiling is tried first";
    }
  }
}

TEST(PathMtuTest, RaiseTimerBlackHoleAndCeiling) {
  congestion::testing::FakeClock clock;
  PathMtu p(1500, 10 * congestion::kSecond);
  p.Start(clock.Now());
  size_t size = *p.ProbeToSend(clock.Now());
  for (int i = 0; i < kMaxProbes; ++i) {
    p.OnProbeSent(size);
    p.OnProbeLost(size, clock.Now());
  }
  size = *p.ProbeToSend(clock.Now());
  EXPECT_EQ(size, 1350u) << "halfway once the ceiling failed three times";
  p.OnProbeSent(size);
  EXPECT_EQ(p.OnProbeAcked(size, clock.Now()), 1350u);
  // Finish the search over a path of 1400.
  while (auto s = p.ProbeToSend(clock.Now())) {
    p.OnProbeSent(*s);
    if (*s <= 1400) {
      p.OnProbeAcked(*s, clock.Now());
    } else {
      p.OnProbeLost(*s, clock.Now());
    }
  }
  ASSERT_EQ(p.Phase(), State::kSearchComplete);
  size_t found = p.Current();
  EXPECT_FALSE(p.ProbeToSend(clock.Advance(9 * congestion::kSecond)));
  EXPECT_EQ(p.ProbeToSend(clock.Advance(congestion::kSecond)), 1500u) << "the raise timer searches again";

  p.OnBlackHole(clock.Now());
  EXPECT_EQ(p.Current(), kBasePlpmtu);
  auto again = p.ProbeToSend(clock.Now());
  ASSERT_TRUE(again);
  EXPECT_LT(*again, found) << "below the size that stopped working";

  p.SetCeiling(1250);
  EXPECT_LE(*p.ProbeToSend(clock.Now()), 1250u);
}

}  // namespace
}  // namespace quarl::quic::pmtud
