#include "proxycore/transport/quic/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/quic/connection/testing.h"

namespace quarl::quic {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;

net::PacketConnPtr Udp(asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return net::NewEnhanceUDPConn(std::move(s));
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 12));
  return b;
}

asio::awaitable<Result<Bytes>> ReadAll(net::Conn& c) {
  Bytes out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return out;
      co_return Unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

struct Loopback {
  asio::io_context io;
  QuicListenerPtr listener;
  net::Socksaddr addr;

  explicit Loopback(ListenOptions lo = {}) {
    if (lo.tls.ALPN.empty()) lo.tls = testing::ServerTls();
    auto pc = Udp(io);
    addr = pc->LocalAddr();
    listener = *Listen(pc, std::move(lo));
  }
  ~Loopback() {
    listener->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
  }
  DialOptions Dialing() {
    DialOptions d;
    d.tls = testing::ClientTls();
    return d;
  }
};

// A request up and a larger answer down on one stream, a second stream
// the server opens, datagrams both ways and the exporter, over real UDP.
TEST(QuicEndpoint, StreamsDatagramsAndExporterOverLoopback) {
  Loopback lb;
  const Bytes req = Pattern(1 << 20, 1), resp = Pattern(4 << 20, 2);
  RunCo(lb.io, [&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> {
      auto c = co_await lb.listener->Accept();
      EXPECT_TRUE(c);
      if (!c) co_return;
      auto s = co_await (*c)->AcceptStream();
      EXPECT_TRUE(s);
      auto got = co_await ReadAll(**s);
      EXPECT_TRUE(got && *got == req);
      EXPECT_TRUE(co_await (*s)->Write(resp));
      (void)(*s)->CloseWrite();
      auto d = co_await (*c)->ReceiveDatagram();
      EXPECT_TRUE(d && *d == Pattern(1000, 5));
      EXPECT_TRUE((*c)->SendDatagram(Pattern(900, 6)));
      auto key = (*c)->ExportKeyingMaterial("EXPORTER-x", {}, 16);
      auto uni = co_await (*c)->OpenStream(false);
      EXPECT_TRUE(uni);
      EXPECT_TRUE(co_await (*uni)->Write(*key));
      (void)(*uni)->Close();
      // Stay until the client is done.
      (void)co_await (*c)->AcceptStream();
    };
    asio::co_spawn(lb.io, serve(), asio::detached);
    auto c = co_await Dial(Udp(lb.io), lb.addr, lb.Dialing());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ((*c)->ALPN(), "test");
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s);
    EXPECT_TRUE(co_await (*s)->Write(req));
    (void)(*s)->CloseWrite();
    auto got = co_await ReadAll(**s);
    EXPECT_TRUE(got && *got == resp) << (got ? got->size() : 0);
    EXPECT_TRUE((*c)->SendDatagram(Pattern(1000, 5)));
    auto big = (*c)->SendDatagram(Pattern(70000, 5));
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_TRUE(big.error().Is(ErrDatagramTooLarge));
      EXPECT_NE(big.error().Message().find(fmt::format("limit {}", (*c)->MaxDatagramPayload())), std::string::npos);
    }
    auto d = co_await (*c)->ReceiveDatagram();
    EXPECT_TRUE(d && *d == Pattern(900, 6));
    auto uni = co_await (*c)->AcceptStream();
    EXPECT_TRUE(uni);
    auto key = co_await ReadAll(**uni);
    EXPECT_TRUE(key && *key == *(*c)->ExportKeyingMaterial("EXPORTER-x", {}, 16));
    EXPECT_GT((*c)->RTT().SmoothedRTT(), 0);
    (*c)->Close(0x10, "finished");
  }());
}

