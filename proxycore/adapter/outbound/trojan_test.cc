#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/trojan/trojan.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

const std::string kSecret = "hunter2-secret";

Value Map(std::vector<std::pair<std::string, Value>> kv) {
  ValueMap m;
  for (auto& [k, v] : kv) m.Set(k, std::move(v));
  return Value(std::move(m));
}

// Decodes a "trojan" entry the way the profile reader does and builds it.
Result<std::shared_ptr<Trojan>> Build(std::vector<std::pair<std::string, Value>> extra,
                                      std::string server = "127.0.0.1", int port = 443) {
  ValueMap m;
  m.Set("name", Value("tj"));
  m.Set("server", Value(server));
  m.Set("port", Value(port));
  m.Set("password", Value(kSecret));
  for (auto& [k, v] : extra) {
    if (v.IsNull()) {
      ValueMap rest;
      for (const auto& [mk, mv] : m) {
        if (mk != k) rest.Set(mk, mv);
      }
      m = std::move(rest);
    } else {
      m.Set(k, std::move(v));
    }
  }
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  TrojanOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewTrojan(o);
}

// Construction: required keys, refused passwords, the Shadowsocks layer's
// checks; no error text carries a password.
TEST(TrojanAdapter, Construction) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    std::string err;  // empty: builds
  } cases[] = {
      {"plain", {}, ""},
      {"no password key", {{"password", Value()}}, "key 'password' missing"},
      {"empty password", {{"password", Value("")}}, "empty password"},
      {"ss layer without password",
       {{"ss-opts", Map({{"enabled", Value(true)}})}},
       "empty password"},
      {"ss layer off without password", {{"ss-opts", Map({{"enabled", Value(false)}})}}, ""},
      {"ss layer, default method",
       {{"ss-opts", Map({{"enabled", Value(true)}, {"password", Value(kSecret)}})}},
       ""},
      {"ss layer, unknown method",
       {{"ss-opts", Map({{"enabled", Value(true)},
                         {"method", Value("rot13")},
                         {"password", Value(kSecret)}})}},
       "cipher not supported"},
      {"bad ech config",
       {{"ech-opts", Map({{"enable", Value(true)}, {"config", Value("%%%")}})}},
       "base64 decode ech config string failed"},
      {"ws loads", {{"network", Value("ws")}}, ""},
      {"grpc loads", {{"network", Value("grpc")}}, ""},
  };
  for (auto& c : cases) {
    auto r = Build(c.extra);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.name;
      EXPECT_EQ(r.error().Message().find(kSecret), std::string::npos) << c.name;
    }
  }
  auto v6 = Build({}, "2001:db8::1", 443);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*v6)->option().SNI, "2001:db8::1");
  EXPECT_EQ((*v6)->Type(), constant::AdapterType::kTrojan);
  EXPECT_TRUE((*v6)->SupportUOT());
}

// Carriers and TLS extensions this build lacks fail the dial with a plain
// message before any connection is opened.
// Every carrier dials (none is refused as unsupported); with the server's
// port closed each reports the connect error, and gRPC closes with the
// adapter.
TEST(TrojanAdapter, CarriersDialTheServer) {
  asio::io_context io;
  auto meta = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(meta->SetRemoteAddress("1.2.3.4:80"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
  } cases[] = {
      {"ws", {{"network", Value("ws")}}},
      {"grpc", {{"network", Value("grpc")}}},
      {"ech", {{"ech-opts", Map({{"enable", Value(true)}, {"config", Value("AAA=")}})}}},
      {"reality", {{"reality-opts", Map({{"public-key", Value(std::string(43, 'A'))}})},
                   {"client-fingerprint", Value("chrome")}}},
  };
  for (auto& c : cases) {
    // Port 1 of loopback: closed.
    auto a = Build(c.extra, "127.0.0.1", 1);
    ASSERT_TRUE(a) << c.name;
    auto r = RunCo(io, (*a)->DialContext(Background(), meta));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with("127.0.0.1:1 connect error")) << c.name << ": "
                                                                             << r.error().Message();
    auto p = RunCo(io, (*a)->ListenPacketContext(Background(), meta));
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Message().starts_with("127.0.0.1:1 connect error")) << c.name;
    EXPECT_TRUE((*a)->Close()) << c.name;
  }
}

// A destination name the request cannot carry fails before any connection
// is opened (the server's port is closed).
TEST(TrojanAdapter, LongNameRefusedBeforeDial) {
  asio::io_context io;
  auto a = Build({}, "127.0.0.1", 1);
  ASSERT_TRUE(a);
  auto meta = std::make_shared<constant::Metadata>();
  meta->Host = std::string(256, 'a');
  meta->DstPort = 80;
  auto r = RunCo(io, (*a)->DialContext(Background(), meta));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "domain name too long");
}

