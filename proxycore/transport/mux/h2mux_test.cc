#include "proxycore/transport/mux/h2mux.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::h2mux {
namespace {

namespace asio = boost::asio;
using net::testing::ConnPair;
using net::testing::RunCo;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Many streams at once with more than a window each way; every stream's
// client half-closes after sending and still reads the whole reply.
TEST(H2MuxSession, ConcurrentStreamsWithHalfClose) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = NewClient(a);
  auto server = NewServer(b);
  constexpr int kStreams = 30;
  auto echo = [](net::ConnPtr s) -> asio::awaitable<void> {
    // Read everything first, then answer: needs the half-close.
    std::vector<uint8_t> all;
    std::array<uint8_t, 9000> buf;
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
    }
    std::reverse(all.begin(), all.end());
    (void)co_await s->Write(all);
    (void)s->Close();
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await server->Accept();
          if (!s) co_return;
          asio::co_spawn(io, echo(*s), asio::detached);
        }
      },
      asio::detached);
  int ok = 0;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto done = std::make_shared<net::Event>();
    int left = kStreams;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          io,
          [&, i, done]() -> asio::awaitable<void> {
            auto s = co_await client->Open();
            EXPECT_TRUE(s);
            auto data = Pattern(100000 + 3000 * i, i);
            if (s && co_await (*s)->Write(data)) {
              EXPECT_TRUE((*s)->CloseWrite());
              std::vector<uint8_t> got;
              std::array<uint8_t, 7000> buf;
              for (;;) {
                auto n = co_await (*s)->Read(buf);
                if (!n) {
                  EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
                  break;
                }
                got.insert(got.end(), buf.begin(), buf.begin() + *n);
              }
              std::reverse(data.begin(), data.end());
              if (got == data) ++ok;
              else ADD_FAILURE() << "stream " << i << " got " << got.size() << " of " << data.size();
              (void)(*s)->Close();
            }
            if (--left == 0) done->Fire();
          },
          asio::detached);
    }
    co_await net::WaitAny(done.get());
  }());
  EXPECT_EQ(ok, kStreams);
  client->Close();
  server->Close();
}

// Closing a stream that the peer still writes to ends it for both sides
// without harming the session; a client that closes before reading leaves
// no window behind (later streams still move more than a window).
TEST(H2MuxSession, CloseWhilePeerWritesKeepsSessionUsable) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = NewClient(a);
  auto server = NewServer(b);
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 6; ++round) {
      auto s = co_await client->Open();
      EXPECT_TRUE(s);
      const std::vector<uint8_t> hello{'h', 'i'};
      EXPECT_TRUE(co_await (*s)->Write(hello));
      auto in = co_await server->Accept();
      EXPECT_TRUE(in);
      auto flood = Pattern(1024 * 1024, round);
      auto wrote = std::make_shared<net::Event>();
      asio::co_spawn(
          io,
          [in = *in, flood, wrote]() -> asio::awaitable<void> {
            (void)co_await in->Write(flood);
            wrote->Fire();
          },
          asio::detached);
      std::array<uint8_t, 1000> buf;
      auto n = co_await (*s)->Read(buf);
      EXPECT_TRUE(n);
      (void)(*s)->Close();
      // The server's writer ends (the stream was cancelled) rather than
      // waiting forever for window.
      co_await net::WaitAny(wrote.get());
      (void)(*in)->Close();
    }
    EXPECT_FALSE(client->IsClosed());
    EXPECT_TRUE(client->CanOpen());
  }());
  client->Close();
  server->Close();
}

}  // namespace
}  // namespace quarl::h2mux
