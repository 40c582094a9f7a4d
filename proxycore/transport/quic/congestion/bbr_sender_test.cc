#include "proxycore/transport/quic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>

#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::congestion {
namespace {

using testing::FakeClock;
using testing::StatsWithRTT;

constexpr ByteCount kSize = 1252;

// Sends `n` packets from *next, then acknowledges them in one event after
// an RTT, with `lost` of them (the first ones) declared lost instead.
struct Flow {
  explicit Flow(bbrSender& sender) : s(sender) {}
  bbrSender& s;
  FakeClock clock;
  PacketNumber next = 1;
  ByteCount in_flight = 0;

  void Round(int n, int lost = 0) {
    PacketNumber first = next;
    for (int i = 0; i < n; ++i) {
      in_flight += kSize;
      s.OnPacketSent(clock.Now(), in_flight, next++, kSize, true);
      clock.Advance(kMillisecond);
    }
    clock.Advance(50 * kMillisecond);
    std::vector<AckedPacketInfo> acked;
    std::vector<LostPacketInfo> lost_list;
    for (PacketNumber pn = first; pn < next; ++pn) {
      if (pn - first < lost) {
        lost_list.push_back({pn, kSize});
      } else {
        acked.push_back({pn, kSize, 0});
      }
    }
    ByteCount prior = in_flight;
    in_flight -= n * kSize;
    s.OnCongestionEventEx(prior, clock.Now(), acked, lost_list);
  }
};

TEST(BBRSenderTest, WindowBoundsFromTheSelectionsArguments) {
  struct Case {
    ByteCount initial_window;  // configured packets x 1280
    ByteCount lower;
  };
  for (Case c : {Case{32 * 1280, 1252 * 40960}, Case{1 * 1280, 1'602'560}}) {
    SCOPED_TRACE(c.initial_window);
    auto s = NewBBRSender(kSize, c.initial_window, 12'800'000);
    RTTStats rtt = StatsWithRTT(50 * kMillisecond);
    s->SetRTTStatsProvider(&rtt);
    Flow f(*s);
    for (int round = 0; round < 30; ++round) {
      f.Round(20, round % 7 == 3 ? 1 : 0);
      ByteCount w = s->congestionWindow;
      ASSERT_LE(w, 12'520'000) << "the upper bound wins when the two cross";
      ASSERT_GE(w, std::min<ByteCount>(c.lower, 12'520'000));
    }
    if (c.lower > 12'520'000) {
      EXPECT_EQ(s->congestionWindow, 12'520'000);
    }
    s->mode = bbrMode::kProbeRtt;
    EXPECT_EQ(s->GetCongestionWindow(), kSize * c.initial_window);
  }
}

TEST(BBRSenderTest, RecoveryOnceEnteredNeverEnds) {
  auto s = NewBBRSender(kSize, 32 * 1280, 12'800'000);
  RTTStats rtt = StatsWithRTT(50 * kMillisecond);
  s->SetRTTStatsProvider(&rtt);
  Flow f(*s);
  f.Round(10);
  EXPECT_FALSE(s->InRecovery());
  f.Round(10, /*lost=*/2);
  EXPECT_EQ(s->recoveryState, bbrRecoveryState::kConservation);
  f.Round(10);
  EXPECT_EQ(s->recoveryState, bbrRecoveryState::kGrowth);
  for (int i = 0; i < 20; ++i) {
    f.Round(10);
    ASSERT_EQ(s->recoveryState, bbrRecoveryState::kGrowth);
  }
}

TEST(BBRSenderTest, ZeroByteFirstAckSamplesNothing) {
  auto s = NewBBRSender(kSize, 32 * 1280, 12'800'000);
  RTTStats rtt = StatsWithRTT(50 * kMillisecond);
  s->SetRTTStatsProvider(&rtt);
  Flow f(*s);
  f.Round(10);  // sent before any acknowledgement: no samples yet
  EXPECT_EQ(s->minRtt, 0);
  f.Round(10);
  Duration min_rtt = s->minRtt;
  Bandwidth best = s->maxBandwidth.GetBest();
  ASSERT_GT(min_rtt, 0);
  // Packets sent in a burst and acknowledged fast would lower the minimum
  // RTT, but the list opens with a zero-byte entry.
  for (PacketNumber pn = 100; pn < 105; ++pn) s->OnPacketSent(f.clock.Now(), kSize, pn, kSize, true);
  f.clock.Advance(kMillisecond);
  s->OnCongestionEventEx(5 * kSize, f.clock.Now(), {{100, 0, 0}, {101, kSize, 0}, {102, kSize, 0}}, {});
  EXPECT_EQ(s->minRtt, min_rtt);
  EXPECT_EQ(s->maxBandwidth.GetBest(), best);
}

TEST(BBRSenderTest, WithoutSmoothedRTTTheTargetIsTheLowerBound) {
  auto s = NewBBRSender(kSize, 1280, 12'800'000);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(s->GetTargetCongestionWindow(2.77), kSize * 1280);
  RTTStats rtt = StatsWithRTT(100 * kMillisecond);
  s->SetRTTStatsProvider(&rtt);
  // 1280 bytes over 100 ms is 102400 bit/s; times the default 100 ms minimum.
  EXPECT_EQ(s->BandwidthEstimate(), 102400u);
  EXPECT_EQ(s->GetTargetCongestionWindow(1), std::max<ByteCount>(100 * kMillisecond * 102400, kSize * 1280));
}

TEST(BBRSenderTest, ProbeBandwidthNeverStartsInTheDrainingPhase) {
  auto s = NewBBRSender(kSize, 32 * 1280, 12'800'000);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    s->EnterProbeBandwidthMode(1);
    seen.insert(s->cycleCurrentOffset);
    ASSERT_EQ(s->pacingGain, kPacingGain[s->cycleCurrentOffset]);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s->congestionWindowGain, 2.0);
}

TEST(BBRSenderTest, DatagramSizeGrowthKeepsTheInitialWindowShape) {
  auto s = NewBBRSender(kSize, 32, 12'800'000);
  s->congestionWindow = kSize * 32;
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->congestionWindow, 1400 * 32);
  EXPECT_DEATH(s->SetMaxDatagramSize(1300), "congestion BUG: decreased max datagram size from 1400 to 1300");
}

}  // namespace
}  // namespace quarl::quic::congestion
