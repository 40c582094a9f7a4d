#include "proxycore/transport/quic/congestion/v2/bandwidth_sampler.h"

#include <gtest/gtest.h>

namespace quarl::quic::congestion_v2 {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;

constexpr Time kT0 = 1000 * kSecond;

congestionEventSample Ack(bandwidthSampler& s, Time t, std::vector<PacketNumber> pns, ByteCount size = 1000) {
  std::vector<AckedPacketInfo> acked;
  for (PacketNumber pn : pns) acked.push_back({pn, size, 0});
  return s.OnCongestionEvent(t, acked, {}, 0, kInfiniteBandwidth, 1);
}

// The transport counts a packet in its own bytes in flight, so a packet
// never starts an interval by itself: the first acknowledgements measure
// nothing, later ones measure from the acknowledgement before their sending.
TEST(BandwidthSamplerTest, SamplesStartAfterTheFirstAcknowledgement) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT0, 1, 1000, 1000, true);
  s.OnPacketSent(kT0, 2, 1000, 2000, true);
  auto e1 = Ack(s, kT0 + 100 * kMillisecond, {1});
  EXPECT_EQ(e1.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e1.sampleRtt, kInfiniteDuration);
  EXPECT_FALSE(e1.lastPacketSendState.isValid);
  EXPECT_EQ(s.totalBytesAcked, 1000) << "the bytes count all the same";

  s.OnPacketSent(kT0 + 100 * kMillisecond, 3, 1000, 2000, true);
  Ack(s, kT0 + 150 * kMillisecond, {2});
  auto e3 = Ack(s, kT0 + 200 * kMillisecond, {3});
  // 2000 bytes sent and 2000 acknowledged over 100 ms each: 160 kbit/s.
  EXPECT_EQ(e3.sampleMaxBandwidth, 160'000u);
  EXPECT_EQ(e3.sampleRtt, 100 * kMillisecond);
  EXPECT_TRUE(e3.lastPacketSendState.isValid);
  EXPECT_EQ(e3.lastPacketSendState.bytesInFlight, 3000);
  EXPECT_EQ(e3.sampleMaxInflight, 2000);
}

TEST(BandwidthSamplerTest, CasesWithoutASample) {
  struct Case {
    const char* name;
    Time sent;
    Time acked;
    bool retransmittable;
    PacketNumber ack_pn;
    Bandwidth want;
  };
  // One packet sent with nothing in flight starts its own interval: its send
  // rate is infinite, so the ack rate alone counts (1000 bytes in 50 ms).
  std::vector<Case> cases = {
      {"infinite send rate: the ack rate", kT0, kT0 + 50 * kMillisecond, true, 1, 160'000},
      {"ack at the a0 time", kT0, kT0, true, 1, 0},
      {"untracked packet", kT0, kT0 + 50 * kMillisecond, true, 9, 0},
      {"not retransmittable", kT0, kT0 + 50 * kMillisecond, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bandwidthSampler s(10);
    s.OnPacketSent(c.sent, 1, 1000, 0, c.retransmittable);
    auto e = Ack(s, c.acked, {c.ack_pn});
    EXPECT_EQ(e.sampleMaxBandwidth, c.want);
    EXPECT_EQ(e.lastPacketSendState.isValid, c.want != 0);
  }
}

TEST(BandwidthSamplerTest, LossOnlyEventLeavesTheEpochAlone) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT0, 1, 1000, 1000, true);
  s.OnPacketSent(kT0, 2, 1000, 2000, true);
  s.OnPacketSent(kT0, 3, 1000, 3000, true);
  auto first = Ack(s, kT0 + 10 * kMillisecond, {1});
  EXPECT_EQ(first.extraAcked, 0) << "the first ack event starts an epoch";
  ASSERT_EQ(s.maxAckHeightTracker_.aggregationEpochStartTime, kT0 + 10 * kMillisecond);
  auto e = s.OnCongestionEvent(kT0 + 20 * kMillisecond, {}, {{2, 1000}}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sampleRtt, kInfiniteDuration);
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.extraAcked, 0);
  EXPECT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 2000);
  EXPECT_EQ(s.totalBytesLost, 1000);
  EXPECT_EQ(s.maxAckHeightTracker_.aggregationEpochStartTime, kT0 + 10 * kMillisecond);
  EXPECT_EQ(s.maxAckHeightTracker_.aggregationEpochBytes, 1000);
  EXPECT_NE(s.connectionStateMap.GetEntry(2), nullptr) << "records stay until removed as obsolete";
  s.RemoveObsoletePackets(3);
  EXPECT_EQ(s.connectionStateMap.GetEntry(2), nullptr);
  EXPECT_NE(s.connectionStateMap.GetEntry(3), nullptr);
}

TEST(BandwidthSamplerTest, AppLimitedEndsBeyondItsLastPacket) {
  bandwidthSampler s(10);
  s.OnAppLimited();  // nothing sent yet: ends at the next acknowledgement
  EXPECT_EQ(s.endOfAppLimitedPhase, -1);
  s.OnPacketSent(kT0, 1, 1000, 1000, true);
  EXPECT_TRUE(s.connectionStateMap.GetEntry(1)->sendTimeState_.isAppLimited);
  s.OnPacketSent(kT0, 2, 1000, 2000, true);
  Ack(s, kT0 + kMillisecond, {1});
  EXPECT_FALSE(s.isAppLimited);
  s.OnAppLimited();
  s.OnPacketSent(kT0 + kMillisecond, 3, 1000, 2000, true);
  Ack(s, kT0 + 2 * kMillisecond, {2});
  EXPECT_TRUE(s.isAppLimited) << "packet 2 is not beyond the phase's end";
  Ack(s, kT0 + 3 * kMillisecond, {3});
  EXPECT_FALSE(s.isAppLimited);
}

TEST(MaxAckHeightTrackerTest, ExtraAckedBeyondTheEstimate) {
  maxAckHeightTracker t(10);
  Bandwidth bw = 8'000'000;  // a million bytes per second: 1000 bytes a millisecond
  EXPECT_EQ(t.Update(bw, false, 1, 0, 0, kT0, 1000), 0) << "first event: new epoch";
  EXPECT_EQ(t.Update(bw, false, 1, 0, 0, kT0 + kMillisecond, 5000), 0)
      << "1000 bytes in the epoch are explained by 1 ms: new epoch";
  EXPECT_EQ(t.aggregationEpochBytes, 5000);
  EXPECT_EQ(t.Update(bw, false, 1, 0, 0, kT0 + 2 * kMillisecond, 3000), 7000);
  EXPECT_EQ(t.Get(), 7000);
  EXPECT_EQ(t.maxAckHeightFilter.GetBest(), (extraAckedEvent{7000, 8000, kMillisecond}));
}

}  // namespace
}  // namespace quarl::quic::congestion_v2
