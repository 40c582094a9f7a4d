#include "proxycore/listener/http/http.h"

#include <gtest/gtest.h>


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

}  // namespace
}  // namespace quarl::http
