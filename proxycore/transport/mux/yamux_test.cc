#include "proxycore/transport/mux/yamux.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/testing.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::yamux {
namespace {

namespace asio = boost::asio;
using net::testing::ConnPair;
using net::testing::RunCo;

using mux::testing::Bytes;
using mux::testing::Pattern;

std::vector<uint8_t> Frame(Header h, const std::vector<uint8_t>& body = {}) {
  if (h.type == kTypeData) h.length = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> out(kHeaderSize);
  EncodeHeader(h, std::span<uint8_t, kHeaderSize>(out.data(), kHeaderSize));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

asio::awaitable<Result<std::pair<Header, std::vector<uint8_t>>>> ReadFrame(net::Conn& c) {
  std::array<uint8_t, kHeaderSize> hb;
  if (auto r = co_await socks5::ReadFull(c, hb); !r) co_return Unexpected(r.error());
  Header h = DecodeHeader(hb);
  std::vector<uint8_t> body(h.type == kTypeData ? h.length : 0);
  if (auto r = co_await socks5::ReadFull(c, body); !r) co_return Unexpected(r.error());
  co_return std::make_pair(h, std::move(body));
}

TEST(YamuxHeader, EncodesAndChecksFrames) {
  struct Case {
    Header h;
    std::vector<uint8_t> wire;
  } cases[] = {
      {{0, kTypeWindowUpdate, kFlagSyn, 1, 0}, Bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})},
      {{0, kTypeWindowUpdate, kFlagAck, 1, 0}, Bytes({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0})},
      {{0, kTypeData, 0, 1, 2}, Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2})},
      {{0, kTypeData, kFlagFin, 1, 0}, Bytes({0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0})},
      {{0, kTypePing, kFlagSyn, 0, 7}, Bytes({0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7})},
      {{0, kTypeGoAway, 0, 0, 1}, Bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {{0, kTypeWindowUpdate, kFlagRst, 0x01020304, 0xa0b0c0d0},
       Bytes({0, 1, 0, 8, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0})},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kHeaderSize> out;
    EncodeHeader(c.h, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.wire);
    Header b = DecodeHeader(std::span<const uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize));
    EXPECT_EQ(std::tie(b.version, b.type, b.flags, b.sid, b.length),
              std::tie(c.h.version, c.h.type, c.h.flags, c.h.sid, c.h.length));
    EXPECT_FALSE(CheckHeader(c.h));
  }
  EXPECT_EQ(CheckHeader({1, kTypeData, 0, 1, 0})->Message(), "yamux: invalid protocol version 1");
  EXPECT_EQ(CheckHeader({0, 4, 0, 1, 0})->Message(), "yamux: invalid frame type 4");
  // A length is bounded before anything is allocated for it.
  EXPECT_EQ(CheckHeader({0, kTypeData, 0, 1, 0xffffffff})->Message(),
            "yamux: data frame of 4294967295 bytes");
  EXPECT_FALSE(CheckHeader({0, kTypeWindowUpdate, 0, 1, 0xffffffff}));
}

// Many streams at once with more than a window each way; every stream's
// client half-closes after sending and still reads the whole reply.
TEST(YamuxSession, ConcurrentStreamsWithHalfClose) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = NewClient(a);
  auto server = NewServer(b);
  mux::testing::ExpectConcurrentStreamsWithHalfClose(io, client, server);
}

// The server acknowledges a stream before anyone accepts it, answers pings
// with their value, and a client's sender stops at the window until an
// update arrives.
TEST(YamuxWire, AckPingAndWindow) {
  asio::io_context io;
  auto [raw, b] = ConnPair(io);
  auto server = NewServer(b);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto open = Frame({0, kTypeWindowUpdate, kFlagSyn, 1, 0});
    EXPECT_TRUE(co_await raw->Write(open));
    auto f = co_await ReadFrame(*raw);
    EXPECT_EQ(f->first.type, kTypeWindowUpdate);
    EXPECT_EQ(f->first.flags, kFlagAck);
    EXPECT_EQ(f->first.sid, 1u);
    auto ping = Frame({0, kTypePing, kFlagSyn, 0, 0xdeadbeef});
    EXPECT_TRUE(co_await raw->Write(ping));
    f = co_await ReadFrame(*raw);
    EXPECT_EQ(f->first.type, kTypePing);
    EXPECT_EQ(f->first.flags, kFlagAck);
    EXPECT_EQ(f->first.length, 0xdeadbeefu);

    auto s = co_await server->Accept();
    EXPECT_TRUE(s);
    auto data = Pattern(kInitialWindow + 100, 1);
    auto wrote = std::make_shared<net::Event>();
    asio::co_spawn(
        io,
        [&, wrote]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await (*s)->Write(data));
          wrote->Fire();
        },
        asio::detached);
    size_t got = 0;
    while (got < kInitialWindow) {
      f = co_await ReadFrame(*raw);
      EXPECT_EQ(f->first.type, kTypeData);
      EXPECT_LE(f->first.length, kMaxFrameSize);
      got += f->second.size();
    }
    EXPECT_EQ(got, kInitialWindow);
    EXPECT_FALSE(wrote->Fired());
    auto upd = Frame({0, kTypeWindowUpdate, 0, 1, 60});
    EXPECT_TRUE(co_await raw->Write(upd));
    f = co_await ReadFrame(*raw);
    EXPECT_EQ(f->second.size(), 60u);
    EXPECT_TRUE(co_await raw->Write(upd));
    f = co_await ReadFrame(*raw);
    EXPECT_EQ(f->second.size(), 40u);
    co_await net::WaitAny(wrote.get());

    // RST aborts the stream both ways.
    auto rst = Frame({0, kTypeWindowUpdate, kFlagRst, 1, 0});
    EXPECT_TRUE(co_await raw->Write(rst));
    std::array<uint8_t, 4> buf;
    auto n = co_await (*s)->Read(buf);
    EXPECT_TRUE(!n && n.error().Message() == "yamux: stream reset");
  }());
  server->Close();
}

