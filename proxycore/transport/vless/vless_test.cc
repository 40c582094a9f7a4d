#include "proxycore/transport/vless/vless.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::vless {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

const utils::UUID kID = *utils::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");

Bytes IDBytes() { return Bytes(kID.bytes.begin(), kID.bytes.end()); }

TEST(Vless, RequestHeaders) {
  struct Case {
    const char* name;
    std::string host;
    const char* ip;
    uint16_t port;
    bool udp, mux, vision;
    Bytes payload;
    Bytes tail;  // after version and id
  };
  Bytes flow = {0x0a, 0x10};
  flow.insert(flow.end(), kXRV.begin(), kXRV.end());
  Bytes vision_tail = {18};
  vision_tail.insert(vision_tail.end(), flow.begin(), flow.end());
  vision_tail.insert(vision_tail.end(), {1, 0x01, 0xbb, 2, 3, 'a', '.', 'b'});
  const Case cases[] = {
      // The documented 26-byte request.
      {"ipv4", "", "1.2.3.4", 443, false, false, false, {}, {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4}},
      {"name+payload", "ex.com", "1.2.3.4", 80, false, false, false, {9, 9},
       {0, 1, 0, 80, 2, 6, 'e', 'x', '.', 'c', 'o', 'm', 9, 9}},
      {"ipv6 udp", "", "2001:db8::1", 53, true, false, false, {},
       {0, 2, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"mapped ipv4", "", "::ffff:10.0.0.1", 53, false, false, false, {},
       {0, 1, 0, 53, 1, 10, 0, 0, 1}},
      {"mux", "", "1.2.3.4", 53, true, true, false, {7}, {0, 3, 7}},
      {"vision", "a.b", "", 443, false, false, true, {}, vision_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netip::Addr ip = *c.ip ? *netip::Addr::Parse(c.ip) : netip::Addr();
    auto dst = NewDstAddr(c.host, ip, c.port, c.udp, c.mux);
    ASSERT_TRUE(dst);
    Bytes addons = c.vision ? EncodeAddons({.Flow = std::string(kXRV), .Seed = {}}) : Bytes{};
    auto req = EncodeRequest(kID, addons, *dst, c.payload);
    Bytes want = {0};
    auto id = IDBytes();
    want.insert(want.end(), id.begin(), id.end());
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(req, want);
    if (std::string_view(c.name) == "ipv4") {
      EXPECT_EQ(req.size(), 26u);
    }
  }
  // A name the one-byte length cannot carry fails before anything exists.
  auto longname = NewDstAddr(std::string(256, 'a'), {}, 1, false, false);
  ASSERT_FALSE(longname);
  EXPECT_EQ(longname.error().Message(), "domain name too long");
  EXPECT_TRUE(NewDstAddr(std::string(255, 'a'), {}, 1, false, false));
}

TEST(Vless, EmptyUserRefused) {
  auto c = NewClient("", std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "empty uuid");
  auto named = NewClient("example", std::nullopt);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->id().String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
}

// The header goes out with the first payload in one write, once; the
// response header is consumed before the first bytes; then the connection
// steps aside.
TEST(Vless, StreamConn) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  s->input = {0, 3, 'x', 'y', 'z', 'd', 'a', 't', 'a'};
  s->read_limit = 2;
  auto client = NewClient(kID.String(), std::nullopt);
  auto dst = NewDstAddr("", *netip::Addr::Parse("1.2.3.4"), 443, false, false);
  auto c = client->StreamConn(s, *dst);
  ASSERT_TRUE(c);
  auto* conn = dynamic_cast<Conn*>(c->get());
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(net::NeedHandshake(conn));
  EXPECT_TRUE(conn->ReaderPossiblyReplaceable());
  EXPECT_TRUE(conn->WriterPossiblyReplaceable());
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes hello = {'h', 'i'};
    EXPECT_EQ((co_await (*c)->Write(hello)).value_or(0), 2u);
    EXPECT_EQ((co_await (*c)->Write(hello)).value_or(0), 2u);
    std::string got;
    std::array<uint8_t, 16> buf;
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, "data");
  }());
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(s->writes[0].size(), 28u);
  EXPECT_EQ(s->writes[1], (Bytes{'h', 'i'}));
  EXPECT_FALSE(net::NeedHandshake(conn));
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_FALSE(conn->ReaderPossiblyReplaceable());
  EXPECT_FALSE(conn->WriterPossiblyReplaceable());
  EXPECT_EQ(conn->Upstream(), s.get());
}

TEST(Vless, BadResponseVersion) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  s->input = {1, 0, 'd'};
  auto c = std::make_shared<Conn>(s, kID, Bytes{}, DstAddr{});
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 16> buf;
    auto n = co_await c->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
        EXPECT_EQ(n.error().Message(), "unexpected response version");
      }
  }());
}

// Datagram frames: one write each; over 65535 bytes refused with the
// session kept; a datagram larger than the read's buffer fails the read
// with "short buffer" and is passed over, the next read gets the next one.
TEST(Vless, PacketConn) {
  for (size_t piece : {size_t(1), size_t(3), SIZE_MAX}) {
    asio::io_context io;
    auto s = std::make_shared<MemConn>(io.get_executor());
    Bytes big(300, 'a');
    s->input = {0x01, 0x2c};
    s->input.insert(s->input.end(), big.begin(), big.end());
    s->input.insert(s->input.end(), {0, 0, 0, 3, 'b', 'c', 'd'});
    s->read_limit = piece;
    auto remote = *net::Socksaddr::Parse("1.2.3.4:53");
    auto pc = NewPacketConn(s, remote);
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes buf(100);
      auto a = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(a);
      if (!a) {
        EXPECT_EQ(a.error().Message(), "short buffer");
      }
      auto empty = co_await pc->ReadFrom(buf);
      EXPECT_EQ(empty ? empty->n : 99, 0u);
      if (empty) {
        EXPECT_EQ(empty->from, remote);
      }
      auto b = co_await pc->WaitReadFrom();
      EXPECT_TRUE(b);
      if (b) {
        EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "bcd");
        b->put();
      }
      Bytes over(kMaxPacketSize + 1, 1), max(kMaxPacketSize, 2), none;
      EXPECT_FALSE(co_await pc->WriteTo(over, remote));
      EXPECT_EQ((co_await pc->WriteTo(max, remote)).value_or(0), kMaxPacketSize);
      EXPECT_EQ((co_await pc->WriteTo(none, remote)).value_or(1), 0u);
    }());
    ASSERT_EQ(s->writes.size(), 2u);
    EXPECT_EQ(s->writes[0].size(), kMaxPacketSize + 2);
    EXPECT_EQ(s->writes[0][0], 0xff);
    EXPECT_EQ(s->writes[0][1], 0xff);
    EXPECT_EQ(s->writes[1], (Bytes{0, 0}));
  }
}

}  // namespace
}  // namespace quarl::vless
