#include "proxycore/transport/quic/congestion/v2/bbr_sender.h"

#include <gtest/gtest.h>

#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::congestion_v2 {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;
using congestion::testing::FakeClock;
using congestion::testing::StatsWithRTT;

constexpr ByteCount kSize = 1252;

std::unique_ptr<bbrSender> Sender(ByteCount window = 32 * kSize) {
  return newBbrSender(kSize, window, 20000 * kSize);
}

// Sends rounds of packets and acknowledges (or loses) them after 50 ms.
struct Flow {
  explicit Flow(bbrSender& sender) : s(sender) {}
  bbrSender& s;
  FakeClock clock;
  PacketNumber next = 0;
  ByteCount in_flight = 0;

  void Send(int n) {
    for (int i = 0; i < n; ++i) {
      in_flight += kSize;
      s.OnPacketSent(clock.Now(), in_flight, next++, kSize, true);
    }
  }
  // Acknowledges `acked` and loses `lost` packet numbers in one event.
  void Event(const std::vector<PacketNumber>& acked, const std::vector<PacketNumber>& lost) {
    std::vector<AckedPacketInfo> a;
    std::vector<LostPacketInfo> l;
    for (PacketNumber pn : acked) a.push_back({pn, kSize, 0});
    for (PacketNumber pn : lost) l.push_back({pn, kSize});
    ByteCount prior = in_flight;
    in_flight -= static_cast<ByteCount>(acked.size() + lost.size()) * kSize;
    s.OnCongestionEventEx(prior, clock.Now(), a, l);
  }
  // n packets, then after 50 ms all acknowledged but the first `lost`.
  void Round(int n, int lost = 0) {
    PacketNumber first = next;
    Send(n);
    clock.Advance(50 * kMillisecond);
    std::vector<PacketNumber> a, l;
    for (PacketNumber pn = first; pn < next; ++pn) (pn - first < lost ? l : a).push_back(pn);
    Event(a, l);
  }
};

// A sender with RTT statistics of 50 ms and a flow over it.
struct Connected {
  Connected() { s->SetRTTStatsProvider(&rtt); }
  std::unique_ptr<bbrSender> s = Sender();
  RTTStats rtt = StatsWithRTT(50 * kMillisecond);
  Flow f{*s};
};

TEST(BBRv2SenderTest, PacingRateSeedBeforeAnyRTT) {
  struct Case {
    ByteCount window;
    Bandwidth rate;
    uint64_t pacer;
  };
  // 40064 bytes over 100 ms is 3205120 bit/s; 1000 bytes is 80000 (and
  // 2.885 x 80000 is just below 230800 in double precision).
  for (Case c : {Case{40064, 9'246'771, 1'155'846}, Case{1000, 230'799, 65536}}) {
    auto s = Sender(c.window);
    EXPECT_EQ(s->PacingRate(), c.rate);
    EXPECT_EQ(s->bandwidthForPacer(), c.pacer);
  }
  auto s = Sender();
  EXPECT_TRUE(s->HasPacingBudget(1)) << "12800 bytes of budget at first";
  EXPECT_EQ(s->TimeUntilSend(0), 0);
}

TEST(BBRv2SenderTest, EarlyAcknowledgementsGiveNoBandwidth) {
  Connected c;
  auto& s = c.s;
  Flow& f = c.f;
  f.Send(10);
  f.clock.Advance(50 * kMillisecond);
  f.Event({0, 1, 2, 3, 4}, {});
  EXPECT_EQ(s->maxBandwidth.GetBest(), 0u);
  EXPECT_EQ(s->pacingRate, 0u);
  // The seed over the statistics' minimum RTT, as the sender has none.
  EXPECT_EQ(s->PacingRate(), 18'493'542u);
  EXPECT_EQ(s->minRtt, 0) << "no sample, no minimum";
  EXPECT_EQ(s->roundTripCount_, 1u);
  // Packets sent after that acknowledgement do measure.
  f.Send(5);
  f.clock.Advance(50 * kMillisecond);
  f.Event({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {});
  EXPECT_GT(s->maxBandwidth.GetBest(), 0u);
  EXPECT_EQ(s->minRtt, 50 * kMillisecond);
  // The first rate set is the initial window over the statistics' minimum RTT.
  EXPECT_EQ(s->pacingRate, BandwidthFromDelta(32 * kSize, 50 * kMillisecond));
}

TEST(BBRv2SenderTest, LossOnlyEvent) {
  Connected c;
  auto& s = c.s;
  Flow& f = c.f;
  f.Round(10);
  f.Round(10);
  f.Send(10);  // 20..29
  s->isAtFullBandwidth = true;
  uint64_t rounds = s->roundTripCount_;
  Bandwidth best = s->maxBandwidth.GetBest();
  Duration min_rtt = s->minRtt;
  f.clock.Advance(20 * kSecond);  // a minimum RTT this old would expire with a sample
  f.Event({}, {20, 21});
  EXPECT_EQ(s->roundTripCount_, rounds);
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->maxBandwidth.GetBest(), best);
  EXPECT_EQ(s->minRtt, min_rtt);
  EXPECT_NE(s->mode, bbrMode::kProbeRtt);
  EXPECT_EQ(s->numLossEventsInRound, 1u);
  EXPECT_EQ(s->bytesLostInRound, 2 * kSize);
  EXPECT_EQ(s->mode, bbrMode::kProbeBandwidth) << "the mode checks still run (through drain)";
  EXPECT_EQ(s->sampler.connectionStateMap.FirstPacket(), 22) << "forgets up to the last lost";
}

TEST(BBRv2SenderTest, RecoveryOnlyOnceAtFullBandwidth) {
  Connected c;
  auto& s = c.s;
  Flow& f = c.f;
  f.Round(10);
  f.Round(10, 3);
  EXPECT_FALSE(s->InRecovery()) << "losses in startup";
  s->isAtFullBandwidth = true;
  f.Round(10, 2);
  EXPECT_EQ(s->recoveryState, bbrRecoveryState::kConservation);
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->congestionWindow, s->recoveryWindow));
  f.Round(10);  // a round start without loss, past endRecoveryAt: out
  EXPECT_EQ(s->recoveryState, bbrRecoveryState::kNotInRecovery);
}

