#include "proxycore/transport/sudoku/obfs/httpmask/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"
#include "proxycore/transport/sudoku/obfs/httpmask/server.h"
#include "proxycore/transport/sudoku/obfs/httpmask/transport.h"

namespace quarl::sudoku::httpmask {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;

// A tunnel server on loopback whose tunnel ends echo what they carry.
struct EchoTunnel {
  asio::io_context& io;
  TunnelServerPtr ts;
  uint16_t port = net::testing::FreeLoopbackPort();
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), port}};
  int passed = 0;

  EchoTunnel(asio::io_context& io_, std::string mode) : io(io_) {
    ts = NewTunnelServer({.Mode = mode, .PathRoot = "edge", .AuthKey = "client key",
                          .PullReadTimeout = std::chrono::milliseconds(300)});
    asio::co_spawn(io, Accept(), asio::detached);
  }
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, Serve(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> Serve(net::ConnPtr c) {
    auto h = co_await ts->HandleConn(c);
    if (!h || h->result == HandleResult::kDone) co_return;
    if (h->result == HandleResult::kPassThrough) {
      ++passed;
      (void)h->conn->Close();
      co_return;
    }
    Bytes buf(70000);
    for (;;) {
      auto n = co_await h->conn->Read(buf);
      if (!n) break;
      if (!co_await h->conn->Write(std::span(buf).first(*n))) break;
    }
    (void)h->conn->Close();
  }
  TunnelDialOptions Options(std::string mode) const {
    TunnelDialOptions o;
    o.Mode = mode;
    o.PathRoot = "edge";
    o.AuthKey = "client key";
    o.Dial = [port = port](ContextPtr, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await net::testing::DialLoopback(port);
      if (!c) co_return Unexpected(Error("connection refused"));
      co_return *c;
    };
    return o;
  }
  std::string Server() const { return fmt::format("127.0.0.1:{}", port); }
};

// Bytes written in pieces of `sizes` come back whole through the tunnel.
asio::awaitable<std::string> RoundTrip(net::ConnPtr c, std::vector<size_t> sizes) {
  Bytes all;
  for (size_t n : sizes) {
    Bytes piece(n);
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((all.size() + i) * 7);
    all.insert(all.end(), piece.begin(), piece.end());
    if (!co_await c->Write(piece)) co_return "write failed";
  }
  Bytes back(all.size());
  auto r = co_await net::io::ReadFull(*c, back);
  (void)c->Close();
  if (!r) co_return r.error().Message();
  co_return back == all ? "ok" : "bytes differ";
}

TEST(SudokuTunnelClient, EveryFormCarriesBothWays) {
  struct Case {
    const char* server_mode;
    const char* client_mode;
    bool stream_one;
  } cases[] = {
      {"stream", "stream", false},
      {"poll", "poll", false},
      {"auto", " AUTO ", false},
      {"stream", "stream", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.client_mode) + (tc.stream_one ? " stream-one" : ""));
    asio::io_context io;
    EchoTunnel t(io, tc.server_mode);
    auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
      auto opts = t.Options(tc.client_mode);
      const std::string server = t.Server();
      Result<net::ConnPtr> c = Unexpected(Error("not dialled"));
      if (tc.stream_one) {
        c = co_await DialStreamOne(nullptr, server, opts);
      } else {
        c = co_await DialTunnel(nullptr, server, opts);
      }
      if (!c) co_return c.error().Message();
      // One write past a split batch, several small ones, a poll line's worth.
      std::vector<size_t> sizes{300000, 1, 2, 3, 40000, 16384};
      co_return co_await RoundTrip(*c, sizes);
    }());
    EXPECT_EQ(got, "ok");
  }
}

