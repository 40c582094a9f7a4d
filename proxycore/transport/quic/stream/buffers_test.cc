#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "proxycore/transport/quic/stream/receive_buffer.h"
#include "proxycore/transport/quic/stream/send_buffer.h"

namespace quarl::quic::stream {
namespace {

wire::Bytes RandomBytes(std::mt19937& rng, size_t n) {
  wire::Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Random writes, frame sizes, credit, acknowledgements and losses; the
// receiver only gets the frames that were acknowledged. Everything written
// must arrive, the FIN last, and the buffer must end empty.
TEST(SendBufferTest, RandomOperationsDeliverEverything) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    SendBuffer sb;
    wire::Bytes written, received;
    std::vector<Chunk> in_flight;
    bool fin_seen = false;
    uint64_t limit = 0;
    auto deliver = [&](const Chunk& c) {
      if (c.length > 0) {
        if (received.size() < c.offset + c.length) received.resize(c.offset + c.length);
        sb.Copy(c.offset, c.length, received.data() + c.offset);
      }
      if (c.fin) {
        ASSERT_EQ(c.offset + c.length, sb.Written());
        fin_seen = true;
      }
      sb.OnAcked(c);
    };
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 5) {
        case 0:
          if (!sb.Finished()) {
            wire::Bytes b = RandomBytes(rng, rng() % 300);
            written.insert(written.end(), b.begin(), b.end());
            sb.Write(b);
            if (rng() % 40 == 0) sb.Finish();
          }
          break;
        case 1:
          limit += rng() % 500;
          break;
        case 2:
          if (auto c = sb.Next(1 + rng() % 200, limit)) {
            ASSERT_LE(c->offset + c->length, std::max<uint64_t>(limit, sb.Written()));
            in_flight.push_back(*c);
          }
          break;
        default:
          if (!in_flight.empty()) {
            size_t i = rng() % in_flight.size();
            Chunk c = in_flight[i];
            in_flight.erase(in_flight.begin() + static_cast<long>(i));
            if (rng() % 3 == 0) {
              sb.OnLost(c);
            } else {
              deliver(c);
            }
          }
      }
    }
    sb.Finish();
    limit = UINT64_MAX;
    while (true) {
      for (const Chunk& c : in_flight) deliver(c);
      in_flight.clear();
      while (auto c = sb.Next(1 + rng() % 200, limit)) in_flight.push_back(*c);
      if (in_flight.empty()) break;
    }
    EXPECT_TRUE(sb.AllAcked());
    EXPECT_TRUE(fin_seen);
    EXPECT_EQ(sb.Buffered(), 0u);
    ASSERT_EQ(received.size(), written.size());
    EXPECT_TRUE(received == written);
  }
}

TEST(SendBufferTest, LostRangesSkipWhatWasAcknowledgedSince) {
  SendBuffer sb;
  wire::Bytes data(100, 7);
  sb.Write(data);
  sb.Finish();
  EXPECT_EQ(sb.Next(60, 1000), (Chunk{0, 60, false}));
  EXPECT_EQ(sb.Next(60, 1000), (Chunk{60, 40, true}));
  EXPECT_FALSE(sb.Next(60, 1000));
  sb.OnAcked({20, 10, false});
  sb.OnLost({0, 60, false});
  sb.OnLost({60, 40, true});
  EXPECT_EQ(sb.Next(100, 1000), (Chunk{0, 20, false}));
  EXPECT_EQ(sb.Next(100, 1000), (Chunk{30, 70, true})) << "the lost ranges meet and carry the FIN again";
  sb.OnAcked({0, 100, true});
  EXPECT_TRUE(sb.AllAcked());
  sb.OnLost({0, 100, true});
  EXPECT_FALSE(sb.Next(100, 1000)) << "a late loss report of acknowledged data sends nothing";
}

