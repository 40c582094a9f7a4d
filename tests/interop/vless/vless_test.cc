// The VLESS outbound against v2ray 4.34 (a black box: VLESS over TLS and
// over WebSocket with TLS, TCP and UDP) and against the test server of
// server.h for what v2ray lacks: the Vision flow and full-cone XUDP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxycore/adapter/outbound/vless.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/tls.h"
#include "tests/interop/peer.h"
#include "proxycore/transport/vless/encryption/testing.h"
#include "tests/interop/vless/server.h"
#include "tests/testing/require.h"

namespace quarl::outbound {
namespace {

using Bytes = std::vector<uint8_t>;
using interop::Echo;
using interop::EchoThrough;
using interop::Meta;
using interop::Pattern;
using interop::UDPEcho;
using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::shared_ptr<Vless> Adapter(uint16_t port, std::vector<std::pair<std::string, Value>> extra) {
  ValueMap m;
  m.Set("name", Value("vl"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(int(port)));
  m.Set("uuid", Value(kUUID));
  m.Set("udp", Value(true));
  m.Set("tls", Value(true));
  m.Set("skip-cert-verify", Value(true));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d({.TagFamily = "proxy",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});
  VlessOption o;
  EXPECT_TRUE(d.Decode(Value(std::move(m)), &o));
  auto a = NewVless(o);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

// A datagram sent through `pc` to `to` comes back whole from `to`.
asio::awaitable<void> UDPRoundTrip(constant::PacketConnPtr pc, net::Socksaddr to, size_t n) {
  auto d = Pattern(n, uint8_t(n + to.port));
  auto w = co_await pc->WriteTo(d, to);
  EXPECT_EQ(w.value_or(0), n);
  Bytes buf(65536);
  auto r = co_await pc->ReadFrom(buf);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) co_return;
  EXPECT_EQ(r->from, to);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->n), d) << n;
}

// ---- v2ray 4.34 ----

const char* kV2ray = "/usr/bin/v2ray";

class V2rayServer : public ::testing::Test {
 protected:
  void Start(std::string network) {
    if (access(kV2ray, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "v2ray is not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("vless-interop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto chain = ca::testing::MakeChain();
    std::ofstream(dir_ / "cert.pem") << chain.leaf.CertPEM() << chain.inter.CertPEM();
    std::ofstream(dir_ / "key.pem") << chain.leaf.KeyPEM();
    peer_ = interop::StartPeer(
        [&](uint16_t port) {
          std::ostringstream o;
          o << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" << port
            << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUUID
            << R"("}],"decryption":"none"},"streamSettings":{"network":")" << network
            << R"(","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
            << (dir_ / "cert.pem").string() << R"(","keyFile":")" << (dir_ / "key.pem").string()
            << R"("}]},"wsSettings":{"path":"/vl"}}}],"outbounds":[{"protocol":"freedom"}]})";
          std::ofstream(dir_ / "config.json") << o.str();
          return std::vector<std::string>{kV2ray, "-config", (dir_ / "config.json").string()};
        },
        &port_, {.mute_stdout = true, .mute_stderr = true});
    ASSERT_TRUE(peer_) << "v2ray did not start";
  }
  void TearDown() override {
    peer_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  asio::io_context io_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<interop::Peer> peer_;
};

// 4 MiB echoed intact over TLS and over WebSocket with TLS, through both
// TLS engines, to an IP and to a name the server resolves; UDP as XUDP
// (v2ray's replies name no source: they come from the session's
// destination).
TEST_F(V2rayServer, TCPAndUDP) {
  struct Case {
    std::string network;
    std::vector<std::pair<std::string, Value>> extra;
  };
  for (std::string network : {"tcp", "ws"}) {
    SCOPED_TRACE(network);
    Start(network);
    if (IsSkipped() || HasFatalFailure()) return;
    Echo echo(io_);
    UDPEcho udp(io_);
    for (std::string fp : {"", "chrome"}) {
      std::vector<std::pair<std::string, Value>> extra = {{"client-fingerprint", Value(fp)}};
      if (network == "ws") {
        ValueMap ws;
        ws.Set("path", Value("/vl"));
        extra.push_back({"network", Value("ws")});
        extra.push_back({"ws-opts", Value(std::move(ws))});
      }
      auto a = Adapter(port_, extra);
      ASSERT_TRUE(a);
      for (std::string host : {"127.0.0.1", "localhost"}) {
        auto c = RunCo(io_,
                       a->DialContext(Background(), Meta(host + ":" + std::to_string(echo.port()))));
        ASSERT_TRUE(c) << fp << " " << c.error().Message();
        auto r = RunCo(io_, EchoThrough(*c, Pattern(4 << 20, uint8_t(fp.size()))),
                       std::chrono::seconds(60));
        EXPECT_TRUE(r) << fp << " " << host << ": " << (r ? "" : r.error().Message());
        (void)(*c)->Close();
      }
      auto dest = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(udp.port()));
      auto pc = RunCo(
          io_, a->ListenPacketContext(Background(), Meta(dest.String(), constant::NetWork::kUDP)));
      ASSERT_TRUE(pc) << pc.error().Message();
      RunCo(io_, [&]() -> asio::awaitable<void> {
        // v2ray's mux ends a session on a datagram over 2048 bytes.
        for (size_t n : {size_t(1), size_t(1200), size_t(2048)}) {
          co_await UDPRoundTrip(*pc, dest, n);
        }
      }());
      (void)(*pc)->Close();
    }
    peer_.reset();
  }
}

