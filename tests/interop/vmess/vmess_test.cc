// The VMess outbound against v2ray 4.34 (a black box) on loopback ports:
// every cipher over plain TCP, WebSocket, TLS and WebSocket over TLS, users
// with alter ID 0 and 64, global padding, and UDP with one destination per
// stream, HTTP/2 over TLS and the HTTP header carrier. Skipped only when
// v2ray is not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxycore/adapter/outbound/vmess.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "tests/interop/peer.h"
#include "tests/testing/require.h"

namespace quarl::outbound {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using interop::Echo;
using interop::EchoThrough;
using interop::Meta;
using interop::Pattern;
using interop::UDPEcho;
using structure::Value;
using structure::ValueMap;

const char* kServer = "/usr/bin/v2ray";
const std::string kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kLegacyUser = "2b6a4c2f-3e71-4f0e-9d7a-0f5bf1a6c7d2";  // alterId 64

// One inbound per carrier, all in one server.
enum Carrier { kTCP, kWS, kTLS, kWSTLS, kH2, kHTTPHeader, kCarriers };
const char* kCarrierNames[] = {"tcp", "ws", "tcp+tls", "ws+tls", "h2+tls", "tcp+http-header"};

class V2rayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kServer, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "v2ray is not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("vmess-interop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    chain_ = ca::testing::MakeChain();
    std::ofstream(dir_ / "cert.pem") << chain_.leaf.CertPEM() << chain_.inter.CertPEM();
    std::ofstream(dir_ / "key.pem") << chain_.leaf.KeyPEM();
    for (int attempt = 0; attempt < 5 && !peer_; ++attempt) {
      for (auto& p : ports_) p = net::testing::FreeLoopbackPort();
      std::ofstream(dir_ / "config.json") << Config();
      auto p = std::make_unique<interop::Peer>(
          std::vector<std::string>{kServer, "-config", (dir_ / "config.json").string()},
          ports_[0], interop::PeerOptions{.mute_stdout = true, .mute_stderr = false});
      if (!p->listening) continue;
      // The inbounds start together; wait for the rest to be held too.
      bool all = true;
      for (int c = 1; c < kCarriers; ++c) {
        int i = 0;
        while (!interop::OwnsListener(p->pid, ports_[c]) && i++ < 100) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        all = all && interop::OwnsListener(p->pid, ports_[c]);
      }
      if (all) peer_ = std::move(p);
    }
    ASSERT_TRUE(peer_) << "v2ray did not start";
  }
  void TearDown() override {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Config() const {
    std::string clients = R"({"clients":[{"id":")" + kUser + R"(","alterId":0},{"id":")" +
                          kLegacyUser + R"(","alterId":64}]})";
    std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                      (dir_ / "cert.pem").string() + R"(","keyFile":")" +
                      (dir_ / "key.pem").string() + R"("}]})";
    std::string streams[] = {
        R"({"network":"tcp"})",
        R"({"network":"ws","wsSettings":{"path":"/ws"}})",
        R"({"network":"tcp",)" + tls + "}",
        R"({"network":"ws","wsSettings":{"path":"/ws"},)" + tls + "}",
        R"({"network":"h2","httpSettings":{"path":"/h2","host":["localhost"]},)" + tls + "}",
        R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/"]}}}})",
    };
    std::ostringstream o;
    o << R"({"log":{"loglevel":"error"},"inbounds":[)";
    for (int c = 0; c < kCarriers; ++c) {
      if (c) o << ",";
      o << R"({"listen":"127.0.0.1","port":)" << ports_[c]
        << R"(,"protocol":"vmess","settings":)" << clients << R"(,"streamSettings":)"
        << streams[c] << "}";
    }
    o << R"(],"outbounds":[{"protocol":"freedom"}]})";
    return o.str();
  }

  std::shared_ptr<Vmess> Adapter(Carrier carrier, std::vector<std::pair<std::string, Value>> extra) {
    ValueMap m;
    m.Set("name", Value("vm"));
    m.Set("server", Value("127.0.0.1"));
    m.Set("port", Value(int(ports_[carrier])));
    m.Set("uuid", Value(kUser));
    m.Set("alterId", Value(0));
    m.Set("cipher", Value("auto"));
    m.Set("udp", Value(true));
    m.Set("skip-cert-verify", Value(true));
    m.Set("servername", Value("localhost"));
    switch (carrier) {
      case kWSTLS:
        m.Set("tls", Value(true));
        [[fallthrough]];
      case kWS: {
        m.Set("network", Value("ws"));
        ValueMap ws;
        ws.Set("path", Value("/ws"));
        m.Set("ws-opts", Value(std::move(ws)));
        break;
      }
      case kTLS:
        m.Set("tls", Value(true));
        break;
      case kH2: {
        m.Set("network", Value("h2"));
        m.Set("tls", Value(true));
        ValueMap h2;
        h2.Set("host", Value(Value::List{Value("localhost")}));
        h2.Set("path", Value("/h2"));
        m.Set("h2-opts", Value(std::move(h2)));
        break;
      }
      case kHTTPHeader:
        m.Set("network", Value("http"));
        break;
      default:
        break;
    }
    for (auto& [k, v] : extra) m.Set(k, std::move(v));
    structure::Decoder d({.TagFamily = "proxy",
                          .WeakTyping = true,
                          .KeyNormalizer = structure::UnderscoreToHyphen()});
    VmessOption o;
    EXPECT_TRUE(d.Decode(Value(std::move(m)), &o));
    auto a = NewVmess(o);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }

  asio::io_context io_;
  std::filesystem::path dir_;
  ca::testing::Chain chain_;
  std::array<uint16_t, kCarriers> ports_{};
  std::unique_ptr<interop::Peer> peer_;
};

