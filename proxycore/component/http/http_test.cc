#include "proxycore/component/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/component/http/testing.h"

namespace quarl::http {
namespace {

using testing::MakeReply;
using testing::Server;

Result<Response> Do(std::string url, std::string method = "GET", const Header* header = nullptr,
                    std::vector<Option> opts = {}, ContextPtr ctx = Background()) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, HttpRequest(ctx, url, method, header, {}, std::move(opts)),
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(HttpRequest, RequestLineHeadersAndCredentials) {
  Server srv([](const auto&) { return MakeReply(200, "ok", {{"ETag", "\"v1\""}}); });
  SetUA("quarl.vell/test");
  struct Case {
    Header header;
    std::string want_ua;
  } cases[] = {
      {{}, "quarl.vell/test"},
      {{{"user-agent", {"mine"}}}, "quarl.vell/test"},  // only the exact key keeps its value
      {{{"User-Agent", {"mine"}}}, "mine"},
  };
  for (const auto& c : cases) {
    auto r = Do("http://alice:s3cret@127.0.0.1:" + std::to_string(srv.port()) + "/p?q=1", "get",
                &c.header);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, "ok");
    EXPECT_EQ(r->Get("etag"), "\"v1\"");
    auto req = srv.Requests().back();
    EXPECT_EQ(req.method_string(), "GET");
    EXPECT_EQ(req.target(), "/p?q=1");
    EXPECT_EQ(req[boost::beast::http::field::user_agent], c.want_ua);
    EXPECT_EQ(req[boost::beast::http::field::authorization], "Basic YWxpY2U6czNjcmV0");
  }
  SetUA("");
}

TEST(HttpRequest, StatusIsReturnedNotJudged) {
  Server srv([](const auto&) { return MakeReply(404, "gone"); });
  auto r = Do(srv.URL("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(r->Status, "404 Not Found");
}

TEST(HttpRequest, RedirectToAnotherHostDropsCredentials) {
  Server target([](const auto&) { return MakeReply(200, "there"); });
  // 127.0.0.1 and localhost are different hosts to the client.
  Server same([&](const auto& req) {
    if (req.target() == "/start") return MakeReply(302, "", {{"Location", "/next"}});
    return MakeReply(302, "", {{"Location", target.URL("/final", "localhost")}});
  });
  auto r = Do("http://u:p@127.0.0.1:" + std::to_string(same.port()) + "/start");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "there");
  auto hops = same.Requests();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_FALSE(hops[1][boost::beast::http::field::authorization].empty());  // same host keeps it
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_TRUE(target.Requests()[0][boost::beast::http::field::authorization].empty());
}

TEST(HttpRequest, TlsWithPinnedCertificateAndNoDowngrade) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  Server plain([](const auto&) { return MakeReply(200, "plain"); });
  std::string plain_url = plain.URL("/");
  Server tls(
      [&](const auto& req) {
        if (req.target() == "/down") return MakeReply(301, "", {{"Location", plain_url}});
        return MakeReply(200, "secure");
      },
      pair->certificate_pem, pair->private_key_pem);
  ca::Option pin;
  pin.Fingerprint = pair->fingerprint;
  auto ok = Do(tls.URL("/"), "GET", nullptr, {WithCAOption(pin)});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "secure");
  // Not trusted without the pin.
  EXPECT_FALSE(Do(tls.URL("/")));
  auto down = Do(tls.URL("/down"), "GET", nullptr, {WithCAOption(pin)});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrInsecureRedirect));
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(HttpRequest, RedirectLoopEnds) {
  Server srv([](const auto&) { return MakeReply(302, "", {{"Location", "/again"}}); });
  auto r = Do(srv.URL("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(srv.Requests().size(), 10u);
}

TEST(HttpRequest, BodyLimitFailsInsteadOfCutting) {
  Server srv([](const auto&) { return MakeReply(200, std::string(1000, 'x')); });
  auto r = Do(srv.URL("/"), "GET", nullptr, {WithBodyLimit(999)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
  EXPECT_TRUE(Do(srv.URL("/"), "GET", nullptr, {WithBodyLimit(1000)}));
}

TEST(HttpRequest, BadInputFailsBeforeConnecting) {
  EXPECT_FALSE(Do("::not a url"));
  EXPECT_FALSE(Do("ftp://127.0.0.1/x"));
}

TEST(HttpRequest, ContextEndsTheExchange) {
  Server srv([](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return MakeReply(200, "late");
  });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  auto r = Do(srv.URL("/"), "GET", nullptr, {}, ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
}

TEST(RedactURL, DropsUserInfoAndQuery) {
  EXPECT_EQ(RedactURL("https://user:pw@sub.example.com:8443/api/v1?token=abc#f"),
            "https://sub.example.com:8443/api/v1");
  EXPECT_EQ(RedactURL("http://example.com/plain"), "http://example.com/plain");
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("if-none-match"), "If-None-Match");
  EXPECT_EQ(CanonicalHeaderKey("USER-AGENT"), "User-Agent");
}

}  // namespace
}  // namespace quarl::http