TEST(BBRv2SenderTest, ProbeRttWindow) {
  Connected c;
  auto& s = c.s;
  Flow& f = c.f;
  f.Round(10);
  f.Round(10);
  s->mode = bbrMode::kProbeRtt;
  ByteCount window = s->congestionWindow;
  f.Round(10);
  EXPECT_EQ(s->GetCongestionWindow(), 5120);
  EXPECT_EQ(s->congestionWindow, window);
}

// A round start that misses the growth target ends startup at once with
// eight loss events of the round and more than 2 % lost; one that reaches
// the target never does.
TEST(BBRv2SenderTest, StartupLossExit) {
  struct Case {
    const char* name;
    bool grow;  // does the last round reach the 1.25 target
    int loss_events;
    bool want_full;
  };
  for (Case c : {Case{"misses the target, 8 losses", false, 8, true},
                 Case{"misses the target, 7 losses", false, 7, false},
                 Case{"reaches the target", true, 8, false}}) {
    SCOPED_TRACE(c.name);
    Connected conn;
    auto& s = conn.s;
    Flow& f = conn.f;
    // A window kept full: no send leaves room for ten datagrams, so the
    // samples stop being app-limited once the earlier phase is acknowledged.
    for (int round = 0; round < 3; ++round) {
      s->congestionWindow = 10 * kSize;
      f.Round(10);
    }
    ASSERT_FALSE(s->isAtFullBandwidth);
    ASSERT_FALSE(s->lastSampleIsAppLimited);
    // Loss events inside the round (nothing beyond the round's end is
    // acknowledged), then the round's end.
    PacketNumber first = f.next;
    s->congestionWindow = 10 * kSize;
    f.Send(40);
    f.clock.Advance(50 * kMillisecond);
    for (int i = 0; i < c.loss_events; ++i) f.Event({}, {first + i});
    s->bandwidthAtLastRound = c.grow ? 0 : 1'000'000'000'000;
    std::vector<PacketNumber> rest;
    for (PacketNumber pn = first + c.loss_events; pn < f.next; ++pn) rest.push_back(pn);
    f.Event(rest, {});
    EXPECT_EQ(s->isAtFullBandwidth, c.want_full);
    EXPECT_EQ(s->numLossEventsInRound, 0u) << "a round start clears the counts";
  }
}

