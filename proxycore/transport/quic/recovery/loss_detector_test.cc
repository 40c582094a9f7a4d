#include "proxycore/transport/quic/recovery/loss_detector.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxycore/transport/quic/congestion/recording_controller.h"
#include "proxycore/transport/quic/congestion/testing.h"

namespace quarl::quic::recovery {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;
using ::testing::ElementsAre;

// Ranges [smallest, largest] from the largest down.
wire::AckFrame Ack(std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t delay = 0) {
  wire::AckFrame f;
  f.largest = ranges.front().second;
  f.ack_delay = delay;
  f.ranges = std::move(ranges);
  return f;
}

class LossDetectorTest : public ::testing::Test {
 protected:
  void Make(bool is_server) {
    driver = std::make_unique<congestion::Driver>(&rtt, std::make_shared<congestion::testing::Recorder>(&log), 1200);
    ld = std::make_unique<LossDetector>(&rtt, driver.get(), is_server);
    log.clear();
  }
  void Send(Space space, PacketNumber pn, Time t, ByteCount bytes = 1000, bool eliciting = true, bool probe = false) {
    SentPacket p;
    p.number = pn;
    p.time_sent = t;
    p.bytes = bytes;
    p.ack_eliciting = eliciting;
    p.mtu_probe = probe;
    p.frames.push_back({.type = 0x08, .id = 0, .offset = static_cast<uint64_t>(pn) * 100, .length = 100});
    ld->OnPacketSent(space, std::move(p));
  }
  AckResult AckOk(Space space, const wire::AckFrame& f, Time now) {
    auto r = ld->OnAck(space, f, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().reason);
    return r ? std::move(*r) : AckResult{};
  }
  // An RTT sample of `rtt_ns` from packet `pn` of the application space, the
  // log cleared afterwards.
  Time Sample(PacketNumber pn, Time t, Duration rtt_ns) {
    Send(Space::kApplication, pn, t);
    AckOk(Space::kApplication, Ack({{static_cast<uint64_t>(pn), static_cast<uint64_t>(pn)}}), t + rtt_ns);
    log.clear();
    return t + rtt_ns;
  }
  static std::vector<PacketNumber> Numbers(const std::vector<SentPacket>& v) {
    std::vector<PacketNumber> out;
    for (const SentPacket& p : v) out.push_back(p.number);
    return out;
  }

