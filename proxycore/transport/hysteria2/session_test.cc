#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <thread>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/hysteria2/client.h"
#include "proxycore/transport/hysteria2/server.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/quic/http3/http3.h"

namespace quarl::hysteria2 {
namespace {

namespace ip = asio::ip;
namespace http3 = quic::http3;
using net::testing::RunCo;

net::PacketConnPtr Loopback(asio::io_context& io) {
  return net::NewEnhanceUDPConn(ip::udp::socket(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)));
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Front ports that relay to one server port, as DNAT rules would; it
// records which fronts carried traffic.
struct Fronts {
  std::vector<uint16_t> ports;
  std::set<uint16_t> used;
  std::vector<net::PacketConnPtr> all;

  Fronts(asio::io_context& io, net::Socksaddr server, int n) {
    for (int i = 0; i < n; ++i) {
      auto front = Loopback(io), up = Loopback(io);
      all.push_back(front);
      all.push_back(up);
      const uint16_t port = front->LocalAddr().port;
      ports.push_back(port);
      auto client = std::make_shared<net::Socksaddr>();
      asio::co_spawn(io, [this, front, up, client, server, port]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto p = co_await front->ReadFrom(b);
          if (!p) co_return;
          *client = p->from;
          used.insert(port);
          (void)co_await up->WriteTo({b.data(), p->n}, server);
        }
      }, asio::detached);
      asio::co_spawn(io, [front, up, client]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto p = co_await up->ReadFrom(b);
          if (!p) co_return;
          (void)co_await front->WriteTo({b.data(), p->n}, *client);
        }
      }, asio::detached);
    }
  }
  ~Fronts() {
    for (auto& c : all) (void)c->Close();
  }
};

// A server whose streams and UDP sessions echo, recording what they saw.
struct Bed {
  asio::io_context io;
  ServerPtr server;
  std::vector<std::string> streams;  // "user dest"
  std::vector<asio::any_io_executor> stream_executors;
  int udp_sessions = 0;

  explicit Bed(ServerOptions o = {}) {
    o.tls = quic::testing::ServerTls({"h3"});
    o.users = {{"pw", "alice"}};
    o.on_stream = [this](const std::string& user, net::ConnPtr s, net::Socksaddr dest, net::Socksaddr) {
      streams.push_back(user + " " + dest.String());
      stream_executors.push_back(s->GetExecutor());
      // Where a relay of the stream would run.
      asio::co_spawn(s->GetExecutor(), [s]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto n = co_await s->Read(b);
          if (!n || !co_await s->Write({b.data(), *n})) break;
        }
        (void)s->Close();
      }, asio::detached);
    };
    o.on_udp = [this](const std::string&, net::PacketConnPtr pc, net::Socksaddr) {
      ++udp_sessions;
      asio::co_spawn(io, [pc]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto p = co_await pc->ReadFrom(b);
          if (!p || !co_await pc->WriteTo({b.data(), p->n}, p->from)) co_return;
        }
      }, asio::detached);
    };
    server = *Server::Start(Loopback(io), std::move(o));
  }
  ~Bed() {
    server->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }

  ClientOptions Client(std::string password = "pw") {
    ClientOptions c;
    c.open = [this](netip::AddrPort) -> asio::awaitable<Result<net::PacketConnPtr>> { co_return Loopback(io); };
    auto addr = server->Addr().AddrPort();
    c.server = [addr]() -> asio::awaitable<Result<netip::AddrPort>> { co_return addr; };
    c.password = std::move(password);
    c.tls = quic::testing::ClientTls({"h3"});
    return c;
  }
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return b;
}

asio::awaitable<void> EchoTCP(Client& c, std::string dest, size_t size) {
  auto s = co_await c.DialTCP(dest);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) co_return;
  const Bytes want = Pattern(size);
  EXPECT_TRUE(co_await (*s)->Write(want));
  Bytes got;
  std::vector<uint8_t> b(65536);
  while (got.size() < want.size()) {
    auto n = co_await (*s)->Read(b);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) break;
    got.insert(got.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, want);
  (void)(*s)->Close();
}

asio::awaitable<void> EchoUDP(net::PacketConn& pc, size_t size) {
  const auto to = *net::Socksaddr::Parse("1.2.3.4:53");
  const Bytes want = Pattern(size);
  auto w = co_await pc.WriteTo(want, to);
  EXPECT_TRUE(w) << w.error().Message();
  std::vector<uint8_t> b(65536);
  (void)pc.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  auto p = co_await pc.ReadFrom(b);
  EXPECT_TRUE(p) << size << ": " << p.error().Message();
  if (!p) co_return;
  EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(p->n)), want) << size;
  EXPECT_EQ(p->from, to);
}

