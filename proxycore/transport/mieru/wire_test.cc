#include "proxycore/transport/mieru/wire.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quarl::mieru {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Keys computed apart from this code (Python's hashlib) for "alice" with
// password "secret".
TEST(MieruWire, KeysByTimeStep) {
  const Key hashed = HashPassword("secret", "alice");
  EXPECT_EQ(Hex(DeriveKey(hashed, 0)),
            "3a49f329b8eda03b9494adc63d15d1b915901c1a3fdee4d5bec3ee78c6d6fef5");
  EXPECT_EQ(Hex(DeriveKey(hashed, 120)),
            "d13fb505b3a524badbd5052791f73b699f41a7feca0e6108d5b920fdd1223e91");
  struct {
    int64_t t, step;
  } cases[] = {{0, 0}, {59, 0}, {60, 120}, {61, 120}, {119, 120}, {120, 120}, {179, 120},
               {180, 240}, {-60, 0}, {-61, -120}};
  for (const auto& c : cases) EXPECT_EQ(RoundTime(c.t), c.step) << c.t;

  UserKeys u("alice", "secret");
  const int64_t now = 1'800'000'000;
  auto cand = u.Candidates(now);
  auto has = [&](const Key& k) { return std::find(cand.begin(), cand.end(), k) != cand.end(); };
  EXPECT_TRUE(has(u.At(now)));
  EXPECT_TRUE(has(u.At(now - 120)));
  EXPECT_TRUE(has(u.At(now + 120)));
  EXPECT_FALSE(has(u.At(now - 240)));
  EXPECT_FALSE(has(u.At(now + 240)));
  EXPECT_NE(UserKeys("alice", "other").At(now), u.At(now));
  EXPECT_NE(UserKeys("bob", "secret").At(now), u.At(now));
}

TEST(MieruWire, UserHint) {
  Nonce n{};
  std::iota(n.begin(), n.begin() + 16, 0);
  EXPECT_EQ(Hex(UserHint("alice", n)), "4e3b9a70");
  for (int i = 0; i < 8; ++i) {
    Nonce f = NewNonce("alice");
    EXPECT_TRUE(HintMatches("alice", f));
    EXPECT_FALSE(HintMatches("bob", f));
  }
  Nonce c{0xff, 0xff};
  c.fill(0xff);
  IncrementNonce(c);
  EXPECT_EQ(c, Nonce{});
  Nonce d{};
  d[23] = 0xff;
  IncrementNonce(d);
  EXPECT_EQ(d[22], 1);
  EXPECT_EQ(d[23], 0);
}

Metadata Data(uint16_t seq) {
  return {.type = Type::kDataClientToServer, .timestamp = CurrentMinutes(), .sessionID = 7,
          .seq = seq, .unackSeq = 3, .window = 256, .fragment = 1};
}

Metadata Open() {
  return {.type = Type::kOpenSessionRequest, .timestamp = CurrentMinutes(), .sessionID = 9};
}

struct Peer {
  std::shared_ptr<UserKeys> keys = std::make_shared<UserKeys>("alice", "secret");
  KeyFinder finder = FinderFor({keys});
};

TEST(MieruWire, MetadataLimits) {
  auto m = EncodeMetadata(Open());
  m[15] = 0x04;
  m[16] = 0x01;  // 1025
  EXPECT_FALSE(DecodeMetadata(m));
  m[16] = 0x00;  // 1024
  EXPECT_TRUE(DecodeMetadata(m));
  auto d = EncodeMetadata(Data(1));
  d[22] = 0x80;
  d[23] = 0x01;  // 32769
  EXPECT_FALSE(DecodeMetadata(d));
  for (uint8_t t : {0, 1, 10, 11, 255}) {
    d[0] = t;
    EXPECT_FALSE(DecodeMetadata(d)) << int(t);
  }
}

