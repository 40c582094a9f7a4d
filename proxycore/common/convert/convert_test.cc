#include "proxycore/common/convert/convert.h"

#include <fstream>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxycore/common/convert/url.h"
#include "proxycore/log/log.h"
#include "proxycore/log/testing.h"

namespace quarl::convert {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

std::string B64(std::string_view s, bool url = false, bool pad = true) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? kUrl : kStd;
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(a[(v >> k) & 63]);
  }
  if (size_t rest = s.size() - i; rest > 0) {
    uint32_t v = uint8_t(s[i]) << 16 | (rest == 2 ? uint8_t(s[i + 1]) << 8 : 0);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

ordered_json Json(const structure::Value& v) { return structure::ToJson(v); }

std::vector<ordered_json> Convert(std::string_view content) {
  auto r = ConvertsV2Ray(content);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  std::vector<ordered_json> out;
  if (r) {
    for (const auto& v : *r) out.push_back(Json(v));
  }
  return out;
}

// Takes every log line emitted while `fn` runs.
std::vector<std::string> Logged(const std::function<void()>& fn) {
  auto sub = log::Subscribe();
  fn();
  std::vector<std::string> out = log::testing::DrainPayloads(*sub);
  log::UnSubscribe(*sub);
  return out;
}

// One link per scheme and form, with the entry each must give. The random
// WebSocket User-Agent is checked against the list and then masked.
TEST(ConvertTest, EveryScheme) {
  std::ifstream f(std::string(QUARL_CONVERT_FIXTURES) + "/links.json");
  ASSERT_TRUE(f.good());
  ordered_json cases = ordered_json::parse(f);
  std::set<std::string> schemes;
  const auto& uas = internal::UserAgents();
  for (const auto& c : cases) {
    std::string link = c["link"];
    schemes.insert(link.substr(0, link.find("://")));
    auto got = Convert(link);
    ASSERT_EQ(got.size(), 1u) << link;
    if (got[0].contains("ws-opts") && got[0]["ws-opts"]["headers"].contains("User-Agent")) {
      auto& ua = got[0]["ws-opts"]["headers"]["User-Agent"];
      EXPECT_THAT(uas, ::testing::Contains(ua.get<std::string>()));
      ua = "<random user agent>";
    }
    EXPECT_EQ(got[0], c["entry"]) << link;
  }
  EXPECT_EQ(schemes.size(), 15u);
}

TEST(ConvertTest, EntriesKeepTheirKeyOrderAndTextPorts) {
  auto r = ConvertsV2Ray("trojan://pw@t.example.com:8443#t");
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const auto& e : (*r)[0].AsMap()) keys.push_back(e.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "type", "server", "port", "password", "udp",
                                           "skip-cert-verify", "client-fingerprint"));
  EXPECT_TRUE((*r)[0].AsMap().Find("port")->IsString());
}

TEST(ConvertTest, WholeSubscriptionEncodings) {
  const std::string links =
      "trojan://a@t.example.com:443#one\n"
      "  \n"
      "hy2://b@h.example.com#two   \n"
      "not a link\n"
      "ssr://" + B64("1.2.3.4:80:origin:rc4-md5:plain:" + B64("p", true, false) + "/?remarks=" +
                     B64("three", true, false), true, false) + "\n";
  auto want = Convert(links);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[2]["name"], "three");

  std::string crlf = std::regex_replace(links, std::regex("\n"), "\r\n");
  std::string wrapped;
  std::string padded = B64(links);
  for (size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\r\n";
  for (const std::string& form : {crlf, padded, B64(links, false, false), wrapped}) {
    EXPECT_EQ(Convert(form), want) << form;
  }
}

