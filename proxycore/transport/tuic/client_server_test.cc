// Our TUIC client and pool against our server over loopback UDP, both
// versions: relayed streams, UDP in both relay modes (with fragments),
// refused credentials, and the open-stream limit with its delayed release.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/tuic/client.h"
#include "proxycore/transport/tuic/pool.h"
#include "proxycore/transport/tuic/server.h"
#include "proxycore/transport/tuic/v4/protocol.h"

namespace quarl::tuic {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;

net::PacketConnPtr Udp(asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return net::NewEnhanceUDPConn(std::move(s));
}

const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

asio::awaitable<void> Echo(net::ConnPtr c) {
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write({buf, *n})) break;
  }
  (void)c->Close();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Fixture {
  asio::io_context io;
  ServerPtr server;
  net::Socksaddr addr;
  std::atomic<int> tcp_calls{0};
  std::vector<std::string> users;

  explicit Fixture(std::string password = "secret") {
    ServerOption o;
    o.tls = quic::testing::ServerTls({"h3"});
    o.tokens = {v4::GenTKN("token")};
    o.users = {{kUser, std::move(password)}};
    o.authentication_timeout = std::chrono::milliseconds(1000);
    o.handle_tcp = [this](net::ConnPtr c, socks5::Addr target, std::string user) -> Result<void> {
      if (auto t = target.Socksaddr(); t && t->fqdn == "refuse.test") return Unexpected(Error("refused"));
      ++tcp_calls;
      users.push_back(user);
      asio::co_spawn(c->GetExecutor(), Echo(c), asio::detached);
      return {};
    };
    // Every datagram comes back from where it was sent.
    o.handle_udp = [](socks5::Addr target, constant::UDPPacketPtr p, std::string) -> Result<void> {
      auto to = target.Socksaddr();
      asio::co_spawn(
          asio::system_executor(),
          [p, to]() -> asio::awaitable<void> {
            Bytes d(p->Data().begin(), p->Data().end());
            (void)co_await p->WriteBack(d, *to);
          },
          asio::detached);
      return {};
    };
    auto pc = Udp(io);
    addr = pc->LocalAddr();
    server = *Server::New(std::move(o), pc);
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { (void)co_await s->Serve(); },
                   asio::detached);
  }
  ~Fixture() {
    server->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }

  ClientOption Option(int version, UdpRelayMode mode = UdpRelayMode::kDatagram) {
    ClientOption o;
    o.version = version;
    o.tls = quic::testing::ClientTls({"h3"});
    o.token = v4::GenTKN("token");
    o.uuid = kUser;
    o.password = "secret";
    o.udp_relay_mode = mode;
    o.max_udp_relay_packet_size = version == 5 ? 1170 : 1252;
    o.request_timeout = std::chrono::milliseconds(3000);
    o.release_delay = std::chrono::milliseconds(300);
    return o;
  }
  DialFunc Dial() {
    return [this](ContextPtr) -> asio::awaitable<Result<DialResult>> {
      co_return DialResult{Udp(io), addr};
    };
  }
};

constant::Metadata To(std::string host, uint16_t port) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

asio::awaitable<bool> RoundTrip(net::Conn& c, std::string_view text) {
  if (auto w = co_await c.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); !w) {
    ADD_FAILURE() << "write: " << w.error().Message();
    co_return false;
  }
  std::string got;
  uint8_t buf[256];
  while (got.size() < text.size()) {
    auto n = co_await c.Read(buf);
    if (!n) co_return false;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return got == text;
}

TEST(TuicClientServer, StreamsAndUdpInEveryVersionAndMode) {
  struct Case {
    int version;
    UdpRelayMode mode;
    size_t udp_size;  // 3000 needs fragments in version 5 datagram mode
  } cases[] = {
      {4, UdpRelayMode::kDatagram, 1000},
      {4, UdpRelayMode::kQuic, 3000},
      {5, UdpRelayMode::kDatagram, 3000},
      {5, UdpRelayMode::kQuic, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.version << " mode " << int(c.mode));
    Fixture f;
    auto pool = PoolClient::New(f.Option(c.version, c.mode), f.Dial());
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await pool->DialContext(Background(), To("origin.test", 80));
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      if (!s) co_return;
      EXPECT_TRUE(co_await RoundTrip(**s, "hello through tuic"));
      (void)(*s)->Close();

      auto pc = co_await pool->ListenPacket(Background());
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      Bytes payload(c.udp_size);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
      const auto dest = *net::Socksaddr::Parse("10.1.2.3:53");
      Bytes buf(8192);
      bool echoed = false;
      // Datagrams may be lost; a few tries.
      for (int i = 0; i < 5 && !echoed; ++i) {
        auto w = co_await (*pc)->WriteTo(payload, dest);
        EXPECT_TRUE(w) << (w ? "" : w.error().Message());
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
        auto r = co_await (*pc)->ReadFrom(buf);
        if (!r) continue;
        echoed = r->n == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin()) &&
                 r->from == dest;
      }
      EXPECT_TRUE(echoed);
      if (c.version == 4 && c.mode == UdpRelayMode::kDatagram) {
        auto big = co_await (*pc)->WriteTo(Bytes(1253), dest);
        EXPECT_TRUE(!big && big.error().Is(quic::ErrDatagramTooLarge));
      }
      (void)(*pc)->Close();
    }());
    EXPECT_EQ(f.tcp_calls.load(), 1);
    if (c.version == 5) {
      EXPECT_EQ(f.users, std::vector<std::string>{utils::UUID{kUser}.String()});
    }
  }
}

