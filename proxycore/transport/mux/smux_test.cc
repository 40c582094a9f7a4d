#include "proxycore/transport/mux/smux.h"

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/testing.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::smux {
namespace {

namespace asio = boost::asio;
using net::testing::ConnPair;
using net::testing::RunCo;

using mux::testing::Bytes;
using mux::testing::Pattern;

asio::awaitable<Result<std::vector<uint8_t>>> ReadAll(net::Conn& c) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 7000> buf;
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return out;
      co_return Unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(SmuxHeader, EncodesAndChecksFrames) {
  struct Case {
    Header h;
    std::vector<uint8_t> wire;
  } cases[] = {
      {{1, kCmdSyn, 0, 3}, Bytes({1, 0, 0, 0, 3, 0, 0, 0})},
      {{1, kCmdPsh, 2, 3}, Bytes({1, 2, 2, 0, 3, 0, 0, 0})},
      {{1, kCmdFin, 0, 3}, Bytes({1, 1, 0, 0, 3, 0, 0, 0})},
      {{1, kCmdNop, 0, 0}, Bytes({1, 3, 0, 0, 0, 0, 0, 0})},
      {{2, kCmdUpd, 8, 0x01020304}, Bytes({2, 4, 8, 0, 4, 3, 2, 1})},
      {{1, kCmdPsh, 65535, 0xfffffffe}, Bytes({1, 2, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kHeaderSize> out;
    EncodeHeader(c.h, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.wire);
    Header back = DecodeHeader(std::span<const uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize));
    EXPECT_EQ(back.version, c.h.version);
    EXPECT_EQ(back.cmd, c.h.cmd);
    EXPECT_EQ(back.length, c.h.length);
    EXPECT_EQ(back.sid, c.h.sid);
    EXPECT_FALSE(CheckHeader(c.h, c.h.version).has_value());
  }
  struct Bad {
    Header h;
    uint8_t session;
    const char* err;
  } bad[] = {
      {{3, kCmdPsh, 0, 1}, 1, "smux: invalid protocol version 3"},
      {{2, kCmdPsh, 0, 1}, 1, "smux: invalid protocol version 2"},
      {{1, 5, 0, 1}, 1, "smux: invalid command 5"},
      {{1, kCmdUpd, 8, 1}, 1, "smux: window update in a version 1 session"},
      {{2, kCmdUpd, 7, 1}, 2, "smux: window update of 7 bytes"},
  };
  for (const auto& b : bad) {
    auto e = CheckHeader(b.h, b.session);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Message(), b.err);
  }
}

class SmuxVersions : public ::testing::TestWithParam<uint8_t> {};

// Many streams at once each way, large enough to run through the receive
// budget and, in version 2, the stream windows many times over.
TEST_P(SmuxVersions, ManyConcurrentStreamsEchoLargeTransfers) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  Config cfg{.version = GetParam(), .max_receive_buffer = 256 * 1024};
  auto client = NewClient(a, cfg);
  auto server = NewServer(b, cfg);
  constexpr int kStreams = 40;
  constexpr size_t kSize = 300 * 1000;
  mux::testing::ServeAll(io, server, [](net::ConnPtr s) -> asio::awaitable<void> {
    std::array<uint8_t, 40000> buf;
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      if (!co_await s->Write({buf.data(), *n})) break;
    }
    (void)s->Close();
  });
  int ok = 0;
  RunCo(io, mux::testing::AllAtOnce(io, kStreams, [&](int i) -> asio::awaitable<void> {
            auto s = co_await client->Open();
            EXPECT_TRUE(s) << s.error().Message();
            if (s) {
              auto data = Pattern(kSize + i, i);
              auto reader = [&](net::ConnPtr c, size_t want) -> asio::awaitable<void> {
                std::vector<uint8_t> got;
                std::array<uint8_t, 5000> buf;
                while (got.size() < want) {
                  auto n = co_await c->Read(buf);
                  if (!n) break;
                  got.insert(got.end(), buf.begin(), buf.begin() + *n);
                }
                if (got == Pattern(want, i)) ++ok;
              };
              auto rd = std::make_shared<net::Event>();
              asio::co_spawn(io, reader(*s, data.size()), [rd](std::exception_ptr) { rd->Fire(); });
              for (size_t off = 0; off < data.size(); off += 70000) {
                size_t k = std::min<size_t>(70000, data.size() - off);
                auto w = co_await (*s)->Write({data.data() + off, k});
                EXPECT_TRUE(w);
              }
              co_await net::WaitAny(rd.get());
              (void)(*s)->Close();
            }
  }));
  EXPECT_EQ(ok, kStreams);
  client->Close();
  server->Close();
}

INSTANTIATE_TEST_SUITE_P(Versions, SmuxVersions, ::testing::Values(1, 2));

// Reads one frame from a raw peer.
asio::awaitable<Result<std::pair<Header, std::vector<uint8_t>>>> ReadFrame(net::Conn& c) {
  std::array<uint8_t, kHeaderSize> hb;
  if (auto r = co_await socks5::ReadFull(c, hb); !r) co_return Unexpected(r.error());
  Header h = DecodeHeader(hb);
  std::vector<uint8_t> body(h.length);
  if (auto r = co_await socks5::ReadFull(c, body); !r) co_return Unexpected(r.error());
  co_return std::make_pair(h, std::move(body));
}

std::vector<uint8_t> Frame(Header h, std::vector<uint8_t> body = {}) {
  h.length = static_cast<uint16_t>(body.size());
  std::vector<uint8_t> out(kHeaderSize);
  EncodeHeader(h, std::span<uint8_t, kHeaderSize>(out.data(), kHeaderSize));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The client's first streams are 3 and 5; a write larger than a frame is
// split into frames of at most the frame size, even at the 65535 limit.
TEST(SmuxWire, SplitsLargeWritesIntoBoundedFrames) {
  for (uint32_t frame : {32768u, 65535u, 70000u}) {
    asio::io_context io;
    auto [a, raw] = ConnPair(io);
    auto client = NewClient(a, {.max_frame_size = frame});
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto s1 = co_await client->Open();
      auto s2 = co_await client->Open();
      EXPECT_TRUE(s1 && s2);
      auto data = Pattern(200000, 7);
      asio::co_spawn(io, (*s2)->Write(data), asio::detached);
      auto f = co_await ReadFrame(*raw);
      EXPECT_EQ(f->first.cmd, kCmdSyn);
      EXPECT_EQ(f->first.sid, 3u);
      f = co_await ReadFrame(*raw);
      EXPECT_EQ(f->first.cmd, kCmdSyn);
      EXPECT_EQ(f->first.sid, 5u);
      std::vector<uint8_t> got;
      while (got.size() < data.size()) {
        f = co_await ReadFrame(*raw);
        if (!f) break;
        EXPECT_EQ(f->first.cmd, kCmdPsh);
        EXPECT_EQ(f->first.sid, 5u);
        EXPECT_LE(f->first.length, std::min<uint32_t>(frame, 65535));
        EXPECT_GT(f->first.length, 0u);
        got.insert(got.end(), f->second.begin(), f->second.end());
      }
      EXPECT_EQ(got, data);
      (void)(*s2)->Close();
      f = co_await ReadFrame(*raw);
      EXPECT_EQ(f->first.cmd, kCmdFin);
      EXPECT_EQ(f->first.sid, 5u);
    }());
    client->Close();
  }
}