TEST(SudokuTunnelClient, Refusals) {
  asio::io_context io;
  EchoTunnel t(io, "poll");
  auto dial = [&](std::string mode, std::string key) {
    return RunCo(io, [&]() -> asio::awaitable<std::string> {
      auto o = t.Options(mode);
      o.AuthKey = key;
      const std::string server = t.Server();
      auto c = co_await DialTunnel(nullptr, server, o);
      co_return c ? "dialled" : c.error().Message();
    }());
  };
  EXPECT_EQ(dial("", "client key"), "legacy mode does not use http tunnel");
  EXPECT_EQ(dial("websocket", "client key"), "legacy mode does not use http tunnel");
  EXPECT_EQ(dial("stream", "client key"),
            "dial stream failed: split: stream authorize bad status: 404 Not Found (not found); "
            "stream-one: stream bad status: 404 Not Found (not found)");
  EXPECT_EQ(dial("poll", "other key"), "poll authorize bad status: 404 Not Found (not found)");
  EXPECT_EQ(dial("poll", "client key"), "dialled");
}

// A keep-alive HTTP/1.1 server that echoes request bodies; it closes each
// connection after `per_conn` answers, with "Connection: close" on the last
// one or (`abrupt`) without a word, leaving the client a dead pooled
// connection.
struct KeepAliveEcho {
  asio::io_context& io;
  int per_conn;
  bool abrupt;
  uint16_t port = net::testing::FreeLoopbackPort();
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), port}};

  KeepAliveEcho(asio::io_context& io_, int n, bool abrupt_) : io(io_), per_conn(n), abrupt(abrupt_) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, Serve(net::NewTCPConn(std::move(s)), per_conn, abrupt), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(net::ConnPtr c, int per_conn, bool abrupt) {
    auto br = std::make_shared<net::BufferedConn>(c, 4096);
    for (int i = 1; i <= per_conn; ++i) {
      size_t length = 0;
      for (;;) {
        auto line = co_await ReadLine(*br);
        if (!line) co_return;
        if (*line == "\r\n") break;
        if (line->starts_with("Content-Length: ")) length = std::stoul(line->substr(16));
      }
      Bytes body(length);
      if (!co_await net::io::ReadFull(*br, body)) co_return;
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n", length,
                                     i == per_conn && !abrupt ? "Connection: close\r\n" : "");
      Bytes out(head.begin(), head.end());
      out.insert(out.end(), body.begin(), body.end());
      if (!co_await c->Write(out)) co_return;
    }
    (void)c->Close();
  }
};

TEST(SudokuTunnelTransport, KeepAlivePool) {
  struct Case {
    const char* name;
    int per_conn;
    bool abrupt;
    size_t dialled, reused;  // of 9 requests
  } cases[] = {
      {"kept alive", 100, false, 1, 8},
      {"Connection: close after 3", 3, false, 3, 6},
      // Closed by the server while idle: it leaves the pool, and the next
      // request goes on a new connection.
      {"dropped after 3", 3, true, 3, 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    KeepAliveEcho srv(io, tc.per_conn, tc.abrupt);
    DialFunc dial = [port = srv.port](ContextPtr, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await net::testing::DialLoopback(port);
      if (!c) co_return Unexpected(Error("connection refused"));
      co_return *c;
    };
    auto t = HTTPTransport::New(fmt::format("127.0.0.1:{}", srv.port), false, "", dial, 0);
    ASSERT_TRUE(t);
    auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
      for (int i = 0; i < 9; ++i) {
        std::string payload = fmt::format("request {}", i);
        HTTPRequest req{.method = "POST", .target = "/api/v1/upload", .headers = {{"Host", "h"}}};
        req.body = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        auto r = co_await (*t)->RoundTrip(nullptr, req);
        if (!r) co_return fmt::format("request {}: {}", i, r.error().Message());
        Bytes back(payload.size());
        if (auto n = co_await net::io::ReadFull(*r->body, back); !n) co_return n.error().Message();
        Bytes end(1);
        if (auto n = co_await r->body->Read(end); n || !n.error().Is(ErrEOF)) co_return "body runs on";
        (void)r->body->Close();
        if (std::string(back.begin(), back.end()) != payload) co_return "bytes differ";
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return "ok";
    }());
    EXPECT_EQ(got, "ok");
    EXPECT_EQ((*t)->dialled(), tc.dialled);
    EXPECT_EQ((*t)->reused(), tc.reused);
  }
}

}  // namespace
}  // namespace quarl::sudoku::httpmask
