#include "proxycore/transport/sudoku/obfs/httpmask/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/sudoku/testing.h"

namespace quarl::sudoku::httpmask {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;

std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SudokuTunnelServer : public ::testing::Test {
 protected:
  asio::io_context io;
  TunnelServerPtr ts;
  tunnelAuth auth{"tunnel key", {}};

  void Make(std::string mode, std::chrono::milliseconds pull = {}, std::chrono::milliseconds ttl = {}) {
    ts = NewTunnelServer({.Mode = mode, .PathRoot = "edge", .AuthKey = "tunnel key",
                          .PullReadTimeout = pull, .SessionTTL = ttl});
  }

  std::string Head(std::string method, std::string path, std::string query, std::string mode,
                   std::string extra = "", bool sign = true) {
    std::string h = method + " /edge" + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    h += "Host: example.com\r\nX-Sudoku-Tunnel: " + mode + "\r\n";
    if (sign) h += "Authorization: Bearer " + auth.token(mode, method, path, Now()) + "\r\n";
    return h + extra + "\r\n";
  }

  struct Outcome {
    Result<TunnelServer::Handled> handled = Unexpected(Error("did not finish"));
    std::string answer;  // everything the server wrote until it closed (or `read` bytes)
  };
  // Sends `request`; collects the server's answer up to its close, or `read`
  // bytes of it when set.
  Outcome Exchange(std::string request, size_t read = 0) {
    auto [a, b] = net::testing::ConnPair(io);
    Outcome out;
    return RunCo(io, [&, a = a, b = b]() -> asio::awaitable<Outcome> {
      Outcome o;
      bool done = false;
      asio::co_spawn(io, [&, b]() -> asio::awaitable<void> {
        o.handled = co_await ts->HandleConn(b);
        done = true;
      }, asio::detached);
      (void)co_await a->Write(S(request));
      if (read) {
        Bytes got(read);
        if (co_await net::io::ReadFull(*a, got)) o.answer = Str(got);
      } else {
        auto all = co_await sudoku::testing::ReadAll(*a, 4096);
        if (all) o.answer = Str(*all);
      }
      asio::steady_timer t(io);
      while (!done) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      tunnel_client = a;
      co_return o;
    }());
  }
  net::ConnPtr tunnel_client;
};

TEST_F(SudokuTunnelServer, PassThroughReplaysWhatWasRead) {
  Make("auto");
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"not http", "\x16\x03\x01\x00\x10more bytes"},
      {"raw mask head", "POST /api/v1/upload HTTP/1.1\r\nHost: a\r\n\r\nsudoku bytes"},
      {"long line", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"bad request line", "GET /onlytwo\r\n\r\nrest"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = net::testing::ConnPair(io);
    auto got = RunCo(io, [&, a = a, b = b]() -> asio::awaitable<std::string> {
      (void)co_await a->Write(S(tc.in));
      (void)a->CloseWrite();
      auto h = co_await ts->HandleConn(b);
      if (!h || h->result != HandleResult::kPassThrough) co_return "not passed through";
      auto all = co_await sudoku::testing::ReadAll(*h->conn, 7);
      co_return all ? Str(*all) : all.error().Message();
    }());
    EXPECT_EQ(got, tc.in);
  }
  // Three bytes, then the end: handed on with those three.
  auto [a, b] = net::testing::ConnPair(io);
  auto got = RunCo(io, [&, a = a, b = b]() -> asio::awaitable<std::string> {
    (void)co_await a->Write(S("GE\x01"));
    (void)a->CloseWrite();
    auto h = co_await ts->HandleConn(b);
    if (!h || h->result != HandleResult::kPassThrough) co_return "not passed through";
    auto all = co_await sudoku::testing::ReadAll(*h->conn, 7);
    co_return all ? Str(*all) : all.error().Message();
  }());
  EXPECT_EQ(got, "GE\x01");
}