// ---- the test server: Vision and XUDP ----

class VlessFixture : public ::testing::Test {
 protected:
  // Runs the loop until the server has finished `n` Vision connections.
  void AwaitServed(int n) {
    for (int i = 0; i < 200 && srv_.stats.read_direct + srv_.stats.ended < n; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
  }
  std::shared_ptr<Vless> VisionAdapter(std::string fp = "") {
    return Adapter(srv_.port(), {{"flow", Value("xtls-rprx-vision")},
                                 {"client-fingerprint", Value(fp)}});
  }

  asio::io_context io_;
  vless::testing::Server srv_{io_, *utils::UUID::Parse(kUUID)};
};

// An inner TLS 1.3 connection (openssl s_server) goes direct both ways:
// a 1 MiB download arrives whole while only the handshakes pass through
// the outer TLS layer.
TEST_F(VlessFixture, VisionDirectWithOpenSSLServer) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vless-vision-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto cert = tls::testing::SelfSignedRSA(9);
  std::ofstream(dir / "cert.pem") << cert.CertPEM();
  std::ofstream(dir / "key.pem") << cert.KeyPEM();
  auto file = Pattern(1 << 20, 5);
  std::ofstream(dir / "file", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
  uint16_t port = 0;
  auto peer = interop::StartPeer(
      [&](uint16_t p) {
        std::string cmd = "cd " + dir.string() + " && exec /usr/bin/openssl s_server -tls1_3 -quiet" +
                          " -cert cert.pem -key key.pem -WWW -accept 127.0.0.1:" +
                          std::to_string(p);
        return std::vector<std::string>{"/bin/sh", "-c", cmd};
      },
      &port, {.mute_stdout = true, .mute_stderr = true});
  ASSERT_TRUE(peer) << "openssl s_server did not start";

  for (std::string fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    uint64_t before = srv_.stats.tls_bytes;
    int served = srv_.stats.read_direct + srv_.stats.ended;
    auto a = VisionAdapter(fp);
    auto c = RunCo(io_, a->DialContext(Background(), Meta("127.0.0.1:" + std::to_string(port))));
    ASSERT_TRUE(c) << c.error().Message();
    Bytes got;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      auto cfg = std::make_shared<ca::TLSConfig>();
      cfg->ServerName = "localhost";
      cfg->InsecureSkipVerify = true;
      auto inner = co_await tls::Client(Background(), *c, cfg);
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message());
      if (!inner) co_return;
      std::string req = "GET /file HTTP/1.0\r\n\r\n";
      EXPECT_TRUE(co_await (*inner)->Write(Bytes(req.begin(), req.end())));
      Bytes buf(65536);
      for (;;) {
        auto n = co_await (*inner)->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      (void)(*inner)->Close();
    }(), std::chrono::seconds(60));
    ASSERT_GT(got.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), got.end() - static_cast<long>(file.size())));
    auto* v = net::Cast<vision::Conn>(c->get());
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->ReadDirect());
    EXPECT_TRUE(v->WriteDirect());
    AwaitServed(served + 1);
    EXPECT_EQ(srv_.stats.read_direct, srv_.stats.write_direct);
    EXPECT_EQ(srv_.stats.read_direct, served + 1);
    // The handshakes and a padded block or two; never the file.
    EXPECT_LT(srv_.stats.tls_bytes - before, 32u * 1024);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A TLS 1.3 ServerHello (32-byte session id) with `suite`.
