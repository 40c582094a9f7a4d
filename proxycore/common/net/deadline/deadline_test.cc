#include "proxycore/common/net/deadline/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/testing.h"

namespace quarl::net::deadline {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::RunCo;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends `data` on `c` after `delay`.
void SendLater(asio::io_context& io, ConnPtr c, std::string data, std::chrono::milliseconds delay) {
  asio::co_spawn(
      io,
      [c, data, delay]() -> asio::awaitable<void> {
        co_await Sleep(delay);
        std::vector<uint8_t> b(data.begin(), data.end());
        (void)co_await c->Write(b);
      },
      asio::detached);
}

struct Fixture : ::testing::Test {
  asio::io_context io;
  ConnPtr inner, peer, conn;
  void SetUp() override {
    std::tie(inner, peer) = ConnPair(io);
    conn = NewConn(inner);
  }
};

TEST_F(Fixture, TimedOutReadLosesNothingAndPiecesFollow) {
  struct Case {
    size_t chunk;
    std::vector<size_t> want;
  };
  for (const Case& tc : {Case{64, {10}}, Case{4, {4, 4, 2}}}) {
    SetUp();
    RunCo(io, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(tc.chunk);
      EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 50ms));
      auto start = Clock::now();
      auto r = co_await conn->Read(buf);
      auto took = Clock::now() - start;
      EXPECT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
      EXPECT_TRUE(r.error().IsTimeout());
      EXPECT_GE(took, 40ms);
      EXPECT_FALSE(conn->ReaderReplaceable());  // the reader task still runs
      // What arrives after the timeout goes to the next reads.
      SendLater(io, peer, "0123456789", 0ms);
      EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + 10s));
      std::string got;
      for (size_t want : tc.want) {
        auto n = co_await conn->Read(buf);
        EXPECT_TRUE(n.has_value());
        if (!n) co_return;
        EXPECT_EQ(*n, want);
        got.append(buf.begin(), buf.begin() + *n);
      }
      EXPECT_EQ(got, "0123456789");
    }());
  }
}

TEST_F(Fixture, ClearingDeadlineHandsOverTaskResultThenReadsDirectly) {
  SendLater(io, peer, "abc", 80ms);
  SendLater(io, peer, "def", 200ms);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 16> buf;
    EXPECT_TRUE(conn->ReaderReplaceable());
    (void)conn->SetReadDeadline(Clock::now() + 20ms);
    auto r = co_await conn->Read(buf);
    EXPECT_FALSE(r);
    (void)conn->SetReadDeadline(Deadline{});
    auto n = co_await conn->Read(buf);
    EXPECT_TRUE(n && *n == 3 && std::string(buf.begin(), buf.begin() + 3) == "abc");
    EXPECT_TRUE(conn->ReaderReplaceable());
    n = co_await conn->Read(buf);
    EXPECT_TRUE(n && *n == 3 && std::string(buf.begin(), buf.begin() + 3) == "def");
  }());
}

TEST_F(Fixture, PastDeadlineWakesWaitingRead) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Sleep(60ms);
        (void)conn->SetReadDeadline(Clock::now() - 1s);
      },
      asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 16> buf;
    (void)conn->SetReadDeadline(Clock::now() + 10s);
    auto start = Clock::now();
    auto r = co_await conn->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 2s);
  }());
}

TEST_F(Fixture, DeadlineDuringDirectReadGoesDownForGood) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Sleep(30ms);
        // The direct read can only be interrupted by the inner deadline.
        (void)conn->SetReadDeadline(Clock::now() + 30ms);
      },
      asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 16> buf;
    auto r = co_await conn->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded));
    // Emulation is off: a cleared deadline reaches the inner socket too.
    (void)conn->SetReadDeadline(Deadline{});
    SendLater(io, peer, "x", 10ms);
    auto n = co_await inner->Read(buf);
    EXPECT_TRUE(n && *n == 1);
  }());
}

TEST_F(Fixture, SetDeadlineLeavesEmulatedReadDeadlineAlone) {
  SendLater(io, peer, "hi", 80ms);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 16> buf;
    (void)conn->SetReadDeadline(Clock::now() + 20ms);
    (void)conn->SetDeadline(Clock::now() + 10s);
    auto r = co_await conn->Read(buf);
    EXPECT_TRUE(!r && r.error().IsTimeout());
  }());
}

TEST(NewDeadlineConn, WrapsOnlyWhenNeeded) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto d = NewDeadlineConn(a);
  EXPECT_TRUE(IsConn(d.get()));
  EXPECT_EQ(NewDeadlineConn(d), d);
  auto bc = NewBufferedConn(d);
  EXPECT_EQ(NewDeadlineConn(bc), bc);  // empty buffer: reader replaceable down to d
  EXPECT_TRUE(bc->AppendData(std::vector<uint8_t>{1, 2}));
  auto wrapped = NewDeadlineConn(bc);
  EXPECT_NE(wrapped, bc);
  EXPECT_TRUE(IsConn(wrapped.get()));
  auto [p, q] = Pipe(io.get_executor());
  EXPECT_EQ(NewDeadlineConn(p), p);
}

}  // namespace
}  // namespace quarl::net::deadline

namespace quarl::net::deadline {
namespace {

// An inner connection whose reads finish without waiting, as a protocol
// layer's do when it holds decoded bytes already.
class ReadyConn : public net::Conn {
 public:
  explicit ReadyConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    buf[0] = 'x';
    co_return size_t{1};
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

// The reader task that serves a read under a deadline must not run inline:
// an inner read that needs no wait would otherwise meet the lock its caller
// holds.
TEST(DeadlineConn, ReadUnderDeadlineOverAReadyInnerConn) {
  asio::io_context io;
  auto conn = NewConn(std::make_shared<ReadyConn>(io.get_executor()));
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 4> buf;
    for (int i = 0; i < 3; ++i) {
      (void)conn->SetReadDeadline(Clock::now() + 10s);
      auto n = co_await conn->Read(buf);
      EXPECT_TRUE(n && *n == 1 && buf[0] == 'x');
    }
  }());
}

}  // namespace
}  // namespace quarl::net::deadline
