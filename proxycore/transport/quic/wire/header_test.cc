#include "proxycore/transport/quic/wire/header.h"

#include <gtest/gtest.h>

#include "proxycore/transport/quic/wire/testing.h"

namespace quarl::quic::wire {
namespace {

using testing::Hex;

// The client Initial of RFC 9001 appendix A.2 (its header; the payload is
// only length here).
TEST(HeaderTest, ParsesTheRFC9001ClientInitial) {
  Bytes d = Hex("c300000001088394c8f03e5157080000449e");
  d.resize(18 + 0x49e, 0);
  d.insert(d.end(), {0x40, 0x01, 0x02});  // a coalesced short packet after it
  auto h = ParseHeader(d, 0);
  ASSERT_TRUE(h) << h.error().reason;
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(h->version, kVersion1);
  EXPECT_EQ(Bytes(h->dcid.begin(), h->dcid.end()), Hex("8394c8f03e515708"));
  EXPECT_TRUE(h->scid.empty());
  EXPECT_TRUE(h->token.empty());
  EXPECT_EQ(h->length, 0x49eu);
  EXPECT_EQ(h->pn_offset, 18u);
  EXPECT_EQ(h->packet_size, 18u + 0x49e);
  auto next = ParseHeader(View(d).subspan(h->packet_size), 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, PacketType::kOneRTT);
  EXPECT_EQ(next->dcid.size(), 1u);
  EXPECT_EQ(next->pn_offset, 2u);
  // Written back the same (the Length in its original two bytes).
  auto again = EncodeHeader(*h, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Hex("c300000001088394c8f03e5157080000449e"));
}

TEST(HeaderTest, EveryLongFormRoundTrips) {
  Bytes dcid = Hex("0102030405060708"), scid = Hex("aabb"), token = Hex("746f6b656e"), tag(16, 0x5a);
  struct Case {
    PacketType type;
    uint8_t first;
    uint32_t version;
  };
  for (Case c : {Case{PacketType::kInitial, 0xc0, kVersion1}, Case{PacketType::kZeroRTT, 0xd1, kVersion1},
                 Case{PacketType::kHandshake, 0xe2, kVersion1}, Case{PacketType::kRetry, 0xf0, kVersion1},
                 Case{PacketType::kVersionNegotiation, 0x80, 0}, Case{PacketType::kUnknownVersion, 0xc0, 0x1a2a3a4a}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Header h;
    h.type = c.type;
    h.first_byte = c.first;
    h.version = c.version;
    h.dcid = dcid;
    h.scid = scid;
    if (c.type == PacketType::kInitial || c.type == PacketType::kRetry) h.token = token;
    if (c.type == PacketType::kRetry) h.retry_integrity_tag = tag;
    if (c.type == PacketType::kVersionNegotiation) h.supported_versions = {kVersion1, 0x0a0a0a0a};
    h.length = 30;
    auto b = EncodeHeader(h);
    ASSERT_TRUE(b);
    bool has_length = c.type == PacketType::kInitial || c.type == PacketType::kZeroRTT || c.type == PacketType::kHandshake;
    if (has_length) b->resize(b->size() + 30, 0);
    auto p = ParseHeader(*b, 8);
    ASSERT_TRUE(p) << p.error().reason;
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->version, c.version);
    EXPECT_EQ(Bytes(p->dcid.begin(), p->dcid.end()), dcid);
    EXPECT_EQ(Bytes(p->scid.begin(), p->scid.end()), scid);
    EXPECT_EQ(Bytes(p->token.begin(), p->token.end()), Bytes(h.token.begin(), h.token.end()));
    EXPECT_EQ(p->supported_versions, h.supported_versions);
    EXPECT_EQ(p->packet_size, b->size());
    if (has_length) {
      EXPECT_EQ(p->length, 30u);
    }
  }
}

TEST(HeaderTest, MalformedPacketsAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
    size_t short_dcid_len;
  };
  for (Case c : std::vector<Case>{
           {"empty", "", 0},
           {"short header without fixed bit", "00 0102", 0},
           {"short header cut in its ID", "40 0102", 8},
           {"long header cut in its version", "c0 0000", 0},
           {"version 1 without fixed bit", "80 00000001 00 00 00 00", 0},
           {"connection ID of 21 bytes", "c0 00000001 15 000102030405060708090a0b0c0d0e0f1011121314 00 00 00", 0},
           {"token beyond the packet", "c0 00000001 00 00 05 0102", 0},
           {"length beyond the datagram", "c0 00000001 00 00 00 10 0102", 0},
           {"retry shorter than its tag", "f0 00000001 00 00 0102030405", 0},
           {"version list not of 4-byte entries", "80 00000000 00 00 000000", 0},
           {"empty version list", "80 00000000 00 00", 0},
       }) {
    Bytes b = Hex(c.hex);
    auto h = ParseHeader(b, c.short_dcid_len);
    EXPECT_FALSE(h) << c.name;
  }
}

}  // namespace
}  // namespace quarl::quic::wire
