#include "proxycore/transport/vmess/xudp.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::vmess {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
net::Socksaddr Addr(std::string_view s) { return *net::Socksaddr::Parse(s); }
const XUDPGlobalID kID = {1, 2, 3, 4, 5, 6, 7, 8};

// The first datagram opens the session (New, with the global ID), later
// ones are Keep frames with their own destination; each frame is one write.
TEST(XUDP, ClientFrames) {
  asio::io_context io;
  auto s = std::make_shared<MemConn>(io.get_executor());
  auto pc = NewXUDPConn(s, Addr("8.8.8.8:53"), kID);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes abc = {'a', 'b', 'c'}, xyz = {'x', 'y', 'z'};
    // Refused before anything is written, the session stays usable.
    Bytes over(kXUDPMaxPacketSize + 1, 0);
    EXPECT_FALSE(co_await pc->WriteTo(over, Addr("8.8.8.8:53")));
    auto longname = co_await pc->WriteTo(abc, net::Socksaddr::FromFqdn(std::string(256, 'a'), 53));
    EXPECT_FALSE(longname);
    if (!longname) {
        EXPECT_EQ(longname.error().Message(), "domain name too long");
      }
    EXPECT_EQ((co_await pc->WriteTo(abc, Addr("8.8.8.8:53"))).value_or(0), 3u);
    EXPECT_EQ((co_await pc->WriteTo(xyz, Addr("1.1.1.1:53"))).value_or(0), 3u);
    EXPECT_TRUE(co_await pc->WriteTo(xyz, Addr("[2001:db8::1]:53")));
    EXPECT_TRUE(co_await pc->WriteTo(xyz, net::Socksaddr::FromFqdn("a.b", 53)));
  }());
  ASSERT_EQ(s->writes.size(), 4u);
  EXPECT_EQ(s->writes[0], Hex("001400000101020035010808080801020304050607080003616263"));
  EXPECT_EQ(s->writes[1], Hex("000c000002010200350101010101000378797a"));
  EXPECT_EQ(s->writes[2],
            Hex("0018000002010200350320010db80000000000000000000000010003" "78797a"));
  EXPECT_EQ(s->writes[3], Hex("000c00000201020035020361" "2e62" "000378797a"));
  EXPECT_EQ(XUDPEndFrame(), Hex("000400000300"));
}

// Replies name their source (any remote: full cone), or none and come from
// the session's destination; KeepAlive is passed over, End ends the
// session; a short buffer cuts a datagram and consumes its frame; frames
// split anywhere read the same.
TEST(XUDP, ServerFrames) {
  Bytes in;
  auto add = [&in](std::string_view h) {
    auto b = Hex(h);
    in.insert(in.end(), b.begin(), b.end());
  };
  add("000c000002010200350101010101000378797a");  // from 1.1.1.1:53
  add("0004000004010002ffff");                    // KeepAlive with data
  add("0004000002010003616263");                  // no address: the destination
  add("000c0000020102003502036" "12e62" "000161");  // a.b:53, "a"
  add("0018000002010201bb0320010db80000000000000000000000010190");  // v6, 400 bytes
  in.insert(in.end(), 400, 'z');
  add("000400000300");
  for (size_t piece : {size_t(1), size_t(5), SIZE_MAX}) {
    asio::io_context io;
    auto s = std::make_shared<MemConn>(io.get_executor());
    s->input = in;
    s->read_limit = piece;
    auto pc = NewXUDPConn(s, Addr("8.8.8.8:53"), kID);
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes buf(100);
      auto a = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(a);
      if (a) {
        EXPECT_EQ(a->from, Addr("1.1.1.1:53"));
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + a->n), "xyz");
      }
      auto b = co_await pc->WaitReadFrom();
      EXPECT_TRUE(b);
      if (b) {
        EXPECT_EQ(b->from, Addr("8.8.8.8:53"));
        EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "abc");
        b->put();
      }
      auto c = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(c);
      if (c) {
        EXPECT_EQ(c->from, net::Socksaddr::FromFqdn("a.b", 53));
      }
      auto d = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(d);
      if (d) {
        EXPECT_EQ(d->n, 100u);
        EXPECT_EQ(d->from, Addr("[2001:db8::1]:443"));
      }
      auto end = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(end);
      if (!end) {
        EXPECT_TRUE(end.error().Is(ErrEOF));
      }
    }());
  }
}

TEST(XUDP, HostileFrames) {
  for (std::string_view h : {"0002", "000400000900", "0006000002010201", "0008000002010200350502"}) {
    SCOPED_TRACE(h);
    asio::io_context io;
    auto s = std::make_shared<MemConn>(io.get_executor());
    s->input = Hex(h);
    auto pc = NewXUDPConn(s, Addr("8.8.8.8:53"), kID);
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes buf(100);
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_FALSE(r.error().Is(ErrEOF));
      }
    }());
  }
}

}  // namespace
}  // namespace quarl::vmess
