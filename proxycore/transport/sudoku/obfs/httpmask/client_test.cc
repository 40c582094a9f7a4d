#include "proxycore/transport/sudoku/obfs/httpmask/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/sudoku/obfs/httpmask/server.h"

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

}  // namespace
}  // namespace quarl::sudoku::httpmask
