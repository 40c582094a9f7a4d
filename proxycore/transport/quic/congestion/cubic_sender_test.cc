#include "proxycore/transport/quic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::congestion {
namespace {

using testing::FakeClock;
using testing::StatsWithRTT;

constexpr ByteCount kSize = 1252;

std::unique_ptr<cubicSender> Sender(bool reno, ByteCount window = 32 * kSize) {
  return newCubicSender(reno, kSize, window, 20000 * kSize);
}

// Sends packets from `*next` to fill the window, then acknowledges them one
// by one with the window full: every acknowledgement is window-limited.
void SendAndAckRound(cubicSender& s, FakeClock& clock, PacketNumber* next) {
  ByteCount window = s.GetCongestionWindow();
  PacketNumber first = *next;
  ByteCount in_flight = 0;
  for (; in_flight + kSize <= window; in_flight += kSize) {
    s.OnPacketSent(clock.Now(), in_flight + kSize, (*next)++, kSize, true);
  }
  clock.Advance(100 * kMillisecond);
  for (PacketNumber pn = first; pn < *next; ++pn) {
    s.OnPacketAcked(pn, kSize, std::max(in_flight, s.GetCongestionWindow()), clock.Now());
  }
}

TEST(CubicSenderTest, SlowStartAddsOneDatagramPerAckUpToTheCap) {
  for (bool reno : {false, true}) {
    auto s = Sender(reno);
    RTTStats rtt = StatsWithRTT(100 * kMillisecond);
    s->SetRTTStatsProvider(&rtt);
    FakeClock clock;
    EXPECT_EQ(s->GetCongestionWindow(), 40064);
    EXPECT_TRUE(s->InSlowStart());
    s->OnPacketSent(clock.Now(), kSize, 0, kSize, true);
    s->OnPacketAcked(0, kSize, 40064, clock.Now());
    EXPECT_EQ(s->GetCongestionWindow(), 40064 + kSize);
    // Not limited by the window (little in flight): no growth.
    s->OnPacketAcked(1, kSize, kSize, clock.Now());
    EXPECT_EQ(s->GetCongestionWindow(), 40064 + kSize);

    s->congestionWindow = 20000 * kSize - 1;
    s->OnPacketAcked(2, kSize, s->congestionWindow, clock.Now());
    EXPECT_EQ(s->GetCongestionWindow(), 20000 * kSize - 1 + kSize);
    s->OnPacketAcked(3, kSize, s->congestionWindow, clock.Now());
    EXPECT_EQ(s->GetCongestionWindow(), 20000 * kSize - 1 + kSize) << "the cap stops growth";
  }
}

struct LossCase {
  const char* name;
  bool reno;
  ByteCount window;
  ByteCount after_loss;
};

TEST(CubicSenderTest, LossReducesOncePerWindow) {
  std::vector<LossCase> cases = {
      {"reno 0.7", true, 125200, 87640},
      {"cubic 0.7 in single precision", false, 125200, static_cast<ByteCount>(125200 * 0.7f)},
      {"raised to two datagrams", true, 2504, 2504},
      {"cubic raised to two datagrams", false, 2504, 2504},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Sender(c.reno, c.window);
    FakeClock clock;
    for (PacketNumber pn = 0; pn < 10; ++pn) s->OnPacketSent(clock.Now(), (pn + 1) * kSize, pn, kSize, true);
    s->OnCongestionEvent(3, kSize, 10 * kSize);
    EXPECT_EQ(s->GetCongestionWindow(), c.after_loss);
    EXPECT_EQ(s->slowStartThreshold, c.after_loss);
    EXPECT_EQ(s->largestSentAtLastCutback, 9);
    EXPECT_TRUE(s->lastCutbackExitedSlowstart);
    EXPECT_FALSE(s->InSlowStart());
    s->OnCongestionEvent(7, kSize, 10 * kSize);  // sent before the reduction
    EXPECT_EQ(s->GetCongestionWindow(), c.after_loss);

    // Recovery lasts until a packet sent after the reduction is acknowledged.
    s->OnPacketAcked(8, kSize, s->congestionWindow, clock.Now());
    EXPECT_TRUE(s->InRecovery());
    EXPECT_EQ(s->GetCongestionWindow(), c.after_loss) << "no growth in recovery";
    s->OnPacketSent(clock.Now(), kSize, 10, kSize, true);
    s->OnPacketAcked(10, kSize, s->congestionWindow, clock.Now());
    EXPECT_FALSE(s->InRecovery());
    s->OnCongestionEvent(11, kSize, kSize);  // a new window of data
    EXPECT_LT(s->GetCongestionWindow(), c.after_loss == 2504 ? 2505 : c.after_loss);
  }
}

TEST(CubicSenderTest, RenoAddsOneDatagramPerWindowOfAcks) {
  auto s = Sender(true, 10 * kSize);
  s->slowStartThreshold = 10 * kSize;  // congestion avoidance
  for (int i = 0; i < 9; ++i) s->OnPacketAcked(i, kSize, 10 * kSize, 1);
  EXPECT_EQ(s->GetCongestionWindow(), 10 * kSize);
  s->OnPacketAcked(9, kSize, 10 * kSize, 1);
  EXPECT_EQ(s->GetCongestionWindow(), 11 * kSize);
  EXPECT_EQ(s->numAckedPackets, 0);
}

// A full window's ACKs taken in one read, with no send in between: each
// sees less in flight than the one before, but the window was used to the
// full when the sender last sent, and it grows. A sender that left most of
// the window unused does not grow it, and its cubic epoch starts over.
TEST(CubicSenderTest, AcksTakenTogetherAfterAFullWindowGrowIt) {
  struct Case {
    const char* name;
    bool reno;
    int sent;  // packets sent before the ACKs, the window holding 10
    bool grows;
  };
  for (Case c : std::vector<Case>{{"reno, window full", true, 10, true},
                                  {"cubic, window full", false, 10, true},
                                  {"reno, two in flight", true, 2, false},
                                  {"cubic, two in flight", false, 2, false}}) {
    SCOPED_TRACE(c.name);
    auto s = Sender(c.reno, 10 * kSize);
    RTTStats rtt = StatsWithRTT(100 * kMillisecond);
    s->SetRTTStatsProvider(&rtt);
    s->slowStartThreshold = 10 * kSize;  // congestion avoidance
    FakeClock clock;
    for (PacketNumber pn = 0; pn < c.sent; ++pn) s->OnPacketSent(clock.Now(), (pn + 1) * kSize, pn, kSize, true);
    clock.Advance(100 * kMillisecond);
    for (PacketNumber pn = 0; pn < c.sent; ++pn) {
      s->OnPacketAcked(pn, kSize, (c.sent - pn) * kSize, clock.Now());
    }
    if (c.reno) {
      EXPECT_EQ(s->GetCongestionWindow(), c.grows ? 11 * kSize : 10 * kSize);
    } else {
      EXPECT_EQ(s->cubic.epoch != 0, c.grows);
      EXPECT_GE(s->GetCongestionWindow(), 10 * kSize);
    }
  }
}

TEST(CubicSenderTest, CubicRegrowsTowardTheLastMaximum) {
  Cubic c;
  c.lastMaxCongestionWindow = 100000;
  ByteCount w = c.CongestionWindowAfterAck(kSize, 87200, 0, 5 * kSecond);
  EXPECT_EQ(c.timeToOriginPoint, 2993u);
  EXPECT_EQ(c.originPointCongestionWindow, 100000);
  EXPECT_GE(w, 87200);
  EXPECT_LE(w, 87200 + kSize / 2);

  // A full CUBIC epoch: after a loss at 200 packets the window climbs back
  // to about the old maximum near the origin time and probes beyond it.
  auto s = Sender(false, 200 * kSize);
  RTTStats rtt = StatsWithRTT(100 * kMillisecond);
  s->SetRTTStatsProvider(&rtt);
  FakeClock clock;
  PacketNumber next = 0;
  s->OnPacketSent(clock.Now(), kSize, next++, kSize, true);
  s->OnCongestionEvent(0, kSize, kSize);
  ByteCount reduced = s->GetCongestionWindow();
  EXPECT_EQ(reduced, static_cast<ByteCount>(200 * kSize * 0.7f));
  ByteCount prev = reduced;
  bool reached = false;
  for (int round = 0; round < 200 && !reached; ++round) {
    SendAndAckRound(*s, clock, &next);
    ASSERT_GE(s->GetCongestionWindow(), prev);
    prev = s->GetCongestionWindow();
    reached = prev > 200 * kSize;
  }
  EXPECT_TRUE(reached);
}

struct HyStartCase {
  Duration min_rtt;
  int64_t threshold_us;
};

TEST(HybridSlowStartTest, ThresholdIsAnEighthClampedTo4To16ms) {
  for (HyStartCase c : std::vector<HyStartCase>{{100 * kMillisecond, 12500},
                                                {20 * kMillisecond, 4000},
                                                {200 * kMillisecond, 16000}}) {
    SCOPED_TRACE(c.min_rtt);
    for (int64_t extra_us : {0, 1}) {
      HybridSlowStart h;
      bool found = false;
      for (int i = 0; i < 8; ++i) {
        found = h.ShouldExitSlowStart(c.min_rtt + (c.threshold_us + extra_us) * 1000, c.min_rtt, 16);
      }
      EXPECT_EQ(found, extra_us == 1);
    }
    // A window below 16 packets never leaves slow start this way.
    HybridSlowStart small;
    bool found = false;
    for (int i = 0; i < 8; ++i) found = small.ShouldExitSlowStart(c.min_rtt * 3, c.min_rtt, 15);
    EXPECT_FALSE(found);
    EXPECT_TRUE(small.hystartFound);
  }
}

TEST(CubicSenderTest, HyStartEndsSlowStartThroughTheHint) {
  auto s = Sender(false);
  RTTStats rtt = StatsWithRTT(100 * kMillisecond);
  rtt.UpdateRTT(130 * kMillisecond, 0);  // latest well above the minimum
  s->SetRTTStatsProvider(&rtt);
  for (int i = 0; i < 8; ++i) s->MaybeExitSlowStart();
  EXPECT_FALSE(s->InSlowStart());
  EXPECT_EQ(s->slowStartThreshold, 32 * kSize);
}

TEST(CubicSenderTest, RetransmissionTimeout) {
  auto s = Sender(false);
  s->OnPacketSent(1, kSize, 5, kSize, true);
  s->OnCongestionEvent(5, kSize, kSize);
  ByteCount window = s->GetCongestionWindow();
  ByteCount threshold = s->slowStartThreshold;
  s->OnRetransmissionTimeout(false);
  EXPECT_EQ(s->largestSentAtLastCutback, -1);
  EXPECT_EQ(s->GetCongestionWindow(), window);
  EXPECT_EQ(s->slowStartThreshold, threshold);

  s->OnRetransmissionTimeout(true);
  EXPECT_EQ(s->GetCongestionWindow(), 2 * kSize);
  EXPECT_EQ(s->slowStartThreshold, window / 2);
  // Two datagrams follow a growing datagram size.
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->GetCongestionWindow(), 2800);
}