TEST(MieruWire, StreamRoundTrip) {
  struct Case {
    const char* name;
    Metadata meta;
    size_t payload;
    uint8_t prefix, suffix;
  } cases[] = {
      {"open, empty", Open(), 0, 0, 0},
      {"open, one byte", Open(), 1, 0, 255},
      {"open, full", Open(), kMaxSessionPayload, 0, 0},
      {"data, empty with padding", Data(1), 0, 255, 255},
      {"data, full", Data(2), kMaxDataPayload, 255, 0},
      {"data, small", Data(3), 5, 3, 4},
  };
  Peer p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSealer out(p.keys->At(UnixNow()), "alice");
    StreamOpener in(p.finder);
    std::vector<uint8_t> payload(c.payload);
    std::iota(payload.begin(), payload.end(), uint8_t{1});
    Metadata m = c.meta;
    m.prefixLen = c.prefix;
    m.suffixLen = c.suffix;
    std::vector<uint8_t> first, second;
    out.Seal(m, payload, first);
    out.Seal(m, payload, second);
    const size_t body = kSealedMetadataSize + (IsSessionType(m.type) ? 0 : c.prefix) +
                        (c.payload ? c.payload + kTagSize : 0) + c.suffix;
    EXPECT_EQ(first.size(), kNonceSize + body);  // the nonce once per direction
    EXPECT_EQ(second.size(), body);
    std::vector<Segment> got;
    ASSERT_TRUE(in.Feed(first, got));
    ASSERT_TRUE(in.Feed(second, got));
    ASSERT_EQ(got.size(), 2u);
    for (const auto& s : got) {
      EXPECT_EQ(s.payload, payload);
      EXPECT_EQ(s.meta.type, m.type);
      EXPECT_EQ(s.meta.seq, m.seq);
      EXPECT_EQ(s.meta.payloadLen, c.payload);
    }
    EXPECT_EQ(in.Peer()->user, "alice");
  }
}

// One seal per AEAD call: a segment with payload moves the nonce by 2, one
// without by 1, so a reader that counts wrong fails on the segment after.
TEST(MieruWire, StreamSplitsAnywhere) {
  Peer p;
  StreamSealer out(p.keys->At(UnixNow()), "alice");
  std::vector<uint8_t> wire;
  std::vector<uint8_t> a(100, 'a'), none;
  out.Seal(Open(), a, wire);
  out.Seal(Data(1), none, wire);
  Metadata padded = Data(2);
  padded.prefixLen = 17;
  padded.suffixLen = 9;
  out.Seal(padded, a, wire);
  out.Seal(Data(3), a, wire);

  std::vector<Segment> whole, bytewise;
  StreamOpener one(p.finder), many(p.finder);
  ASSERT_TRUE(one.Feed(wire, whole));
  for (uint8_t b : wire) ASSERT_TRUE(many.Feed({&b, 1}, bytewise));
  ASSERT_EQ(whole.size(), 4u);
  ASSERT_EQ(bytewise.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(whole[i].meta, bytewise[i].meta);
    EXPECT_EQ(whole[i].payload, bytewise[i].payload);
  }
}

