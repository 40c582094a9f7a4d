// The Shadowsocks outbound against ss-server (shadowsocks-libev, a black
// box) on loopback ports: every cipher it offers, TCP and UDP; and against
// our own ss-test-server for what ss-server lacks (2022 with identity
// headers, CCM, ChaCha8, none, UDP over TCP); and through the plugins
// against ss-server behind obfs-server, ss-v2ray-plugin and websockify. The
// tests of a black-box peer are skipped only when it is not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/gost-plugin/gost.h"
#include "proxycore/transport/mux/smux.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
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

// ss-server and its plugins on a free port; their chatter on stdout muted.
std::unique_ptr<interop::Peer> StartPeer(
    const std::function<std::vector<std::string>(uint16_t)>& argv, uint16_t* port) {
  return interop::StartPeer(argv, port, {.mute_stdout = true});
}

const char* kServer = "/usr/bin/ss-server";

class SSServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (access(kServer, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "ss-server not installed";
  }
};

// TCP with enough data for many chunks, and UDP datagrams of several sizes,
// through the adapter `a`.
void CheckTcpAndUdp(asio::io_context& io, ShadowSocks& a, const std::string& what) {
  Echo echo(io);
  UDPEcho uecho(io);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    auto c = co_await a.DialContext(Background(), Meta("127.0.0.1:" + std::to_string(echo.port())));
    if (!c) co_return Unexpected(c.error());
    auto e = co_await EchoThrough(*c, Pattern(300000, 5));
    (*c)->Close();
    co_return e;
  }());
  EXPECT_TRUE(r) << what << ": " << r.error().Message();

  auto u = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    auto dst = "127.0.0.1:" + std::to_string(uecho.port());
    auto pc = co_await a.ListenPacketContext(Background(), Meta(dst, constant::NetWork::kUDP));
    if (!pc) co_return Unexpected(pc.error());
    auto to = *net::Socksaddr::Parse(dst);
    Bytes buf(65536);
    for (size_t n : {1u, 500u, 1200u}) {
      auto d = Pattern(n, uint8_t(n));
      // Datagrams may be lost; a few tries each.
      bool ok = false;
      for (int i = 0; i < 5 && !ok; ++i) {
        if (auto w = co_await (*pc)->WriteTo(d, to); !w) co_return Unexpected(w.error());
        (*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
        auto p = co_await (*pc)->ReadFrom(buf);
        if (!p) continue;
        EXPECT_EQ(p->from, to);
        ok = Bytes(buf.begin(), buf.begin() + p->n) == d;
      }
      if (!ok) co_return Unexpected(Errorf("udp datagram of {} bytes did not come back", n));
    }
    (*pc)->Close();
    co_return Result<void>{};
  }());
  EXPECT_TRUE(u) << what << ": " << u.error().Message();
}

ShadowSocksOption Option(uint16_t port, std::string method, std::string password) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.Cipher = std::move(method);
  o.UDP = true;
  return o;
}

// Every cipher ss-server offers, TCP and UDP.
TEST_P(SSServer, TcpAndUdp) {
  const std::string method = GetParam();
  asio::io_context io;
  uint16_t port = 0;
  auto peer = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {kServer, "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "s3cret pass", "-m",
                method,  "-u", "-t",        "30"};
      },
      &port);
  ASSERT_TRUE(peer) << "ss-server did not start";
  auto a = NewShadowSocks(Option(port, method, "s3cret pass"));
  ASSERT_TRUE(a) << a.error().Message();
  CheckTcpAndUdp(io, **a, method);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SSServer,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                           "rc4-md5", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                                           "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "chacha20",
                                           "chacha20-ietf"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// A server that speaks first: a read on an early connection that has