TEST(CubicSenderTest, PacingAndBandwidth) {
  auto s = Sender(false);
  FakeClock clock;
  // Unbounded estimate before an RTT: nothing waits.
  for (PacketNumber pn = 0; pn < 100; ++pn) {
    ASSERT_TRUE(s->HasPacingBudget(clock.Now()));
    s->OnPacketSent(clock.Now(), kSize, pn, kSize, true);
    ASSERT_EQ(s->TimeUntilSend(kSize), 0);
  }
  RTTStats rtt = StatsWithRTT(100 * kMillisecond);
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->BandwidthEstimate(), uint64_t{40064} * 10 * 8);
  // 1.25 x 400640 bytes/s: the burst is ten datagrams, then about 2.5 ms each.
  FakeClock c2;
  auto p = Sender(false);
  p->SetRTTStatsProvider(&rtt);
  int sent = 0;
  while (p->HasPacingBudget(c2.Now())) p->OnPacketSent(c2.Now(), kSize, sent++, kSize, true);
  EXPECT_EQ(sent, 10);
  Time next = p->TimeUntilSend(0);
  EXPECT_EQ(next - c2.Now(), 2'500'000);
  EXPECT_TRUE(p->HasPacingBudget(next));
}

TEST(CubicSenderDeathTest, DecreasingDatagramSizeStops) {
  auto s = Sender(false);
  EXPECT_DEATH(s->SetMaxDatagramSize(1200), "congestion BUG: decreased max datagram size from 1252 to 1200");
}

}  // namespace
}  // namespace quarl::quic::congestion