TEST(MieruWire, StreamTamper) {
  Peer p;
  StreamSealer out(p.keys->At(UnixNow()), "alice");
  Metadata m = Data(1);
  m.prefixLen = 4;
  m.suffixLen = 4;
  std::vector<uint8_t> wire;
  std::vector<uint8_t> payload(10, 'x');
  out.Seal(m, payload, wire);
  const size_t meta = kNonceSize, tag = meta + kMetadataSize, prefix = meta + kSealedMetadataSize,
               body = prefix + 4, ptag = body + 10, suffix = ptag + kTagSize;
  struct {
    const char* name;
    size_t at;
    bool ok;
  } cases[] = {{"nonce", 0, false},         {"metadata", meta, false}, {"metadata tag", tag, false},
               {"prefix padding", prefix, true}, {"payload", body, false},  {"payload tag", ptag, false},
               {"suffix padding", suffix, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wire;
    w[c.at] ^= 0x40;
    StreamOpener in(p.finder);
    std::vector<Segment> got;
    auto r = in.Feed(w, got);
    EXPECT_EQ(bool(r), c.ok);
    EXPECT_EQ(got.size(), c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_FALSE(in.Feed({}, got)) << "a failed stream stays failed";
    }
  }
  // Another user's keys, or the right user with a stale key, open nothing.
  StreamOpener bob(FinderFor({std::make_shared<UserKeys>("bob", "secret")}));
  std::vector<Segment> got;
  EXPECT_FALSE(bob.Feed(wire, got));
  StreamSealer stale(p.keys->At(UnixNow() - 480), "alice");
  std::vector<uint8_t> old;
  stale.Seal(m, payload, old);
  StreamOpener in(p.finder);
  EXPECT_FALSE(in.Feed(old, got));
}

TEST(MieruWire, SegmentTimeChecked) {
  Peer p;
  const uint32_t now = CurrentMinutes();
  for (auto [skew, ok] : {std::pair{0, true}, {2, true}, {-2, true}, {3, false}, {-3, false}}) {
    Metadata m = Data(1);
    m.timestamp = now + skew;
    StreamSealer out(p.keys->At(UnixNow()), "alice");
    std::vector<uint8_t> wire;
    out.Seal(m, {}, wire);
    StreamOpener in(p.finder);
    std::vector<Segment> got;
    EXPECT_EQ(bool(in.Feed(wire, got)), ok) << skew;
    EXPECT_EQ(bool(OpenDatagram(SealDatagram(p.keys->At(UnixNow()), "alice", m, {}), p.finder)), ok);
  }
}

TEST(MieruWire, Datagram) {
  Peer p;
  std::vector<uint8_t> payload(1200, 'u');
  Metadata m = Data(4);
  m.prefixLen = 3;
  m.suffixLen = 5;
  auto d = SealDatagram(p.keys->At(UnixNow()), "alice", m, payload);
  ASSERT_EQ(d.size(), kNonceSize + kSealedMetadataSize + 3 + 1200 + kTagSize + 5);
  auto o = OpenDatagram(d, p.finder);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->segment.payload, payload);
  EXPECT_EQ(o->peer.user, "alice");
  EXPECT_TRUE(HintMatches("alice", o->nonce));
  // The payload is sealed under the nonce with byte 16 flipped, not the
  // metadata's own.
  auto plain = EncodeMetadata(o->segment.meta);
  EXPECT_EQ(plain[0], uint8_t(Type::kDataClientToServer));
  for (size_t at : {size_t{0}, kNonceSize + 1, d.size() - 5 - 1, d.size() - 5 - kTagSize - 1}) {
    auto t = d;
    t[at] ^= 1;
    EXPECT_FALSE(OpenDatagram(t, p.finder)) << at;
  }
  auto padded = d;
  padded.back() ^= 1;
  EXPECT_TRUE(OpenDatagram(padded, p.finder));
  EXPECT_FALSE(OpenDatagram(std::span(d).first(d.size() - 1), p.finder)) << "cut suffix";
  EXPECT_FALSE(OpenDatagram(std::span(d).first(60), p.finder));
}

// A hint that names another user still opens when hints are optional; a
// server that requires them tries only the named users.
TEST(MieruWire, FinderUsesHint) {
  auto alice = std::make_shared<UserKeys>("alice", "secret");
  auto bob = std::make_shared<UserKeys>("bob", "other");
  Metadata m = Data(1);
  auto d = SealDatagram(alice->At(UnixNow()), "alice", m, {});
  auto o = OpenDatagram(d, FinderFor({bob, alice}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->peer.user, "alice");
  auto wrongHint = SealDatagram(alice->At(UnixNow()), "bob", m, {});
  EXPECT_TRUE(OpenDatagram(wrongHint, FinderFor({bob, alice})));
  EXPECT_FALSE(OpenDatagram(wrongHint, FinderFor({bob, alice}, true)));
}

TEST(MieruWire, ReplayCache) {
  using std::chrono::seconds;
  ReplayCache c(seconds(10), 4);
  auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  Nonce a = NewNonce("u"), b = NewNonce("u");
  EXPECT_FALSE(c.Seen(a, t0));
  EXPECT_TRUE(c.Seen(a, t0));
  EXPECT_FALSE(c.Seen(b, t0 + seconds(9)));
  EXPECT_TRUE(c.Seen(a, t0 + seconds(15))) << "kept one generation more";
  EXPECT_TRUE(c.Seen(b, t0 + seconds(15)));
  EXPECT_FALSE(c.Seen(a, t0 + seconds(40))) << "forgotten after two generations";
  // A full generation moves on early, and is still remembered for one more.
  ReplayCache small(seconds(1000), 2);
  std::vector<Nonce> ns;
  for (int i = 0; i < 3; ++i) {
    ns.push_back(NewNonce("u"));
    EXPECT_FALSE(small.Seen(ns.back(), t0));
  }
  for (const auto& n : ns) EXPECT_TRUE(small.Seen(n, t0));
}

}  // namespace
}  // namespace quarl::mieru
