#include <gtest/gtest.h>

#include "proxycore/constant/metadata.h"
#include "proxycore/transport/tuic/v4/protocol.h"
#include "proxycore/transport/tuic/v5/defrag.h"

namespace quarl::tuic {
namespace {

Bytes Hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

Address IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return Address{kAddrIPv4, {a, b, c, d}, port};
}

TEST(TuicWire, V4CommandEncodings) {
  v4::Packet p{.assoc_id = 0x01020304, .addr = IPv4(1, 2, 3, 4, 53), .data = {'a', 'b', 'c'}};
  Bytes out;
  p.WriteTo(out);
  EXPECT_EQ(out, Hex({4, 2, 1, 2, 3, 4, 0, 3, 1, 1, 2, 3, 4, 0, 0x35, 'a', 'b', 'c'}));
  EXPECT_EQ(out.size(), p.BytesLen());

  struct Case {
    Bytes got;
    Bytes want;
  };
  auto enc = [](const auto& c) {
    Bytes b;
    c.WriteTo(b);
    return b;
  };
  const Case cases[] = {
      {enc(v4::Heartbeat{}), Hex({4, 4})},
      {enc(v4::Response{true}), Hex({4, 0xFF, 0})},
      {enc(v4::Response{false}), Hex({4, 0xFF, 0xFF})},
      {enc(v4::Dissociate{9}), Hex({4, 3, 0, 0, 0, 9})},
      {enc(v5::Dissociate{9}), Hex({5, 3, 0, 9})},
      {enc(v5::Heartbeat{}), Hex({5, 4})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(enc(v4::Authenticate{}).size(), 34u);
  EXPECT_EQ(enc(v5::Authenticate{}).size(), 50u);
  EXPECT_EQ(v4::kPacketOverhead, 27u);
  EXPECT_EQ(v5::kPacketOverhead, 29u);
  EXPECT_EQ(v5::kMaxFragmentSize, 1170u);
  // The overheads are what an empty Packet to [::]:0 encodes to.
  Address v6{kAddrIPv6, Bytes(16, 0), 0};
  EXPECT_EQ(enc(v4::Packet{.addr = v6, .data = {}}).size(), v4::kPacketOverhead);
  EXPECT_EQ(enc(v5::Packet{.addr = v6, .data = {}}).size(), v5::kPacketOverhead);
}

TEST(TuicWire, V5PacketEncodingsAndRoundTrip) {
  v5::Packet whole{.assoc_id = 7, .pkt_id = 0x1234, .addr = IPv4(1, 2, 3, 4, 53), .data = {'a', 'b', 'c'}};
  Bytes out;
  whole.WriteTo(out);
  EXPECT_EQ(out, Hex({5, 2, 0, 7, 0x12, 0x34, 1, 0, 0, 3, 1, 1, 2, 3, 4, 0, 0x35, 'a', 'b', 'c'}));
  EXPECT_EQ(out.size(), whole.BytesLen());

  v5::Packet later{.assoc_id = 7, .pkt_id = 1, .frag_total = 2, .frag_id = 1, .addr = Address::None(),
                   .data = Bytes(5, 'x')};
  Bytes lo;
  later.WriteTo(lo);
  ASSERT_EQ(lo.size(), 16u);
  EXPECT_EQ(lo[10], 0xFF);

  Reader r(lo);
  auto back = v5::ReadPacket(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, Address::None());
  EXPECT_EQ(back->data, later.data);
  EXPECT_EQ(r.Consumed(), lo.size());
}

TEST(TuicWire, ReadAddressTable) {
  struct Case {
    Bytes in;
    bool v5;
    bool ok;
    uint8_t type;
    size_t addr_len;
    uint16_t port;
    size_t consumed;
    std::string text;
  };
  Bytes long_name = {0, 255};
  long_name.insert(long_name.end(), 255, 'a');
  long_name.insert(long_name.end(), {0, 80});
  const Case cases[] = {
      {Hex({0, 3, 'a', 'b', 'c', 1, 0xBB}), false, true, 0, 4, 443, 7, "abc:443"},
      {Hex({7, 0, 0x50}), false, true, 7, 0, 80, 3, "invalid AddrPort"},
      {Hex({7, 0, 0x50}), true, true, 7, 0, 80, 3, "invalid AddrPort"},
      {Hex({0xFF, 1, 2, 3}), true, true, 0xFF, 0, 0, 1, "invalid AddrPort"},
      {Hex({0xFF, 1, 2}), false, true, 0xFF, 0, 0x0102, 3, "invalid AddrPort"},  // v4 has no none type
      {Hex({1, 10, 0, 0, 1, 0, 80}), false, true, 1, 4, 80, 7, "10.0.0.1:80"},
      {Hex({2, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), true, true, 2, 16, 256, 19,
       "[2001:db8::1]:256"},
      {Hex({0, 3, 'a', ':', 'b', 0, 1}), true, true, 0, 4, 1, 7, "[a:b]:1"},
      {long_name, false, true, 0, 256, 80, 259, std::string(255, 'a') + ":80"},
      // Ends too early: in the name, in the IP, in the port, before the type.
      {Hex({0, 3, 'a'}), false, false, 0, 0, 0, 0, ""},
      {Hex({1, 10, 0}), true, false, 0, 0, 0, 0, ""},
      {Hex({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, false, 0, 0, 0, 0, ""},
      {Hex({}), true, false, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto a = ReadAddress(r, c.v5);
    ASSERT_EQ(bool(a), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(a.error().Is(ErrUnexpectedEOF));
      continue;
    }
    EXPECT_EQ(a->type, c.type) << c.text;
    EXPECT_EQ(a->addr.size(), c.addr_len) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(r.Consumed(), c.consumed) << c.text;
    EXPECT_EQ(a->String(), c.text);
    Bytes back;
    a->WriteTo(back);
    if (c.type != 0xFF || c.v5) {
      EXPECT_EQ(back, Bytes(c.in.begin(), c.in.begin() + c.consumed)) << c.text;
    }
  }
}

TEST(TuicWire, SocksAddrAndDestinations) {
  EXPECT_EQ(Address({7, {}, 80}).SocksAddr(), Hex({0, 0, 0x50}));
  EXPECT_EQ(Address::None().SocksAddr(), Hex({0, 0, 0}));
  EXPECT_EQ(IPv4(1, 2, 3, 4, 53).SocksAddr(), Hex({1, 1, 2, 3, 4, 0, 53}));
  Address name{kAddrDomain, {3, 'a', 'b', 'c'}, 443};
  EXPECT_EQ(name.SocksAddr(), Hex({3, 3, 'a', 'b', 'c', 1, 0xBB}));
  EXPECT_EQ(name.Socksaddr()->String(), "abc:443");
  // An IPv4 type carrying 16 bytes, or an empty name, is no destination.
  EXPECT_FALSE(Address({kAddrIPv4, Bytes(16, 1), 1}).Socksaddr());
  EXPECT_FALSE(Address({kAddrDomain, {0}, 1}).Socksaddr());

  auto mapped = NewAddressAddrPort(*netip::Addr::Parse("::ffff:10.0.0.1"), 80);
  EXPECT_EQ(mapped, IPv4(10, 0, 0, 1, 80));
  auto invalid = NewAddressAddrPort(netip::Addr{}, 5);
  EXPECT_EQ(invalid.type, kAddrIPv6);
  EXPECT_TRUE(invalid.addr.empty());

  constant::Metadata m;
  m.DstPort = 8080;
  EXPECT_EQ(*NewAddress(m), Address({kAddrDomain, {0}, 8080}));  // neither host nor IP
  m.DstIP = *netip::Addr::Parse("::ffff:1.2.3.4");
  EXPECT_EQ(NewAddress(m)->type, kAddrIPv6);  // a mapped destination IP stays 16 bytes
  m.Host = "example.org";
  EXPECT_EQ(NewAddress(m)->String(), "example.org:8080");
  m.Host = std::string(256, 'h');
  EXPECT_TRUE(NewAddress(m).error().Is(ErrHostTooLong));
  m.Host = std::string(255, 'h');
  EXPECT_EQ(NewAddress(m)->addr.size(), 256u);

  auto fq = NewAddressSocksaddr(net::Socksaddr::FromFqdn("192.168.1.1", 9));
  EXPECT_EQ(*fq, IPv4(192, 168, 1, 1, 9));  // an IP text goes as an IP
}

TEST(TuicWire, CommandReadersCheckTheType) {
  struct Case {
    uint8_t type;
    std::string v4_text;
    std::string v5_text;
  };
  const Case cases[] = {
      {0x05, "UnknowCommand: 0x5", "UnknowCommand: 0x5"},
      {0x07, "UnknowCommand: 0x7", "UnknowCommand: 0x7"},
      {0xFF, "Response", "UnknowCommand: 0xff"},
      {0x04, "Heartbeat", "Heartbeat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v4::CommandTypeString(c.type), c.v4_text);
    EXPECT_EQ(v5::CommandTypeString(c.type), c.v5_text);
  }
  Bytes body;
  Reader r4(body), r5(body);
  EXPECT_EQ(v4::ReadPacketWithHead({4, v4::kHeartbeat}, r4).error().Message(), "error command type: Heartbeat");
  EXPECT_EQ(v5::ReadPacketWithHead({5, v5::kHeartbeat}, r5).error().Message(), "error command type: Heartbeat");
  EXPECT_EQ(v4::ReadConnectWithHead({4, v4::kPacket}, r4).error().Message(), "error command type: Packet");
  EXPECT_EQ(v5::ReadConnectWithHead({5, 0xFF}, r5).error().Message(), "error command type: UnknowCommand: 0xff");

  // The version byte is not checked by the readers.
  Bytes hb = Hex({9, 4});
  Reader rh(hb);
  auto h = v5::ReadCommandHead(rh);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ver, 9);
  EXPECT_TRUE(v5::ReadHeartbeatWithHead(*h, rh));

  // A Packet whose data ends early fails with the short read.
  Bytes cut = Hex({4, 2, 0, 0, 0, 1, 0, 9, 1, 1, 2, 3, 4, 0, 53, 'x'});
  Reader rc(cut);
  EXPECT_TRUE(v4::ReadPacket(rc).error().Is(ErrUnexpectedEOF));
  Bytes resp = Hex({4, 0xFF, 0xFF});
  Reader rr(resp);
  EXPECT_FALSE(v4::ReadResponse(rr)->ok);
}

TEST(TuicWire, V4TokenIsBlake3OfTheText) {
  // BLAKE3("") = af1349b9...
  auto t = v4::GenTKN("");
  EXPECT_EQ(t[0], 0xaf);
  EXPECT_EQ(t[1], 0x13);
  EXPECT_EQ(t[31], 0x62);
  EXPECT_NE(v4::GenTKN("a"), v4::GenTKN("b"));
}

v5::Packet Frag(uint16_t id, uint8_t total, uint8_t n, Bytes data, Address a = Address::None()) {
  return v5::Packet{.assoc_id = 1, .pkt_id = id, .frag_total = total, .frag_id = n, .addr = std::move(a),
                    .data = std::move(data)};
}

TEST(TuicDefrag, Reassembly) {
  using Clock = v5::Defragger::Clock;
  const Clock::time_point t0{};
  const Address dst = IPv4(1, 2, 3, 4, 53);
  v5::Defragger d;

  // Unfragmented packets pass through, total 0 included.
  EXPECT_EQ(d.Feed(Frag(1, 1, 0, {1}, dst), t0)->data, Bytes{1});
  EXPECT_EQ(d.Feed(Frag(1, 0, 0, {2}, dst), t0)->data, Bytes{2});
  // An impossible fragment number is dropped and keeps nothing.
  EXPECT_FALSE(d.Feed(Frag(1, 2, 2, {3}), t0));
  EXPECT_EQ(d.Pending(), 0u);

  // Order 2, 0, 1 joins as 0, 1, 2 with fragment 0's address; a duplicate
  // does not complete early.
  EXPECT_FALSE(d.Feed(Frag(5, 3, 2, {'c'}), t0));
  EXPECT_FALSE(d.Feed(Frag(5, 3, 0, {'a'}, dst), t0));
  EXPECT_FALSE(d.Feed(Frag(5, 3, 0, {'z'}, dst), t0));
  auto whole = d.Feed(Frag(5, 3, 1, {'b'}), t0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(whole->addr, dst);
  EXPECT_EQ(whole->frag_total, 1);
  EXPECT_EQ(d.Pending(), 0u);

  // A fragment whose total disagrees throws the kept ones away.
  EXPECT_FALSE(d.Feed(Frag(6, 2, 0, {'a'}, dst), t0));
  EXPECT_FALSE(d.Feed(Frag(6, 3, 1, {'b'}), t0));
  EXPECT_FALSE(d.Feed(Frag(6, 3, 0, {'a'}, dst), t0));
  EXPECT_EQ(d.Feed(Frag(6, 3, 2, {'c'}), t0)->data, Bytes({'a', 'b', 'c'}));

  // Fragments left alone for more than 10 s are forgotten; fragments that
  // keep coming renew the age.
  EXPECT_FALSE(d.Feed(Frag(7, 2, 0, {'a'}, dst), t0));
  EXPECT_FALSE(d.Feed(Frag(8, 3, 0, {'a'}, dst), t0));
  EXPECT_FALSE(d.Feed(Frag(8, 3, 1, {'b'}), t0 + std::chrono::seconds(9)));
  const auto late = t0 + std::chrono::seconds(11);
  EXPECT_FALSE(d.Feed(Frag(7, 2, 1, {'b'}), late));  // starts a new bag
  EXPECT_EQ(d.Feed(Frag(8, 3, 2, {'c'}), late)->data, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(d.Pending(), 1u);
}

TEST(TuicDefrag, FragmentSplitsAtTheSize) {
  v5::Packet p{.assoc_id = 3, .pkt_id = 77, .addr = IPv4(1, 2, 3, 4, 53), .data = Bytes(3000, 7)};
  auto f = v5::Fragment(p, 1170);
  ASSERT_EQ(f.size(), 3u);
  const size_t sizes[] = {1170, 1170, 660};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i].frag_total, 3);
    EXPECT_EQ(f[i].frag_id, i);
    EXPECT_EQ(f[i].pkt_id, 77);
    EXPECT_EQ(f[i].data.size(), sizes[i]);
    EXPECT_EQ(f[i].addr, i == 0 ? p.addr : Address::None());
  }
  EXPECT_EQ(v5::Fragment(v5::Packet{.addr = {}, .data = Bytes(1170)}, 1170).size(), 1u);
  EXPECT_EQ(v5::Fragment(v5::Packet{.addr = {}, .data = Bytes(1171)}, 1170).size(), 2u);
  EXPECT_EQ(v5::Fragment(v5::Packet{.addr = {}, .data = {}}, 1170).size(), 1u);
  EXPECT_TRUE(v5::Fragment(v5::Packet{.addr = {}, .data = Bytes(256)}, 1).empty());  // more than 255 fragments

  v5::Defragger d;
  std::optional<v5::Packet> back;
  for (auto it = f.rbegin(); it != f.rend(); ++it) back = d.Feed(*it);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, p.data);
}

}  // namespace
}  // namespace quarl::tuic