TEST_F(SudokuTunnelServer, Refusals) {
  Make("stream");
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"poll on a stream server", Head("GET", "/session", "", "poll"), "404 Not Found"},
      {"root alone", "GET /edge HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n", "404 Not Found"},
      {"no base path", Head("GET", "/other", "", "stream"), "404 Not Found"},
      {"unsigned", Head("GET", "/session", "", "stream", "", false), "404 Not Found"},
      {"signed for another path", [&] {
         std::string h = Head("GET", "/session", "", "stream", "", false);
         return h.substr(0, h.size() - 2) + "Authorization: Bearer " +
                auth.token("stream", "GET", "/stream", Now()) + "\r\n\r\n";
       }(), "404 Not Found"},
      {"get with token, not a pull", Head("GET", "/session", "token=abc", "stream"), "400 Bad Request"},
      {"pull of an unknown session", Head("GET", "/stream", "token=abc", "stream"), "403 Forbidden"},
      {"put", Head("PUT", "/session", "", "stream"), "400 Bad Request"},
      {"bad content length", Head("POST", "/api/v1/upload", "token=abc", "stream", "Content-Length: -1\r\n"),
       "400 Bad Request"},
      {"close of an unknown session", Head("POST", "/api/v1/upload", "token=abc&close=1", "stream"),
       "200 OK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = Exchange(tc.request);
    ASSERT_TRUE(o.handled);
    EXPECT_EQ(o.handled->result, HandleResult::kDone);
    EXPECT_TRUE(o.answer.starts_with("HTTP/1.1 " + tc.status + "\r\n")) << o.answer;
  }
  Make("poll");
  auto o = Exchange(Head("POST", "/data/sync", "", "poll", "Content-Length: 0\r\n"));
  EXPECT_TRUE(o.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << o.answer;
}

// A split session: authorize, pushes in, pulls out, then close.
TEST_F(SudokuTunnelServer, StreamSession) {
  Make("auto", std::chrono::milliseconds(200));
  auto o = Exchange(Head("GET", "/session", "", "stream"));
  ASSERT_TRUE(o.handled);
  ASSERT_EQ(o.handled->result, HandleResult::kStartTunnel);
  auto pos = o.answer.find("\r\n\r\ntoken=");
  ASSERT_NE(pos, std::string::npos) << o.answer;
  std::string token = o.answer.substr(pos + 10);
  ASSERT_EQ(token.size(), 22u);
  net::ConnPtr end = o.handled->conn;
  EXPECT_EQ(ts->SessionCount(), 1u);

  // A push's bytes reach the tunnel end; the answer comes once they are read.
  std::string body = "upstream bytes";
  Bytes got(body.size());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await net::io::ReadFull(*end, got); },
                 asio::detached);
  auto p = Exchange(Head("POST", "/api/v1/upload", "token=" + token, "stream",
                         "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  EXPECT_TRUE(p.answer.starts_with("HTTP/1.1 200 OK\r\n")) << p.answer;
  EXPECT_EQ(Str(got), body);

  // A pull carries what the tunnel end writes, then ends after its idle time.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await end->Write(S("downstream")); },
                 asio::detached);
  auto pl = Exchange(Head("GET", "/stream", "token=" + token, "stream"));
  EXPECT_TRUE(pl.answer.ends_with("\r\n\r\na\r\ndownstream\r\n0\r\n\r\n")) << pl.answer;
  EXPECT_EQ(ts->SessionCount(), 1u);  // an idle pull leaves the session

  auto cl = Exchange(Head("POST", "/api/v1/upload", "token=" + token + "&close=1", "stream"));
  EXPECT_TRUE(cl.answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ts->SessionCount(), 0u);
  Bytes one(1);
  EXPECT_TRUE(RunCo(io, end->Read(one)).error().Is(ErrEOF));
}