// A controller that holds its window where the test puts it.
class FixedWindow final : public congestion::CongestionController {
 public:
  explicit FixedWindow(congestion::ByteCount w) : w_(w) {}
  bool CanSend(congestion::ByteCount in_flight) override { return in_flight < w_; }
  congestion::ByteCount GetCongestionWindow() override { return w_; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(congestion::PacketNumber, congestion::ByteCount, congestion::ByteCount) override {}
  void OnPacketAcked(congestion::PacketNumber, congestion::ByteCount, congestion::ByteCount, Time) override {}
  void OnPacketSent(Time, congestion::ByteCount, congestion::PacketNumber, congestion::ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(congestion::ByteCount) override {}
  void SetRTTStatsProvider(const congestion::RTTStats*) override {}
  Time TimeUntilSend(congestion::ByteCount) override { return 0; }

 private:
  congestion::ByteCount w_;
};

// A write returns while the stream holds up to twice the congestion window
// unacknowledged (at least 1 MiB, at most 8 MiB) and waits past that: a
// fixed 1 MiB left large windows unfilled. The server never reads, so its
// 256 KiB stream window keeps nearly all of it unacknowledged.
TEST(QuicEndpoint, WritesWaitOnlyPastTwiceTheCongestionWindow) {
  struct Case {
    congestion::ByteCount window;
    size_t limit;
  };
  for (const Case& k : {Case{64 << 10, 1 << 20}, Case{3 << 20, 6 << 20}, Case{100 << 20, 8 << 20}}) {
    SCOPED_TRACE(k.window);
    Loopback lb;
    RunCo(lb.io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          lb.io,
          [&]() -> asio::awaitable<void> {
            auto c = co_await lb.listener->Accept();
            if (!c) co_return;
            auto s = co_await (*c)->AcceptStream();
            (void)co_await (*c)->AcceptStream();  // holds the stream, unread, until the client goes
            (void)s;
          },
          asio::detached);
      auto c = co_await Dial(Udp(lb.io), lb.addr, lb.Dialing());
      EXPECT_TRUE(c);
      if (!c) co_return;
      (*c)->SetCongestionController(std::make_shared<FixedWindow>(k.window));
      auto s = co_await (*c)->OpenStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      (void)(*s)->SetWriteDeadline(net::Clock::now() + std::chrono::milliseconds(500));
      auto within = co_await (*s)->Write(Pattern(k.limit - (512 << 10), 1));
      EXPECT_TRUE(within) << within.error().Message();
      auto past = co_await (*s)->Write(Pattern(1 << 20, 2));
      EXPECT_FALSE(past);
      if (!past) {
        EXPECT_TRUE(past.error().Is(ErrDeadlineExceeded)) << past.error().Message();
      }
      (*c)->Close(0, "done");
    }());
  }
}

// The client's close reaches the server with its code and reason; with
// Retry required the handshake still completes.
TEST(QuicEndpoint, RetryAndApplicationClose) {
  ListenOptions lo;
  lo.tls = testing::ServerTls();
  lo.retry = true;
  Loopback lb(std::move(lo));
  RunCo(lb.io, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Udp(lb.io), lb.addr, lb.Dialing());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    auto sc = co_await lb.listener->Accept();
    EXPECT_TRUE(sc);
    (*c)->Close(0x33, "go away");
    auto s = co_await (*sc)->AcceptStream();
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrConnectionClosed));
      EXPECT_NE(s.error().Message().find("0x33: go away"), std::string::npos) << s.error().Message();
    }
    auto err = (*sc)->CloseError();
    EXPECT_TRUE(err && err->application && err->code == 0x33u);
  }());
}

// A server that asks every new client for a Retry hands out a NEW_TOKEN:
// the next connection with it needs no Retry; a token of another server
// counts as none (a Retry again, no failure).
TEST(QuicEndpoint, NewTokenSavesTheRetry) {
  ListenOptions lo;
  lo.tls = testing::ServerTls();
  lo.retry = true;
  Loopback lb(std::move(lo));
  RunCo(lb.io, [&]() -> asio::awaitable<void> {
    auto first = co_await Dial(Udp(lb.io), lb.addr, lb.Dialing());
    EXPECT_TRUE(first) << first.error().Message();
    if (!first) co_return;
    EXPECT_TRUE((*first)->Raw().Retried());
    std::optional<Bytes> token;
    asio::steady_timer t(lb.io);
    for (int i = 0; i < 100 && !token; ++i) {
      token = (*first)->TakeNewToken();
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(token);
    if (!token) co_return;
    auto d = lb.Dialing();
    d.token = *token;
    auto second = co_await Dial(Udp(lb.io), lb.addr, d);
    EXPECT_TRUE(second) << second.error().Message();
    if (second) {
      EXPECT_FALSE((*second)->Raw().Retried());
    }
    auto d2 = lb.Dialing();
    d2.token = *token;
    d2.token[5] ^= 1;  // not this server's
    auto third = co_await Dial(Udp(lb.io), lb.addr, d2);
    EXPECT_TRUE(third) << third.error().Message();
    if (third) {
      EXPECT_TRUE((*third)->Raw().Retried());
    }
  }());
}

TEST(QuicEndpoint, DialFailsOnAnUntrustedServer) {
  Loopback lb;
  RunCo(lb.io, [&]() -> asio::awaitable<void> {
    auto d = lb.Dialing();
    d.tls.TLS->ServerName = "not-this.example";
    auto c = co_await Dial(Udp(lb.io), lb.addr, d);
    EXPECT_FALSE(c);
    // Nothing answers here at all: the handshake times out.
    auto silent = Udp(lb.io);
    auto d2 = lb.Dialing();
    d2.handshake_timeout = std::chrono::milliseconds(300);
    auto c2 = co_await Dial(Udp(lb.io), silent->LocalAddr(), d2);
    EXPECT_FALSE(c2);
    if (!c2) {
      EXPECT_TRUE(c2.error().IsTimeout()) << c2.error().Message();
    }
  }());
}

}  // namespace
}  // namespace quarl::quic