// written nothing sends the request, so the greeting arrives.
TEST(SSServerEarly, ReadFirstSendsRequest) {
  if (access(kServer, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "ss-server not installed";
  asio::io_context io;
  Echo banner(io, "220 hello\r\n");
  uint16_t port = 0;
  auto peer = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {kServer, "-s", "127.0.0.1", "-p",         std::to_string(p),
                "-k",    "pw", "-m",        "aes-256-gcm"};
      },
      &port);
  ASSERT_TRUE(peer);
  auto m = shadowsocks::CreateMethod("aes-256-gcm", "pw", nullptr);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto c = (*m)->DialEarlyConn(net::NewTCPConn(std::move(s)),
                                 net::Socksaddr::FromAddrPort(*netip::AddrPort::Parse(
                                     "127.0.0.1:" + std::to_string(banner.port()))));
    EXPECT_TRUE(net::NeedHandshake(c.get()));
    Bytes got(11);
    if (auto rr = co_await shadowaead::ReadFull(*c, got); !rr) co_return Unexpected(rr.error());
    EXPECT_EQ(std::string(got.begin(), got.end()), "220 hello\r\n");
    EXPECT_FALSE(net::NeedHandshake(c.get()));
    // The stream goes on normally afterwards.
    co_return co_await EchoThrough(c, Pattern(40000, 1));
  }());
  EXPECT_TRUE(r) << r.error().Message();
}

// The profile entry goes through ParseProxy; with a wrong password nothing
// comes back (the server gives no answer a prober could use) and the read
// runs into its deadline.
TEST(SSServerEarly, ParsedEntryAndWrongPassword) {
  if (access(kServer, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "ss-server not installed";
  asio::io_context io;
  Echo echo(io);
  uint16_t port = 0;
  auto peer = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {kServer,
                "-s",
                "127.0.0.1",
                "-p",
                std::to_string(p),
                "-k",
                "right",
                "-m",
                "chacha20-ietf-poly1305"};
      },
      &port);
  ASSERT_TRUE(peer);
  for (std::string pw : {"right", "wrong"}) {
    structure::ValueMap m;
    m.Set("name", structure::Value("ss"));
    m.Set("type", structure::Value("ss"));
    m.Set("server", structure::Value("127.0.0.1"));
    m.Set("port", structure::Value(int64_t(port)));
    m.Set("password", structure::Value(pw));
    m.Set("cipher", structure::Value("chacha20-ietf-poly1305"));
    auto p = adapter::ParseProxy(structure::Value(std::move(m)));
    ASSERT_TRUE(p) << p.error().Message();
    auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
      auto c = co_await (*p)->DialContext(Background(),
                                          Meta("127.0.0.1:" + std::to_string(echo.port())));
      if (!c) co_return Unexpected(c.error());
      (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
      co_return co_await EchoThrough(*c, Pattern(1000, 3));
    }());
    EXPECT_EQ(bool(r), pw == "right") << pw;
  }
}

// ---- plugins ----

structure::Value PluginOpts(std::vector<std::pair<std::string, structure::Value>> kv) {
  structure::ValueMap m;
  for (auto& [k, v] : kv) m.Set(k, std::move(v));
  return structure::Value(std::move(m));
}

// ss-server behind obfs-server in both forms: TCP through the adapter,
// several chunks each way.
TEST(SSPlugin, SimpleObfs) {
  if (access(kServer, X_OK) != 0 || access("/usr/bin/obfs-server", X_OK) != 0) {
    QUARL_SKIP_OR_FAIL() << "ss-server or obfs-server not installed";
  }
  for (std::string mode : {"http", "tls"}) {
    asio::io_context io;
    Echo echo(io);
    uint16_t port = 0;
    auto peer = StartPeer(
        [&](uint16_t p) -> std::vector<std::string> {
          return {kServer,  "-s", "127.0.0.1", "-p",          std::to_string(p),
                  "-k",     "pw", "-m",        "aes-256-gcm", "--plugin",
                  "obfs-server", "--plugin-opts", "obfs=" + mode};
        },
        &port);
    ASSERT_TRUE(peer) << mode;
    auto o = Option(port, "aes-256-gcm", "pw");
    o.Plugin = "obfs";
    o.PluginOpts = PluginOpts({{"mode", structure::Value(mode)},
                               {"host", structure::Value("www.example.org")}});
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    for (size_t size : {size_t(1), size_t(300000)}) {
      auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
        auto c = co_await (*a)->DialContext(Background(),
                                            Meta("127.0.0.1:" + std::to_string(echo.port())));
        if (!c) co_return Unexpected(c.error());
        auto e = co_await EchoThrough(*c, Pattern(size, 9));
        (*c)->Close();
        co_return e;
      }());
      EXPECT_TRUE(r) << mode << " " << size << ": " << r.error().Message();
    }
  }
}

