#include "proxycore/common/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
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

// A gathered read waits for its mark, but never longer than its bound, and
// never for a stream that ended; the socket's mark is one byte again after.
TEST(TCPConn, GatheredReadWaitsForItsMarkWithinItsBound) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto& ta = static_cast<TCPConn&>(*a);
  auto lowat = [&] {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(ta.NativeHandle(), SOL_SOCKET, SO_RCVLOWAT, &v, &len);
    return v;
  };
  std::vector<uint8_t> data(64 * 1024, 7), buf(128 * 1024);
  RunCo(io, [&]() -> asio::awaitable<void> {
    bool bounded = true;
    // Queued already, past the mark: at once.
    (void)co_await b->Write(data);
    co_await asio::steady_timer(io, 20ms).async_wait(asio::use_awaitable);
    auto r = co_await ta.ReadGathered(buf, 32 * 1024, 5s, &bounded);
    EXPECT_TRUE(r && *r == data.size() && !bounded);

    // A piece, then the rest: one read of both, before the bound.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      (void)co_await b->Write(std::span<const uint8_t>(data).first(4096));
      co_await asio::steady_timer(io, 20ms).async_wait(asio::use_awaitable);
      (void)co_await b->Write(std::span<const uint8_t>(data).subspan(4096));
    }, asio::detached);
    co_await asio::steady_timer(io, 5ms).async_wait(asio::use_awaitable);
    auto t0 = Clock::now();
    size_t got = 0;
    r = co_await ta.ReadGathered(buf, data.size(), 5s, &bounded);
    EXPECT_TRUE(r && !bounded);
    if (r) got = *r;
    EXPECT_LT(Clock::now() - t0, 2s);
    while (r && got < data.size()) {
      r = co_await a->Read(std::span<uint8_t>(buf).subspan(got));
      if (r) got += *r;
    }
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(lowat(), 1);

    // A short tail and nothing after it: handed on once the bound passed.
    (void)co_await b->Write(std::span<const uint8_t>(data).first(100));
    co_await asio::steady_timer(io, 5ms).async_wait(asio::use_awaitable);
    (void)co_await a->Read(std::span<uint8_t>(buf).first(10));
    t0 = Clock::now();
    r = co_await ta.ReadGathered(buf, 32 * 1024, 30ms, &bounded);
    EXPECT_TRUE(r && *r == 90 && bounded);
    EXPECT_GE(Clock::now() - t0, 25ms);
    EXPECT_EQ(lowat(), 1);

    // A read deadline that passes meanwhile fails the read.
    (void)a->SetReadDeadline(Clock::now() + 10ms);
    r = co_await ta.ReadGathered(buf, 32 * 1024, 50ms, &bounded);
    EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded));
    (void)a->SetReadDeadline(Deadline{});

    // The end wakes it at once, whatever the bound.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
      (void)co_await b->Write(std::span<const uint8_t>(data).first(50));
      (void)b->CloseWrite();
    }, asio::detached);
    t0 = Clock::now();
    r = co_await ta.ReadGathered(buf, 32 * 1024, 10s, &bounded);
    EXPECT_TRUE(r && *r == 50);
    EXPECT_LT(Clock::now() - t0, 5s);
    r = co_await ta.ReadGathered(buf, 32 * 1024, 10s, &bounded);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
  }());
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