// A peer's FIN ends the stream after its data; data for unknown streams,
// NOPs and duplicate SYNs are passed over; zero-length data is harmless.
TEST(SmuxWire, ServerDeliversDataThenEndOfStream) {
  asio::io_context io;
  auto [raw, b] = ConnPair(io);
  auto server = NewServer(b);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> out;
    const std::vector<std::vector<uint8_t>> frames{Frame({1, kCmdSyn, 0, 3}), Frame({1, kCmdNop, 0, 0}),
                   Frame({1, kCmdPsh, 0, 3}, Bytes({'h', 'i'})), Frame({1, kCmdSyn, 0, 3}),
                   Frame({1, kCmdPsh, 0, 99}, Bytes({'x'})), Frame({1, kCmdPsh, 0, 3}),
                   Frame({1, kCmdPsh, 0, 3}, Bytes({'!'})), Frame({1, kCmdFin, 0, 3})};
    for (const auto& f : frames) {
      out.insert(out.end(), f.begin(), f.end());
    }
    EXPECT_TRUE(co_await raw->Write(out));
    auto s = co_await server->Accept();
    EXPECT_TRUE(s);
    auto all = co_await ReadAll(**s);
    EXPECT_TRUE(all);
    EXPECT_EQ(*all, Bytes({'h', 'i', '!'}));
    // The stream cannot be written after the peer's FIN.
    const auto one = Bytes({1});
    EXPECT_FALSE(co_await (*s)->Write(one));
    EXPECT_EQ(server->NumStreams(), 1u);
    (void)(*s)->Close();
    EXPECT_EQ(server->NumStreams(), 0u);
  }());
}