// A self-signed certificate for `host` in `dir`; returns its SHA-256
// fingerprint.
std::string MakeCert(const std::string& dir, const std::string& host) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj /CN=" + host + " -addext subjectAltName=DNS:" + host +
                    " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  FILE* f = popen(("openssl x509 -noout -fingerprint -sha256 -in " + dir + "/cert.pem").c_str(),
                  "r");
  if (!f) return "";
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, f) ? buf : "";
  pclose(f);
  auto eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/ssplugXXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

asio::awaitable<Result<void>> DialEcho(ShadowSocks& a, uint16_t echo_port, size_t size) {
  auto c = co_await a.DialContext(Background(), Meta("127.0.0.1:" + std::to_string(echo_port)));
  if (!c) co_return Unexpected(c.error());
  auto e = co_await EchoThrough(*c, Pattern(size, 11));
  (*c)->Close();
  co_return e;
}

// ss-server behind ss-v2ray-plugin (which speaks only the mux framing), with
// and without TLS; the TLS case pins the server's certificate. Writes of
// 50000 bytes and a 300000-byte echo exercise long frames.
TEST(SSPlugin, V2rayPluginMux) {
  const char* plugin = "/usr/bin/ss-v2ray-plugin";
  if (access(kServer, X_OK) != 0 || access(plugin, X_OK) != 0) {
    QUARL_SKIP_OR_FAIL() << "ss-server or ss-v2ray-plugin not installed";
  }
  TempDir dir;
  std::string fp = MakeCert(dir.path, "v2.example.org");
  ASSERT_FALSE(fp.empty());
  for (bool tls : {false, true}) {
    asio::io_context io;
    Echo echo(io);
    uint16_t port = 0;
    std::string opts = "server;path=/ws";
    if (tls) {
      opts += ";tls;host=v2.example.org;cert=" + dir.path + "/cert.pem;key=" + dir.path +
              "/key.pem";
    }
    auto peer = StartPeer(
        [&](uint16_t p) -> std::vector<std::string> {
          return {kServer, "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "pw", "-m",
                  "chacha20-ietf-poly1305", "--plugin", plugin, "--plugin-opts", opts};
        },
        &port);
    ASSERT_TRUE(peer) << tls;
    auto o = Option(port, "chacha20-ietf-poly1305", "pw");
    o.Plugin = "v2ray-plugin";
    std::vector<std::pair<std::string, structure::Value>> kv = {
        {"mode", structure::Value("websocket")}, {"path", structure::Value("/ws")}};
    if (tls) {
      kv.push_back({"tls", structure::Value(true)});
      kv.push_back({"host", structure::Value("v2.example.org")});
      kv.push_back({"fingerprint", structure::Value(fp)});
    }
    o.PluginOpts = PluginOpts(std::move(kv));
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    for (size_t size : {size_t(1), size_t(300000)}) {
      auto r = RunCo(io, DialEcho(**a, echo.port(), size));
      EXPECT_TRUE(r) << "tls " << tls << " " << size << ": " << r.error().Message();
    }
    if (tls) {
      // A pin that does not match refuses the server.
      kv = {{"mode", structure::Value("websocket")},
            {"path", structure::Value("/ws")},
            {"tls", structure::Value(true)},
            {"host", structure::Value("v2.example.org")},
            {"fingerprint", structure::Value(std::string(64, 'a'))}};
      o.PluginOpts = PluginOpts(std::move(kv));
      auto bad = NewShadowSocks(o);
      ASSERT_TRUE(bad);
      auto r = RunCo(io, DialEcho(**bad, echo.port(), 10));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("connect error"), std::string::npos)
          << r.error().Message();
    }
  }
}

