#include "proxycore/transport/sudoku/obfs/httpmask/tunnel_wire.h"

#include <gtest/gtest.h>

namespace quarl::sudoku::httpmask {
namespace {

TEST(SudokuTunnelWire, ModesAndPaths) {
  EXPECT_EQ(normalizeTunnelMode(" AUTO "), "auto");
  EXPECT_EQ(normalizeTunnelMode("Poll"), "poll");
  EXPECT_EQ(normalizeTunnelMode(""), "legacy");
  EXPECT_EQ(normalizeTunnelMode("websocket"), "legacy");
  struct Case {
    const char* root;
    const char* path;
    const char* want;
    bool ok;
  } cases[] = {
      {" /edge/ ", "/edge/stream", "/stream", true},
      {"edge", "/edge", "", false},
      {"edge", "/edge/", "/", true},
      {"edge", "/edgy/stream", "", false},
      {"edge", "/other/stream", "", false},
      {"a/b", "/stream", "/stream", true},  // an invalid root is ignored
      {"", "/session", "/session", true},
  };
  for (const auto& tc : cases) {
    auto r = stripPathRoot(tc.root, tc.path);
    EXPECT_EQ(r.ok, tc.ok) << tc.root << " " << tc.path;
    EXPECT_EQ(r.path, tc.want) << tc.root << " " << tc.path;
  }
  EXPECT_TRUE(isAllowedBasePath("/api/v1/upload"));
  EXPECT_FALSE(isAllowedBasePath("/api/v1/upload/"));
}

TEST(SudokuTunnelWire, DialTarget) {
  struct Case {
    const char* server;
    bool tls;
    const char* over;
    const char* url, *header, *dial, *tls_name;
  } cases[] = {
      {"1.2.3.4:443", true, "cdn.example:8443", "cdn.example:8443", "cdn.example:8443",
       "1.2.3.4:8443", "cdn.example"},
      {"1.2.3.4:443", true, "cdn.example", "cdn.example:443", "cdn.example", "1.2.3.4:443",
       "cdn.example"},
      {"[2001:db8::1]:80", false, "", "[2001:db8::1]:80", "[2001:db8::1]", "[2001:db8::1]:80",
       "2001:db8::1"},
      {"example.com:8080", false, "", "example.com:8080", "example.com:8080", "example.com:8080",
       "example.com"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server);
    auto t = normalizeHTTPDialTarget(tc.server, tc.tls, tc.over);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->scheme, tc.tls ? "https" : "http");
    EXPECT_EQ(t->urlHost, tc.url);
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme), tc.header);
    EXPECT_EQ(t->dialAddr, tc.dial);
    EXPECT_EQ(t->tlsName, tc.tls_name);
  }
  auto bad = normalizeHTTPDialTarget("1.2.3.4", false, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid server address \"1.2.3.4\": "));
}

TEST(SudokuTunnelWire, AuthTokens) {
  EXPECT_FALSE(newTunnelAuth("  \t", {}));
  auto a = newTunnelAuth(" seed text ", {});
  ASSERT_TRUE(a);
  const int64_t now = 1'800'000'000;
  auto hdr = [](std::string v) { return std::map<std::string, std::string>{{"authorization", v}}; };
  std::string tok = a->token("stream", "get", "/session", now - 60);
  EXPECT_EQ(tok.size(), 32u);
  // The key is trimmed before it is hashed.
  EXPECT_EQ(newTunnelAuth("seed text", {})->token("stream", "GET", "/session", now - 60), tok);
  struct Case {
    const char* name;
    std::string value;
    const char* mode;
    const char* path;
    int64_t at;
    bool ok;
  } cases[] = {
      {"60 s old", "Bearer " + tok, "stream", "/session", now, true},
      {"61 s old", "Bearer " + tok, "stream", "/session", now + 1, false},
      {"lower-case bearer", "bearer  " + tok, "stream", "/session", now, true},
      {"no bearer word", tok, "stream", "/session", now, true},
      {"other path", "Bearer " + tok, "stream", "/stream", now, false},
      {"other mode", "Bearer " + tok, "poll", "/session", now, false},
      {"bare word", "Bearer", "stream", "/session", now, false},
      {"cut token", "Bearer " + tok.substr(1), "stream", "/session", now, false},
      {"flipped", "Bearer " + std::string(tok.rbegin(), tok.rend()), "stream", "/session", now, false},
  };
  for (const auto& tc : cases) {
    auto h = hdr(tc.value);
    EXPECT_EQ(a->verify(&h, tc.mode, "GET", tc.path, tc.at), tc.ok) << tc.name;
  }
  EXPECT_FALSE(a->verify(nullptr, "stream", "GET", "/session", now));
  std::map<std::string, std::string> none;
  EXPECT_FALSE(a->verify(&none, "stream", "GET", "/session", now));
}

TEST(SudokuTunnelWire, TokensAndAnswers) {
  auto t = newSessionToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 22u);
  EXPECT_EQ(t->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(parseTunnelToken(" token=Ab-9_x&other=1\n"), "Ab-9_x");
  EXPECT_EQ(parseTunnelToken("token="), std::nullopt);
  EXPECT_EQ(parseTunnelToken("nothing here"), std::nullopt);
  EXPECT_EQ(plainAnswer(200, ""),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\nOK");
  EXPECT_EQ(plainAnswer(413, "too large\r\n"),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: "
            "9\r\nConnection: close\r\n\r\ntoo large");
  EXPECT_TRUE(tokenAnswer("abc").ends_with("Content-Length: 9\r\nConnection: close\r\n\r\ntoken=abc"));
  EXPECT_EQ(tunnelResponseHeader().size(), 177u);
}

}  // namespace
}  // namespace quarl::sudoku::httpmask