// 1 MiB echoed intact through every carrier with every cipher, to an IP
// and to a name the server resolves.
TEST_F(V2rayServer, TCPEcho) {
  Echo echo(io_);
  for (int carrier = 0; carrier < kCarriers; ++carrier) {
    for (std::string cipher : {"aes-128-gcm", "chacha20-poly1305", "auto", "none"}) {
      auto a = Adapter(Carrier(carrier), {{"cipher", Value(cipher)}});
      std::string host = cipher == "none" ? "localhost" : "127.0.0.1";
      std::string what = std::string(kCarrierNames[carrier]) + " " + cipher + " " + host;
      auto c = RunCo(io_, a->DialContext(Background(), Meta(host + ":" + std::to_string(echo.port()))));
      ASSERT_TRUE(c) << what << ": " << c.error().Message();
      auto r = RunCo(io_, EchoThrough(*c, Pattern(1 << 20, uint8_t(carrier))),
                     std::chrono::seconds(60));
      EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().Message());
      (void)(*c)->Close();
    }
  }
}

// Settings the server must take: a user with alter ID 64 (the AEAD header
// all the same), global padding with either AEAD cipher, authenticated
// length asked for (not sent), the browser hello over TLS.
TEST_F(V2rayServer, Options) {
  Echo echo(io_);
  struct Case {
    const char* what;
    Carrier carrier;
    std::vector<std::pair<std::string, Value>> extra;
  } cases[] = {
      {"alterId 64", kTCP, {{"uuid", Value(kLegacyUser)}, {"alterId", Value(64)}}},
      {"global padding gcm", kTCP,
       {{"global-padding", Value(true)}, {"cipher", Value("aes-128-gcm")}}},
      {"global padding chacha", kWS,
       {{"global-padding", Value(true)}, {"cipher", Value("chacha20-poly1305")}}},
      {"global padding none", kTCP, {{"global-padding", Value(true)}, {"cipher", Value("none")}}},
      {"authenticated length", kTCP, {{"authenticated-length", Value(true)}}},
      {"chrome hello", kTLS, {{"client-fingerprint", Value("chrome")}}},
      {"chrome hello ws", kWSTLS, {{"client-fingerprint", Value("chrome")}}},
      {"leaf pin", kTLS,
       {{"skip-cert-verify", Value(false)}, {"fingerprint", Value(chain_.leaf.Fingerprint())}}},
  };
  for (auto& c : cases) {
    auto a = Adapter(c.carrier, c.extra);
    auto conn = RunCo(io_, a->DialContext(Background(), Meta("127.0.0.1:" + std::to_string(echo.port()))));
    ASSERT_TRUE(conn) << c.what << ": " << conn.error().Message();
    auto r = RunCo(io_, EchoThrough(*conn, Pattern(300000, 5)), std::chrono::seconds(60));
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().Message());
    (void)(*conn)->Close();
  }
}

