#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/log/testing.h"
#include "proxycore/transport/shadowtls/testing.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

#include <boost/asio/ip/tcp.hpp>

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

// Decodes an "ss" entry the way the profile reader does and builds it.
Result<std::shared_ptr<ShadowSocks>> Build(std::vector<std::pair<std::string, Value>> extra,
                                           std::string cipher = "aes-128-gcm",
                                           std::string server = "127.0.0.1") {
  ValueMap m;
  m.Set("name", Value("ss"));
  m.Set("server", Value(server));
  m.Set("port", Value(8388));
  m.Set("password", Value("hunter2-secret"));
  m.Set("cipher", Value(cipher));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  ShadowSocksOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewShadowSocks(o);
}

Value Opts(std::vector<std::pair<std::string, Value>> kv) {
  ValueMap m;
  for (auto& [k, v] : kv) m.Set(k, std::move(v));
  return Value(std::move(m));
}

// Construction errors carry the adapter address and the exact texts; odd
// but kept: an upper-case method name is unknown, an unknown plugin name
// means no plugin.
TEST(ShadowSocksAdapter, ConstructionErrors) {
  const std::string a = "ss 127.0.0.1:8388 ";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    std::string cipher;
    std::string err;  // empty: builds
  } cases[] = {
      {"upper-case method",
       {},
       "AES-128-GCM",
       a + "cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"registry-only name",
       {},
       "dummy",
       a + "cipher: dummy initialize error: unknown method: dummy"},
      {"none", {}, "none", ""},
      {"rare cipher builds", {}, "aegis-128l", ""},
      {"obfs without mode", {{"plugin", Value("obfs")}}, "aes-128-gcm", a + "obfs mode error: "},
      {"obfs bad mode",
       {{"plugin", Value("obfs")}, {"plugin-opts", Opts({{"mode", Value("ws")}})}},
       "aes-128-gcm",
       a + "obfs mode error: ws"},
      {"Obfs is no plugin", {{"plugin", Value("Obfs")}}, "aes-128-gcm", ""},
      {"simple-obfs is no plugin", {{"plugin", Value("simple-obfs")}}, "aes-128-gcm", ""},
      {"v2ray without mode",
       {{"plugin", Value("v2ray-plugin")}, {"plugin-opts", Opts({})}},
       "aes-128-gcm",
       a + "initialize v2ray-plugin error: key 'mode' missing"},
      {"gost bad mode",
       {{"plugin", Value("gost-plugin")}, {"plugin-opts", Opts({{"mode", Value("grpc")}})}},
       "aes-128-gcm",
       a + "obfs mode error: grpc"},
      {"v2ray bad ech",
       {{"plugin", Value("v2ray-plugin")},
        {"plugin-opts",
         Opts({{"mode", Value("websocket")},
               {"tls", Value(true)},
               {"ech-opts", Opts({{"enable", Value(true)}, {"config", Value("%%%")}})}})}},
       "aes-128-gcm",
       a + "initialize v2ray-plugin error: base64 decode ech config string failed"},
      {"restls bad hint",
       {{"plugin", Value("restls")},
        {"plugin-opts",
         Opts({{"password", Value("p")}, {"host", Value("h")}, {"version-hint", Value("tls11")}})}},
       "aes-128-gcm",
       a + "initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"restls missing host",
       {{"plugin", Value("restls")}, {"plugin-opts", Opts({{"password", Value("p")}})}},
       "aes-128-gcm",
       a + "initialize restls-plugin error: key 'host' missing"},
      {"shadow-tls bad type",
       {{"plugin", Value("shadow-tls")},
        {"plugin-opts", Opts({{"host", Value("h")}, {"version", Value("x")}})}},
       "aes-128-gcm",
       a + "initialize shadow-tls-plugin error:"},
      {"uot version 3 with uot off",
       {{"udp-over-tcp-version", Value(3)}},
       "aes-128-gcm",
       a + "unknown udp over tcp protocol version: 3"},
      {"uot version 0", {{"udp-over-tcp-version", Value(0)}}, "aes-128-gcm", ""},
  };
  for (auto& c : cases) {
    auto r = Build(c.extra, c.cipher);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.name;
    }
  }
}

