#include "proxycore/transport/gun/gun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/http2/session.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::gun {
namespace {

using Bytes = std::vector<uint8_t>;
using MemConn = shadowaead::testing::MemConn;
using net::testing::RunCo;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
  return b;
}

TEST(Gun, ServicePath) {
  struct Case {
    std::string name, client, server;
  } cases[] = {{"abc", "/abc/Tun", "/abc/Tun"},
               {"/abc/def", "/abc/def", "/abc/def"},
               {"", "/GunService/Tun", "//Tun"}};
  for (auto& c : cases) {
    EXPECT_EQ(ServicePath(c.name), c.client) << c.name;
    EXPECT_EQ(ServerServicePath(c.name), c.server) << c.name;
  }
}

TEST(Gun, MessageHeader) {
  uint8_t h[kMaxHeader];
  size_t n = EncodeHeader(200, h);
  EXPECT_EQ(Bytes(h, h + n), (Bytes{0x00, 0x00, 0x00, 0x00, 0xCB, 0x0A, 0xC8, 0x01}));
  n = EncodeHeader(0, h);
  EXPECT_EQ(Bytes(h, h + n), (Bytes{0x00, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}));
}

// The reader over a scripted body: writes frame whole messages, reads take
// payloads whatever the message's size, skip extra fields and refuse a
// payload longer than its message.
TEST(Gun, Reader) {
  asio::io_context io;
  auto msg = [](const Bytes& payload, const Bytes& before = {}, const Bytes& after = {}) {
    uint8_t h[kMaxHeader];
    size_t n = EncodeHeader(payload.size(), h);
    Bytes inner(before);
    inner.insert(inner.end(), h + 5, h + n);
    inner.insert(inner.end(), payload.begin(), payload.end());
    inner.insert(inner.end(), after.begin(), after.end());
    uint32_t l = uint32_t(inner.size());
    Bytes out = {0, uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
    out.reserve(5 + inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  auto big = Pattern(10000, 1), small = Pattern(5, 2), third = Pattern(3, 3);
  auto mem = std::make_shared<MemConn>(io.get_executor());
  for (const auto& m : {msg(big), msg(small, {0x10, 0x05}, {0x1A, 0x01, 0x00, 0x25, 1, 2, 3, 4}),
                        msg({}), msg(third)}) {
    mem->input.insert(mem->input.end(), m.begin(), m.end());
  }
  mem->read_limit = 777;
  auto c = NewConn(mem);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes got;
    std::array<uint8_t, 3000> buf;
    while (got.size() < big.size()) {
      auto n = co_await c->Read(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, big);  // no read ran into the next message
    auto n = co_await c->Read(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n.value_or(0)), small);
    n = co_await c->Read(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n.value_or(0)), third);
    n = co_await c->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF));
    }
    Bytes payload = Pattern(200, 4);
    EXPECT_TRUE(co_await c->Write(payload));
  }());
  auto written = mem->Written();
  ASSERT_EQ(written.size(), 208u);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 8),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0xCB, 0x0A, 0xC8, 0x01}));

  struct Bad {
    std::string name;
    Bytes input;
  } bad[] = {
      {"payload longer than message", {0, 0, 0, 0, 3, 0x0A, 0x05, 1}},
      {"varint past message", {0, 0, 0, 0, 2, 0x0A, 0x85}},
      {"unknown wire type", {0, 0, 0, 0, 2, 0x0F, 0x00}},
  };
  for (auto& b : bad) {
    auto m = std::make_shared<MemConn>(io.get_executor());
    m->input = b.input;
    auto r = RunCo(io, [](net::ConnPtr c) -> asio::awaitable<Result<size_t>> {
      std::array<uint8_t, 16> buf;
      co_return co_await c->Read(buf);
    }(NewConn(m)));
    EXPECT_FALSE(r) << b.name;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "invalid length") << b.name;
    }
  }
}

// Worker threads, each running its own io_context as the engine's do.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::thread> threads;
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>());
    for (auto& io : ios) {
      threads.emplace_back([io = io.get()] {
        auto guard = asio::make_work_guard(*io);
        io->run();
      });
    }
  }
  asio::any_io_executor At(size_t i) { return ios[i % ios.size()]->get_executor(); }
  ~Workers() {
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
  }
};

// A listening socket for our own server, and a dialer to it.
struct Pair {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> dials{0};
  DialFunc Dialer() {
    return [this](ContextPtr, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      ++dials;
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(acc.local_endpoint(), asio::use_awaitable);
      co_return net::NewTCPConn(std::move(s));
    };
  }
  void Serve(ServerHandler h) {
    asio::co_spawn(
        io,
        [this, h]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await acc.async_accept(asio::use_awaitable);
            asio::co_spawn(io, h(net::NewTCPConn(std::move(s))), asio::detached);
          }
        },
        asio::detached);
  }
};

asio::awaitable<void> EchoCall(net::ConnPtr c) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || !co_await c->Write(std::span(buf.data(), *n))) break;
  }
}

