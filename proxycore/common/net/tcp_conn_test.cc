#include "proxycore/common/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <thread>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::RunCo;

TEST(TCPConn, DeadlinesHalfCloseAndClose) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  EXPECT_TRUE(a->RemoteAddr().addr.IsLoopback());
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 8> buf;
    (void)a->SetReadDeadline(Clock::now() + 30ms);
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded) && r.error().IsTimeout());
    (void)a->SetReadDeadline(Deadline{});

    // Half-close: the peer sees the end, the other direction still works.
    EXPECT_TRUE(b->CloseWrite());
    r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
    auto w = co_await a->Write(std::span<const uint8_t>(buf.data(), 3));
    EXPECT_TRUE(w && *w == 3);
    r = co_await b->Read(buf);
    EXPECT_TRUE(r && *r == 3);
  }());
}

// Nagle's algorithm would hold a relayed response's second piece behind the
// peer's delayed ACK; accepted and connected ends alike must have it off.
TEST(TCPConn, NoDelayOnBothEnds) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  for (auto& c : {a, b}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(static_cast<TCPConn&>(*c).NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on,
                           &len),
              0);
    EXPECT_EQ(on, 1);
  }
}

TEST(TCPConn, CloseFromAnotherThreadEndsPendingRead) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  std::thread closer([c = a] {
    std::this_thread::sleep_for(50ms);
    (void)c->Close();
  });
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 8> buf;
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrClosed));
    EXPECT_TRUE(a->Close());  // idempotent
  }());
  closer.join();
}

}  // namespace
}  // namespace quarl::net