// Keepalive: pings go out, each with a new value; an answered one keeps
// the session, one left unanswered ends it (the carrier is closed).
TEST(YamuxKeepAlive, PingsGoOutAndAnUnansweredOneEndsTheSession) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto [a, raw] = ConnPair(io);
  auto client = NewClient(a, {.keep_alive_interval = 30ms, .ping_timeout = 1s});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto f = co_await ReadFrame(*raw);
    EXPECT_TRUE(f && f->first.type == kTypePing && f->first.flags == kFlagSyn &&
                f->first.sid == 0);
    uint32_t first = f ? f->first.length : 0;
    auto ack = Frame({0, kTypePing, kFlagAck, 0, first});
    EXPECT_TRUE(co_await raw->Write(ack));
    f = co_await ReadFrame(*raw);
    EXPECT_TRUE(f && f->first.type == kTypePing && f->first.flags == kFlagSyn);
    EXPECT_NE(f ? f->first.length : first, first);
    // This one is not answered.
    f = co_await ReadFrame(*raw);
    EXPECT_FALSE(f);
  }());
  EXPECT_TRUE(client->IsClosed());
}

// A frame that breaks the protocol ends the session with a go-away that says
// so; nothing else is affected.
TEST(YamuxWire, ProtocolErrorsEndTheSession) {
  // A frame within the bound but beyond what the stream's window allows.
  {
    asio::io_context io;
    auto [raw, b] = ConnPair(io);
    auto server = NewServer(b);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto open = Frame({0, kTypeWindowUpdate, kFlagSyn, 1, 0});
      auto half = Frame({0, kTypeData, 0, 1, 0}, std::vector<uint8_t>(kInitialWindow / 2 + 1, 0));
      EXPECT_TRUE(co_await raw->Write(open));
      EXPECT_TRUE(co_await raw->Write(half));
      EXPECT_TRUE(co_await raw->Write(half));
      // Nothing is read here, so no window update can make room.
      auto ack = co_await ReadFrame(*raw);
      EXPECT_EQ(ack->first.flags, kFlagAck);
      auto f = co_await ReadFrame(*raw);
      EXPECT_TRUE(f && f->first.type == kTypeGoAway &&
                  f->first.length == kGoAwayProtocolError);
      std::array<uint8_t, 4> buf;
      EXPECT_FALSE(co_await raw->Read(buf));  // then the carrier closes
      EXPECT_TRUE(server->IsClosed());
    }());
  }
  struct Case {
    std::vector<uint8_t> bad;
  } cases[] = {
      {Frame({1, kTypeData, 0, 1, 0})},
      {Frame({0, 9, 0, 1, 0})},
      // Only the header: the length alone is refused.
      {std::vector<uint8_t>(Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 1}))},
      {Frame({0, kTypeWindowUpdate, kFlagSyn, 2, 0})},  // the server's own parity
      {Frame({0, kTypeWindowUpdate, kFlagSyn, 1, 0})},  // stream 1 is open already
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [raw, b] = ConnPair(io);
    auto server = NewServer(b);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto open = Frame({0, kTypeWindowUpdate, kFlagSyn, 1, 0});
      EXPECT_TRUE(co_await raw->Write(open));
      auto s = co_await server->Accept();
      auto ack = co_await ReadFrame(*raw);
      EXPECT_EQ(ack->first.flags, kFlagAck);
      EXPECT_TRUE(co_await raw->Write(c.bad));
      auto f = co_await ReadFrame(*raw);
      EXPECT_TRUE(f);
      if (f) {
        EXPECT_EQ(f->first.type, kTypeGoAway);
        EXPECT_EQ(f->first.length, kGoAwayProtocolError);
      }
      std::array<uint8_t, 4> buf;
      EXPECT_FALSE(co_await raw->Read(buf));
      EXPECT_FALSE(co_await (*s)->Read(buf));
      EXPECT_TRUE(server->IsClosed());
    }());
  }
}

}  // namespace
}  // namespace quarl::yamux