TEST_F(SudokuTunnelServer, PollSessionLinesAndLimits) {
  Make("poll", std::chrono::milliseconds(100));
  auto o = Exchange(Head("GET", "/session", "", "poll"));
  ASSERT_TRUE(o.handled && o.handled->result == HandleResult::kStartTunnel);
  std::string token = o.answer.substr(o.answer.find("token=") + 6);
  net::ConnPtr end = o.handled->conn;
  Bytes got(11);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await net::io::ReadFull(*end, got); },
                 asio::detached);
  std::string lines = "\n  aGVsbG8g  \n\nd29ybGQ=\n";  // "hello " and "world", blank lines between
  auto p = Exchange(Head("POST", "/api/v1/upload", "token=" + token, "poll",
                         "Content-Length: " + std::to_string(lines.size()) + "\r\n") + lines);
  EXPECT_TRUE(p.answer.starts_with("HTTP/1.1 200 OK\r\n")) << p.answer;
  EXPECT_EQ(Str(got), "hello world");
  auto bad = Exchange(Head("POST", "/api/v1/upload", "token=" + token, "poll", "Content-Length: 4\r\n") + "@@@@");
  EXPECT_TRUE(bad.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad.answer;
  // An idle poll pull ends with a chunk holding only a line feed.
  auto pl = Exchange(Head("GET", "/stream", "token=" + token, "poll"));
  EXPECT_TRUE(pl.answer.ends_with("\r\n\r\n1\r\n\n\r\n0\r\n\r\n")) << pl.answer;
}

TEST_F(SudokuTunnelServer, PushSizeLimit) {
  Make("stream");
  auto o = Exchange(Head("GET", "/session", "", "stream"));
  std::string token = o.answer.substr(o.answer.find("token=") + 6);
  net::ConnPtr end = o.handled->conn;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Bytes sink(65536);
    for (;;) if (!co_await end->Read(sink)) break;
  }, asio::detached);
  for (auto [n, status] : {std::pair{size_t{1048576}, "200 OK"}, std::pair{size_t{1048577}, "413 Request Entity Too Large"}}) {
    auto p = Exchange(Head("POST", "/api/v1/upload", "token=" + token, "stream",
                           "Content-Length: " + std::to_string(n) + "\r\n") + std::string(n, 'x'));
    EXPECT_TRUE(p.answer.starts_with(std::string("HTTP/1.1 ") + status + "\r\n")) << n;
  }
}

TEST_F(SudokuTunnelServer, ReaperEndsUnusedSessions) {
  // Long enough that the used session is pushed to before its reaper looks,
  // even on a loaded machine.
  Make("stream", {}, std::chrono::milliseconds(1000));
  auto unused = Exchange(Head("GET", "/session", "", "stream"));
  auto used = Exchange(Head("GET", "/session", "", "stream"));
  std::string token = used.answer.substr(used.answer.find("token=") + 6);
  auto p = Exchange(Head("POST", "/api/v1/upload", "token=" + token, "stream", "Content-Length: 0\r\n"));
  EXPECT_TRUE(p.answer.starts_with("HTTP/1.1 200 OK\r\n"));
  Bytes one(1);
  auto r = RunCo(io, unused.handled->conn->Read(one));
  EXPECT_TRUE(r.error().Is(ErrEOF)) << r.error().Message();
  EXPECT_EQ(ts->SessionCount(), 1u);  // the used one stays
}

// The stream-one exchange: a POST without token whose body is the upstream
// and whose chunked answer is the downstream.
TEST_F(SudokuTunnelServer, StreamOne) {
  Make("stream");
  std::string req = Head("POST", "/data/sync", "", "stream", "Transfer-Encoding: chunked\r\n") +
                    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  auto o = Exchange(req, tunnelResponseHeader().size());
  ASSERT_TRUE(o.handled) << o.handled.error().Message();
  ASSERT_EQ(o.handled->result, HandleResult::kStartTunnel);
  EXPECT_EQ(o.answer, tunnelResponseHeader());
  auto end = o.handled->conn;
  auto up = RunCo(io, sudoku::testing::ReadAll(*end, 3));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(Str(*up), "hello world");
  ASSERT_TRUE(RunCo(io, end->Write(S("reply"))));
  ASSERT_TRUE(end->Close());
  auto down = RunCo(io, sudoku::testing::ReadAll(*tunnel_client, 100));
  ASSERT_TRUE(down);
  EXPECT_EQ(Str(*down), "5\r\nreply\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace quarl::sudoku::httpmask