// A peer cannot pile up streams nobody accepts: beyond the backlog its
// SYNs are ignored.
TEST(SmuxWire, UnacceptedStreamsAreBounded) {
  asio::io_context io;
  auto [raw, b] = ConnPair(io);
  auto server = NewServer(b);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto open = Frame({1, kCmdSyn, 0, 1});
    EXPECT_TRUE(co_await raw->Write(open));
    auto first = co_await server->Accept();
    EXPECT_TRUE(first);
    std::vector<uint8_t> out;
    for (uint32_t id = 3; id < 2 * (kAcceptBacklog + 10); id += 2) {
      auto f = Frame({1, kCmdSyn, 0, id});
      out.insert(out.end(), f.begin(), f.end());
    }
    auto mark = Frame({1, kCmdPsh, 0, 1}, Bytes({'!'}));
    out.insert(out.end(), mark.begin(), mark.end());
    EXPECT_TRUE(co_await raw->Write(out));
    // Data behind all the SYNs: once it is readable, every SYN was seen.
    std::array<uint8_t, 1> buf;
    EXPECT_EQ((co_await (*first)->Read(buf)).value_or(0), 1u);
    EXPECT_EQ(server->NumStreams(), 1 + kAcceptBacklog);
  }());
}

// A frame the session cannot understand ends the session (its carrier is
// closed and its streams fail), nothing else.
TEST(SmuxWire, BadFrameEndsOnlyThatSession) {
  struct Case {
    uint8_t version;
    std::vector<uint8_t> bad;
  } cases[] = {
      {1, Frame({3, kCmdPsh, 0, 3}, Bytes({1}))},
      {1, Frame({1, 9, 0, 3})},
      {1, Frame({1, kCmdUpd, 0, 3}, Bytes({0, 0, 0, 0, 0, 0, 0, 0}))},
      {2, Frame({2, kCmdUpd, 0, 3}, Bytes({0, 0, 0, 0, 0, 0, 0}))},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [raw, b] = ConnPair(io);
    auto server = NewServer(b, {.version = c.version});
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto syn = Frame({c.version, kCmdSyn, 0, 3});
      EXPECT_TRUE(co_await raw->Write(syn));
      auto s = co_await server->Accept();
      EXPECT_TRUE(s);
      EXPECT_TRUE(co_await raw->Write(c.bad));
      std::array<uint8_t, 8> buf;
      auto n = co_await (*s)->Read(buf);
      EXPECT_FALSE(n);
      EXPECT_TRUE(n.error().Is(ErrClosed));
      EXPECT_TRUE(server->IsClosed());
      // The carrier was closed: the raw peer sees end of stream.
      auto e = co_await raw->Read(buf);
      EXPECT_FALSE(e);
      EXPECT_FALSE(co_await server->Accept());
    }());
  }
}

// Version 2: a sender stops at the peer's window and goes on when the
// reader's window update arrives; the window arithmetic wraps at 2^32.
TEST(SmuxFlowControl, Version2SenderHonoursPeerWindow) {
  asio::io_context io;
  auto [a, raw] = ConnPair(io);
  auto client = NewClient(a, {.version = 2});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->Open();
    EXPECT_TRUE(s);
    auto syn = co_await ReadFrame(*raw);
    EXPECT_EQ(syn->first.cmd, kCmdSyn);
    uint32_t id = syn->first.sid;
    auto data = Pattern(kInitialPeerWindow + 5000, 3);
    auto wrote = std::make_shared<net::Event>();
    asio::co_spawn(
        io,
        [&, wrote]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await (*s)->Write(data));
          wrote->Fire();
        },
        asio::detached);
    size_t got = 0;
    while (got < kInitialPeerWindow) {
      auto f = co_await ReadFrame(*raw);
      got += f->second.size();
    }
    EXPECT_EQ(got, kInitialPeerWindow);
    EXPECT_FALSE(wrote->Fired());
    // Announce 1000 bytes read, window unchanged: 1000 more may come.
    auto upd = [&](uint32_t consumed, uint32_t window) {
      std::vector<uint8_t> b;
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(consumed >> (8 * i)));
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(window >> (8 * i)));
      return Frame({2, kCmdUpd, 0, id}, b);
    };
    EXPECT_TRUE(co_await raw->Write(upd(1000, kInitialPeerWindow)));
    auto f = co_await ReadFrame(*raw);
    EXPECT_EQ(f->second.size(), 1000u);
    EXPECT_TRUE(co_await raw->Write(upd(kInitialPeerWindow + 5000, kInitialPeerWindow)));
    f = co_await ReadFrame(*raw);
    EXPECT_EQ(f->second.size(), 4000u);
    co_await net::WaitAny(wrote.get());
  }());
  client->Close();
}

