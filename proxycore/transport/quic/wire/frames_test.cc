#include "proxycore/transport/quic/wire/frames.h"

#include <gtest/gtest.h>

#include "proxycore/transport/quic/wire/testing.h"

namespace quarl::quic::wire {
namespace {

using testing::Hex;

Bytes Encode(const Frame& f) {
  Bytes b;
  EXPECT_TRUE(AppendFrame(b, f));
  return b;
}

// Each kind written, read back and written again gives the same bytes.
TEST(FramesTest, EveryFrameRoundTrips) {
  Bytes data = Hex("68656c6c6f"), cid = Hex("0102030405060708");
  AckFrame ack{.largest = 100, .ack_delay = 7, .ranges = {{90, 100}, {50, 80}, {0, 10}}};
  AckFrame ecn = ack;
  ecn.has_ecn = true;
  ecn.ect0 = 1, ecn.ect1 = 2, ecn.ce = 3;
  NewConnectionIdFrame ncid{.sequence = 5, .retire_prior_to = 2, .connection_id = cid};
  ncid.stateless_reset_token.fill(0xee);
  std::vector<Frame> frames = {
      PaddingFrame{3},
      PingFrame{},
      ack,
      ecn,
      ResetStreamFrame{4, 9, 1000},
      StopSendingFrame{4, 9},
      CryptoFrame{1200, data},
      NewTokenFrame{data},
      StreamFrame{.stream_id = 8, .offset = 0, .data = data, .fin = false, .has_length = true},
      StreamFrame{.stream_id = 8, .offset = 70000, .data = data, .fin = true, .has_length = true},
      StreamFrame{.stream_id = 3, .offset = 5, .data = data, .fin = false, .has_length = false},
      MaxDataFrame{1 << 20},
      MaxStreamDataFrame{4, 1 << 16},
      MaxStreamsFrame{true, 100},
      MaxStreamsFrame{false, kMaxStreams},
      DataBlockedFrame{10},
      StreamDataBlockedFrame{4, 10},
      StreamsBlockedFrame{false, 7},
      ncid,
      RetireConnectionIdFrame{3},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{.application = false, .error_code = 0x7, .frame_type = 0x08, .reason = data},
      ConnectionCloseFrame{.application = true, .error_code = 0x101, .frame_type = 0, .reason = data},
      HandshakeDoneFrame{},
      DatagramFrame{data, true},
      DatagramFrame{data, false},
  };
  for (const Frame& f : frames) {
    Bytes b = Encode(f);
    SCOPED_TRACE(::testing::Message() << "type " << FrameType(f));
    Reader r(b);
    auto p = ParseFrame(r);
    ASSERT_TRUE(p) << p.error().reason;
    EXPECT_TRUE(r.Empty());
    EXPECT_EQ(p->index(), f.index());
    EXPECT_EQ(FrameType(*p), FrameType(f));
    EXPECT_EQ(Encode(*p), b);
  }
  Bytes b = Encode(ack);
  Reader r(b);
  EXPECT_EQ(std::get<AckFrame>(*ParseFrame(r)).ranges, ack.ranges);
}

TEST(FramesTest, MalformedFramesEarnTheirErrors) {
  struct Case {
    const char* name;
    const char* hex;
    ErrorCode code;
  };
  constexpr auto kEnc = ErrorCode::kFrameEncodingError;
  for (Case c : std::vector<Case>{
           {"ack first range below zero", "02 05 00 00 06", kEnc},
           {"ack gap below zero", "02 0a 00 01 02 07 00", kEnc},
           {"ack range below zero", "02 0a 00 01 00 00 09", kEnc},
           {"ack range count beyond the frame", "02 0a 00 3f 00 00", kEnc},
           {"ack cut", "02 0a 00", kEnc},
           {"ecn counts cut", "03 0a 00 00 00 01 02", kEnc},
           {"stream data past 2^62-1", "0e 00 ffffffffffffffff 01 00", kEnc},
           {"stream length beyond the packet", "0a 00 05 0102", kEnc},
           {"crypto data past 2^62-1", "06 ffffffffffffffff 01 00", kEnc},
           {"empty new token", "07 00", kEnc},
           {"max streams above 2^60", "12 d000000000000001", kEnc},
           {"streams blocked above 2^60", "17 d000000000000001", kEnc},
           {"new connection id of length 0", "18 01 00 00 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", kEnc},
           {"new connection id of length 21", "18 01 00 15", kEnc},
           {"retire prior to above the sequence", "18 01 02 01 aa eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", kEnc},
           {"path challenge cut", "1a 01020304", kEnc},
           {"close reason beyond the packet", "1c 00 00 05 41", kEnc},
           {"datagram length beyond the packet", "31 05 41", kEnc},
           {"unknown frame type", "1f", kEnc},
           {"frame type not minimal", "4001", ErrorCode::kProtocolViolation},
       }) {
    Bytes b = Hex(c.hex);
    Reader r(b);
    auto f = ParseFrame(r);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().code, c.code) << c.name;
  }
  // The frame type travels with the error.
  Bytes b = Hex("0a 00 05 0102");
  Reader r(b);
  EXPECT_EQ(ParseFrame(r).error().frame_type, 0x0au);
}

TEST(FramesTest, PacketPayloads) {
  // Padding runs collapse into one frame; STREAM frames belong in 0-RTT and
  // 1-RTT only; ACK never in 0-RTT; a payload needs a frame.
  auto f = ParseFrames(Hex("01 000000 01"), PacketType::kInitial);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ(std::get<PaddingFrame>((*f)[1]).length, 3u);
  struct Case {
    const char* hex;
    PacketType type;
    bool ok;
  };
  for (Case c : {Case{"08 00 41", PacketType::kInitial, false}, Case{"08 00 41", PacketType::kZeroRTT, true},
                 Case{"02 00 00 00 00", PacketType::kZeroRTT, false}, Case{"02 00 00 00 00", PacketType::kHandshake, true},
                 Case{"1d 00 00", PacketType::kHandshake, false}, Case{"1e", PacketType::kOneRTT, true},
                 Case{"", PacketType::kOneRTT, false}}) {
    auto p = ParseFrames(Hex(c.hex), c.type);
    EXPECT_EQ(p.has_value(), c.ok) << c.hex << " in " << static_cast<int>(c.type);
    if (!p) {
      EXPECT_EQ(p.error().code, ErrorCode::kProtocolViolation);
    }
  }
}

}  // namespace
}  // namespace quarl::quic::wire