// 2022 keys are base64 of exactly the key length, never a password; no
// error text carries the secret.
TEST(ShadowSocksAdapter, Keys2022) {
  const std::string psk16 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string psk32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    std::string cipher, password;
    bool ok;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", psk16, true},
      {"2022-blake3-aes-128-gcm", psk16 + ":" + psk16, true},
      {"2022-blake3-aes-256-gcm", psk16, false},
      {"2022-blake3-aes-128-gcm", "hunter2-secret", false},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw", false},  // no padding
      {"2022-blake3-chacha20-poly1305", psk32, true},
      {"2022-blake3-chacha20-poly1305", psk32 + ":" + psk32, false},
      {"2022-blake3-chacha8-poly1305", psk32, true},
      {"2022-blake3-aes-256-ccm", psk32, true},
  };
  for (const auto& c : cases) {
    auto r = Build({{"password", Value(c.password)}}, c.cipher);
    EXPECT_EQ(bool(r), c.ok) << c.cipher << " " << c.password;
    if (!r) {
      EXPECT_EQ(r.error().Message().find(c.password), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Message().find("AAECAwQF"), std::string::npos) << r.error().Message();
    }
  }
}

// Address forms, UDP over TCP switches, and dials this build cannot make:
// they fail with a plain message before any connection is opened.
TEST(ShadowSocksAdapter, AddressUotAndUnsupportedDials) {
  auto v6 = Build({{"plugin", Value("obfs")}, {"plugin-opts", Opts({{"mode", Value("http")}})}},
                  "aes-128-gcm", "2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:8388");
  EXPECT_EQ((*v6)->obfs_mode(), "http");
  EXPECT_EQ((*v6)->Type(), constant::AdapterType::kShadowsocks);

  auto kcp = Build({{"plugin", Value("kcptun")}, {"udp", Value(false)}});
  ASSERT_TRUE(kcp);
  EXPECT_TRUE((*kcp)->SupportUOT());
  EXPECT_FALSE((*kcp)->SupportUDP());

  auto plain = Build({{"udp-over-tcp", Value(true)}, {"udp-over-tcp-version", Value(2)}});
  EXPECT_TRUE((*plain)->SupportUOT());
  EXPECT_EQ((*plain)->option().UDPOverTCPVersion, 2);

  asio::io_context io;
  auto meta = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(meta->SetRemoteAddress("1.2.3.4:80"));
  auto rare = Build({}, "aes-128-gcm-siv");
  for (auto& [a, want] : std::vector<std::pair<std::shared_ptr<ShadowSocks>, std::string>>{
           {*rare, "aes-128-gcm-siv cipher not supported yet"}}) {
    auto r = RunCo(io, a->DialContext(Background(), meta));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    auto p = RunCo(io, a->ListenPacketContext(Background(), meta));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), want);
  }
  // kcptun spreads streams over `conn` sessions, a 16-bit count: 0 means 1,
  // anything outside 1..65535 is refused when the entry is built.
  for (int64_t conn : {int64_t{-1}, int64_t{65536}}) {
    auto bad = Build({{"plugin", Value("kcptun")}, {"plugin-opts", Opts({{"conn", Value(conn)}})}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("initialize kcptun-plugin error"), std::string::npos);
  }
  EXPECT_TRUE(Build({{"plugin", Value("kcptun")}, {"plugin-opts", Opts({{"conn", Value(65535)}})}}));

  auto no_uot = Build({});
  auto l = RunCo(io, (*no_uot)->ListenPacketOnStreamConn(Background(), nullptr, meta));
  EXPECT_TRUE(!l && l.error().Is(ErrNoSupport));
}

// A kcptun entry on the built-in key warns once when built, naming the
// proxy and never the key; one with its own key is quiet.
TEST(ShadowSocksAdapter, KcptunBuiltInKeyWarns) {
  auto sub = *log::Subscribe();
  ASSERT_TRUE(Build({{"plugin", Value("kcptun")}}));
  ASSERT_TRUE(Build({{"plugin", Value("kcptun")},
                     {"plugin-opts", Opts({{"key", Value("my own passkey")}})}}));
  ASSERT_TRUE(Build({{"plugin", Value("kcptun")}, {"plugin-opts", Opts({{"key", Value("k2")}})}}));
  auto events = log::testing::Drain(sub);
  log::UnSubscribe(sub);
  int warnings = 0;
  for (auto& e : events) {
    if (e.level != log::LogLevel::kWarning || e.payload.find("kcptun") == std::string::npos) {
      continue;
    }
    ++warnings;
    EXPECT_NE(e.payload.find("ss"), std::string::npos);
    EXPECT_EQ(e.payload.find("passkey"), std::string::npos);
  }
  EXPECT_EQ(warnings, 2);
}