// `mux: false`: the bare WebSocket, through websockify in front of a plain
// ss-server.
TEST(SSPlugin, V2rayPluginWithoutMuxThroughWebsockify) {
  const char* wsfy = "/usr/bin/websockify";
  if (access(kServer, X_OK) != 0 || access(wsfy, X_OK) != 0) {
    QUARL_SKIP_OR_FAIL() << "ss-server or websockify not installed";
  }
  asio::io_context io;
  Echo echo(io);
  uint16_t ss_port = 0, ws_port = 0;
  auto ss = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {kServer, "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "pw", "-m",
                "aes-128-gcm"};
      },
      &ss_port);
  ASSERT_TRUE(ss);
  auto ws = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {"/usr/bin/python3", wsfy, "127.0.0.1:" + std::to_string(p),
                "127.0.0.1:" + std::to_string(ss_port)};
      },
      &ws_port);
  ASSERT_TRUE(ws) << "websockify did not start";
  auto o = Option(ws_port, "aes-128-gcm", "pw");
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = PluginOpts({{"mode", structure::Value("websocket")},
                             {"path", structure::Value("/")},
                             {"mux", structure::Value(false)}});
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().Message();
  for (size_t size : {size_t(1), size_t(300000)}) {
    auto r = RunCo(io, DialEcho(**a, echo.port(), size));
    EXPECT_TRUE(r) << size << ": " << r.error().Message();
  }
}

// An smux server on loopback (ours, with the plugin's session settings):
// every stream it accepts is relayed to TCP `target`.
struct SmuxForwarder {
  asio::ip::tcp::acceptor acc;
  uint16_t target;
  std::vector<mux::SessionPtr> sessions;
  SmuxForwarder(asio::io_context& io, uint16_t t)
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}), target(t) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  ~SmuxForwarder() {
    for (auto& s : sessions) s->Close();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> Loop() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      auto session = smux::NewServer(net::NewTCPConn(std::move(s)), gost::kMuxConfig);
      sessions.push_back(session);
      asio::co_spawn(acc.get_executor(), Serve(session, target), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(mux::SessionPtr session, uint16_t target) {
    for (;;) {
      auto in = co_await session->Accept();
      if (!in) co_return;
      asio::ip::tcp::socket out(co_await asio::this_coro::executor);
      co_await out.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                 asio::use_awaitable);
      asio::co_spawn(session->Carrier()->GetExecutor(),
                     net::Relay(*in, net::NewTCPConn(std::move(out))), asio::detached);
    }
  }
};

// gost-plugin with its default mux: websockify takes the WebSocket and hands
// the bytes to our smux server, which relays the one stream of each session
// to ss-server; once more over TLS (websockify with a certificate, pinned by
// the client), where a "host" header overrides the `host` option. Without
// mux: websockify straight in front of ss-server. Header names given in
// lower case go out in canonical form.
TEST(SSPlugin, GostPluginThroughWebsockify) {
  const char* wsfy = "/usr/bin/websockify";
  if (access(kServer, X_OK) != 0 || access(wsfy, X_OK) != 0) {
    QUARL_SKIP_OR_FAIL() << "ss-server or websockify not installed";
  }
  TempDir dir;
  std::string fp = MakeCert(dir.path, "gost.example.org");
  ASSERT_FALSE(fp.empty());
  asio::io_context io;
  Echo echo(io);
  uint16_t ss_port = 0;
  auto ss = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {kServer, "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "pw", "-m",
                "aes-256-gcm"};
      },
      &ss_port);
  ASSERT_TRUE(ss);
  SmuxForwarder fwd(io, ss_port);
  struct Case {
    bool mux, tls;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (auto [mux, tls] : cases) {
    uint16_t ws_port = 0;
    uint16_t behind = mux ? fwd.port() : ss_port;
    auto ws = StartPeer(
        [&](uint16_t p) -> std::vector<std::string> {
          std::vector<std::string> argv = {"/usr/bin/python3", wsfy};
          if (tls) {
            argv.insert(argv.end(), {"--ssl-only", "--cert", dir.path + "/cert.pem", "--key",
                                     dir.path + "/key.pem"});
          }
          argv.push_back("127.0.0.1:" + std::to_string(p));
          argv.push_back("127.0.0.1:" + std::to_string(behind));
          return argv;
        },
        &ws_port);
    ASSERT_TRUE(ws) << "websockify did not start";
    auto o = Option(ws_port, "aes-256-gcm", "pw");
    o.Plugin = "gost-plugin";
    std::vector<std::pair<std::string, structure::Value>> headers = {
        {"x-forwarded-for", structure::Value("192.0.2.1")}};
    std::vector<std::pair<std::string, structure::Value>> kv = {
        {"mode", structure::Value("websocket")}, {"path", structure::Value("/")}};
    if (!mux) kv.push_back({"mux", structure::Value(false)});
    if (tls) {
      kv.push_back({"tls", structure::Value(true)});
      kv.push_back({"host", structure::Value("other.example")});
      kv.push_back({"fingerprint", structure::Value(fp)});
      headers.push_back({"host", structure::Value("gost.example.org")});
    }
    kv.push_back({"headers", PluginOpts(std::move(headers))});
    o.PluginOpts = PluginOpts(std::move(kv));
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    for (size_t size : {size_t(1), size_t(300000)}) {
      auto r = RunCo(io, DialEcho(**a, echo.port(), size));
      EXPECT_TRUE(r) << "mux " << mux << " tls " << tls << " " << size << ": "
                     << r.error().Message();
    }
  }
}


}  // namespace
}  // namespace quarl::outbound