TEST(ConvertTest, PerLinkBase64Forms) {
  // ShadowsocksR bodies in either alphabet, padded or not; Shadowsocks user
  // information URL-safe unpadded or standard padded.
  std::string ssr = "5.6.7.8:443:origin:aes-256-cfb:plain:" + B64("p?>", true, false) +
                    "/?remarks=" + B64("r?>", true, false);
  for (bool url : {false, true}) {
    for (bool pad : {false, true}) {
      // Unpadded bodies must not be whole quanta, or the padded decoders
      // would take them.
      std::string body = ssr + (ssr.size() % 3 == 0 ? "&z=1" : "");
      auto got = Convert("ssr://" + B64(body, url, pad));
      ASSERT_EQ(got.size(), 1u) << url << pad;
      EXPECT_EQ(got[0]["password"], "p?>");
      EXPECT_EQ(got[0]["name"], "r?>");
    }
  }
  for (const std::string& info : {B64("aes-128-gcm:k?>", true, false), B64("aes-128-gcm:k?>")}) {
    auto got = Convert("ss://" + info + "@s.example.com:1#n");
    ASSERT_EQ(got.size(), 1u) << info;
    EXPECT_EQ(got[0]["cipher"], "aes-128-gcm");
    EXPECT_EQ(got[0]["password"], "k?>");
  }
  // An unknown method in URL-safe form is read again as standard base64.
  auto got = Convert("ss://" + B64("bogus:pw", false, false) + "@s.example.com:1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["cipher"], "bogus");
  EXPECT_EQ(got[0]["password"], "pw");
}

TEST(ConvertTest, DuplicateNamesGetCounters) {
  std::string bad_ss = "ss://" + B64("no-colon", true, false) + "@s.example.com:1#dup";
  auto got = Convert("trojan://a@t.com:1#dup\n" + bad_ss + "\n" +
                     "trojan://a@t.com:1#dup\n"
                     "trojan://a@t.com:1#dup-01\n"
                     "trojan://a@t.com:1\n"
                     "trojan://a@t.com:1\n"
                     "trojan://a@t.com:1\n"
                     "socks5://h.example.com:1080\n"
                     "socks5://h.example.com:1080\n");
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e["name"]);
  // The rejected ss link still took "dup-01".
  EXPECT_THAT(names, ::testing::ElementsAre("dup", "dup-02", "dup-01", "", "-01", "-02",
                                            "h.example.com:1080", "h.example.com:1080-01"));
}