Bytes ServerHello(uint16_t suite) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);
  body.insert(body.end(), {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  Bytes hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8),
               static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Inner TLS 1.3 with TLS_AES_128_CCM_8_SHA256 stays inside the outer TLS
// (padding ends, no direct copy), and so does traffic that is no TLS.
TEST_F(VlessFixture, VisionStaysInside) {
  // A peer that answers a hello with a ServerHello of CCM_8, then echoes.
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      io_,
      [&acc]() -> asio::awaitable<void> {
        auto s = co_await acc.async_accept(asio::use_awaitable);
        auto c = net::NewTCPConn(std::move(s));
        Bytes buf(65536);
        auto n = co_await c->Read(buf);
        if (!n) co_return;
        auto sh = ServerHello(0x1305);
        (void)co_await c->Write(sh);
        for (;;) {
          auto m = co_await c->Read(buf);
          if (!m || !co_await c->Write(std::span(buf.data(), *m))) break;
        }
        (void)c->Close();
      },
      asio::detached);
  Echo echo(io_);
  const Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x50, 0x01, 0x00, 0x00, 0x4c, 0x03, 0x03};
  const Bytes app = {0x17, 0x03, 0x03, 0x00, 0x03, 'a', 'b', 'c'};
  struct Case {
    std::string name;
    uint16_t port;
    bool tls;
  } cases[] = {{"ccm8", acc.local_endpoint().port(), true}, {"plain", echo.port(), false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int ended = srv_.stats.ended;
    auto a = VisionAdapter();
    auto c = RunCo(io_, a->DialContext(Background(), Meta("127.0.0.1:" + std::to_string(k.port))));
    ASSERT_TRUE(c) << c.error().Message();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      Bytes buf(65536);
      if (k.tls) {
        EXPECT_TRUE(co_await (*c)->Write(hello));
        auto n = co_await (*c)->Read(buf);
        EXPECT_EQ(n.value_or(0), ServerHello(0x1305).size());
      }
      for (int i = 0; i < 12; ++i) {
        Bytes msg = k.tls ? app : Pattern(100, uint8_t(i));
        EXPECT_TRUE(co_await (*c)->Write(msg));
        Bytes back;
        while (back.size() < msg.size()) {
          auto n = co_await (*c)->Read(buf);
          EXPECT_TRUE(n);
          if (!n) co_return;
          back.insert(back.end(), buf.begin(), buf.begin() + *n);
        }
        EXPECT_EQ(back, msg);
      }
    }());
    auto* v = net::Cast<vision::Conn>(c->get());
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->WriteDirect());
    EXPECT_FALSE(v->ReadDirect());
    EXPECT_FALSE(v->WriterPossiblyReplaceable());  // padding ended
    EXPECT_FALSE(v->ReaderPossiblyReplaceable());
    (void)(*c)->Close();
    AwaitServed(srv_.stats.read_direct + ended + 1);
    EXPECT_EQ(srv_.stats.ended, ended + 1);
  }
  EXPECT_EQ(srv_.stats.read_direct, 0);
}

// XUDP is full cone: one session reaches two echo ports, and each reply
// names its own source; also under the Vision flow. A datagram the frame
// cannot carry is refused and the session goes on.
TEST_F(VlessFixture, XUDPFullCone) {
  UDPEcho a1(io_), a2(io_);
  auto d1 = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(a1.port()));
  auto d2 = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(a2.port()));
  for (std::string flow : {"", "xtls-rprx-vision"}) {
    SCOPED_TRACE(flow);
    auto a = Adapter(srv_.port(), {{"flow", Value(flow)}});
    auto m = Meta(d1.String(), constant::NetWork::kUDP);
    m->SrcIP = *netip::Addr::Parse("127.0.0.1");
    m->SrcPort = 40000;
    auto pc = RunCo(io_, a->ListenPacketContext(Background(), m));
    ASSERT_TRUE(pc) << pc.error().Message();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      co_await UDPRoundTrip(*pc, d1, 100);
      co_await UDPRoundTrip(*pc, d2, 1200);
      Bytes over(vmess::kXUDPMaxPacketSize + 1, 1);
      EXPECT_FALSE(co_await (*pc)->WriteTo(over, d2));
      // The test server reads datagrams into 16 KiB buffers.
      co_await UDPRoundTrip(*pc, d1, 16000);
      co_await UDPRoundTrip(*pc, d2, 0);
    }());
    (void)(*pc)->Close();
  }
  EXPECT_EQ(srv_.stats.bad_user, 0);
  EXPECT_EQ(srv_.stats.vision, 1);
}