// Samples turn application-limited only when the transport reports that it
// ran dry with more than ten datagrams of room. Bursts that refill the
// window after each acknowledgement are window-limited however much room
// their first packets saw, so startup ends after three rounds without growth.
TEST(BBRv2SenderTest, ApplicationLimitedOnlyWhenTheSenderRunsDry) {
  {
    SCOPED_TRACE("the room rule");
    auto s = Sender();
    ByteCount w = s->GetCongestionWindow();
    struct Case {
      ByteCount in_flight;
      bool app_limited;
    };
    for (Case c : {Case{w, false}, Case{w - 10 * kSize, false}, Case{w - 10 * kSize - 1, true}, Case{0, true}}) {
      SCOPED_TRACE(c.in_flight);
      s->sampler.isAppLimited = false;
      s->OnApplicationLimited(c.in_flight);
      EXPECT_EQ(s->sampler.isAppLimited, c.app_limited);
    }
  }
  for (bool runs_dry : {false, true}) {
    SCOPED_TRACE(runs_dry ? "runs dry every round" : "window-limited bursts");
    Connected conn;
    auto& s = conn.s;
    Flow& f = conn.f;
    for (int round = 0; round < 8; ++round) {
      PacketNumber first = f.next;
      f.Send(20);  // leaves more than ten datagrams of the window unused
      if (runs_dry) s->OnApplicationLimited(f.in_flight);
      f.clock.Advance(50 * kMillisecond);
      std::vector<PacketNumber> all;
      for (PacketNumber pn = first; pn < f.next; ++pn) all.push_back(pn);
      f.Event(all, {});
    }
    EXPECT_EQ(s->lastSampleIsAppLimited, runs_dry);
    EXPECT_EQ(s->isAtFullBandwidth, !runs_dry);
    EXPECT_EQ(s->InSlowStart(), runs_dry);
  }
}

TEST(BBRv2SenderTest, GainCycle) {
  auto s = Sender();
  std::vector<uint64_t> draws = {0, 1, 2, 6, 7, 13, 9999};
  std::vector<int> want = {0, 2, 3, 7, 0, 7, 4};  // (r mod 7) + 1 unless 0
  size_t i = 0;
  s->SetRandomSource([&] { return draws[i]; });
  for (i = 0; i < draws.size(); ++i) {
    s->enterProbeBandwidthMode(1);
    EXPECT_EQ(s->cycleCurrentOffset, want[i]) << draws[i];
  }

  // Gain 1.25 holds past a minimum RTT while the pipe is not full.
  auto g = Sender();
  g->SetRandomSource([] { return 0; });
  g->maxBandwidth.Update(8'000'000, 1);  // 1 MB/s: with the default 100 ms, 100 kB BDP
  g->enterProbeBandwidthMode(1000 * kMillisecond);
  ASSERT_EQ(g->pacingGain, 1.25);
  g->bytesInFlight = 100'000;
  Time later = 1000 * kMillisecond + 150 * kMillisecond;
  g->OnCongestionEventEx(124'000, later, {}, {{1, 0}});  // a loss advances it
  EXPECT_EQ(g->pacingGain, 0.75);
  auto h = Sender();
  h->SetRandomSource([] { return 0; });
  h->maxBandwidth.Update(8'000'000, 1);
  h->enterProbeBandwidthMode(1000 * kMillisecond);
  h->sampler.OnPacketSent(1000 * kMillisecond, 1, kSize, kSize, true);
  h->OnCongestionEventEx(124'000, later, {{1, 0, 0}}, {});
  EXPECT_EQ(h->pacingGain, 1.25) << "below 1.25 x BDP without loss";
  h->OnCongestionEventEx(125'000, later + kMillisecond, {{2, 0, 0}}, {});
  EXPECT_EQ(h->pacingGain, 0.75) << "at 1.25 x BDP";
}

TEST(BBRv2SenderDeathTest, DecreasingDatagramSizeStops) {
  auto s = Sender();
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->maxDatagramSize, 1400);
  EXPECT_EQ(s->minCongestionWindow, 5120);
  EXPECT_DEATH(s->SetMaxDatagramSize(1252), "congestion BUG: decreased max datagram size from 1400 to 1252");
}

}  // namespace
}  // namespace quarl::quic::congestion_v2
