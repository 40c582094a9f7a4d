#include "proxycore/transport/anytls/pipe.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/anytls/util.h"

namespace quarl::anytls {
namespace {

using namespace std::chrono_literals;
using net::testing::RunCo;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AnyTLSPipe, WriteCompletesOnlyWhenReadersTookEverything) {
  asio::io_context io;
  Pipe p(io.get_executor());
  RunCo(io, [&]() -> asio::awaitable<void> {
    bool written = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
      auto w = co_await p.Write(ten);
      EXPECT_EQ(w.value_or(0), 10u);
      written = true;
    }, asio::detached);
    std::vector<size_t> got;
    std::vector<uint8_t> all;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(written);
      std::vector<uint8_t> buf(4);
      auto n = co_await p.Read(buf);
      EXPECT_TRUE(n);
      got.push_back(*n);
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
    }
    co_await Sleep(1ms);
    EXPECT_TRUE(written);
    EXPECT_EQ(got, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(all, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }());
}

TEST(AnyTLSPipe, CloseErrorsTable) {
  const Error custom("custom");
  struct Case {
    const char* what;
    std::function<void(Pipe&)> close;
    std::string read_err, write_err;
  };
  const std::vector<Case> cases = {
      {"reader closed", [](Pipe& p) { p.CloseRead(); }, "io: read/write on closed pipe",
       "io: read/write on closed pipe"},
      {"reader closed with error", [&](Pipe& p) { p.CloseRead(custom); },
       "io: read/write on closed pipe", "custom"},
      {"writer closed", [](Pipe& p) { p.CloseWrite(); }, "EOF", "io: read/write on closed pipe"},
      {"writer closed with error", [&](Pipe& p) { p.CloseWrite(custom); }, "custom",
       "io: read/write on closed pipe"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Pipe p(io.get_executor());
    RunCo(io, [&]() -> asio::awaitable<void> {
      // A pending read ends too, with the same error as a later one.
      std::string pending;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(4);
        auto r = co_await p.Read(buf);
        pending = r ? "no error" : r.error().Message();
      }, asio::detached);
      co_await Sleep(1ms);
      c.close(p);
      co_await Sleep(1ms);
      EXPECT_EQ(pending, c.read_err) << c.what;
      std::vector<uint8_t> buf(4);
      auto r = co_await p.Read(buf);
      EXPECT_EQ(r ? "no error" : r.error().Message(), c.read_err) << c.what;
      auto w = co_await p.Write(buf);
      EXPECT_EQ(w ? "no error" : w.error().Message(), c.write_err) << c.what;
      auto d = p.SetReadDeadline(net::Clock::now());
      EXPECT_FALSE(d) << c.what;
    }());
  }
}

TEST(AnyTLSPipe, ReadDeadlineInterruptsAndCanBeCleared) {
  asio::io_context io;
  Pipe p(io.get_executor());
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(4);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await Sleep(10ms);
      EXPECT_TRUE(p.SetReadDeadline(net::Clock::now() - 1s));
    }, asio::detached);
    auto r = co_await p.Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
    }
    EXPECT_TRUE(p.SetReadDeadline({}));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await Sleep(10ms);
      std::vector<uint8_t> one = {7};
      (void)co_await p.Write(one);
    }, asio::detached);
    auto n = co_await p.Read(buf);
    EXPECT_EQ(n.value_or(0), 1u);
    // A write deadline in the past fails a write nobody reads.
    EXPECT_TRUE(p.SetWriteDeadline(net::Clock::now() + 10ms));
    auto w = co_await p.Write(buf);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded));
    }
  }());
}

TEST(AnyTLSUtil, DeadlineWatcher) {
  asio::io_context io;
  std::atomic<int> fired{0};
  auto cancel = NewDeadlineWatcher(io.get_executor(), 20ms, [&] { ++fired; });
  cancel();
  cancel();
  auto keep = NewDeadlineWatcher(io.get_executor(), 10ms, [&] { fired += 10; });
  io.run_for(100ms);
  EXPECT_EQ(fired, 10);
  keep();  // after it ran: no effect
}

TEST(AnyTLSUtil, StringMapTable) {
  struct Case {
    std::string text;
    StringMap want;
  };
  const std::vector<Case> cases = {
      {"a=b=c", {{"a", "b=c"}}},
      {"x\nk=1", {{"k", "1"}}},
      {"k=1\nk=2", {{"k", "2"}}},
      {" k = v\r", {{" k ", " v\r"}}},
      {"=v\n", {{"", "v"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StringMapFromBytes(c.text), c.want) << c.text;
  StringMap m{{"v", "2"}, {"client", "Pandro/1.10.0"}};
  EXPECT_EQ(StringMapFromBytes(ToBytes(m)), m);
  EXPECT_TRUE(ToBytes({}).empty());
}

}  // namespace
}  // namespace quarl::anytls
