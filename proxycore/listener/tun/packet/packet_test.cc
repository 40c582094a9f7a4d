#include "proxycore/listener/tun/packet/packet.h"

#include <gtest/gtest.h>

#include <random>

namespace quarl::packet {
namespace {

netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

uint16_t Reference(std::span<const uint8_t> b, uint16_t initial) {
  uint32_t s = initial;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t w = uint32_t{b[i]} << 8;
    if (i + 1 < b.size()) w |= b[i + 1];
    s += w;
    s = (s & 0xFFFF) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

// A packet whose checksums are right sums to 0xFFFF over each covered part.
void ExpectValid(std::vector<uint8_t> pkt) {
  auto ip = Parse(pkt);
  ASSERT_TRUE(ip);
  if (ip->version() == 4) {
    EXPECT_EQ(Checksum({pkt.data(), ip->header_length()}), 0xFFFF);
  }
  auto pl = ip->payload();
  auto src = ip->version() == 4 ? std::span<const uint8_t>(pkt.data() + 12, 4)
                                : std::span<const uint8_t>(pkt.data() + 8, 16);
  auto dst = ip->version() == 4 ? std::span<const uint8_t>(pkt.data() + 16, 4)
                                : std::span<const uint8_t>(pkt.data() + 24, 16);
  uint16_t s = ip->protocol() == kICMP
                   ? 0
                   : PseudoHeaderChecksum(ip->protocol(), src, dst, static_cast<uint32_t>(pl.size()));
  EXPECT_EQ(Checksum(pl, s), 0xFFFF);
}

TEST(Checksum, MatchesReferenceForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1024 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(Checksum({}, 0x1234), 0x1234);
  uint8_t one = 1;
  EXPECT_EQ(Checksum({&one, 1}, 0), 0x0100);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n = 0; n <= 1024; ++n) {
      std::span<const uint8_t> s(buf.data() + off, n);
      ASSERT_EQ(Checksum(s, 0xFFFE), Reference(s, 0xFFFE)) << off << " " << n;
    }
  }
  std::vector<uint8_t> ff(70000, 0xFF);
  EXPECT_EQ(Checksum(ff), Reference(ff, 0));
}

TEST(Packet, ParseRejectsBadLengths) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  Put16(p.data() + 2, 21);  // longer than the buffer
  EXPECT_FALSE(Parse(p));
  Put16(p.data() + 2, 20);
  EXPECT_TRUE(Parse(p));
  p[0] = 0x44;  // header length 16
  EXPECT_FALSE(Parse(p));
  std::vector<uint8_t> six(40, 0);
  six[0] = 0x60;
  Put16(six.data() + 4, 1);
  EXPECT_FALSE(Parse(six));
  EXPECT_FALSE(Parse({}));
}

TEST(Packet, BuiltPacketsCarryValidChecksums) {
  std::vector<uint8_t> data(333, 0xAB);
  ExpectValid(BuildUDP({A("192.0.2.53"), 53}, {A("172.19.0.1"), 5353}, data, 64, 7));
  ExpectValid(BuildUDP({A("2001:db8::1"), 53}, {A("fdfe::1"), 5353}, data, 64, 0));
  auto udp = BuildUDP({A("192.0.2.53"), 53}, {A("172.19.0.1"), 5353}, data, 33, 0x1234);
  auto ip = Parse(udp);
  EXPECT_EQ(ip->source(), A("192.0.2.53"));
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(ip->source_port(), 53);
  EXPECT_EQ(ip->destination_port(), 5353);
  EXPECT_EQ(udp[8], 33);
  EXPECT_EQ(Get16(udp.data() + 4), 0x1234);
}