  congestion::testing::FakeClock clock;
  congestion::RTTStats rtt;
  std::vector<std::string> log;
  std::unique_ptr<congestion::Driver> driver;
  std::unique_ptr<LossDetector> ld;
};

TEST_F(LossDetectorTest, PacketAndTimeThresholdsInTheControllersOrder) {
  Make(true);
  ld->TrackSpurious(true);
  Time t0 = clock.Now();
  ld->OnHandshakeConfirmed(t0);
  for (PacketNumber pn = 0; pn < 5; ++pn) Send(Space::kApplication, pn, t0 + pn * kMillisecond);
  EXPECT_EQ(ld->BytesInFlight(), 5000);
  EXPECT_EQ(log.back(), fmt::format("OnPacketSent {} 5000 4 1000 true", t0 + 4 * kMillisecond));
  log.clear();

  Time t1 = t0 + 100 * kMillisecond;
  AckResult r = AckOk(Space::kApplication, Ack({{3, 4}}), t1);
  EXPECT_EQ(Numbers(r.acked), (std::vector<PacketNumber>{3, 4}));
  EXPECT_EQ(Numbers(r.lost), (std::vector<PacketNumber>{0, 1})) << "three packets behind the largest acknowledged";
  EXPECT_TRUE(r.rtt_sampled);
  EXPECT_EQ(rtt.LatestRTT(), 96 * kMillisecond);
  EXPECT_THAT(log, ElementsAre("MaybeExitSlowStart", "OnCongestionEvent 0 1000 5000", "OnCongestionEvent 1 1000 5000",
                               fmt::format("OnPacketAcked 3 1000 5000 {}", t1),
                               fmt::format("OnPacketAcked 4 1000 5000 {}", t1),
                               fmt::format("OnCongestionEventEx 5000 {} [3/1000/0 4/1000/0] [0/1000 1/1000]", t1)));
  ASSERT_EQ(r.lost[0].frames.size(), 1u);
  EXPECT_EQ(r.lost[0].frames[0].offset, 0u) << "what the lost packet carried comes back";

  // Packet 2 is lost once 9/8 of the RTT has passed since it was sent.
  Time loss_at = t0 + 2 * kMillisecond + 108 * kMillisecond;
  EXPECT_EQ(ld->Timer(), loss_at);
  log.clear();
  EXPECT_TRUE(ld->OnTimeout(loss_at - 1).lost.empty()) << "early wake-up";
  TimeoutResult tr = ld->OnTimeout(loss_at);
  EXPECT_EQ(Numbers(tr.lost), (std::vector<PacketNumber>{2}));
  EXPECT_EQ(tr.probes, 0);
  EXPECT_THAT(log, ElementsAre("OnCongestionEvent 2 1000 1000",
                               fmt::format("OnCongestionEventEx 1000 {} [] [2/1000]", loss_at)));
  EXPECT_EQ(ld->BytesInFlight(), 0);
  EXPECT_EQ(ld->Timer(), 0) << "nothing in flight, nothing to wait for";
  EXPECT_EQ(ld->Outstanding(Space::kApplication), 0u);

  // The counters: three lost in two events, one by the time threshold. A
  // late ACK for lost packets makes them spurious, each counted once.
  EXPECT_EQ(ld->Stats().lost, 3u);
  EXPECT_EQ(ld->Stats().lost_by_time, 1u);
  EXPECT_EQ(ld->Stats().loss_events, 2u);
  AckOk(Space::kApplication, Ack({{0, 4}}), loss_at + kMillisecond);
  EXPECT_EQ(ld->Stats().spurious, 3u);
  AckOk(Space::kApplication, Ack({{0, 4}}), loss_at + 2 * kMillisecond);
  EXPECT_EQ(ld->Stats().spurious, 3u);
}

TEST_F(LossDetectorTest, ProbeTimeoutBacksOffAndAnAckResetsIt) {
  Make(true);
  rtt.SetMaxAckDelay(25 * kMillisecond);
  ld->OnHandshakeConfirmed(clock.Now());
  Time t = Sample(0, clock.Now(), 100 * kMillisecond);  // PTO 100 + 4*50 ms
  Send(Space::kApplication, 1, t);
  // A lone packet: the peer may hold its ACK back by its max_ack_delay.
  Duration pto = 300 * kMillisecond + 25 * kMillisecond;
  EXPECT_EQ(ld->Timer(), t + pto);
  log.clear();

  TimeoutResult r = ld->OnTimeout(t + pto);
  EXPECT_EQ(r.probes, 2);
  EXPECT_EQ(r.probe_space, Space::kApplication);
  ASSERT_EQ(r.probe_candidates.size(), 1u);
  EXPECT_EQ(r.probe_candidates[0].offset, 100u);
  EXPECT_EQ(ld->PtoCount(), 1);
  EXPECT_THAT(log, ElementsAre("OnRetransmissionTimeout false")) << "a probe time-out keeps the window";
  EXPECT_EQ(ld->Outstanding(Space::kApplication), 1u) << "the packet is not declared lost";

  // Two packets outstanding: the peer acknowledges two at once, so its
  // max_ack_delay no longer counts; the backoff doubles what is left.
  Time probe_at = t + pto;
  Send(Space::kApplication, 2, probe_at);
  EXPECT_EQ(ld->ProbesOwed(Space::kApplication), 1);
  Duration undelayed = 300 * kMillisecond;
  EXPECT_EQ(ld->Timer(), probe_at + 2 * undelayed);
  ld->OnTimeout(probe_at + 2 * undelayed);
  EXPECT_EQ(ld->PtoCount(), 2);
  EXPECT_EQ(ld->Timer(), probe_at + 4 * undelayed);

  AckOk(Space::kApplication, Ack({{2, 2}}), probe_at + 2 * undelayed + kMillisecond);
  EXPECT_EQ(ld->PtoCount(), 0);
}

// Probe deadlines saturate: a packet sent late in a very long run, after
// many backed-off probes, never gets a deadline that wrapped into the past.
TEST_F(LossDetectorTest, ProbeDeadlinesSaturateInsteadOfWrapping) {
  Make(true);
  ld->OnHandshakeConfirmed(clock.Now());
  Time t = Sample(0, clock.Now(), 100 * kMillisecond);
  Send(Space::kApplication, 1, t);
  for (int i = 0; i < 40; ++i) ld->OnTimeout(ld->Timer());
  Time late = std::numeric_limits<Time>::max() - kSecond;
  Send(Space::kApplication, 2, late);
  EXPECT_EQ(ld->Timer(), std::numeric_limits<Time>::max());
}

TEST_F(LossDetectorTest, ClientHandshakeTimers) {
  Make(false);
  Time t = clock.Now();
  Duration initial_pto = congestion::RTTStats::kDefaultInitialRTT * 3;  // 333 ms + 4 * 166.5 ms
  Send(Space::kInitial, 0, t, 1200);
  Send(Space::kApplication, 0, t, 1000);  // 0-RTT: no timer until the handshake is confirmed
  EXPECT_EQ(ld->Timer(), t + initial_pto);

  // The server's Initial acknowledgement does not end the client's backoff.
  ld->OnTimeout(t + initial_pto);
  EXPECT_EQ(ld->PtoCount(), 1);
  Time acked_at = t + initial_pto + 10 * kMillisecond;
  AckOk(Space::kInitial, Ack({{0, 0}}), acked_at);
  EXPECT_EQ(ld->PtoCount(), 1);
  EXPECT_NE(ld->Timer(), 0) << "only 0-RTT in flight: the anti-deadlock timer still runs";
  ld->DiscardSpace(Space::kApplication, acked_at);  // (as if the 0-RTT packets were refused)
  // Nothing in flight, but the server may be blocked by its amplification
  // limit: the client keeps a timer for the anti-deadlock probe.
  ASSERT_NE(ld->Timer(), 0);
  EXPECT_EQ(ld->PtoCount(), 0) << "discarding a space resets the backoff";
  TimeoutResult r = ld->OnTimeout(ld->Timer());
  EXPECT_EQ(r.probes, 1);
  EXPECT_EQ(r.probe_space, Space::kInitial);
  ld->OnHandshakeKeysAvailable();
  r = ld->OnTimeout(ld->Timer());
  EXPECT_EQ(r.probe_space, Space::kHandshake);

  // Handshake packets acknowledged: the server validated us; no timer
  // without anything in flight.
  Send(Space::kHandshake, 0, acked_at + kSecond);
  AckOk(Space::kHandshake, Ack({{0, 0}}), acked_at + kSecond + 50 * kMillisecond);
  EXPECT_EQ(ld->PtoCount(), 0);
  EXPECT_EQ(ld->Timer(), 0);
}

TEST_F(LossDetectorTest, ServerAmplificationLimitAndDiscardedSpaces) {
  Make(true);
  Time t = clock.Now();
  Send(Space::kInitial, 0, t, 1200);
  Send(Space::kHandshake, 0, t, 1000);
  ASSERT_NE(ld->Timer(), 0);
  ld->SetAmplificationLimited(true, t);
  EXPECT_EQ(ld->Timer(), 0) << "a server at its amplification limit could not send a probe";
  ld->SetAmplificationLimited(false, t);
  EXPECT_NE(ld->Timer(), 0);

  log.clear();
  ld->DiscardSpace(Space::kInitial, t);
  EXPECT_EQ(ld->BytesInFlight(), 1000);
  EXPECT_TRUE(log.empty()) << "discarded packets are neither acknowledged nor lost";
  auto r = ld->OnAck(Space::kInitial, Ack({{0, 0}}), t + kMillisecond);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->acked.empty());
  Send(Space::kInitial, 1, t);
  EXPECT_EQ(ld->BytesInFlight(), 1000) << "a discarded space sends nothing more";