TEST(Hysteria2Session, TCPAndUDPThroughEachSetUp) {
  struct Case {
    const char* name;
    std::string obfs;
    uint64_t up, down;
  };
  for (const Case& c : {Case{"plain", "", 0, 0}, Case{"salamander", "obfs-pw", 0, 0},
                        Case{"brutal both ways", "", 50'000'000, 50'000'000}}) {
    SCOPED_TRACE(c.name);
    ServerOptions so;
    so.salamander = c.obfs;
    Bed bed(so);
    auto o = bed.Client();
    o.salamander = c.obfs;
    o.send_bps = c.up;
    o.recv_bps = c.down;
    auto client = Client::New(o);
    RunCo(bed.io, [&]() -> asio::awaitable<void> {
      co_await EchoTCP(*client, "example.com:80", 300'000);
      co_await EchoTCP(*client, "[2001:db8::1]:443", 10);
      auto u = co_await client->ListenUDP();
      EXPECT_TRUE(u) << u.error().Message();
      if (!u) co_return;
      // Small, and large enough to need several fragments.
      for (size_t n : {1u, 1100u, 3000u}) co_await EchoUDP(**u, n);
      (void)(*u)->Close();
    }());
    EXPECT_EQ(bed.streams, (std::vector<std::string>{"alice example.com:80", "alice [2001:db8::1]:443"}));
    EXPECT_EQ(bed.udp_sessions, 1);
    (void)client->Close(ErrClosed);
  }
}

// Client and server each with executors to run beside: the client's QUIC
// connection on a thread of its own, the server's streams handed to
// another thread; bytes cross both ways intact and each stream names the
// executor its relay belongs on.
TEST(Hysteria2Session, StreamsRelayBesideTheConnectionThread) {
  asio::io_context client_io, server_side;
  auto w1 = asio::make_work_guard(client_io);
  auto w2 = asio::make_work_guard(server_side);
  std::thread t1([&] { client_io.run(); });
  std::thread t2([&] { server_side.run(); });
  {
    ServerOptions so;
    so.executors = [&] { return asio::any_io_executor(server_side.get_executor()); };
    Bed bed(so);
    auto o = bed.Client();
    o.executors = [&] { return asio::any_io_executor(client_io.get_executor()); };
    o.open = [](netip::AddrPort) -> asio::awaitable<Result<net::PacketConnPtr>> {
      auto ex = co_await asio::this_coro::executor;
      co_return net::NewEnhanceUDPConn(ip::udp::socket(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)));
    };
    auto client = Client::New(o);
    RunCo(bed.io, [&]() -> asio::awaitable<void> {
      for (size_t n : {600'000u, 10u}) co_await EchoTCP(*client, "example.com:80", n);
      auto s = co_await client->DialTCP("example.com:80");
      EXPECT_TRUE(s && (*s)->GetExecutor() == co_await asio::this_coro::executor) << "the caller's";
      if (s) (void)(*s)->Close();
    }());
    ASSERT_EQ(bed.stream_executors.size(), 3u);
    for (const auto& ex : bed.stream_executors) EXPECT_TRUE(ex == asio::any_io_executor(server_side.get_executor()));
    (void)client->Close(ErrClosed);
  }
  w1.reset();
  w2.reset();
  client_io.run_for(std::chrono::milliseconds(100));
  client_io.stop();
  server_side.stop();
  t1.join();
  t2.join();
}

TEST(Hysteria2Session, PortHoppingKeepsTheConnection) {
  ServerOptions so;
  so.salamander = "obfs";
  Bed bed(so);
  Fronts fronts(bed.io, bed.server->Addr(), 3);
  auto o = bed.Client();
  o.salamander = "obfs";
  o.ports = fronts.ports;
  o.hop_interval = std::chrono::milliseconds(150);
  auto client = Client::New(o);
  RunCo(bed.io, [&]() -> asio::awaitable<void> {
    auto u = co_await client->ListenUDP();
    EXPECT_TRUE(u);
    if (!u) co_return;
    for (int i = 0; i < 12; ++i) {
      co_await EchoTCP(*client, "example.com:80", 20'000);
      co_await EchoUDP(**u, 500);
      co_await Sleep(std::chrono::milliseconds(60));
    }
  }());
  EXPECT_GE(fronts.used.size(), 2u) << "the client moved between server ports";
  EXPECT_EQ(bed.streams.size(), 12u);
  EXPECT_EQ(bed.udp_sessions, 1) << "one connection throughout";
}

TEST(Hysteria2Session, WrongPasswordGetsTheMasqueradeAnswer) {
  Bed bed;
  auto client = Client::New(bed.Client("wrong"));
  RunCo(bed.io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->DialTCP("example.com:80");
    EXPECT_FALSE(s);
    if (s) co_return;
    EXPECT_TRUE(s.error().Is(ErrAuth)) << s.error().Message();
    EXPECT_NE(s.error().Message().find("status code: 404"), std::string::npos) << s.error().Message();

    // A plain HTTP/3 client: a failed authentication and any other request
    // get the same answer, and a proxy request stream is never served.
    quic::DialOptions d;
    d.tls = quic::testing::ClientTls({"h3"});
    auto q = co_await quic::Dial(Loopback(bed.io), bed.server->Addr(), d);
    EXPECT_TRUE(q);
    if (!q) co_return;
    auto h3 = co_await http3::ClientConn::Start(*q);
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    http3::Request bad;
    bad.method = "POST";
    bad.authority = "hysteria";
    bad.path = "/auth";
    bad.headers = {{"hysteria-auth", "nope"}, {"hysteria-cc-rx", "0"}};
    http3::Request get;
    get.authority = "example.com";
    get.path = "/index.html";
    auto a = co_await (*h3)->RoundTrip(bad);
    auto b = co_await (*h3)->RoundTrip(get);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(a->body, b->body);
    auto st = co_await (*q)->OpenStream();
    EXPECT_TRUE(st);
    if (!st) co_return;
    (void)co_await (*st)->Write(EncodeTCPRequest("example.com:80"));
    std::vector<uint8_t> buf(64);
    auto n = co_await (*st)->Read(buf);
    EXPECT_FALSE(n) << "no response before authentication";
    EXPECT_EQ(bed.streams.size(), 0u);
    (*h3)->Close();
  }());
}

// An authenticated peer of our own: a bad request ends its stream only.
TEST(Hysteria2Session, MalformedRequestClosesOnlyItsStream) {
  Bed bed;
  RunCo(bed.io, [&]() -> asio::awaitable<void> {
    quic::DialOptions d;
    d.tls = quic::testing::ClientTls({"h3"});
    auto q = co_await quic::Dial(Loopback(bed.io), bed.server->Addr(), d);
    EXPECT_TRUE(q);
    if (!q) co_return;
    auto h3 = co_await http3::ClientConn::Start(*q);
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    http3::Request auth;
    auth.method = "POST";
    auth.authority = "hysteria";
    auth.path = "/auth";
    auth.headers = {{"hysteria-auth", "pw"}, {"hysteria-cc-rx", "0"}};
    auto r = co_await (*h3)->RoundTrip(auth);
    EXPECT_TRUE(r && r->status == 233);
    if (!r) co_return;
    EXPECT_EQ(http3::HeaderValue(r->headers, "hysteria-udp"), "true");
    EXPECT_EQ(http3::HeaderValue(r->headers, "hysteria-cc-rx"), "0");
    std::vector<uint8_t> buf(64);
    // Over the cap, an empty address, no port.
    const std::vector<Bytes> bads = {Bytes{0x44, 0x01, 0x48, 0x01}, Bytes{0x44, 0x01, 0x00, 0x00},
                                     Bytes{0x44, 0x01, 0x03, 'a', 'b', 'c', 0x00}};
    for (const Bytes& bad : bads) {
      auto st = co_await (*q)->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      (void)co_await (*st)->Write(bad);
      Bytes got;
      for (;;) {
        auto n = co_await (*st)->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      if (!got.empty()) {
        EXPECT_EQ(got[0], kTCPStatusError) << "only an error answer";
      }
    }
    // Fast open: the payload in the same write as the request reaches the origin.
    auto st = co_await (*q)->OpenStream();
    EXPECT_TRUE(st);
    if (!st) co_return;
    Bytes req = EncodeTCPRequest("example.com:80", 7);
    req.insert(req.end(), {'p', 'i', 'n', 'g'});
    (void)co_await (*st)->Write(req);
    Bytes got;
    while (got.size() < 3 + 4) {
      auto n = co_await (*st)->Read(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      bool ok = false;
      std::string msg;
      size_t used = 0;
      if (ParseTCPResponse(got, &ok, &msg, &used) == Parse::kOk && got.size() >= used + 4) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(Bytes(got.begin() + static_cast<ptrdiff_t>(used), got.end()), (Bytes{'p', 'i', 'n', 'g'}));
        break;
      }
    }
    EXPECT_EQ(bed.streams, std::vector<std::string>{"alice example.com:80"});
    EXPECT_FALSE((*q)->CloseError()) << "the connection outlived the bad streams";
    (*h3)->Close();
  }());
}

}  // namespace
}  // namespace quarl::hysteria2