// A server that accepts and never answers: the TLS handshake of either
// engine ends when the dial context does. A bad pin fails at dial time
// inside the connect error.
TEST(TrojanAdapter, HandshakeEndsWithContext) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    acc.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  int port = acc.local_endpoint().port();
  auto meta = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(meta->SetRemoteAddress("1.2.3.4:80"));
  for (std::string fp : {"", "chrome"}) {
    auto a = Build({{"client-fingerprint", Value(fp)}}, "127.0.0.1", port);
    ASSERT_TRUE(a);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
    auto r = RunCo(io, (*a)->DialContext(ctx, meta), std::chrono::seconds(10));
    cancel();
    ASSERT_FALSE(r) << fp;
    EXPECT_EQ(r.error().Message().rfind("127.0.0.1:" + std::to_string(port) + " connect error", 0),
              0u)
        << r.error().Message();
  }
  auto pinned = Build({{"fingerprint", Value("zz")}}, "127.0.0.1", port);
  ASSERT_TRUE(pinned);
  auto r = RunCo(io, (*pinned)->DialContext(Background(), meta));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("127.0.0.1:" + std::to_string(port) + " connect error", 0),
            0u)
      << r.error().Message();
}

// What reaches the server: TLS, inside it the Shadowsocks layer, inside
// that the request (command 1 for a stream, 3 for UDP, with the first
// destination) and then the payload or the datagram frames.
TEST(TrojanAdapter, RequestInsideShadowsocksLayer) {
  asio::io_context io;
  auto chain = ca::testing::MakeChain();
  std::shared_ptr<SSL_CTX> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), chain.leaf.cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), chain.leaf.key.get()), 1);
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto a = Build({{"skip-cert-verify", Value(true)},
                  {"udp", Value(true)},
                  {"ss-opts", Map({{"enabled", Value(true)}, {"password", Value("ss-pw")}})}},
                 "127.0.0.1", acc.local_endpoint().port());
  ASSERT_TRUE(a);
  auto cipher = core::PickCipher("aes-128-gcm", {}, "ss-pw");
  ASSERT_TRUE(cipher);
  auto key = trojan::Key(kSecret);
  auto expect_header = [&](uint8_t cmd, std::vector<uint8_t> addr) {
    std::vector<uint8_t> h(key.begin(), key.end());
    h.insert(h.end(), {'\r', '\n', cmd});
    h.insert(h.end(), addr.begin(), addr.end());
    h.insert(h.end(), {'\r', '\n'});
    return h;
  };
  // The server side: the first `n` plain bytes of the next connection.
  auto serve = [&](size_t n) -> asio::awaitable<std::vector<uint8_t>> {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    auto t = co_await tls::Server(net::NewTCPConn(std::move(s)), sctx);
    std::vector<uint8_t> got(n);
    if (!t) co_return std::vector<uint8_t>{};
    auto plain = (*cipher)->StreamConn(*t);
    if (!co_await shadowaead::ReadFull(*plain, got)) got.clear();
    co_return got;
  };

  auto tcp = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(tcp->SetRemoteAddress("1.2.3.4:80"));
  auto want_tcp = expect_header(1, {1, 1, 2, 3, 4, 0, 80});
  want_tcp.insert(want_tcp.end(), {'h', 'i'});
  // The client runs alongside and keeps its connection until the end.
  constant::ConnPtr client;
  auto got_tcp = RunCo(io, [&]() -> asio::awaitable<std::vector<uint8_t>> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await (*a)->DialContext(Background(), tcp);
          EXPECT_TRUE(c) << c.error().Message();
          if (!c) co_return;
          client = *c;
          std::vector<uint8_t> hi = {'h', 'i'};
          co_await client->Write(hi);
        },
        asio::detached);
    co_return co_await serve(want_tcp.size());
  }());
  if (client) (void)client->Close();
  EXPECT_EQ(got_tcp, want_tcp);

  auto udp = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(udp->SetRemoteAddress("1.2.3.4:53"));
  udp->NetWork = constant::NetWork::kUDP;
  auto want_udp = expect_header(3, {1, 1, 2, 3, 4, 0, 53});
  for (uint8_t b : std::vector<uint8_t>{1, 5, 6, 7, 8, 0, 9, 0, 1, '\r', '\n', 'x'}) {
    want_udp.push_back(b);
  }
  constant::PacketConnPtr packets;
  auto got_udp = RunCo(io, [&]() -> asio::awaitable<std::vector<uint8_t>> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto pc = co_await (*a)->ListenPacketContext(Background(), udp);
          EXPECT_TRUE(pc) << pc.error().Message();
          if (!pc) co_return;
          packets = *pc;
          std::vector<uint8_t> x = {'x'};
          co_await packets->WriteTo(x, *net::Socksaddr::Parse("5.6.7.8:9"));
        },
        asio::detached);
    co_return co_await serve(want_udp.size());
  }());
  if (packets) (void)packets->Close();
  EXPECT_EQ(got_udp, want_udp);
}

}  // namespace
}  // namespace quarl::outbound