  // A refused 0-RTT: its packets come back for resending, the space goes on.
  Send(Space::kApplication, 0, t, 900);
  Send(Space::kApplication, 1, t, 800);
  log.clear();
  auto back = ld->TakeAll(Space::kApplication, t);
  EXPECT_EQ(Numbers(back), (std::vector<PacketNumber>{0, 1}));
  EXPECT_EQ(ld->BytesInFlight(), 1000);
  EXPECT_TRUE(log.empty());
  Send(Space::kApplication, 2, t, 700);
  EXPECT_EQ(ld->BytesInFlight(), 1700);
  auto r2 = ld->OnAck(Space::kApplication, Ack({{0, 2}}), t + 10 * kMillisecond);
  ASSERT_TRUE(r2);
  EXPECT_EQ(Numbers(r2->acked), (std::vector<PacketNumber>{2}));
}

TEST_F(LossDetectorTest, RefusesImpossibleAcknowledgements) {
  Make(true);
  Send(Space::kApplication, 0, clock.Now());
  auto r = ld->OnAck(Space::kApplication, Ack({{0, 1}}), clock.Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wire::ErrorCode::kProtocolViolation);
  r = ld->OnAck(Space::kHandshake, Ack({{0, 0}}), clock.Now());
  ASSERT_FALSE(r) << "nothing was sent in that space";
  EXPECT_EQ(ld->BytesInFlight(), 1000);
}