TEST(TuicClientServer, WrongCredentialsCloseTheConnection) {
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    Fixture f(/*password=*/"other");
    auto o = f.Option(version);
    o.token = v4::GenTKN("not the token");
    auto client = Client::New(std::make_shared<ClientOption>(o), false, f.Dial());
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await client->DialContext(Background(), To("origin.test", 80));
      if (s) {
        EXPECT_FALSE(co_await RoundTrip(**s, "refused"));
      }
      co_await Sleep(std::chrono::milliseconds(100));
    }());
    EXPECT_EQ(f.tcp_calls.load(), 0);
  }
}

TEST(TuicClientServer, OpenStreamLimitAndDelayedRelease) {
  Fixture f;
  auto o = f.Option(5);
  o.max_open_streams = 2;
  auto client = Client::New(std::make_shared<ClientOption>(o), false, f.Dial());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto a = co_await client->DialContext(Background(), To("a.test", 80));
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto b = co_await client->DialContext(Background(), To("b.test", 80));
    EXPECT_TRUE(!b && b.error().Is(ErrTooManyOpenStreams));
    (void)(*a)->Close();
    auto soon = co_await client->DialContext(Background(), To("c.test", 80));
    EXPECT_TRUE(!soon && soon.error().Is(ErrTooManyOpenStreams));
    co_await Sleep(std::chrono::milliseconds(450));
    auto later = co_await client->DialContext(Background(), To("d.test", 80));
    EXPECT_TRUE(later);
  }());

  // The pool takes a full client's request on a second one.
  auto pool = PoolClient::New(o, f.Dial());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto a = co_await pool->DialContext(Background(), To("a.test", 80));
    auto b = co_await pool->DialContext(Background(), To("b.test", 80));
    EXPECT_TRUE(a && b);
    EXPECT_EQ(pool->Clients(false).size(), 2u);
    EXPECT_TRUE(pool->Clients(true).empty());
    if (b) {
      EXPECT_TRUE(co_await RoundTrip(**b, "second connection"));
    }
  }());
}

// Version 4 answers a refused Connect with a failure response: the client
// fails the dial, or with fast open its first read.
TEST(TuicClientServer, V4RefusedConnect) {
  Fixture f;
  for (bool fast : {false, true}) {
    auto o = f.Option(4);
    o.fast_open = fast;
    auto client = Client::New(std::make_shared<ClientOption>(o), false, f.Dial());
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await client->DialContext(Background(), To("refuse.test", 80));
      if (!fast) {
        EXPECT_TRUE(!s && s.error().Is(ErrConnectFailed)) << (s ? "dialled" : s.error().Message());
        co_return;
      }
      EXPECT_TRUE(s);
      if (!s) co_return;
      uint8_t b[8];
      auto r = co_await (*s)->Read(b);
      EXPECT_TRUE(!r && r.error().Is(ErrConnectFailed));
    }());
  }
  EXPECT_EQ(f.tcp_calls.load(), 0);
}

// Malformed commands on a connection that never authenticates end their
// own stream or datagram only; the silent connection is closed by the
// time-out, and the server goes on serving others.
TEST(TuicClientServer, MalformedCommandsAndTheAuthenticationTimeout) {
  Fixture f;
  auto client = Client::New(std::make_shared<ClientOption>(f.Option(5)), false, f.Dial());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    quic::DialOptions d;
    d.tls = quic::testing::ClientTls({"h3"});
    auto raw = co_await quic::Dial(Udp(f.io), f.addr, std::move(d));
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    const Bytes junk[] = {{}, {0x05}, {0x05, 0x02, 0x00}, {0x04, 0x02, 0, 0, 0, 1, 0xFF, 0xFF, 0x01},
                          {0x07, 0x00}, {0x05, 0x04}, {0x04, 0x04}};
    for (const auto& j : junk) {
      (void)(*raw)->SendDatagram(j);
      auto uni = co_await (*raw)->OpenStream(false);
      if (uni) {
        (void)co_await (*uni)->Write(j);
        (void)(*uni)->CloseWrite();
      }
    }
    auto bidi = co_await (*raw)->OpenStream(true);
    const Bytes bad_connect = {0x05, 0x01, 0x00, 0xFF, 'a'};
    if (bidi) {
      (void)co_await (*bidi)->Write(bad_connect);
      (void)(*bidi)->CloseWrite();
    }
    auto s = co_await client->DialContext(Background(), To("after.test", 80));
    EXPECT_TRUE(s && co_await RoundTrip(**s, "still serving"));
    co_await Sleep(std::chrono::milliseconds(2500));
    auto why = (*raw)->CloseError();
    EXPECT_TRUE(why && why->application && why->code == kCodeAuthTimeout && why->reason == "AuthenticationTimeout");
  }());
  EXPECT_EQ(f.tcp_calls.load(), 1);
}

}  // namespace
}  // namespace quarl::tuic
