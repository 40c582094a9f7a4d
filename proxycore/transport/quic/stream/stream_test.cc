#include "proxycore/transport/quic/stream/stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::quic::stream {
namespace {

wire::View Data(size_t n) {
  static const wire::Bytes kBytes(4096, 0x5a);
  return wire::View(kBytes).first(n);
}

TEST(SendStreamTest, StatesThroughDelivery) {
  SendStream s(0, 1000);
  EXPECT_EQ(s.State(), SendState::kReady);
  ASSERT_TRUE(s.Write(Data(100)));
  EXPECT_EQ(s.State(), SendState::kReady) << "buffered, nothing sent";
  auto c1 = s.NextFrame(60, 1000);
  EXPECT_EQ(s.State(), SendState::kSend);
  EXPECT_EQ(s.LastNewBytes(), 60u);
  ASSERT_TRUE(s.Finish());
  EXPECT_FALSE(s.Write(Data(1))) << "nothing after the end";
  auto c2 = s.NextFrame(60, 1000);
  ASSERT_TRUE(c2 && c2->fin);
  EXPECT_EQ(s.State(), SendState::kDataSent);
  s.OnFrameLost(*c1);
  auto again = s.NextFrame(100, 0);
  ASSERT_TRUE(again) << "retransmissions need no connection credit";
  EXPECT_EQ(s.LastNewBytes(), 0u);
  s.OnFrameAcked(*again);
  EXPECT_EQ(s.State(), SendState::kDataSent);
  s.OnFrameAcked(*c2);
  EXPECT_EQ(s.State(), SendState::kDataRecvd);
  EXPECT_TRUE(s.Terminal());
  EXPECT_FALSE(s.Reset(1)) << "nothing left to reset";
}

TEST(SendStreamTest, CreditFromStreamAndConnection) {
  SendStream s(4, 100);
  s.Write(Data(500));
  auto c = s.NextFrame(1000, 30);
  EXPECT_EQ(c->length, 30u) << "connection credit";
  EXPECT_FALSE(s.TakeBlocked()) << "the stream's own credit is not what holds it";
  c = s.NextFrame(1000, 1000);
  EXPECT_EQ(c->length, 70u) << "stream credit";
  EXPECT_FALSE(s.NextFrame(1000, 1000));
  EXPECT_EQ(s.TakeBlocked(), 100u);
  EXPECT_FALSE(s.TakeBlocked());
  s.OnMaxStreamData(50);  // late and smaller: ignored
  EXPECT_FALSE(s.NextFrame(1000, 1000));
  s.OnMaxStreamData(300);
  EXPECT_EQ(s.NextFrame(1000, 1000)->length, 200u);
}

TEST(SendStreamTest, ResetAndStopSending) {
  SendStream s(8, 1000);
  s.Write(Data(300));
  auto c = s.NextFrame(120, 1000);
  s.OnStopSending(77);
  EXPECT_EQ(s.State(), SendState::kResetSent);
  auto r = s.TakeReset();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stream_id, 8u);
  EXPECT_EQ(r->error_code, 77u) << "STOP_SENDING's code";
  EXPECT_EQ(r->final_size, 120u) << "what was sent, not what was written";
  EXPECT_FALSE(s.TakeReset());
  EXPECT_FALSE(s.Write(Data(1)));
  s.OnFrameLost(*c);
  EXPECT_FALSE(s.NextFrame(1000, 1000)) << "no retransmission after a reset";
  EXPECT_FALSE(s.Reset(5)) << "reset once";
  s.OnResetLost();
  EXPECT_EQ(s.TakeReset()->error_code, 77u);
  s.OnResetAcked();
  EXPECT_EQ(s.State(), SendState::kResetRecvd);
  s.OnResetLost();
  EXPECT_FALSE(s.TakeReset());
}

TEST(RecvStreamTest, StatesThroughReading) {
  RecvStream s(1, 100, 100);
  auto cost = s.OnStreamFrame(50, Data(50), true);
  ASSERT_TRUE(cost);
  EXPECT_EQ(*cost, 100u) << "the highest offset counts, gaps included";
  EXPECT_EQ(s.State(), RecvState::kSizeKnown);
  EXPECT_EQ(s.Readable(), 0u);
  ASSERT_TRUE(s.OnStreamFrame(0, Data(50), false));
  EXPECT_EQ(s.State(), RecvState::kDataRecvd);
  uint8_t buf[80];
  EXPECT_EQ(s.Read(buf, 1, 0), 80u);
  EXPECT_FALSE(s.TakeMaxStreamData()) << "no more credit once the size is known";
  EXPECT_EQ(s.Read(buf, 2, 0), 20u);
  EXPECT_EQ(s.State(), RecvState::kDataRead);
  EXPECT_TRUE(s.Finished());
  auto late = s.OnResetStream(9, 100);
  ASSERT_TRUE(late);
  EXPECT_EQ(s.State(), RecvState::kDataRead) << "a reset after all data is ignored";
}

TEST(RecvStreamTest, ErrorsAndReset) {
  RecvStream s(1, 100, 100);
  auto over = s.OnStreamFrame(90, Data(11), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, wire::ErrorCode::kFlowControlError);

  RecvStream r(5, 100, 100);
  ASSERT_TRUE(r.OnStreamFrame(0, Data(40), false));
  uint8_t buf[10];
  r.Read(buf, 1, 0);
  auto bad = r.OnResetStream(3, 500);
  ASSERT_FALSE(bad) << "a final size past the credit";
  EXPECT_EQ(bad.error().code, wire::ErrorCode::kFlowControlError);
  auto cost = r.OnResetStream(3, 60);
  ASSERT_TRUE(cost);
  EXPECT_EQ(*cost, 20u);
  EXPECT_EQ(r.State(), RecvState::kResetRecvd);
  EXPECT_EQ(r.ResetCode(), 3u);
  EXPECT_TRUE(r.Discarding());
  EXPECT_EQ(r.Unread(), 50u) << "the connection gets this credit back";
  EXPECT_EQ(r.Read(buf, 2, 0), 0u);
  auto changed = r.OnStreamFrame(40, Data(30), true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, wire::ErrorCode::kFinalSizeError);
  r.AcknowledgeReset();
  EXPECT_EQ(r.State(), RecvState::kResetRead);
}

TEST(RecvStreamTest, StopSendingAndCredit) {
  RecvStream s(1, 100, 100);
  ASSERT_TRUE(s.OnStreamFrame(0, Data(60), false));
  uint8_t buf[60];
  s.Read(buf, 1, 0);
  auto m = s.TakeMaxStreamData();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->maximum, 160u);
  s.StopSending(42);
  EXPECT_TRUE(s.Discarding());
  EXPECT_FALSE(s.TakeMaxStreamData());
  auto f = s.TakeStopSending();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error_code, 42u);
  s.OnStopSendingLost();
  EXPECT_TRUE(s.TakeStopSending());
  ASSERT_TRUE(s.OnStreamFrame(60, Data(10), false));
  EXPECT_EQ(s.Read(buf, 2, 0), 0u) << "dropped after STOP_SENDING";
  ASSERT_TRUE(s.OnResetStream(42, 70));
  s.OnStopSendingLost();
  EXPECT_FALSE(s.TakeStopSending()) << "the peer has reset: nothing to stop";
}

}  // namespace
}  // namespace quarl::quic::stream
