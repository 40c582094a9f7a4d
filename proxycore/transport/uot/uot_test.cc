#include "proxycore/transport/uot/uot.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::uot {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

net::Socksaddr Addr(std::string_view s) { return *net::Socksaddr::Parse(s); }

// Frames carry address types 0/1/2; version 2 puts its request header (flag
// 0, SOCKS address) ahead of the first datagram only; the peer's frames
// split across reads decode, and a longer datagram is cut to the buffer.
TEST(UoT, Framing) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  auto pc = NewConn(s, Addr("1.2.3.4:53"), true);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes a = {'a'}, bc = {'b', 'c'}, none;
    auto d1 = Addr("1.2.3.4:53"), d2 = Addr("[2001:db8::1]:80"), d3 = Addr("ex.com:7");
    co_await pc->WriteTo(a, d1);
    co_await pc->WriteTo(bc, d2);
    co_await pc->WriteTo(none, d3);
  }());
  ASSERT_EQ(s->writes.size(), 3u);
  EXPECT_EQ(s->writes[0], (Bytes{0, 1, 1, 2, 3, 4, 0, 53, 0, 1, 2, 3, 4, 0, 53, 0, 1, 'a'}));
  EXPECT_EQ(s->writes[1].size(), 1u + 16 + 2 + 2 + 2);
  EXPECT_EQ(s->writes[1][0], 1);
  EXPECT_EQ(s->writes[2], (Bytes{2, 6, 'e', 'x', '.', 'c', 'o', 'm', 0, 7, 0, 0}));

  // Version 1: frames only. The same bytes read back through a peer.
  auto v1 = std::make_shared<MemConn>(io.get_executor());
  auto pc1 = NewConn(v1, Addr("1.2.3.4:53"), false);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes xyz = {'x', 'y', 'z'}, big(300, 7);
    auto d1 = Addr("9.9.9.9:99"), d2 = Addr("ex.com:7");
    co_await pc1->WriteTo(xyz, d1);
    co_await pc1->WriteTo(big, d2);
  }());
  EXPECT_EQ(v1->writes[0][0], 0);
  auto in = std::make_shared<MemConn>(io.get_executor());
  in->input = v1->Written();
  in->read_limit = 3;
  auto rd = NewConn(in, {}, false);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes buf(100);
    auto p = co_await rd->ReadFrom(buf);
    EXPECT_EQ(p->n, 3u);
    EXPECT_EQ(p->from, Addr("9.9.9.9:99"));
    auto q = co_await rd->ReadFrom(buf);
    EXPECT_EQ(q->n, 100u);
    EXPECT_EQ(q->from.fqdn, "ex.com");
    auto e = co_await rd->ReadFrom(buf);
    EXPECT_TRUE(!e && e.error().Is(ErrEOF));
  }());
}

// A datagram over 65535 bytes is refused and nothing reaches the stream; the
// next datagram goes out in step.
TEST(UoT, OversizedDatagramKeepsStream) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  auto pc = NewConn(s, Addr("1.2.3.4:53"), true);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes huge(65536, 1), max(65535, 1);
    auto d = Addr("1.2.3.4:53");
    auto big = co_await pc->WriteTo(huge, d);
    EXPECT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "datagram too large: 65536 bytes");
    auto ok = co_await pc->WriteTo(max, d);
    EXPECT_TRUE(ok);
  }());
  ASSERT_EQ(s->writes.size(), 1u);
  EXPECT_EQ(s->writes[0].size(), 8u + 9 + 65535);
  EXPECT_EQ(s->writes[0][0], 0);  // the request header still leads
}

}  // namespace
}  // namespace quarl::uot