TEST_F(LossDetectorTest, AckOnlyPacketsReachTheControllerButNotTheTable) {
  Make(true);
  Time t = clock.Now();
  for (PacketNumber pn = 0; pn < 1000; ++pn) Send(Space::kApplication, pn, t, 40, /*eliciting=*/false);
  EXPECT_EQ(log.back(), fmt::format("OnPacketSent {} 0 999 40 false", t));
  EXPECT_EQ(ld->Outstanding(Space::kApplication), 0u) << "a pure receiver's table stays empty";
  EXPECT_EQ(ld->Timer(), 0);
  log.clear();
  auto r = AckOk(Space::kApplication, Ack({{0, 999}}), t + kMillisecond);
  EXPECT_TRUE(r.acked.empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(LossDetectorTest, AckDelayCountsOutsideTheInitialSpaceOnly) {
  for (Space space : {Space::kInitial, Space::kApplication}) {
    SCOPED_TRACE(static_cast<int>(space));
    rtt = congestion::RTTStats();
    rtt.SetMaxAckDelay(25 * kMillisecond);
    Make(true);
    Time t = Sample(0, clock.Now(), 100 * kMillisecond);
    Send(space, 1, t);
    // 10 ms in units of 2^3 microseconds.
    AckOk(space, Ack({{1, 1}}, 10'000 / 8), t + 140 * kMillisecond);
    Duration adjusted = space == Space::kInitial ? 140 * kMillisecond : 130 * kMillisecond;
    EXPECT_EQ(rtt.SmoothedRTT(), (7 * 100 * kMillisecond + adjusted) / 8);
  }
}

TEST_F(LossDetectorTest, PathMTUProbeLossIsNoCongestion) {
  Make(true);
  Time t = clock.Now();
  Send(Space::kApplication, 0, t, 1500, true, /*probe=*/true);
  for (PacketNumber pn = 1; pn < 4; ++pn) Send(Space::kApplication, pn, t);
  log.clear();
  AckResult r = AckOk(Space::kApplication, Ack({{1, 3}}), t + 50 * kMillisecond);
  ASSERT_EQ(r.lost.size(), 1u);
  EXPECT_TRUE(r.lost[0].mtu_probe);
  for (const std::string& line : log) EXPECT_FALSE(line.starts_with("OnCongestionEvent ")) << line;
  EXPECT_THAT(log.back(), ::testing::EndsWith("[0/1500]")) << "it is still in the lost list";
}

struct PersistentCase {
  const char* name;
  bool sample_first;
  std::vector<Duration> sent;  // offsets of packets 1.. from the start
  std::vector<std::pair<uint64_t, uint64_t>> ack;
  bool persistent;
};

TEST_F(LossDetectorTest, PersistentCongestion) {
  // RTT 100 ms, deviation 50 ms, no ack delay: the period is 3 * 300 ms.
  std::vector<PersistentCase> cases = {
      {"two losses a second apart", true, {kMillisecond, 1000 * kMillisecond, 1200 * kMillisecond}, {{3, 3}}, true},
      {"too short a span", true, {kMillisecond, 800 * kMillisecond, 1000 * kMillisecond}, {{3, 3}}, false},
      {"an acknowledgement in between", true,
       {kMillisecond, 500 * kMillisecond, 1000 * kMillisecond, 1200 * kMillisecond}, {{4, 4}, {2, 2}}, false},
      {"losses before the first RTT sample", false, {kMillisecond, 1000 * kMillisecond, 1200 * kMillisecond}, {{3, 3}}, false},
  };
  for (const PersistentCase& c : cases) {
    SCOPED_TRACE(c.name);
    rtt = congestion::RTTStats();
    Make(true);
    ld->OnHandshakeConfirmed(clock.Now());
    Time t = clock.Now();
    if (c.sample_first) t = Sample(0, t, 100 * kMillisecond);
    for (size_t i = 0; i < c.sent.size(); ++i) Send(Space::kApplication, static_cast<PacketNumber>(i + 1), t + c.sent[i]);
    AckResult r = AckOk(Space::kApplication, Ack(c.ack), t + c.sent.back() + 50 * kMillisecond);
    EXPECT_GE(r.lost.size(), 2u);
    EXPECT_EQ(r.persistent_congestion, c.persistent);
    EXPECT_EQ(log.back() == "OnRetransmissionTimeout true", c.persistent) << log.back();
  }
}

}  // namespace
}  // namespace quarl::quic::recovery