// A small write goes out with one send when the socket takes it all; what
// does not fit waits for room, as a large write does, and the peer gets
// every byte in order. A peer that reset the connection makes writes fail
// instead of reporting success.
TEST(TCPConn, WritesPastTheSocketBufferArriveWholeAndAResetPeerFailsThem) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  std::vector<uint8_t> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  // Small buffers, so that the small writes soon meet a full socket.
  for (auto& c : {a, b}) {
    int size = 64 * 1024;
    const int fd = static_cast<TCPConn&>(*c).NativeHandle();
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
  std::vector<uint8_t> got;
  asio::co_spawn(
      io,
      [&, b = b]() -> asio::awaitable<void> {
        // Late, so that the writes below fill both socket buffers first.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        std::vector<uint8_t> buf(64 * 1024);
        while (got.size() < data.size()) {
          auto r = co_await b->Read(buf);
          if (!r) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
        }
      },
      asio::detached);
  // Small writes first (one of them only partly taken), then one large.
  const size_t small = 7 * 1024 + 13, smalls = (4 << 20) / small;
  auto w = RunCo(io, [&]() -> asio::awaitable<Result<size_t>> {
    size_t total = 0;
    std::span<const uint8_t> all(data);
    for (size_t i = 0; i < smalls; ++i) {
      auto r = co_await a->Write(all.subspan(i * small, small));
      if (!r) co_return r;
      total += *r;
    }
    auto r = co_await a->Write(all.subspan(total));
    if (!r) co_return r;
    co_return total + *r;
  }());
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, data.size());
  RunCo(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && got.size() < data.size(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(got == data);

  // The peer goes with a reset.
  const int fd = static_cast<TCPConn&>(*b).NativeHandle();
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  (void)b->Close();
  io.restart();
  io.poll();
  Result<size_t> last = 0;
  for (int i = 0; i < 50 && last; ++i) {
    last = RunCo(io, a->Write(std::span<const uint8_t>(data.data(), 1024)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(last);
}

// A copy may run on another connection's thread and write to this one: its
// writes of every size arrive whole and in order, also when the socket is
// full, while the socket's own loop runs on its own thread.
TEST(TCPConn, WritesFromAnotherThreadArriveWholeInOrder) {
  asio::io_context io, other;
  auto [a, b] = ConnPair(io);
  for (auto& c : {a, b}) {
    int size = 64 * 1024;
    const int fd = static_cast<TCPConn&>(*c).NativeHandle();
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
  std::vector<uint8_t> data(6 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 5000);
  std::vector<uint8_t> got;
  std::thread reader([&, b = b] {
    RunCo(io, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(48 * 1024);
      while (got.size() < data.size()) {
        auto r = co_await b->Read(buf);
        if (!r) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
    }());
  });
  // Sizes below and above the loop's own direct-write limit, and one of 1 MiB.
  auto w = RunCo(other, [&]() -> asio::awaitable<Result<size_t>> {
    const size_t sizes[] = {1, 700, 16 * 1024, 16 * 1024 + 1, 32 * 1024, 1 << 20};
    size_t total = 0;
    std::span<const uint8_t> all(data);
    for (size_t i = 0; total < data.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], data.size() - total);
      auto r = co_await a->Write(all.subspan(total, n));
      if (!r) co_return r;
      total += *r;
    }
    co_return total;
  }());
  reader.join();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, data.size());
  EXPECT_TRUE(got == data);
}

// A Close on the socket's loop while another thread keeps writing: the
// writes fail once it is closed, and none reaches the descriptor number the
// kernel hands out again after the release.
TEST(TCPConn, WritesFromAnotherThreadNeverReachAReleasedDescriptor) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context io, other;
    auto [a, b] = ConnPair(io);
    const int fd = static_cast<TCPConn&>(*a).NativeHandle();
    std::atomic<bool> failed{false};
    std::thread writer([&, a = a] {
      RunCo(other, [&]() -> asio::awaitable<void> {
        std::array<uint8_t, 512> buf{};
        while (!failed) {
          if (!co_await a->Write(buf)) failed = true;
        }
      }());
    });
    std::this_thread::sleep_for(1ms);
    (void)a->Close();
    io.restart();
    io.poll();  // the release of the descriptor
    // Takes the lowest free numbers, the released one among them: a send to
    // either end would be queued at the other.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer.join();
    EXPECT_TRUE(failed);
    int queued[2] = {0, 0};
    for (int i : {0, 1}) ASSERT_EQ(::ioctl(fds[i], FIONREAD, &queued[i]), 0);
    EXPECT_EQ(queued[0] + queued[1], 0) << "a write went to the reused descriptor " << fd;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace quarl::net