// A message cut into overlapping pieces delivered in random order with
// duplicates and read in random sizes comes out whole; every other seed
// sends a message of several storage blocks, with pieces and reads that
// straddle their edges.
// Storage freed by one stream's acknowledgements serves the next writes
// (of this stream or another): each piece holds exactly what was written
// into it, never bytes of the earlier data, whatever the sizes.
TEST(SendBufferTest, ReusedStorageHoldsOnlyTheNewBytes) {
  std::mt19937 rng(7);
  for (size_t first : {size_t{256} << 10, size_t{4096}, size_t{1000}}) {
    for (size_t second : {first, first / 2 + 1, first - 1, first + 1, size_t{10}}) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      {
        SendBuffer old;
        for (int i = 0; i < 3; ++i) old.Write(RandomBytes(rng, first));
        auto c = old.Next(UINT64_MAX, UINT64_MAX);
        ASSERT_TRUE(c);
        old.OnAcked(*c);  // frees the pieces
      }
      SendBuffer sb;
      const wire::Bytes a = RandomBytes(rng, second), b = RandomBytes(rng, second);
      sb.Write(a);
      sb.Write(b);
      auto c = sb.Next(UINT64_MAX, UINT64_MAX);
      ASSERT_TRUE(c);
      ASSERT_EQ(c->length, 2 * second);
      wire::Bytes got(c->length);
      sb.Copy(c->offset, c->length, got.data());
      wire::Bytes want = a;
      want.insert(want.end(), b.begin(), b.end());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ReceiveBufferTest, ReassemblesAgainstTheOriginal) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const bool large = seed % 2 == 0;
    wire::Bytes msg = RandomBytes(rng, 1 + rng() % (large ? 80000 : 3000));
    struct Piece {
      uint64_t offset, len;
    };
    std::vector<Piece> pieces;
    for (uint64_t pos = 0; pos < msg.size();) {
      uint64_t len = std::min<uint64_t>(1 + rng() % (large ? 6000 : 200), msg.size() - pos);
      pieces.push_back({pos, len});
      if (rng() % 3 == 0) pieces.push_back({pos, len});  // duplicate
      if (rng() % 3 == 0 && pos > 0) pieces.push_back({pos - 1, std::min<uint64_t>(len + 2, msg.size() - pos + 1)});
      pos += len;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    ReceiveBuffer rb;
    wire::Bytes out;
    uint64_t cost = 0;
    for (const Piece& p : pieces) {
      bool fin = p.offset + p.len == msg.size();
      auto grown = rb.OnData(p.offset, wire::View(msg).subspan(p.offset, p.len), fin);
      ASSERT_TRUE(grown) << grown.error().reason;
      cost += *grown;
      ASSERT_LE(rb.Buffered(), msg.size());
      wire::Bytes buf(rng() % (large ? 20000 : 300));
      size_t n = rb.Read(buf);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    wire::Bytes rest(msg.size());
    size_t n = rb.Read(rest);
    out.insert(out.end(), rest.begin(), rest.begin() + static_cast<long>(n));
    EXPECT_TRUE(out == msg);
    EXPECT_EQ(cost, msg.size()) << "flow control pays for each byte once";
    EXPECT_TRUE(rb.AllReceived());
    EXPECT_TRUE(rb.AllRead());
    EXPECT_EQ(rb.Buffered(), 0u);
  }
}

struct FinalSizeCase {
  const char* name;
  uint64_t offset1, len1;
  bool fin1;
  uint64_t offset2, len2;
  bool fin2;
  bool reset2;  // the second is a RESET_STREAM with final size offset2
  bool ok;
};

TEST(ReceiveBufferTest, FinalSizeRules) {
  std::vector<FinalSizeCase> cases = {
      {"same final size twice", 0, 10, true, 5, 5, true, false, true},
      {"final size changes", 0, 10, true, 0, 12, true, false, false},
      {"data beyond the final size", 0, 10, true, 10, 1, false, false, false},
      {"final size below data received", 0, 10, false, 0, 5, true, false, false},
      {"reset at the final size", 0, 10, true, 10, 0, false, true, true},
      {"reset with another final size", 0, 10, true, 11, 0, false, true, false},
      {"reset below data received", 0, 10, false, 9, 0, false, true, false},
      {"reset above data received", 0, 10, false, 50, 0, false, true, true},
      {"empty FIN at the end", 0, 10, false, 10, 0, true, false, true},
  };
  wire::Bytes data(20, 1);
  for (const FinalSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBuffer rb;
    ASSERT_TRUE(rb.OnData(c.offset1, wire::View(data).first(c.len1), c.fin1));
    auto r = c.reset2 ? rb.OnReset(c.offset2) : rb.OnData(c.offset2, wire::View(data).first(c.len2), c.fin2);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, wire::ErrorCode::kFinalSizeError);
    }
  }
}

TEST(ReceiveBufferTest, BoundsHolesAndOffsets) {
  ReceiveBuffer rb;
  uint8_t b = 0;
  std::expected<uint64_t, wire::TransportError> r;
  for (uint64_t i = 0; i <= ReceiveBuffer::kMaxGaps && (r = rb.OnData(2 * i + 1, wire::View(&b, 1), false)); ++i) {
  }
  ASSERT_FALSE(r) << "one byte every other offset";
  EXPECT_EQ(r.error().code, wire::ErrorCode::kProtocolViolation);

  ReceiveBuffer big;
  r = big.OnData(wire::kMaxVarint, wire::View(&b, 1), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wire::ErrorCode::kFrameEncodingError);
}

}  // namespace
}  // namespace quarl::quic::stream