// Datagrams come back whole and from the echo's address (v2ray 4.34 takes
// no WebSocket early data, so every carrier here sends its request at
// once); one to another address is refused and the session goes
// on. An XUDP session reaches two destinations; v2ray 4.34 sends its
// replies without an address, so both count as the session's first
// destination. Packet-address sessions fail plainly for now.
TEST_F(V2rayServer, UDP) {
  UDPEcho echo(io_);
  auto dest = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(echo.port()));
  struct Case {
    const char* what;
    Carrier carrier;
    std::vector<std::pair<std::string, Value>> extra;
  } cases[] = {
      {"tcp", kTCP, {}},
      {"tls chacha", kTLS, {{"cipher", Value("chacha20-poly1305")}}},
      {"ws none", kWS, {{"cipher", Value("none")}}},
  };
  for (auto& c : cases) {
    auto a = Adapter(c.carrier, c.extra);
    auto pc = RunCo(io_, a->ListenPacketContext(Background(), Meta(dest.String(), constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << c.what << ": " << pc.error().Message();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      Bytes buf(65536);
      // v2ray relays datagrams in 2048-byte buffers: larger ones do not come back.
      for (size_t n : {size_t(1), size_t(1200), size_t(2000)}) {
        auto d = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(d, dest);
        EXPECT_EQ(w.value_or(0), n) << c.what;
        auto r = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(r) << c.what << " " << n << ": " << (r ? "" : r.error().Message());
        if (!r) co_return;
        EXPECT_EQ(r->from, dest);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->n), d) << c.what << " " << n;
      }
      auto other = *net::Socksaddr::Parse("127.0.0.2:" + std::to_string(echo.port()));
      auto w = co_await (*pc)->WriteTo(Pattern(10, 1), other);
      EXPECT_FALSE(w);
      auto d = Pattern(100, 3);
      EXPECT_TRUE(co_await (*pc)->WriteTo(d, dest));
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r && Bytes(buf.begin(), buf.begin() + r->n) == d) << c.what;
    }());
    (void)(*pc)->Close();
  }
  UDPEcho echo2(io_);
  auto dest2 = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(echo2.port()));
  for (Carrier carrier : {kTCP, kWS}) {
    auto a = Adapter(carrier, {{"xudp", Value(true)}});
    auto pc = RunCo(io_, a->ListenPacketContext(Background(), Meta(dest.String(), constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      Bytes buf(65536);
      for (size_t n : {size_t(1), size_t(1200), size_t(2000)}) {
        for (const auto& to : {dest, dest2}) {
          auto d = Pattern(n, uint8_t(n + to.port));
          auto w = co_await (*pc)->WriteTo(d, to);
          EXPECT_EQ(w.value_or(0), n);
          auto r = co_await (*pc)->ReadFrom(buf);
          EXPECT_TRUE(r) << n << ": " << (r ? "" : r.error().Message());
          if (!r) co_return;
          EXPECT_EQ(r->from.String(), dest.String());
          EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->n), d) << n << " " << to.String();
        }
      }
    }());
    (void)(*pc)->Close();
  }
  auto a = Adapter(kTCP, {{"packet-addr", Value(true)}});
  auto pc = RunCo(io_, a->ListenPacketContext(Background(), Meta(dest.String(), constant::NetWork::kUDP)));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "new vmess client error: packet-addr encoding not supported yet");
}

}  // namespace
}  // namespace quarl::outbound
