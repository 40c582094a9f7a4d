// Our AnyTLS outbound against our AnyTLS server over real TLS, with the
// server's streams relayed by a direct test engine.
#include "proxycore/listener/anytls/anytls.h"

#include <unistd.h>

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outbound/anytls.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/common/path/path.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"
#include "tests/testing/require.h"

namespace quarl::listener {
namespace {

namespace asio = boost::asio;

constexpr const char* kPassword = "anytls-test-secret";

template <typename T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One HTTP request on `c`; the origin's answer line, or the error.
asio::awaitable<std::string> Get(net::ConnPtr c, std::string path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: o\r\n\r\n";
  if (auto w = co_await c->Write(Bytes(req)); !w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.find("body=") == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got.substr(got.rfind("\r\n\r\n") + 4, path.size() + 11);
}

class AnyTLSServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/anytls-listener-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string cmd = fmt::format(
        "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=server -keyout server.key -out server.crt 2>/dev/null && echo ok",
        dir_);
    ok_ = testing::Sh(cmd).find("ok") != std::string::npos;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    if (!ok_) QUARL_SKIP_OR_FAIL() << "openssl could not make the test certificate";
    old_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_);
    ::quarl::inbound::SetDefaultExecutor(io_.Executor());
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    origin_ = std::make_unique<testing::Origin>(io_.Executor());
  }
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
    for (auto& l : open_) (void)l->Close();
    if (!old_home_.empty()) constant::Path().SetHomeDir(old_home_);
  }

  // An `anytls` listeners entry on a free loopback port; gives its port.
  Result<uint16_t> Open(const std::string& extra,
                        const std::string& users = fmt::format(R"({{"alice": "{}"}})", kPassword)) {
    auto l = ParseListener(structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"type": "anytls", "name": "at", "listen": "127.0.0.1", "port": 0,
             "users": {}{}}})",
        users, extra))));
    if (!l) return Unexpected(l.error());
    if (auto r = (*l)->Listen(tunnel_); !r) return Unexpected(r.error());
    open_.push_back(*l);
    auto addr = net::Socksaddr::Parse((*l)->Address());
    return addr->port;
  }

  std::shared_ptr<outbound::AnyTLS> Client(uint16_t port, const std::string& extra = "",
                                           const std::string& password = kPassword) {
    auto v = structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"name": "a", "server": "127.0.0.1", "port": {}, "password": "{}",
             "skip-cert-verify": true, "udp": true{}}})",
        port, password, extra)));
    structure::Decoder d({.TagFamily = "proxy",
                          .WeakTyping = true,
                          .KeyNormalizer = structure::UnderscoreToHyphen()});
    outbound::AnyTLSOption o;
    EXPECT_TRUE(d.Decode(v, &o));
    auto a = outbound::NewAnyTLS(o);
    EXPECT_TRUE(a) << a.error().Message();
    clients_.push_back(*a);
    return *a;
  }

  constant::MetadataPtr ToOrigin() const {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = origin_->Port();
    return m;
  }

  // A request through `a`, on a stream closed afterwards.
  std::string Fetch(outbound::AnyTLS& a, const std::string& path) {
    return RunOn(io_.Executor(), [](outbound::AnyTLS* a, constant::MetadataPtr m,
                                  std::string path) -> asio::awaitable<std::string> {
      auto c = co_await a->DialContext(Background(), m);
      if (!c) co_return "dial: " + c.error().Message();
      auto out = co_await Get(*c, path);
      (void)(*c)->Close();
      co_return out;
    }(&a, ToOrigin(), path));
  }

  static inline std::string dir_;
  static inline bool ok_ = false;
  std::string old_home_;
  testing::IoThread io_;
  std::shared_ptr<testing::DirectTunnel> tunnel_;
  std::unique_ptr<testing::Origin> origin_;
  std::vector<constant::InboundListenerPtr> open_;
  std::vector<std::shared_ptr<outbound::AnyTLS>> clients_;
};

constexpr const char* kCert = R"(, "certificate": "server.crt", "private-key": "server.key")";

