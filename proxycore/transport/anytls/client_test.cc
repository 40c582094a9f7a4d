#include "proxycore/transport/anytls/client.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/anytls/testing.h"

namespace quarl::anytls {
namespace {

using namespace std::chrono_literals;
using net::testing::RunCo;
using testing::Echo;
using testing::Sleep;
using session::Client;

// Every dial makes an in-memory connection with an echoing server session
// (using `server_scheme`) at its far end.
struct Fixture {
  asio::io_context io;
  int dials = 0;
  std::vector<SessionPtr> servers;
  PaddingSlotPtr server_slot = std::make_shared<PaddingSlot>(DefaultPaddingFactory());
  PaddingSlotPtr client_slot = std::make_shared<PaddingSlot>(DefaultPaddingFactory());
  Session::NewStreamFunc handler = Echo;

  DialOutFunc Dial() {
    return [this](ContextPtr) -> asio::awaitable<Result<net::ConnPtr>> {
      ++dials;
      auto [a, b] = net::deadline::Pipe(io.get_executor());
      auto s = NewServerSession(b, handler, server_slot);
      servers.push_back(s);
      asio::co_spawn(io, s->Run(), asio::detached);
      co_return a;
    };
  }
  std::shared_ptr<Client> Pool(int64_t min_idle = 0, std::chrono::nanoseconds interval = 0s,
                               std::chrono::nanoseconds timeout = 0s) {
    return Client::New(Background(), Dial(), client_slot, interval, timeout, min_idle,
                       io.get_executor());
  }
  ~Fixture() {
    for (auto& s : servers) (void)s->Close();
  }
};

// One round trip on `s`.
asio::awaitable<bool> RoundTrip(StreamPtr s, std::string_view text) {
  std::vector<uint8_t> out(text.begin(), text.end()), in(text.size());
  if (!co_await s->Write(out)) co_return false;
  if (!co_await net::io::ReadFull(*s, in)) co_return false;
  co_return in == out;
}

TEST(AnyTLSPool, TimeoutsOfFiveSecondsOrLessMeanThirty) {
  Fixture f;
  struct Case {
    std::chrono::seconds given, want;
  } cases[] = {{0s, 30s}, {5s, 30s}, {6s, 6s}, {-3s, 30s}};
  for (const auto& c : cases) {
    auto p = f.Pool(0, c.given, c.given);
    EXPECT_EQ(p->IdleSessionTimeout(), c.want) << c.given.count();
    EXPECT_EQ(p->IdleSessionCheckInterval(), c.want) << c.given.count();
    (void)p->Close();
  }
}

// Streams one after another share one session; parallel ones each get
// their own; the newest idle session is taken first.
TEST(AnyTLSPool, ReusesIdleSessionsNewestFirst) {
  Fixture f;
  auto pool = f.Pool();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    for (uint32_t want = 1; want <= 3; ++want) {
      auto s = co_await pool->CreateStream(nullptr);
      EXPECT_TRUE(s);
      EXPECT_EQ((*s)->id(), want);
      EXPECT_TRUE(co_await RoundTrip(*s, "ping"));
      (void)(*s)->Close();
    }
    EXPECT_EQ(f.dials, 1);
    EXPECT_EQ(pool->IdleCount(), 1u);

    std::vector<StreamPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await pool->CreateStream(nullptr);
      EXPECT_TRUE(s);
      open.push_back(*s);
    }
    EXPECT_EQ(f.dials, 3);  // the idle one, then two new ones
    EXPECT_EQ(pool->SessionCount(), 3u);
    for (auto& s : open) EXPECT_TRUE(co_await RoundTrip(s, "many at once"));
    // The stream on the newest session closes last: its session is taken next.
    for (auto& s : open) (void)s->Close();
    EXPECT_EQ(pool->IdleCount(), 3u);
    auto next = co_await pool->CreateStream(nullptr);
    EXPECT_TRUE(next);
    EXPECT_EQ((*next)->id(), 2u);  // the third session's second stream
    EXPECT_EQ(f.dials, 3);
    (void)(*next)->Close();
  }());
  (void)pool->Close();
}