// The WebSocket upgrade of the v2ray-plugin runs under the dial's context:
// a server that accepts and never answers holds the dial only until the
// context ends, and the context's error is reported.
TEST(ShadowSocksAdapter, PluginHandshakeEndsWithTheDialContext) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  acc.async_accept(held, [](boost::system::error_code) {});
  auto a = Build({{"port", Value(int64_t(acc.local_endpoint().port()))},
                  {"plugin", Value("v2ray-plugin")},
                  {"plugin-opts", Opts({{"mode", Value("websocket")}, {"path", Value("/ws")}})}});
  ASSERT_TRUE(a) << a.error().Message();
  auto meta = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(meta->SetRemoteAddress("1.2.3.4:80"));
  auto [ctx, cancel] =
      Context::WithDeadline(Background(), Context::Clock::now() + std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io, (*a)->DialContext(ctx, meta), std::chrono::seconds(5));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// ShadowTLS in front of ss-server, with `openssl s_server` as the decoy:
// version 3 and version 1 carry the Shadowsocks stream; version 2 and
// Restls entries build but their dials fail before any connection.
TEST(ShadowSocksAdapter, ShadowTLSAndRestlsDials) {
  std::string openssl = interop::FindBinary("openssl");
  std::string ss = interop::FindBinary("ss-server");
  if (openssl.empty() || ss.empty()) QUARL_SKIP_OR_FAIL() << "openssl or ss-server not installed";
  asio::io_context io;
  auto meta = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(meta->SetRemoteAddress("1.2.3.4:80"));
  for (auto& [extra, want] : std::vector<std::pair<std::vector<std::pair<std::string, Value>>,
                                                   std::string>>{
           {{{"plugin", Value("shadow-tls")}, {"plugin-opts", Opts({{"host", Value("a.com")}})}},
            "shadow-tls version 2 not supported yet"},
           {{{"plugin", Value("restls")},
             {"plugin-opts", Opts({{"host", Value("a.com")},
                                   {"password", Value("p")},
                                   {"version-hint", Value("tls13")}})}},
            "restls not supported yet"}}) {
    auto a = Build(extra);
    ASSERT_TRUE(a) << a.error().Message();
    auto r = RunCo(io, (*a)->DialContext(Background(), meta));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }

  char tmpl[] = "/tmp/ss-shadowtls-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto chain = ca::testing::MakeChain();
  std::ofstream(dir / "cert.pem") << chain.leaf.CertPEM() << chain.inter.CertPEM();
  std::ofstream(dir / "key.pem") << chain.leaf.KeyPEM();
  uint16_t ss_port = net::testing::FreeLoopbackPort();
  interop::Process ss_server({ss, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                              "hunter2-secret", "-m", "aes-128-gcm"},
                             (dir / "ss.log").string());
  asio::ip::tcp::acceptor echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await echo.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, [c = net::NewTCPConn(std::move(s))]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
        }
        (void)c->Close();
      }, asio::detached);
    }
  }, asio::detached);
  ASSERT_TRUE(meta->SetRemoteAddress("127.0.0.1:" + std::to_string(echo.local_endpoint().port())));
  int fd = interop::ConnectLoopback(ss_port, std::chrono::seconds(10));
  ASSERT_GE(fd, 0);
  ::close(fd);

  for (auto [version, decoy_version] : {std::pair{3, "-tls1_3"}, std::pair{1, "-tls1_2"}}) {
    SCOPED_TRACE(version);
    uint16_t decoy_port = net::testing::FreeLoopbackPort();
    interop::Process decoy({openssl, "s_server", "-accept", std::to_string(decoy_port), "-cert",
                            (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(),
                            "-quiet", "-www", decoy_version},
                           (dir / "decoy.log").string());
    fd = interop::ConnectLoopback(decoy_port, std::chrono::seconds(10));
    ASSERT_GE(fd, 0);
    ::close(fd);
    shadowtls::testing::Server stls(io, decoy_port, ss_port, "stls-pw", version);
    auto a = Build({{"port", Value(int64_t(stls.port()))},
                    {"client-fingerprint", Value("chrome")},
                    {"plugin", Value("shadow-tls")},
                    {"plugin-opts", Opts({{"host", Value("localhost")},
                                          {"password", Value("stls-pw")},
                                          {"skip-cert-verify", Value(true)},
                                          {"version", Value(int64_t(version))}})}});
    ASSERT_TRUE(a) << a.error().Message();
    auto got = RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto c = co_await (*a)->DialContext(Background(), meta);
      if (!c) co_return Unexpected(c.error());
      std::string msg(100000, 'q');
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
      auto w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
      if (!w) co_return Unexpected(w.error());
      std::string back;
      std::vector<uint8_t> buf(8192);
      while (back.size() < msg.size()) {
        auto n = co_await (*c)->Read(buf);
        if (!n) co_return Unexpected(n.error());
        back.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      (void)(*c)->Close();
      if (back != msg) co_return Unexpected(Error("echo differs"));
      co_return back;
    }(), std::chrono::seconds(20));
    EXPECT_TRUE(got) << got.error().Message();
    EXPECT_EQ(stls.stats().switched.load(), 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarl::outbound