// Packet-address UDP is full cone too: the request names the reserved host,
// each datagram its own remote, and each reply its source; a name cannot
// be carried and is refused with the session kept.
TEST_F(VlessFixture, PacketAddrFullCone) {
  UDPEcho a1(io_), a2(io_);
  auto d1 = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(a1.port()));
  auto d2 = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(a2.port()));
  std::vector<std::pair<std::string, Value>> encodings[] = {
      {{"packet-addr", Value(true)}},
      {{"packet-encoding", Value("packetaddr")}, {"flow", Value("xtls-rprx-vision")}},
  };
  for (auto& keys : encodings) {
    SCOPED_TRACE(keys[0].first);
    auto a = Adapter(srv_.port(), keys);
    auto pc = RunCo(io_, a->ListenPacketContext(Background(), Meta(d1.String(), constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      co_await UDPRoundTrip(*pc, d1, 100);
      co_await UDPRoundTrip(*pc, d2, 1200);
      EXPECT_FALSE(co_await (*pc)->WriteTo(Pattern(10, 1), *net::Socksaddr::Parse("localhost:53")));
      co_await UDPRoundTrip(*pc, d2, 16000);
      co_await UDPRoundTrip(*pc, d1, 0);
    }());
    (void)(*pc)->Close();
  }
  EXPECT_EQ(srv_.stats.bad_user, 0);
  EXPECT_EQ(srv_.stats.packet_addr, 2);
}

// Vision needs the outer TLS: without it the dial fails before any byte.
TEST_F(VlessFixture, VisionWithoutTLS) {
  Echo echo(io_);
  auto a = Adapter(srv_.port(), {{"tls", Value(false)}, {"flow", Value("xtls-rprx-vision")}});
  auto c = RunCo(io_, a->DialContext(Background(), Meta("127.0.0.1:" + std::to_string(echo.port()))));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("failed to use vision"), std::string::npos);
  EXPECT_EQ(srv_.stats.requests, 0);
}

// The encryption layer under the request, inside TLS: full and resumed
// handshakes with X25519 and ML-KEM keys carry the stream, plain and with
// Vision on top; a wrong server key fails the dial.
TEST_F(VlessFixture, EncryptionLayer) {
  Echo echo(io_);
  auto keys = vless::encryption::testing::MakeKeys("xm");
  auto dec = vless::encryption::NewServer("mlkem768x25519plus.native.600s." + keys.priv);
  ASSERT_TRUE(dec && *dec) << (dec ? "" : dec.error().Message());
  srv_.SetDecryption(*dec);
  for (std::string rtt : {"1rtt", "0rtt"}) {
    for (std::string flow : {"", "xtls-rprx-vision"}) {
      SCOPED_TRACE(rtt + " " + flow);
      auto a = Adapter(srv_.port(), {{"encryption", Value("mlkem768x25519plus.native." + rtt + "." +
                                                          keys.pub)},
                                     {"flow", Value(flow)}});
      for (int i = 0; i < 2; ++i) {  // the second dial resumes with 0-RTT
        auto c = RunCo(io_, a->DialContext(Background(),
                                           Meta("127.0.0.1:" + std::to_string(echo.port()))));
        ASSERT_TRUE(c) << c.error().Message();
        auto r = RunCo(io_, EchoThrough(*c, Pattern(256 << 10, uint8_t(i))), std::chrono::seconds(30));
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        (void)(*c)->Close();
      }
    }
  }
  auto other = vless::encryption::testing::MakeKeys("xm");
  auto a = Adapter(srv_.port(),
                   {{"encryption", Value("mlkem768x25519plus.native.1rtt." + other.pub)}});
  auto c = RunCo(io_, a->DialContext(Background(), Meta("127.0.0.1:" + std::to_string(echo.port()))));
  if (c) {
    // The server drops the connection; the client sees it on first use.
    auto r = RunCo(io_, EchoThrough(*c, Pattern(1024, 9)), std::chrono::seconds(30));
    EXPECT_FALSE(r);
    (void)(*c)->Close();
  }
}

}  // namespace
}  // namespace quarl::outbound
