#include "proxycore/transport/quic/wire/varint.h"

#include <gtest/gtest.h>

#include <random>

#include "proxycore/transport/quic/wire/testing.h"

namespace quarl::quic::wire {
namespace {

using testing::Hex;

TEST(VarintTest, DecodesTheRFCExamplesAndRejectsCutInput) {
  struct Case {
    const char* hex;
    uint64_t value;
  };
  for (Case c : {Case{"c2197c5eff14e88c", 151288809941952652u}, Case{"9d7f3e7d", 494878333},
                 Case{"7bbd", 15293}, Case{"25", 37}, Case{"4025", 37}}) {
    Bytes b = Hex(c.hex);
    Reader r(b);
    uint64_t v;
    size_t len;
    ASSERT_TRUE(r.Varint(&v, &len)) << c.hex;
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(len, b.size());
    // Every cut of it reads nothing.
    for (size_t n = 0; n < b.size(); ++n) {
      Reader cut(View(b).first(n));
      EXPECT_FALSE(cut.Varint(&v)) << c.hex << " cut to " << n;
      EXPECT_EQ(cut.Offset(), 0u);
    }
  }
}

TEST(VarintTest, EncodesInTheShortestLength) {
  struct Case {
    uint64_t value;
    size_t len;
  };
  for (Case c : {Case{0, 1}, Case{63, 1}, Case{64, 2}, Case{16383, 2}, Case{16384, 4},
                 Case{(1u << 30) - 1, 4}, Case{1u << 30, 8}, Case{kMaxVarint, 8}}) {
    Bytes b;
    ASSERT_TRUE(AppendVarint(b, c.value));
    EXPECT_EQ(b.size(), c.len) << c.value;
    Reader r(b);
    uint64_t v;
    ASSERT_TRUE(r.Varint(&v));
    EXPECT_EQ(v, c.value);
  }
  Bytes b;
  EXPECT_FALSE(AppendVarint(b, kMaxVarint + 1));
  EXPECT_FALSE(AppendVarintWithLen(b, 64, 1));
  EXPECT_FALSE(AppendVarintWithLen(b, 1, 3));
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(AppendVarintWithLen(b, 37, 2));
  EXPECT_EQ(b, Hex("4025"));
}

TEST(PacketNumberTest, RFCExamplesAndRoundTrips) {
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32);
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberLength(0, -1), 1u);
  EXPECT_EQ(DecodePacketNumber(-1, 0, 1), 0);
  // Near the top of the range a candidate past 2^62 is not taken.
  int64_t top = (int64_t{1} << 62) - 1;
  EXPECT_EQ(DecodePacketNumber(top - 1, static_cast<uint64_t>(top & 0xff), 1), top);

  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    int64_t full = static_cast<int64_t>(rng() % (uint64_t{1} << 40));
    int64_t acked = full - 1 - static_cast<int64_t>(rng() % (1u << (rng() % 31)));
    if (acked < -1) acked = -1;
    size_t len = PacketNumberLength(full, acked);
    ASSERT_GE(len, 1u);
    ASSERT_LE(len, 4u);
    uint64_t truncated = static_cast<uint64_t>(full) & ((uint64_t{1} << (8 * len)) - 1);
    // The receiver has seen at least what was acknowledged and less than full.
    for (int64_t largest : {acked, full - 1}) {
      ASSERT_EQ(DecodePacketNumber(largest, truncated, len), full) << full << " " << acked << " " << largest;
    }
  }
}

}  // namespace
}  // namespace quarl::quic::wire
