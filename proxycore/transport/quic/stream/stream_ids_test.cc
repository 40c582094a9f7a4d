#include "proxycore/transport/quic/stream/stream_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::quic::stream {
namespace {

struct PeerFrameCase {
  const char* name;
  bool is_server;
  uint64_t id;
  Half half;
  wire::ErrorCode want;  // kNoError: accepted
  Opened opened;
};

TEST(StreamIdsTest, PeerFrames) {
  using E = wire::ErrorCode;
  // We opened one stream of each kind; the peer may open 3 bidi and 2 uni.
  std::vector<PeerFrameCase> cases = {
      {"client: server's bidi stream 1 opens it", false, 1, Half::kPeerSends, E::kNoError, {1, 1}},
      {"client: server's bidi stream 9 opens 1, 5, 9", false, 9, Half::kWeSend, E::kNoError, {1, 3}},
      {"client: server's bidi stream 13 is beyond the limit", false, 13, Half::kPeerSends, E::kStreamLimitError, {}},
      {"client: our bidi stream 0", false, 0, Half::kPeerSends, E::kNoError, {}},
      {"client: our bidi stream 4 not opened yet", false, 4, Half::kWeSend, E::kStreamStateError, {}},
      {"client: data on our uni stream 2", false, 2, Half::kPeerSends, E::kStreamStateError, {}},
      {"client: STOP_SENDING on our uni stream 2", false, 2, Half::kWeSend, E::kNoError, {}},
      {"client: MAX_STREAM_DATA on the server's uni stream 3", false, 3, Half::kWeSend, E::kStreamStateError, {}},
      {"client: data on the server's uni stream 7", false, 7, Half::kPeerSends, E::kNoError, {3, 2}},
      {"client: the server's uni stream 11 beyond the limit", false, 11, Half::kPeerSends, E::kStreamLimitError, {}},
      {"server: client's bidi stream 8", true, 8, Half::kPeerSends, E::kNoError, {0, 3}},
      {"server: our bidi stream 5 not opened yet", true, 5, Half::kPeerSends, E::kStreamStateError, {}},
      {"server: data on the client's uni stream 2", true, 2, Half::kPeerSends, E::kNoError, {2, 1}},
      {"server: data on our uni stream 3", true, 3, Half::kPeerSends, E::kStreamStateError, {}},
  };
  for (const PeerFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamIds ids(c.is_server, 3, 2);
    ids.OnPeerLimit(true, 10);
    ids.OnPeerLimit(false, 10);
    ASSERT_TRUE(ids.Open(true));
    ASSERT_TRUE(ids.Open(false));
    auto r = ids.OnPeerFrame(c.id, c.half, 0x08);
    if (c.want == E::kNoError) {
      ASSERT_TRUE(r) << r.error().reason;
      EXPECT_EQ(r->first, c.opened.first);
      EXPECT_EQ(r->count, c.opened.count);
      auto again = ids.OnPeerFrame(c.id, c.half, 0x08);
      EXPECT_EQ(again->count, 0u) << "opened once";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.want);
    }
  }
}

TEST(StreamIdsTest, OurLimitAndBlocked) {
  StreamIds ids(false, 0, 0);
  EXPECT_FALSE(ids.Open(true)) << "no limit from the peer yet";
  auto b = ids.TakeBlocked(true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->limit, 0u);
  EXPECT_TRUE(b->bidi);
  EXPECT_FALSE(ids.Open(true));
  EXPECT_FALSE(ids.TakeBlocked(true)) << "once per limit";
  ids.OnPeerLimit(true, 2);
  EXPECT_EQ(ids.Open(true), 0u);
  EXPECT_EQ(ids.Open(true), 4u);
  EXPECT_FALSE(ids.Open(true));
  ids.OnPeerLimit(true, 1);  // a smaller MAX_STREAMS changes nothing
  EXPECT_EQ(ids.TakeBlocked(true)->limit, 2u);
  ids.OnBlockedLost(true, 2);
  EXPECT_EQ(ids.TakeBlocked(true)->limit, 2u);
  EXPECT_EQ(ids.Open(false), std::nullopt);
  ids.OnPeerLimit(false, wire::kMaxStreams + 5);
  EXPECT_EQ(ids.PeerLimit(false), wire::kMaxStreams);
  EXPECT_EQ(ids.Open(false), 2u);
}

TEST(StreamIdsTest, ClosedPeerStreamsComeBackInMaxStreams) {
  StreamIds ids(true, 4, 4);
  ASSERT_TRUE(ids.OnPeerFrame(12, Half::kPeerSends, 0x08));  // all four open
  ids.OnPeerStreamClosed(true);
  EXPECT_FALSE(ids.TakeMaxStreams(true)) << "one of four back: not yet";
  ids.OnPeerStreamClosed(true);
  auto m = ids.TakeMaxStreams(true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->maximum, 6u);
  ASSERT_TRUE(ids.OnPeerFrame(20, Half::kPeerSends, 0x08));
  EXPECT_FALSE(ids.OnPeerFrame(24, Half::kPeerSends, 0x08));
  ids.OnMaxStreamsLost(true, 6);
  EXPECT_EQ(ids.TakeMaxStreams(true)->maximum, 6u);
  for (int i = 0; i < 10; ++i) ids.OnPeerStreamClosed(true);
  EXPECT_EQ(ids.OurLimit(true), 10u) << "closing more than were opened gives nothing";
}

}  // namespace
}  // namespace quarl::quic::stream
