#include "proxycore/transport/mux/h2mux.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/testing.h"

namespace quarl::h2mux {
namespace {

namespace asio = boost::asio;
using net::testing::ConnPair;
using net::testing::RunCo;

using mux::testing::Pattern;

// Many streams at once with more than a window each way; every stream's
// client half-closes after sending and still reads the whole reply.
TEST(H2MuxSession, ConcurrentStreamsWithHalfClose) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = NewClient(a);
  auto server = NewServer(b);
  mux::testing::ExpectConcurrentStreamsWithHalfClose(io, client, server);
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
