#include "proxycore/transport/quic/congestion/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxycore/transport/quic/congestion/recording_controller.h"

namespace quarl::quic::congestion {
namespace {

using testing::PlainRecorder;
using testing::Recorder;

PacketRecord Pkt(PacketNumber n, ByteCount b) { return {n, b, true, false}; }
PacketRecord NotInFlight(PacketNumber n, ByteCount b) { return {n, b, false, false}; }
PacketRecord Probe(PacketNumber n, ByteCount b) { return {n, b, true, true}; }

TEST(DriverTest, InstallHandsOverTheRTTStatisticsFirst) {
  RTTStats rtt;
  std::vector<std::string> first, second;
  auto a = std::make_shared<Recorder>(&first);
  Driver d(&rtt, a, 1252);
  EXPECT_EQ(a->stats, &rtt);
  EXPECT_THAT(first, ::testing::ElementsAre("SetRTTStatsProvider"));
  d.OnPacketSent(1, 1200, 0, 1200, true);

  auto b = std::make_shared<Recorder>(&second);
  d.Install(b);
  EXPECT_EQ(b->stats, &rtt);
  d.OnPacketSent(5, 1200, 0, 1200, true);
  EXPECT_THAT(first, ::testing::ElementsAre("SetRTTStatsProvider", "OnPacketSent 1 1200 0 1200 true"))
      << "the replaced controller hears nothing more";
  EXPECT_THAT(second, ::testing::ElementsAre("SetRTTStatsProvider", "OnPacketSent 5 1200 0 1200 true"));
  EXPECT_EQ(d.Controller(), b);
}

struct AckCase {
  const char* name;
  AckFrameEvent ev;
  std::vector<std::string> want;  // for the extended controller
};

TEST(DriverTest, AckFrameCallsInTheirOrder) {
  std::vector<AckCase> cases = {
      {"largest newly acked with a loss",
       {true, 5000, 77, {Pkt(4, 1000), Pkt(5, 1200)}, {Pkt(2, 1300)}},
       {"MaybeExitSlowStart", "OnCongestionEvent 2 1300 5000", "OnPacketAcked 4 1000 5000 77",
        "OnPacketAcked 5 1200 5000 77", "OnCongestionEventEx 5000 77 [4/1000/0 5/1200/0] [2/1300]"}},
      {"largest not newly acked: no slow-start hint",
       {false, 3000, 80, {Pkt(3, 1000)}, {}},
       {"OnPacketAcked 3 1000 3000 80", "OnCongestionEventEx 3000 80 [3/1000/0] []"}},
      {"MTU probes count in the list only; packets not in flight nowhere",
       {true, 9000, 90, {NotInFlight(8, 40), Pkt(9, 1000)}, {Probe(6, 1500), NotInFlight(7, 40)}},
       {"MaybeExitSlowStart", "OnPacketAcked 9 1000 9000 90", "OnCongestionEventEx 9000 90 [9/1000/0] [6/1500]"}},
      {"nothing in flight acknowledged or lost: no event with both lists empty",
       {true, 0, 95, {NotInFlight(10, 40)}, {}},
       {"MaybeExitSlowStart"}},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    RTTStats rtt;
    std::vector<std::string> ex_log, plain_log;
    Driver ex(&rtt, std::make_shared<Recorder>(&ex_log), 1252);
    Driver plain(&rtt, std::make_shared<PlainRecorder>(&plain_log), 1252);
    ex_log.clear();
    plain_log.clear();
    ex.OnAckFrame(c.ev);
    plain.OnAckFrame(c.ev);
    EXPECT_EQ(ex_log, c.want);
    std::vector<std::string> want_plain;
    for (const std::string& s : c.want) {
      if (!s.starts_with("OnCongestionEventEx")) want_plain.push_back(s);
    }
    EXPECT_EQ(plain_log, want_plain);
  }
}

TEST(DriverTest, LossTimerAndPathEvents) {
  RTTStats rtt;
  std::vector<std::string> log;
  Driver d(&rtt, std::make_shared<Recorder>(&log), 1252);
  log.clear();
  d.OnLossTimer(4000, 100, {Pkt(1, 1000), Probe(2, 1400)});
  d.OnLossTimer(4000, 101, {});
  d.OnLossTimer(4000, 102, {NotInFlight(3, 40)});
  d.OnRetransmissionTimeout(true);
  d.SetMaxDatagramSize(1252);  // not a growth
  d.SetMaxDatagramSize(1400);
  d.SetMaxDatagramSize(1300);  // never shrinks
  d.SetMaxDatagramSize(1452);
  EXPECT_THAT(log, ::testing::ElementsAre("OnCongestionEvent 1 1000 4000",
                                          "OnCongestionEventEx 4000 100 [] [1/1000 2/1400]",
                                          "OnRetransmissionTimeout true", "SetMaxDatagramSize 1400",
                                          "SetMaxDatagramSize 1452"));
}

TEST(RTTStatsTest, SmoothsPerRFC9002) {
  RTTStats s;
  EXPECT_EQ(s.MinRTT(), 0);
  EXPECT_EQ(s.PTO(false), 333'000'000 + 4 * 166'500'000);
  s.SetMaxAckDelay(25 * kMillisecond);
  s.UpdateRTT(100 * kMillisecond, 10 * kMillisecond);  // the first sample ignores the delay
  EXPECT_EQ(s.SmoothedRTT(), 100 * kMillisecond);
  EXPECT_EQ(s.MeanDeviation(), 50 * kMillisecond);
  s.UpdateRTT(140 * kMillisecond, 20 * kMillisecond);  // adjusted to 120 ms
  EXPECT_EQ(s.LatestRTT(), 140 * kMillisecond);
  EXPECT_EQ(s.MinRTT(), 100 * kMillisecond);
  EXPECT_EQ(s.SmoothedRTT(), (7 * 100 + 120) * kMillisecond / 8);
  EXPECT_EQ(s.MeanDeviation(), (3 * 50 + 20) * kMillisecond / 4);
  s.UpdateRTT(105 * kMillisecond, 20 * kMillisecond);  // the delay would go below the minimum
  EXPECT_EQ(s.SmoothedRTT(), ((7 * 100 + 120) * kMillisecond / 8 * 7 + 105 * kMillisecond) / 8);
  EXPECT_EQ(s.PTO(true), s.SmoothedRTT() + 4 * s.MeanDeviation() + 25 * kMillisecond);
}

}  // namespace
}  // namespace quarl::quic::congestion
