#include "proxycore/transport/quic/dgram/datagram_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::quic::dgram {
namespace {

TEST(DatagramQueueTest, PayloadRoomIsTheLargestThatFits) {
  // frame size -> payload: 1 type byte, a 1/2/4-byte length, the payload.
  std::vector<std::pair<uint64_t, size_t>> cases = {
      {0, 0}, {1, 0}, {2, 0}, {3, 1}, {65, 63}, {66, 63}, {67, 64}, {68, 65}, {1200, 1197}, {16387, 16383},
      {16388, 16383}, {16389, 16384}, {65535, 65530},
  };
  for (auto [frame, payload] : cases) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(PayloadRoom(frame), payload);
    if (payload > 0) {
      EXPECT_LE(1 + wire::VarintLen(payload) + payload, frame);
    }
  }
}

TEST(DatagramQueueTest, LimitsAndDropOldest) {
  DatagramQueue q(2, 65535);
  wire::Bytes big(1300, 1);
  EXPECT_EQ(q.Send(big).error().max_payload, 0u) << "the peer takes no datagrams";
  q.SetPeerMaxFrameSize(65535);
  q.SetPathFrameRoom(1200);
  auto too_large = q.Send(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().max_payload, 1197u) << "the limit the path leaves, named in the error";
  ASSERT_TRUE(q.Send(wire::Bytes(10, 1)));
  ASSERT_TRUE(q.Send(wire::Bytes(20, 2)));
  ASSERT_TRUE(q.Send(wire::Bytes(30, 3)));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_FALSE(q.PopSend(15)) << "no room in this packet; it waits";
  EXPECT_EQ(q.PopSend(1200)->size(), 20u) << "the oldest went";
  q.SetPathFrameRoom(20);
  EXPECT_FALSE(q.PopSend(1200)) << "no longer fits the path: dropped";
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_FALSE(q.HasPending());
}

TEST(DatagramQueueTest, ReceiveChecks) {
  wire::Bytes payload(100, 7);
  DatagramQueue none(4, 0);
  auto r = none.OnReceived({payload, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wire::ErrorCode::kProtocolViolation);

  DatagramQueue q(2, 102);  // 1 + 1 + 100 fits, 1 + 2 + 100 would not
  EXPECT_FALSE(q.OnReceived({wire::Bytes(102, 7), false}));
  ASSERT_TRUE(q.OnReceived({payload, false}));
  EXPECT_FALSE(q.OnReceived({payload, true})) << "its length field makes it 103 bytes";
  ASSERT_TRUE(q.OnReceived({wire::View(payload).first(5), true}));
  ASSERT_TRUE(q.OnReceived({wire::View(payload).first(6), true}));
  EXPECT_EQ(q.PopReceived()->size(), 5u) << "the oldest dropped when full";
  EXPECT_EQ(q.PopReceived()->size(), 6u);
  EXPECT_FALSE(q.PopReceived());
}

}  // namespace
}  // namespace quarl::quic::dgram