TEST(ConvertTest, SkippedLinksAndNoEntries) {
  struct Case {
    std::string line;
    std::string log;  // expected log line, empty for none checked
  };
  std::string secret = "b831381d-6324-4d53-ad4f-8cda48b30811";
  std::vector<Case> cases = {
      {"vless://" + secret + "@v.example.com:443?type=ws&ed=abc#x",
       "[Provider] skip vless share link: bad WebSocket max early data size: strconv.Atoi: "
       "parsing \"abc\": invalid syntax"},
      {"vless://" + secret + "@v.example.com?type=tcp", "[Provider] skip vless share link: url.Port() is empty"},
      {"vmess://" + B64(R"({"add":"a.com","port":1,"id":"x"})"), "[Provider] skip vmess share link: no text name"},
      {"ssr://" + B64("::1:443:origin:rc4-md5:plain:cA/?remarks="), ""},
      {"socks5://" + secret + "@:1080", "[Provider] skip socks5 share link: no host or port"},
      {"wireguard://" + secret + "@w.example.com:51820", "[Provider] skip wireguard share link: unsupported scheme"},
      {secret + ":" + secret + "@x://y", "[Provider] skip unrecognised share link: unsupported scheme"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = Logged([&] {
      auto r = ConvertsV2Ray(c.line);
      ASSERT_FALSE(r.has_value()) << c.line;
      EXPECT_TRUE(r.error().Is(ErrFormatInvalid));
      EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
    });
    ASSERT_EQ(lines.size(), 1u) << c.line;
    if (!c.log.empty()) {
      EXPECT_EQ(lines[0], c.log);
    }
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(ConvertsV2Ray("").has_value());
}

TEST(ConvertTest, VMessJsonWithoutNetworkHasNoTransport) {
  auto got = Convert("vmess://" + B64(R"({"ps":"n","add":"a.com","port":1,"id":"x","aid":"2","net":7})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].contains("network"));
  EXPECT_EQ(got[0]["alterId"], "2");
  EXPECT_EQ(got[0]["port"], 1);
}

TEST(ConvertTest, Base64Helpers) {
  EXPECT_EQ(DecodeBase64("aGVsbG8"), "hello");
  EXPECT_EQ(DecodeBase64("aGVs\r\nbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVsbG8=x"), "aGVsbG8=x");  // not base64: unchanged
  EXPECT_EQ(DecodeBase64("a-_b"), "a-_b");            // URL-safe alphabet is not tried
  EXPECT_EQ(*TryDecodeBase64("-_8"), "\xfb\xff");
  EXPECT_EQ(TryDecodeBase64("a").error().Message(), "invalid base64-encoded string");
}

TEST(ConvertTest, VerifyMethod) {
  EXPECT_TRUE(VerifyMethod("aes-256-gcm", "x"));
  EXPECT_TRUE(VerifyMethod("2022-blake3-aes-128-gcm", B64(std::string(16, 'k'))));
  EXPECT_TRUE(VerifyMethod("2022-blake3-aes-256-gcm",
                           B64(std::string(32, 'i')) + ":" + B64(std::string(32, 'u'))));
  EXPECT_FALSE(VerifyMethod("2022-blake3-aes-256-gcm", B64(std::string(16, 'k'))));
  EXPECT_EQ(VerifyMethod("AES-128-GCM", "x").error().Message(), "unknown method: AES-128-GCM");
}

TEST(ConvertTest, Randomisers) {
  const auto& uas = internal::UserAgents();
  EXPECT_EQ(uas.size(), 250u);
  EXPECT_EQ(std::set<std::string>(uas.begin(), uas.end()).size(), 250u);
  int windows = 0, android = 0, linux_desktop = 0, mac = 0;
  for (const auto& ua : uas) {
    EXPECT_NE(ua.find("Chrome/"), std::string::npos) << ua;
    windows += ua.find("(Windows") != std::string::npos;
    android += ua.find("Android") != std::string::npos;
    linux_desktop += ua.find("(X11; Linux") != std::string::npos;
    mac += ua.find("(Macintosh") != std::string::npos;
  }
  EXPECT_EQ(std::vector<int>({windows, android, linux_desktop, mac}),
            std::vector<int>({191, 45, 9, 5}));
  EXPECT_EQ(internal::HostSuffixes().size(), 20u);

  std::regex host_shape(R"([a-z0-9]{3}---[a-z0-9]{2}-[a-z0-9]{8}[.-][a-z0-9.-]+)");
  for (int i = 0; i < 50; ++i) {
    std::string h = RandHost();
    EXPECT_TRUE(std::regex_match(h, host_shape)) << h;
  }

  std::map<std::string, std::vector<std::string>> header{{"User-Agent", {"mine"}}};
  SetUserAgent(header);
  EXPECT_EQ(header["User-Agent"], std::vector<std::string>{"mine"});
  header.clear();
  SetUserAgent(header);
  EXPECT_THAT(uas, ::testing::Contains(header["User-Agent"].at(0)));
}

TEST(UrlTest, ParsesLikeShareLinkProducersExpect) {
  auto u = internal::ParseUrl("vless://us%40er:p%3Aw@[::1]:443/p?a=1&a=2&b=x+y#na%20me 名");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "vless");
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->UserString(), "us%40er:p%3Aw");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->QueryValues().Get("a"), "1");
  EXPECT_EQ(u->QueryValues().Get("b"), "x y");
  EXPECT_EQ(u->fragment, "na me 名");
  for (std::string_view bad : {"ss://a@h:12x", "ss://a%zz@h:1", "ss://a@h:1#%", "ss://a b@h:1",
                               "ss://h:1/\x01"}) {
    EXPECT_FALSE(internal::ParseUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarl::convert
