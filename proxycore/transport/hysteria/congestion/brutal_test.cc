#include "proxycore/transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

namespace quarl::hysteria {
namespace {

constexpr qc::Duration kMs = qc::kMillisecond;

// One congestion event at `t` with `acked` and `lost` packets.
void Event(BrutalSender& s, qc::Time t, size_t acked, size_t lost) {
  std::vector<qc::AckedPacketInfo> a(acked, qc::AckedPacketInfo{1, 1200, 0});
  std::vector<qc::LostPacketInfo> l(lost, qc::LostPacketInfo{2, 1200});
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(Brutal, WindowAndRateFollowTargetAndAckRate) {
  qc::RTTStats rtt;
  BrutalSender s(12'500'000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240) << "no RTT sample yet";
  rtt.UpdateRTT(100 * kMs, 0);
  EXPECT_EQ(s.GetCongestionWindow(), 1'875'000);
  EXPECT_EQ(s.PacingRate(), 12'500'000u);
  // A 0.3 ms path: the product is 5,625 bytes, raised to the floor so that
  // a loss does not stall the sender.
  qc::RTTStats lan;
  lan.UpdateRTT(300'000, 0);
  BrutalSender near(12'500'000);
  near.SetRTTStatsProvider(&lan);
  EXPECT_EQ(near.GetCongestionWindow(), 10240);

  struct Case {
    size_t acked, lost;
    double rate;
  };
  // Each case starts from a fresh sender; the counts all land in one second.
  for (const Case& c : {Case{49, 0, 1.0}, Case{30, 19, 1.0}, Case{60, 40, 0.8}, Case{90, 10, 0.9},
                        Case{0, 100, 0.8}, Case{100, 0, 1.0}}) {
    BrutalSender x(12'500'000);
    x.SetRTTStatsProvider(&rtt);
    Event(x, 7 * qc::kSecond + 3, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(x.AckRate(), c.rate) << c.acked << "/" << c.lost;
    if (c.rate == 0.8) {
      EXPECT_EQ(x.GetCongestionWindow(), 2'343'750);
      EXPECT_EQ(x.PacingRate(), 15'625'000u) << "never above 1.25 x the target";
    }
  }
}

TEST(Brutal, OnlyTheLastFiveSecondsCount) {
  BrutalSender s(1'000'000);
  Event(s, 10 * qc::kSecond, 60, 40);  // slot 0
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  Event(s, 14 * qc::kSecond, 10, 0);  // 14: slot 4, second 10 still counts
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8) << "70 of 110 arrived, raised to the floor";
  // Second 15 shares slot 0 with second 10 and overwrites it with its own counts.
  Event(s, 15 * qc::kSecond, 50, 0);
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  // Second 25: every other slot is too old; 45 + 5 samples.
  Event(s, 25 * qc::kSecond, 45, 5);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.9);
  // Same second again: the counts add up in the slot.
  Event(s, 25 * qc::kSecond + 500 * kMs, 0, 50);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
}

TEST(Brutal, Pacing) {
  // 1 MB/s: ten datagrams outweigh 2 ms of rate (2000 bytes).
  BrutalSender slow(1'000'000);
  EXPECT_EQ(slow.Pacer().MaxBurstSize(), 12520);
  EXPECT_TRUE(slow.HasPacingBudget(1));
  EXPECT_EQ(slow.TimeUntilSend(0), 0) << "starts with ten datagrams of budget";

  // 125 MB/s with the budget spent: the 10,016 ns wait is raised to 1 ms.
  BrutalSender fast(125'000'000);
  const qc::Time t0 = 5 * qc::kSecond;
  fast.OnPacketSent(t0, 0, 1, 1 << 20, true);
  EXPECT_EQ(fast.Pacer().Budget(t0), 0);
  EXPECT_FALSE(fast.HasPacingBudget(t0));
  EXPECT_EQ(fast.TimeUntilSend(0), t0 + kMs);
  EXPECT_TRUE(fast.HasPacingBudget(t0 + kMs)) << "125 kB earned in 1 ms";

  // A bigger datagram size raises the burst floor.
  BrutalSender big(1'000'000);
  big.SetMaxDatagramSize(1400);
  EXPECT_EQ(big.Pacer().MaxBurstSize(), 14000);
}

}  // namespace
}  // namespace quarl::hysteria