namespace quarl::outbound {
namespace {

struct OwnCase {
  std::string method, password;
  int uot = 0;  // UDP over TCP version, 0 for datagrams
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.method << "/uot" << c.uot; }

class OwnServer : public ::testing::TestWithParam<OwnCase> {};

const std::string kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";
const std::string kPsk16b = "QEFCQ0RFRkdISUpLTE1OTw==";
const std::string kPsk32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// What ss-server lacks, against ss-test-server: the 2022 methods (with an
// identity header for "iPSK:uPSK"), CCM, ChaCha8, none, UDP over TCP, and
// the AEAD ciphers only the client methods name.
TEST_P(OwnServer, TcpAndUdp) {
  const auto& c = GetParam();
  asio::io_context io;
  uint16_t port = 0;
  // The server holds the identity key and the user key; the client sends
  // the identity header naming the user.
  auto peer = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {SS_TEST_SERVER, "-s",     "127.0.0.1", "-p",       std::to_string(p),
                "-m",           c.method, "-k",        c.password, "-u"};
      },
      &port);
  ASSERT_TRUE(peer) << "ss-test-server did not start";
  auto o = Option(port, c.method, c.password);
  if (c.uot) {
    o.UDPOverTCP = true;
    o.UDPOverTCPVersion = c.uot;
  }
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().Message();
  CheckTcpAndUdp(io, **a, c.method);

  // A server that speaks first: the early stream's first read sends the
  // (padded) request.
  Echo banner(io, "220 hello\r\n");
  auto m = shadowsocks::CreateMethod(c.method, c.password, nullptr);
  ASSERT_TRUE(m);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto conn = (*m)->DialEarlyConn(net::NewTCPConn(std::move(s)),
                                    net::Socksaddr::FromAddrPort(*netip::AddrPort::Parse(
                                        "127.0.0.1:" + std::to_string(banner.port()))));
    Bytes got(11);
    if (auto rr = co_await shadowaead::ReadFull(*conn, got); !rr) co_return Unexpected(rr.error());
    if (std::string(got.begin(), got.end()) != "220 hello\r\n") {
      co_return Unexpected(Error("wrong greeting"));
    }
    co_return Result<void>{};
  }());
  EXPECT_TRUE(r) << r.error().Message();
}