// Version 1: a receiver whose budget is full stops reading the carrier and
// loses nothing; the stream that is read moves everything along again.
TEST(SmuxFlowControl, Version1ReceiverPausesInsteadOfDropping) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = NewClient(a);
  auto server = NewServer(b, {.max_receive_buffer = 10000});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s1 = co_await client->Open();
    auto s2 = co_await client->Open();
    auto data1 = Pattern(3 * 1000 * 1000, 1);
    auto data2 = Pattern(50, 2);
    asio::co_spawn(io, (*s1)->Write(data1), asio::detached);
    auto in1 = co_await server->Accept();
    auto in2 = co_await server->Accept();
    asio::co_spawn(io, (*s2)->Write(data2), asio::detached);
    // Stream 2's bytes sit behind stream 1's in the carrier: the reader
    // must drain stream 1 for them to arrive, and every byte arrives.
    std::vector<uint8_t> got1(data1.size());
    EXPECT_TRUE(co_await socks5::ReadFull(**in1, got1));
    EXPECT_EQ(got1, data1);
    std::vector<uint8_t> got2(data2.size());
    EXPECT_TRUE(co_await socks5::ReadFull(**in2, got2));
    EXPECT_EQ(got2, data2);
  }());
  client->Close();
  server->Close();
}

// Read and write deadlines end waits with a time-out and leave the stream
// usable.
TEST(SmuxStream, DeadlinesAndClose) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = NewClient(a);
  auto server = NewServer(b);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->Open();
    auto in = co_await server->Accept();
    (void)(*s)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    std::array<uint8_t, 4> buf;
    auto n = co_await (*s)->Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrDeadlineExceeded));
    (void)(*s)->SetReadDeadline({});
    const auto two = Bytes({1, 2});
    EXPECT_TRUE(co_await (*in)->Write(two));
    n = co_await (*s)->Read(buf);
    EXPECT_EQ(n.value_or(0), 2u);
    EXPECT_TRUE((*s)->CloseWrite().error().Is(ErrNoSupport));
    (void)(*s)->Close();
    n = co_await (*s)->Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrClosed));
    n = co_await (*in)->Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrEOF));
    // Closing the session fails the other streams.
    auto s2 = co_await client->Open();
    client->Close();
    n = co_await (*s2)->Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrClosed));
    EXPECT_FALSE(co_await client->Open());
  }());
  server->Close();
}

// Keepalive: a NOP on stream 0 every interval; a peer that sends nothing
// for a whole timeout ends the session (its carrier is closed).
TEST(SmuxKeepAlive, NopsGoOutAndASilentPeerEndsTheSession) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto [a, raw] = ConnPair(io);
  Config cfg;
  cfg.keep_alive_interval = 30ms;
  cfg.keep_alive_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto client = NewClient(a, cfg);
  int nops = 0;
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto f = co_await ReadFrame(*raw);
      if (!f) break;
      EXPECT_EQ(f->first.version, 1);
      EXPECT_EQ(f->first.cmd, kCmdNop);
      EXPECT_EQ(f->first.sid, 0u);
      EXPECT_EQ(f->first.length, 0u);
      ++nops;
    }
  }());
  EXPECT_GE(nops, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(client->IsClosed());
}

// With keepalive off nothing is sent and a silent peer is never timed out:
// after ten timeouts of quiet the session still opens streams, and the
// first frame the peer sees is that stream's SYN.
TEST(SmuxKeepAlive, OffNeverTimesOutAnIdleSession) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto [a, raw] = ConnPair(io);
  Config cfg;
  cfg.keep_alive = false;
  cfg.keep_alive_interval = 10ms;
  cfg.keep_alive_timeout = 30ms;
  auto client = NewClient(a, cfg);
  RunCo(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer quiet(io, 300ms);
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_FALSE(client->IsClosed());
    auto s = co_await client->Open();
    EXPECT_TRUE(s);
    auto f = co_await ReadFrame(*raw);
    EXPECT_TRUE(f && f->first.cmd == kCmdSyn && f->first.sid == 3u);
  }());
  client->Close();
}

}  // namespace
}  // namespace quarl::smux