// With the OpenSSL engine and with a browser-like hello: requests one after
// another share one session; parallel ones each get one.
TEST_F(AnyTLSServerTest, RelaysThroughPooledSessions) {
  auto port = Open(kCert);
  ASSERT_TRUE(port) << port.error().Message();
  for (const char* extra : {"", R"(, "client-fingerprint": "chrome")"}) {
    SCOPED_TRACE(extra);
    auto a = Client(*port, extra);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(*a, "/seq"), "GET /seq body=0");
    EXPECT_EQ(a->client()->SessionClient()->SessionCount(), 1u);
    auto m = tunnel_->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, constant::Type::kAnyTLS);
    EXPECT_EQ(m->InName, "at");
    EXPECT_EQ(m->InUser, "alice");

    std::vector<std::future<std::string>> parallel;
    for (int i = 0; i < 8; ++i) {
      parallel.push_back(std::async(std::launch::async, [&] { return Fetch(*a, "/par"); }));
    }
    for (auto& f : parallel) EXPECT_EQ(f.get(), "GET /par body=0");
    EXPECT_GE(a->client()->SessionClient()->SessionCount(), 1u);
    EXPECT_LE(a->client()->SessionClient()->SessionCount(), 8u);
  }
}

// A scheme of the server's own reaches the client with the first session
// and shapes its next ones.
TEST_F(AnyTLSServerTest, ClientTakesUpTheServersPaddingScheme) {
  const std::string scheme = "stop=3\n0=5-5\n1=200-300\n2=40-50,c,60-70";
  auto port = Open(std::string(kCert) + R"(, "padding-scheme": "stop=3\n0=5-5\n1=200-300\n2=40-50,c,60-70")");
  ASSERT_TRUE(port) << port.error().Message();
  auto a = Client(*port);
  EXPECT_EQ(Fetch(*a, "/one"), "GET /one body=0");
  EXPECT_EQ(a->client()->Padding()->Load()->Md5, utils::Md5Hex(scheme));
  // A new session now pads its preamble by 5 bytes and still gets through.
  auto other = std::async(std::launch::async, [&] { return Fetch(*a, "/two"); });
  EXPECT_EQ(Fetch(*a, "/three"), "GET /three body=0");
  EXPECT_EQ(other.get(), "GET /two body=0");
}

// What the server refuses: the connection closes and nothing is answered.
TEST_F(AnyTLSServerTest, RefusedPreamblesGetNoAnswer) {
  auto port = Open(kCert);
  ASSERT_TRUE(port) << port.error().Message();
  // Wrong password through the outbound: nothing reaches the engine.
  const size_t before = tunnel_->Seen().size();
  auto wrong = Client(*port, "", "not-the-password");
  EXPECT_NE(Fetch(*wrong, "/w").substr(0, 4), "GET ");
  EXPECT_EQ(tunnel_->Seen().size(), before);

  // Raw preambles after the TLS handshake.
  auto hash = ::quarl::anytls::PasswordHash(kPassword);
  auto preamble = [&](uint16_t pad_len, size_t pad_sent) {
    std::vector<uint8_t> p(hash.begin(), hash.end());
    p.push_back(static_cast<uint8_t>(pad_len >> 8));
    p.push_back(static_cast<uint8_t>(pad_len));
    p.resize(p.size() + pad_sent);
    return p;
  };
  struct Case {
    std::string what;
    std::vector<std::vector<uint8_t>> writes;  // each its own TLS record
    bool answered;
  };
  std::vector<uint8_t> bad_hash = preamble(0, 0);
  bad_hash[0] ^= 1;
  std::vector<Case> cases = {
      {"good preamble, then settings that ask for an answer",
       {preamble(0, 0)}, true},
      {"unknown hash", {bad_hash}, false},
      {"hash and length in two records",
       {std::vector<uint8_t>(hash.begin(), hash.end()), {0, 0}}, false},
      {"padding longer than the first record", {preamble(30, 10)}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Client settings with another digest: a live session answers with the
    // scheme and its own settings.
    auto settings = ::quarl::anytls::EncodeFrame(::quarl::anytls::cmdClientSettings, 0,
                                                 Bytes("v=2\npadding-md5=x"));
    auto got = RunOn(io_.Executor(), [](uint16_t port, std::vector<std::vector<uint8_t>> writes,
                                      std::vector<uint8_t> settings) -> asio::awaitable<size_t> {
      auto raw = co_await net::testing::DialLoopback(port);
      if (!raw) co_return 0;
      vmess::TLSConfig cfg;
      cfg.Host = "server";
      cfg.SkipCertVerify = true;
      auto t = co_await vmess::StreamTLSConn(Background(), *raw, cfg);
      if (!t) co_return 0;
      for (auto& w : writes) {
        (void)co_await (*t)->Write(w);
        // Apart in time too, so that the server's first read sees only one.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
      }
      (void)co_await (*t)->Write(settings);
      (void)(*t)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
      std::vector<uint8_t> buf(4096);
      auto n = co_await (*t)->Read(buf);
      (void)(*t)->Close();
      co_return n ? *n : 0;
    }(*port, c.writes, std::vector<uint8_t>(settings.span().begin(), settings.span().end())));
    EXPECT_EQ(got > 0, c.answered) << got;
  }
}

// A UDP echo on loopback; gives its port.
uint16_t StartUDPEcho(asio::any_io_executor ex) {
  auto s = std::make_shared<asio::ip::udp::socket>(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = s->local_endpoint().port();
  asio::co_spawn(ex, [](std::shared_ptr<asio::ip::udp::socket> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)co_await s->async_send_to(asio::buffer(buf.data(), n), from,
                                      asio::as_tuple(asio::use_awaitable));
    }
  }(s), asio::detached);
  return port;
}