// A stream the server ends returns its session to the pool, and its reads
// then report the closed connection.
TEST(AnyTLSPool, PeerCloseReturnsSession) {
  Fixture f;
  f.handler = [](StreamPtr s) -> asio::awaitable<void> {
    (void)co_await s->HandshakeSuccess();
    std::vector<uint8_t> buf(64);
    auto n = co_await s->Read(buf);
    if (n) (void)co_await s->Write(std::span(buf).first(*n));
    (void)co_await s->closeWithError(ErrClosedPipe);
  };
  auto pool = f.Pool();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await pool->CreateStream(nullptr);
    EXPECT_TRUE(co_await RoundTrip(*s, "once"));
    std::vector<uint8_t> buf(8);
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "use of closed network connection");
    }
    EXPECT_EQ(pool->IdleCount(), 1u);
    auto again = co_await pool->CreateStream(nullptr);
    EXPECT_TRUE(co_await RoundTrip(*again, "twice"));
    EXPECT_EQ(f.dials, 1);
  }());
  (void)pool->Close();
}

TEST(AnyTLSPool, CleanupKeepsNewestMinimumAndFreshSessions) {
  Fixture f;
  auto pool = f.Pool(/*min_idle=*/2);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    std::vector<StreamPtr> open;
    for (int i = 0; i < 3; ++i) open.push_back(*co_await pool->CreateStream(nullptr));
    for (auto& s : open) (void)s->Close();
    EXPECT_EQ(pool->IdleCount(), 3u);
    // All three idle past the timeout: the two newest stay.
    pool->idleCleanupExpTime(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(pool->IdleCount(), 2u);
    EXPECT_EQ(pool->SessionCount(), 2u);
    co_await Sleep(10ms);
    EXPECT_TRUE(f.servers[0]->IsClosed());  // the oldest, seen from the server
    EXPECT_FALSE(f.servers[1]->IsClosed());
    EXPECT_FALSE(f.servers[2]->IsClosed());
    // Idle for less than the timeout: kept whatever the minimum.
    pool->idleCleanupExpTime(std::chrono::steady_clock::now() - 1h);
    EXPECT_EQ(pool->IdleCount(), 2u);
  }());
  auto pool0 = f.Pool(/*min_idle=*/0);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await pool0->CreateStream(nullptr);
    (void)(*s)->Close();
    pool0->idleCleanupExpTime(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(pool0->IdleCount(), 0u);
    EXPECT_EQ(pool0->SessionCount(), 0u);
  }());
  (void)pool->Close();
  (void)pool0->Close();
}

// The cleanup task itself: an idle session goes after its idle time, a
// busy one stays.
TEST(AnyTLSPool, IdleSessionClosesAfterItsTimeout) {
  Fixture f;
  auto pool = f.Pool(0, 6s, 6s);
  RunCo(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto idle = co_await pool->CreateStream(nullptr);
        auto busy = co_await pool->CreateStream(nullptr);
        (void)(*idle)->Close();
        EXPECT_EQ(pool->IdleCount(), 1u);
        co_await Sleep(4s);
        EXPECT_EQ(pool->SessionCount(), 2u);
        // The second pass (at 12 s) sees it idle for more than 6 s.
        for (int i = 0; i < 150 && pool->SessionCount() > 1; ++i) co_await Sleep(100ms);
        EXPECT_EQ(pool->SessionCount(), 1u);
        EXPECT_TRUE(co_await RoundTrip(*busy, "still here"));
        (void)(*busy)->Close();
      }(),
      30s);
  (void)pool->Close();
}

TEST(AnyTLSPool, ClosedPoolFailsWithoutDialling) {
  Fixture f;
  auto pool = f.Pool();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto busy = co_await pool->CreateStream(nullptr);
    EXPECT_TRUE(busy);
    (void)pool->Close();
    // A busy stream ends with its session.
    std::vector<uint8_t> buf(8);
    auto r = co_await (*busy)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();
    }
    auto s = co_await pool->CreateStream(nullptr);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrClosedPipe));
    }
  }());
  EXPECT_EQ(f.dials, 1);
  EXPECT_EQ(pool->SessionCount(), 0u);
}

// A server whose scheme differs pushes it; the client's later sessions use
// it and report its digest, so the server pushes it no more.
TEST(AnyTLSPool, TakesUpThePaddingSchemeTheServerPushes) {
  Fixture f;
  const std::string scheme = "stop=3\n0=10-10\n1=50-60\n2=70-80";
  f.server_slot = std::make_shared<PaddingSlot>(NewPaddingFactory(scheme));
  auto pool = f.Pool();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await pool->CreateStream(nullptr);
    EXPECT_TRUE(co_await RoundTrip(*s, "first"));
    EXPECT_EQ(f.client_slot->Load()->Md5, f.server_slot->Load()->Md5);
    EXPECT_EQ(f.client_slot->Load()->Stop, 3u);
    (void)(*s)->Close();
  }());
  (void)pool->Close();
}

}  // namespace
}  // namespace quarl::anytls
