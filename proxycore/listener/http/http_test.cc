#include "proxycore/listener/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/testing.h"

namespace quarl::http {
namespace {

TEST(HTTPHelpersTest, BasicCredentials) {
  auto req = [](const char* v) {
    Head h;
    h.headers = {{"Proxy-Authorization", v}};
    return h;
  };
  EXPECT_EQ(ParseBasicProxyAuthorization(req("basic dTpwOnc=")), "dTpwOnc=");
  EXPECT_EQ(ParseBasicProxyAuthorization(req("Basic ")), "");
  EXPECT_EQ(ParseBasicProxyAuthorization(req("Bearer abcdef")), "");
  auto ok = DecodeBasicProxyAuthorization("dTpwOnc=");  // u:p:w
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "u");
  EXPECT_EQ(ok->second, "p:w");
  EXPECT_EQ(DecodeBasicProxyAuthorization("dXNlcg==").error().Message(), "invalid login");
  EXPECT_FALSE(DecodeBasicProxyAuthorization("dTpw*A=="));
  EXPECT_FALSE(DecodeBasicProxyAuthorization("dTp"));
}

TEST(HTTPHelpersTest, HostPortAndHopByHop) {
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:80"), "example.com");
  EXPECT_EQ(RemoveExtraHTTPHostPort("[::1]:80"), "[::1]");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:8080"), "example.com:8080");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com"), "example.com");

  Head h;
  h.headers = {{"Host", "x"},          {"Connection", "keep-alive, X-A"},
               {"x-a", "1"},           {"Proxy-Authorization", "Basic x"},
               {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},
               {"TE", "trailers"},     {"X-B", "2"}};
  EXPECT_FALSE(IsUpgradeRequest(h));
  RemoveHopByHopHeaders(h);
  EXPECT_EQ(h.headers, (Headers{{"Host", "x"}, {"X-B", "2"}}));

  // Every Connection header names hop-by-hop headers, and goes itself even
  // when it names none.
  Head several;
  several.headers = {{"Connection", "X-A"}, {"X-A", "1"},          {"connection", " ,x-c ,"},
                     {"X-C", "3"},         {"Connection", ""},      {"X-D", "4"}};
  RemoveHopByHopHeaders(several);
  EXPECT_EQ(several.headers, (Headers{{"X-D", "4"}}));

  Head u;
  u.headers = {{"Connection", "keep-alive, upgrade"}};
  EXPECT_TRUE(IsUpgradeRequest(u));
  Head second;
  second.headers = {{"Connection", "keep-alive"}, {"Connection", "x-a,Upgrade "}};
  EXPECT_TRUE(IsUpgradeRequest(second));
  Head near;
  near.headers = {{"Connection", "upgraded, keep-alive"}, {"Upgrade", "websocket"}};
  EXPECT_FALSE(IsUpgradeRequest(near));
}

// A head read from the buffer at once (it came whole) or line by line as its
// pieces come gives the same result and leaves what follows it unread.
TEST(HTTPHeadTest, WholeOrInPiecesReadsAlike) {
  struct Case {
    const char* name;
    std::string wire;
    bool request;
    std::string start;  // "METHOD TARGET" or "STATUS REASON"; empty: an error
    Headers headers;
    std::string error;
  };
  const std::string big(70 * 1024, 'a');
  const std::vector<Case> cases = {
      {"request, blank lines before it, body after",
       "\r\n\r\nGET http://a/x HTTP/1.1\r\nHost: a\r\nX-V:  v w \t\r\n\r\nBODY", true,
       "GET http://a/x", {{"Host", "a"}, {"X-V", "v w"}}, ""},
      {"answer with bare LFs", "HTTP/1.1 204 No Content\nA:b\n\nBODY", false, "204 No Content",
       {{"A", "b"}}, ""},
      {"space in a name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\nBODY", true, "", {},
       "malformed header"},
      {"no colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\nBODY", true, "", {}, "malformed header"},
      {"short status", "HTTP/1.1 20 OK\r\n\r\nBODY", false, "", {}, "malformed http status"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\nBODY", true, "", {}, "malformed http request"},
      {"too large", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\nBODY", true, "", {},
       "http head too large"},
  };
  for (const auto& c : cases) {
    // Whole in one write, then cut after its first byte and in its middle.
    for (size_t cut : {c.wire.size(), size_t{1}, c.wire.size() / 2}) {
      SCOPED_TRACE(std::string(c.name) + ", first piece " + std::to_string(cut));
      asio::io_context io;
      auto [client, server] = net::testing::ConnPair(io);
      auto bc = net::NewBufferedConn(server);
      auto bytes = [&](size_t from, size_t n) {
        return std::span(reinterpret_cast<const uint8_t*>(c.wire.data()) + from, n);
      };
      ASSERT_TRUE(net::testing::RunCo(io, client->Write(bytes(0, cut))));
      asio::co_spawn(
          io,
          [&, client = client]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            if (cut < c.wire.size()) (void)co_await client->Write(bytes(cut, c.wire.size() - cut));
            (void)client->CloseWrite();
          },
          asio::detached);
      auto h = net::testing::RunCo(io, ReadHead(*bc, c.request));
      if (c.start.empty()) {
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().Message(), c.error);
        continue;
      }
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(c.request ? h->method + " " + h->target
                          : std::to_string(h->status) + " " + h->reason,
                c.start);
      EXPECT_EQ(h->headers, c.headers);
      auto rest = net::testing::RunCo(io, [&]() -> asio::awaitable<std::string> {
        std::array<uint8_t, 16> buf{};
        size_t got = 0;
        while (got < 4) {
          auto n = co_await bc->Read(std::span(buf).subspan(got));
          if (!n || *n == 0) break;
          got += *n;
        }
        co_return std::string(reinterpret_cast<const char*>(buf.data()), got);
      }());
      EXPECT_EQ(rest, "BODY");
    }
  }
}

}  // namespace
}  // namespace quarl::http