namespace quarl::quic {
namespace {

// A flood of Initials from one address with fresh IDs: the listener makes
// connections for the first `max_handshakes` only and asks every later one
// for a Retry, answering each with no more than three times its bytes.
// A receiver that finds many datagrams waiting acknowledges within the
// read, not once at its end: that one ACK is lost with its one datagram,
// and a sender whose whole window the read held then stalls until its
// probe time-out. A relay between the two delivers the server's datagrams
// in bursts, all queued at the client before it reads, and counts what the
// client sends back before the next burst.
TEST(QuicEndpoint, AReceiverAcknowledgesWithinALongRead) {
  Loopback lb;
  ip::udp::socket front(lb.io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::udp::socket back(lb.io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const ip::udp::endpoint server(ip::make_address("127.0.0.1"), lb.addr.port);
  net::Socksaddr relay = lb.addr;
  relay.port = front.local_endpoint().port();
  ip::udp::endpoint client;
  std::vector<int> answers;  // client datagrams after each burst of 60 or more
  int since_burst = -1;       // -1: the last burst was a small one
  bool done = false;
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    while (!done) {
      auto [ec, n] = co_await front.async_receive_from(asio::buffer(buf), client,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (since_burst >= 0) ++since_burst;
      boost::system::error_code ignored;
      back.send_to(asio::buffer(buf.data(), n), server, 0, ignored);
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<Bytes> queue;
    std::vector<uint8_t> buf(65536);
    back.non_blocking(true);
    while (!done) {
      auto [ec, n] = co_await back.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      queue.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // All the server sent so far, then to the client in one go.
      for (;;) {
        boost::system::error_code again;
        size_t k = back.receive(asio::buffer(buf), 0, again);
        if (again) break;
        queue.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
      }
      if (since_burst >= 0) answers.push_back(since_burst);
      since_burst = queue.size() >= 60 ? 0 : -1;
      for (const Bytes& d : queue) {
        boost::system::error_code ignored;
        front.send_to(asio::buffer(d), client, 0, ignored);
      }
      queue.clear();
    }
  };
  asio::co_spawn(lb.io, up(), asio::detached);
  asio::co_spawn(lb.io, down(), asio::detached);
  const Bytes body = Pattern(16 << 20, 3);
  RunCo(lb.io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await lb.listener->Accept();
          if (!c) co_return;
          auto s = co_await (*c)->AcceptStream();
          if (!s) co_return;
          (void)co_await ReadAll(**s);
          (void)co_await (*s)->Write(body);
          (void)(*s)->CloseWrite();
          (void)co_await (*c)->AcceptStream();
        },
        asio::detached);
    auto c = co_await Dial(Udp(lb.io), relay, lb.Dialing());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    (void)(*s)->CloseWrite();
    auto got = co_await ReadAll(**s);
    EXPECT_TRUE(got && *got == body);
    (*c)->Close(0, "done");
  }());
  done = true;
  front.close();
  back.close();
  ASSERT_GE(answers.size(), 5u) << "too few long bursts to judge";
  std::sort(answers.begin(), answers.end());
  // 60 datagrams or more: an ACK within the read and one at its end.
  EXPECT_GE(answers[answers.size() / 2], 2) << "median of " << answers.size() << " bursts";
}

TEST(QuicEndpoint, InitialFloodIsHeldToTheHandshakeLimit) {
  ListenOptions lo;
  lo.tls = testing::ServerTls();
  lo.max_handshakes = 4;
  Loopback lb(std::move(lo));
  ip::udp::socket raw(lb.io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const ip::udp::endpoint to(ip::make_address("127.0.0.1"), lb.addr.port);
  size_t sent = 0;
  for (uint8_t i = 0; i < 10; ++i) {
    const Bytes dcid = {i, 1, 2, 3, 4, 5, 6, 7}, scid = {i, 9};
    Bytes d = testing::HandmadeInitial(dcid, scid, {0x01});  // PING
    sent += d.size();
    raw.send_to(asio::buffer(d), to);
    // One at a time, so that the order of arrival is the order sent.
    lb.io.restart();
    lb.io.run_for(std::chrono::milliseconds(30));
  }
  lb.io.restart();
  lb.io.run_for(std::chrono::milliseconds(300));  // the last answers go out
  raw.non_blocking(true);
  size_t retries = 0, others = 0, received = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    size_t n = raw.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
    received += n;
    auto h = wire::ParseHeader(View(buf.data(), n), 2);
    if (!h) continue;
    (h->type == wire::PacketType::kRetry ? retries : others)++;
  }
  EXPECT_EQ(retries, 6u);
  EXPECT_GE(others, 4u);
  EXPECT_LE(received, 3 * sent);
}

}  // namespace
}  // namespace quarl::quic
