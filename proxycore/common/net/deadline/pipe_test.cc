#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/testing.h"

namespace quarl::net::deadline {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

struct PipeTest : ::testing::Test {
  asio::io_context io;
  ConnPtr a, b;
  void SetUp() override { std::tie(a, b) = Pipe(io.get_executor()); }
};

TEST_F(PipeTest, WriteReturnsOnlyWhenAllPiecesAreRead) {
  bool write_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string s = "0123456789";
        auto n = co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        EXPECT_TRUE(n && *n == 10);
        write_done = true;
      },
      asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 4> buf;
    std::string got;
    for (size_t want : {4u, 4u, 2u}) {
      EXPECT_FALSE(write_done);
      auto n = co_await b->Read(buf);
      EXPECT_TRUE(n && *n == want);
      if (n) got.append(buf.begin(), buf.begin() + *n);
    }
    asio::steady_timer t(io, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(write_done);
    EXPECT_EQ(got, "0123456789");
  }());
}

TEST_F(PipeTest, DeadlinesTimeOutWrappedAsOperationErrors) {
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 4> buf;
    (void)b->SetReadDeadline(Clock::now() + 50ms);
    auto start = Clock::now();
    auto r = co_await b->Read(buf);
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_TRUE(!r && r.error().IsTimeout() && r.error().Is(ErrDeadlineExceeded));
    if (!r) {
      EXPECT_EQ(r.error().Message(), "read pipe: i/o timeout");
    }

    (void)a->SetWriteDeadline(Clock::now() + 30ms);
    auto w = co_await a->Write(buf);  // nobody reads
    EXPECT_TRUE(!w && w.error().IsTimeout());
    if (!w) {
      EXPECT_EQ(w.error().Message(), "write pipe: i/o timeout");
    }

    // Clearing the deadline makes the pipe usable again.
    (void)b->SetReadDeadline(Deadline{});
    (void)a->SetWriteDeadline(Deadline{});
  }());
}

TEST_F(PipeTest, CloseWakesPeerAndFailsEverything) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 30ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(a->Close());
        EXPECT_TRUE(a->Close());
      },
      asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 4> buf;
    auto r = co_await b->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
    auto w = co_await b->Write(buf);
    EXPECT_TRUE(!w && w.error().Is(ErrClosedPipe));
    r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrClosedPipe));
    EXPECT_FALSE(a->SetDeadline(Clock::now()));
    auto sd = b->SetDeadline(Clock::now());
    EXPECT_TRUE(!sd && sd.error().Is(ErrClosedPipe));
  }());
  EXPECT_EQ(a->LocalAddr().String(), "pipe:0");
}

TEST_F(PipeTest, ZeroLengthWriteMeetsOneRead) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { (void)co_await a->Write({}); },
      asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 4> buf;
    auto r = co_await b->Read(buf);
    EXPECT_TRUE(r && *r == 0);
  }());
}

}  // namespace
}  // namespace quarl::net::deadline