// Complete checksums are repaired as complements, offloaded (partial) ones
// as the pseudo-header sums they hold, ports left out; up to super-packet
// sizes, completing the partial one afterwards gives the full checksum.
TEST(Packet, IncrementalTCPRewriteMatchesAFullRecompute) {
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    const bool v4 = i % 2 == 0;
    const bool partial = i % 4 >= 2;
    std::vector<uint8_t> payload(partial && i % 8 >= 4 ? 60000 + rng() % 5400 : rng() % 1500);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    auto from = v4 ? netip::AddrPort(A("172.19.0.1"), static_cast<uint16_t>(rng()))
                   : netip::AddrPort(A("fdfe::1"), static_cast<uint16_t>(rng()));
    auto to = v4 ? netip::AddrPort(A("198.51.100.7"), 443) : netip::AddrPort(A("2001:db8::7"), 443);
    // A TCP segment: the UDP builder's packet with a 20-byte TCP header.
    auto p = BuildUDP(from, to, {}, 64, 1);
    size_t h = v4 ? 20 : 40;
    std::vector<uint8_t> tcp(p.begin(), p.begin() + static_cast<long>(h));
    tcp.resize(h + 20 + payload.size(), 0);
    std::copy(payload.begin(), payload.end(), tcp.begin() + static_cast<long>(h + 20));
    if (v4) Put16(tcp.data() + 2, static_cast<uint16_t>(tcp.size()));
    else Put16(tcp.data() + 4, static_cast<uint16_t>(20 + payload.size()));
    tcp[v4 ? 9 : 6] = kTCP;
    tcp[h + 12] = 0x50;
    Put16(tcp.data() + h, from.port());
    Put16(tcp.data() + h + 2, to.port());
    auto ip = Parse(tcp);
    ASSERT_TRUE(ip) << i;
    ip->FixChecksums();
    if (partial) {
      // What a sender with checksum offload leaves in the field.
      auto pl = ip->payload();
      Put16(pl.data() + 16, PseudoHeaderChecksum(kTCP, {tcp.data() + (v4 ? 12 : 8), v4 ? 4u : 16u},
                                                 {tcp.data() + (v4 ? 16 : 24), v4 ? 4u : 16u},
                                                 static_cast<uint32_t>(pl.size())));
    }
    auto nsrc = v4 ? netip::AddrPort(A("172.19.0.2"), static_cast<uint16_t>(rng()))
                   : netip::AddrPort(A("fdfe::2"), static_cast<uint16_t>(rng()));
    auto ndst = v4 ? netip::AddrPort(A("172.19.0.1"), 7000) : netip::AddrPort(A("fdfe::1"), 7001);
    ip->RewriteTCP(nsrc, ndst, partial);
    if (partial) {
      ASSERT_TRUE(CompleteChecksum(tcp, h, 16));
    }
    auto full = tcp;
    Parse(full)->FixChecksums();
    ASSERT_EQ(tcp, full) << i << (partial ? " partial" : "");
  }
  std::vector<uint8_t> short_packet(30);
  EXPECT_FALSE(CompleteChecksum(short_packet, 20, 16)) << "field beyond the end";
  EXPECT_FALSE(CompleteChecksum(short_packet, 40, 0));
}

std::vector<uint8_t> Ping(const char* src, const char* dst, size_t total) {
  bool v4 = A(src).Is4();
  size_t h = v4 ? 20 : 40;
  std::vector<uint8_t> msg(total - h, 0x11);
  msg[0] = v4 ? 8 : 128;
  msg[1] = 0;
  Put16(msg.data() + 4, 0x4242);
  Put16(msg.data() + 6, 9);
  return BuildICMP(A(src), A(dst), msg, 64);
}

TEST(Packet, EchoReplyInPlace) {
  for (auto [src, dst] : {std::pair{"172.19.0.1", "172.19.0.2"}, std::pair{"fdfe::1", "2001:db8::7"}}) {
    auto p = Ping(src, dst, 84 + (A(src).Is4() ? 0 : 20));
    auto ip = Parse(p);
    ASSERT_TRUE(EchoReplyInPlace(*ip));
    EXPECT_EQ(ip->source(), A(dst));
    EXPECT_EQ(ip->destination(), A(src));
    EXPECT_EQ(ip->payload()[0], A(src).Is4() ? 0 : 129);
    ExpectValid(p);
    EXPECT_FALSE(EchoReplyInPlace(*ip));  // a reply is no request
  }
}

TEST(Packet, UnreachableSizes) {
  struct Case {
    const char* src;
    size_t size;
    uint32_t mtu;
    size_t want;  // 0: nothing sent
  } cases[] = {
      {"172.19.0.1", 84, 9000, 112},   // whole ping quoted
      {"172.19.0.1", 600, 9000, 0},    // over the minimum reassembly size
      {"172.19.0.1", 520, 9000, 548},  // the largest that fits
      {"fdfe::1", 1500, 9000, 1280},   // first 1232 bytes quoted
      {"fdfe::1", 100, 47, 0},         // no room for the IPv6 header
  };
  for (const auto& c : cases) {
    auto p = Ping(c.src, A(c.src).Is4() ? "192.0.2.1" : "2001:db8::1", c.size);
    auto e = BuildUnreachable(p, A(c.src).Is4() ? 1 : 3, c.mtu);
    EXPECT_EQ(e.size(), c.want) << c.src << " " << c.size;
    if (e.empty()) continue;
    ExpectValid(e);
    auto ip = Parse(e);
    EXPECT_EQ(ip->destination(), A(c.src));
    EXPECT_EQ(ip->payload()[0], A(c.src).Is4() ? 3 : 1);
  }
}

}  // namespace
}  // namespace quarl::packet