asio::awaitable<Result<void>> EchoThrough(net::ConnPtr c, Bytes data) {
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](net::ConnPtr c, Bytes d) -> asio::awaitable<void> {
        for (size_t off = 0; off < d.size(); off += 30000) {
          auto piece = std::span(d).subspan(off, std::min<size_t>(30000, d.size() - off));
          if (!co_await c->Write(piece)) co_return;
        }
      }(c, data),
      asio::detached);
  Bytes got(data.size());
  for (size_t off = 0; off < got.size();) {
    auto n = co_await c->Read(std::span(got).subspan(off));
    if (!n) co_return Unexpected(n.error());
    off += *n;
  }
  if (got != data) co_return Unexpected(Error("echo mismatch"));
  co_return Result<void>{};
}

// Calls from several worker threads share one transport (one connection)
// to our server; each echoes its own bytes.
TEST(Gun, ClientAndServer) {
  Pair p;
  p.Serve(NewServerHandler("GunService", EchoCall));
  std::thread server([&] {
    auto guard = asio::make_work_guard(p.io);
    p.io.run();
  });
  auto t = NewHTTP2Client(p.Dialer(), std::nullopt);
  Workers workers(4);
  constexpr int kCalls = 16;
  std::atomic<int> ok{0}, done{0};
  net::Event all;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        workers.At(i),
        [&, i]() -> asio::awaitable<void> {
          auto c = StreamGunWithTransport(t, {.Host = "example.org"});
          auto r = co_await EchoThrough(c, Pattern(300000 + i, uint8_t(i)));
          EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().Message());
          (void)c->Close();
          if (r) ++ok;
          if (++done == kCalls) all.Fire();
        },
        asio::detached);
  }
  asio::io_context waiter;
  RunCo(waiter, [&]() -> asio::awaitable<void> { co_await net::WaitAny(&all); }(),
        std::chrono::seconds(60));
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(p.dials.load(), 1);
  (void)t->Close();
  p.io.stop();
  server.join();
}

// A call is answered 200 with content-type application/grpc and te
// trailers, and ends with grpc-status 0. A server with an empty service
// name serves //Tun: the client's default path (/GunService/Tun) gets 404
// there, a client naming //Tun gets its echo.
TEST(Gun, ServerAnswerHeadAndEmptyServiceName) {
  Pair p;
  p.Serve(NewServerHandler("", EchoCall));
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto c = co_await p.Dialer()(Context::Background(), "tcp", "");
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto s = http2::Session::NewClient(*c);
    EXPECT_TRUE(co_await s->Handshake(Context::Background()));
    struct Case {
      std::string path;
      int status;
    } cases[] = {{"//Tun", 200}, {"/GunService/Tun", 404}};
    for (auto& k : cases) {
      http2::Request req;
      req.method = "POST";
      req.authority = "h";
      req.path = k.path;
      req.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
      auto st = s->Open(req);
      EXPECT_TRUE(st);
      if (!st) co_return;
      auto head = co_await (*st)->ResponseHead(Context::Background());
      EXPECT_TRUE(head) << k.path;
      if (!head) co_return;
      EXPECT_EQ(head->status, k.status) << k.path;
      if (k.status == 200) {
        EXPECT_EQ(head->Get("content-type"), "application/grpc");
        EXPECT_EQ(head->Get("te"), "trailers");
      }
      (void)(*st)->Close();
    }
    s->Close();
    auto t = NewHTTP2Client(p.Dialer(), std::nullopt);
    Config cfg;
    cfg.ServiceName = "//Tun";
    cfg.Host = "h";
    auto call = StreamGunWithTransport(t, cfg);
    EXPECT_TRUE(co_await EchoThrough(call, Pattern(5000, 4)));
    (void)call->Close();
    (void)t->Close();
  }());
}

// Other paths get 404 (or the fallback); closing the transport fails its
// calls; a call closed before it opened never dials; a deadline closes.
TEST(Gun, ServerRoutingAndClosing) {
  Pair p;
  p.Serve(NewServerHandler("svc", EchoCall));
  auto t = NewHTTP2Client(p.Dialer(), std::nullopt);
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto wrong = StreamGunWithTransport(t, {.ServiceName = "other", .Host = "h"});
    Bytes b = {1, 2, 3};
    (void)co_await wrong->Write(b);
    std::array<uint8_t, 8> buf;
    auto r = co_await wrong->Read(buf);
    EXPECT_FALSE(r);  // 404 without a body

    auto right = StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "h"});
    EXPECT_TRUE(co_await EchoThrough(right, Pattern(1000, 9)));

    auto early = StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "h"});
    EXPECT_TRUE(early->Close());
    r = co_await early->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "use of closed network connection");
    }

    EXPECT_TRUE(right->SetDeadline(net::Clock::now() - std::chrono::seconds(1)));
    r = co_await right->Read(buf);
    EXPECT_FALSE(r);

    auto pending = StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "h"});
    EXPECT_TRUE(co_await EchoThrough(pending, Pattern(10, 1)));
    (void)t->Close();
    r = co_await pending->Read(buf);
    EXPECT_FALSE(r);
  }());
  EXPECT_EQ(p.dials.load(), 1);
}

}  // namespace
}  // namespace quarl::gun
