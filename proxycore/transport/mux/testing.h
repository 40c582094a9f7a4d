// Helpers for the tests of the session kinds: test data, a server that
// hands every stream it accepts to a handler, and many streams at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/event.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::mux::testing {

namespace asio = boost::asio;

inline std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// `n` bytes that differ from stream to stream (`seed`).
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Accepts the streams of `server` until it ends, each handed to `serve`
// (net::ConnPtr -> awaitable<void>) in a task of its own.
template <class Serve>
void ServeAll(asio::io_context& io, const SessionPtr& server, Serve serve) {
  asio::co_spawn(
      io,
      [&io, &server, serve]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await server->Accept();
          if (!s) co_return;
          asio::co_spawn(io, serve(*s), asio::detached);
        }
      },
      asio::detached);
}

// Runs `body(i)` (an awaitable<void>) for i in [0, n) all at once and waits
// until every one has finished.
template <class Body>
asio::awaitable<void> AllAtOnce(asio::io_context& io, int n, Body body) {
  auto done = std::make_shared<net::Event>();
  int left = n;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&, i, done]() -> asio::awaitable<void> {
          co_await body(i);
          if (--left == 0) done->Fire();
        },
        asio::detached);
  }
  co_await net::WaitAny(done.get());
}

// Many streams at once with more than a window each way; every stream's
// client half-closes after sending and still reads the whole reply, which
// the server sends reversed once it has read everything.
inline void ExpectConcurrentStreamsWithHalfClose(asio::io_context& io, const SessionPtr& client,
                                                 const SessionPtr& server) {
  constexpr int kStreams = 30;
  ServeAll(io, server, [](net::ConnPtr s) -> asio::awaitable<void> {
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
  });
  int ok = 0;
  net::testing::RunCo(io, AllAtOnce(io, kStreams, [&](int i) -> asio::awaitable<void> {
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
  }));
  EXPECT_EQ(ok, kStreams);
  client->Close();
  server->Close();
}

}  // namespace quarl::mux::testing