std::string OwnCaseName(const ::testing::TestParamInfo<OwnCase>& info) {
  std::string n = info.param.method +
                  (info.param.password.find(':') != std::string::npos ? "_eih" : "") +
                  (info.param.uot ? "_uot" + std::to_string(info.param.uot) : "");
  for (auto& ch : n)
    if (ch == '-') ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, OwnServer,
    ::testing::Values(OwnCase{"2022-blake3-aes-128-gcm", kPsk16},
                      OwnCase{"2022-blake3-aes-128-gcm", kPsk16 + ":" + kPsk16b},
                      OwnCase{"2022-blake3-aes-256-gcm", kPsk32},
                      OwnCase{"2022-blake3-chacha20-poly1305", kPsk32},
                      OwnCase{"2022-blake3-chacha8-poly1305", kPsk32},
                      OwnCase{"2022-blake3-aes-128-ccm", kPsk16},
                      OwnCase{"2022-blake3-aes-256-ccm", kPsk32}, OwnCase{"aes-128-ccm", "pw"},
                      OwnCase{"aes-256-ccm", "pw"}, OwnCase{"chacha8-ietf-poly1305", "pw"},
                      OwnCase{"xchacha8-ietf-poly1305", "pw"}, OwnCase{"none", "pw"},
                      OwnCase{"aes-128-gcm", "pw", 1},
                      OwnCase{"2022-blake3-aes-128-gcm", kPsk16, 2},
                      OwnCase{"2022-blake3-chacha20-poly1305", kPsk32, 1}),
    OwnCaseName);

// The rarer AEAD ciphers, which only our own server speaks.
INSTANTIATE_TEST_SUITE_P(RareAEAD, OwnServer,
                         ::testing::Values(OwnCase{"rabbit128-poly1305", "pw"},
                                           OwnCase{"deoxys-ii-256-128", "pw"},
                                           OwnCase{"aez-384", "pw"}, OwnCase{"lea-128-gcm", "pw"},
                                           OwnCase{"lea-192-gcm", "pw"},
                                           OwnCase{"lea-256-gcm", "pw"},
                                           OwnCase{"aez-384", "pw", 2},
                                           OwnCase{"aes-128-gcm-siv", "pw"},
                                           OwnCase{"aes-256-gcm-siv", "pw"},
                                           OwnCase{"aegis-128l", "pw"}, OwnCase{"aegis-256", "pw"},
                                           OwnCase{"ascon128", "pw"}, OwnCase{"ascon128a", "pw"}),
                         OwnCaseName);

}  // namespace
}  // namespace quarl::outbound

namespace quarl::outbound {
namespace {

// ss-test-server's request checks, seen from a client: a request replayed
// byte for byte, or stamped 31 s off, gets no answer but the end of the
// stream; 29 s off is still served.
TEST(OwnServerChecks, ReplayAndClock) {
  asio::io_context io;
  Echo echo(io);
  uint16_t port = 0;
  auto peer = StartPeer(
      [&](uint16_t p) -> std::vector<std::string> {
        return {SS_TEST_SERVER, "-s", "127.0.0.1", "-p", std::to_string(p), "-m",
                "2022-blake3-aes-128-gcm", "-k", kPsk16};
      },
      &port);
  ASSERT_TRUE(peer) << "ss-test-server did not start";
  auto dest = net::Socksaddr::FromAddrPort(
      *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(echo.port())));

  // Sends `wire` on a fresh connection; the bytes that come back before the
  // server ends the stream (or 2 s pass).
  auto exchange = [&](const Bytes& wire) {
    return RunCo(io, [&]() -> asio::awaitable<Bytes> {
      asio::ip::tcp::socket s(io);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto c = net::NewTCPConn(std::move(s));
      co_await c->Write(wire);
      c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
      Bytes got, buf(4096);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      c->Close();
      co_return got;
    }());
  };
  // The client's first flight for a method whose clock is `skew` off.
  auto request = [&](int skew) {
    auto m = shadowsocks::CreateMethod("2022-blake3-aes-128-gcm", kPsk16, [skew] {
      return std::chrono::system_clock::now() + std::chrono::seconds(skew);
    });
    auto mem = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
    auto c = (*m)->DialEarlyConn(mem, dest);
    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    RunCo(io, [&]() -> asio::awaitable<void> { co_await c->Write(hello); }());
    return mem->Written();
  };
  auto wire = request(0);
  EXPECT_FALSE(exchange(wire).empty());  // served: the echo's answer came back
  EXPECT_TRUE(exchange(wire).empty());   // the same salt again: a replay
  EXPECT_FALSE(exchange(request(-29)).empty());
  EXPECT_TRUE(exchange(request(31)).empty());
  EXPECT_TRUE(exchange(request(-31)).empty());
}

}  // namespace
}  // namespace quarl::outbound