// UDP over TCP version 2 through one stream: datagrams of several sizes come
// back from the echo, on both engines.
TEST_F(AnyTLSServerTest, UDPRoundTrips) {
  tunnel_->SetUDPExecutor(io_.Executor());
  auto port = Open(kCert);
  ASSERT_TRUE(port) << port.error().Message();
  const uint16_t echo = StartUDPEcho(io_.Executor());
  for (const char* extra : {"", R"(, "client-fingerprint": "firefox")"}) {
    SCOPED_TRACE(extra);
    auto a = Client(*port, extra);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = echo;
    // The engine takes datagrams of up to 16 KiB.
    std::vector<size_t> sizes = {1, 512, 1400, 8192, 16384};
    auto got = RunOn(io_.Executor(), [](outbound::AnyTLS* a, constant::MetadataPtr m,
                                        std::vector<size_t> sizes) -> asio::awaitable<std::string> {
      auto pc = co_await a->ListenPacketContext(Background(), m);
      if (!pc) co_return "listen: " + pc.error().Message();
      const net::Socksaddr to = net::Socksaddr::FromAddrPort(*m->UDPAddr());
      std::string out;
      for (size_t size : sizes) {
        std::vector<uint8_t> d(size);
        for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 13 + size);
        if (auto w = co_await (*pc)->WriteTo(d, to); !w) co_return "write: " + w.error().Message();
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
        std::vector<uint8_t> buf(65536);
        auto r = co_await (*pc)->ReadFrom(buf);
        if (!r) co_return "read: " + r.error().Message();
        buf.resize(r->n);
        out += buf == d && r->from.port == to.port ? "ok " : "bad ";
      }
      (void)(*pc)->Close();
      co_return out;
    }(a.get(), m, sizes));
    EXPECT_EQ(got, "ok ok ok ok ok ");
    // One stream, on one session, whatever the number of datagrams.
    EXPECT_EQ(a->client()->SessionClient()->SessionCount(), 1u);
    auto seen = tunnel_->Last();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->NetWork, constant::NetWork::kUDP);
    EXPECT_EQ(seen->Type, constant::Type::kAnyTLS);
  }
}

TEST_F(AnyTLSServerTest, ConstructionErrorsAndOptions) {
  struct Case {
    std::string extra, users, err;
  } cases[] = {
      {"", "{}", "disallow using AnyTLS without certificates config"},
      {R"(, "private-key": "server.key")", "{}",
       "disallow using AnyTLS without certificates config"},
      {std::string(kCert) + R"(, "padding-scheme": "0=1-2")", "{}",
       "incorrect padding scheme format"},
      {kCert, R"({"bob": ""})", "user bob has an empty password"},
  };
  for (const auto& c : cases) {
    auto port = Open(c.extra, c.users);
    EXPECT_FALSE(port) << c.extra;
    if (!port) {
      EXPECT_EQ(port.error().Message(), c.err);
    }
  }
  // The entry's idle options are whole seconds; 5 or less means 30.
  struct Idle {
    std::string extra;
    std::chrono::seconds interval, timeout;
  } idle[] = {
      {"", std::chrono::seconds(30), std::chrono::seconds(30)},
      {R"(, "idle-session-check-interval": 6, "idle-session-timeout": 5)", std::chrono::seconds(6),
       std::chrono::seconds(30)},
  };
  for (const auto& c : idle) {
    auto pool = Client(1, c.extra)->client()->SessionClient();
    EXPECT_EQ(pool->IdleSessionCheckInterval(), c.interval) << c.extra;
    EXPECT_EQ(pool->IdleSessionTimeout(), c.timeout) << c.extra;
  }
  // The entry type is known to the profile's proxy list as well.
  auto p = adapter::ParseProxy(structure::FromJson(nlohmann::ordered_json::parse(
      R"({"name": "p", "type": "anytls", "server": "127.0.0.1", "port": 1, "password": "x"})")));
  EXPECT_TRUE(p) << p.error().Message();
}

}  // namespace
}  // namespace quarl::listener
