// The stream carriers against black-box peers on loopback ports: v2ray 4.34
// (WebSocket, HTTP/2 over TLS and the HTTP header carrier in front of a
// dokodemo-door to a TCP echo; its Trojan inbound over WebSocket+TLS),
// Python's websockets echo (masking, fragmented replies, pings, close,
// the three length codes), a Python gRPC server serving /GunService/Tun
// generically (cleartext and TLS) and nginx as a TLS front, for WebSocket
// (wss) and for gRPC calls passed on to our own tunnel server. Each test is
// skipped only when its peer is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/vmess/h2.h"
#include "proxycore/transport/vmess/http.h"
#include "proxycore/transport/vmess/tls.h"
#include "proxycore/transport/vmess/websocket.h"
#include "tests/interop/peer.h"
#include "tests/testing/require.h"

namespace quarl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using interop::Echo;
using interop::EchoThrough;
using interop::Pattern;
using net::testing::RunCo;

const char* kV2ray = "/usr/bin/v2ray";
const char* kPython = "/usr/bin/python3";
const char* kNginx = "/usr/sbin/nginx";
const std::string kPassword = "carrier-trojan-pw";

asio::awaitable<Result<net::ConnPtr>> DialTCP(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Unexpected(Error(ec.message()));
  co_return net::NewTCPConn(std::move(s));
}

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// Worker threads, each running its own io_context as the engine's do.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::thread> threads;
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>());
    for (auto& io : ios) {
      threads.emplace_back([io = io.get()] {
        auto guard = asio::make_work_guard(*io);
        io->run();
      });
    }
  }
  asio::any_io_executor At(size_t i) { return ios[i % ios.size()]->get_executor(); }
  ~Workers() {
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
  }
};

bool PythonHas(const std::string& module) {
  std::string cmd = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  return Installed(kPython) && std::system(cmd.c_str()) == 0;
}

// A temporary folder with the test chain's certificate and key.
class Carriers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("carriers-interop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    chain_ = ca::testing::MakeChain();
    std::ofstream(dir_ / "cert.pem") << chain_.leaf.CertPEM() << chain_.inter.CertPEM();
    std::ofstream(dir_ / "key.pem") << chain_.leaf.KeyPEM();
  }
  void TearDown() override {
    peers_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // Starts `argv(port)` on a free port; the test fails when it does not
  // come up.
  uint16_t Start(const std::function<std::vector<std::string>(uint16_t)>& argv,
                 interop::PeerOptions o = {.mute_stdout = true, .mute_stderr = true}) {
    uint16_t port = 0;
    auto p = interop::StartPeer(argv, &port, o);
    EXPECT_TRUE(p) << "peer did not start: " << argv(0)[0];
    if (!p) return 0;
    peers_.push_back(std::move(p));
    return port;
  }

  // v2ray with one inbound (a JSON object with "port" left for us) in front
  // of nothing but the freedom outbound.
  uint16_t V2ray(const std::function<std::string(uint16_t)>& inbound) {
    return Start([&](uint16_t port) {
      std::ofstream(dir_ / "v2ray.json")
          << R"({"log":{"loglevel":"none"},"inbounds":[)" << inbound(port)
          << R"(],"outbounds":[{"protocol":"freedom"}]})";
      return std::vector<std::string>{kV2ray, "-config", Path("v2ray.json")};
    });
  }
  std::string Dokodemo(uint16_t port, uint16_t target, const std::string& stream) {
    std::ostringstream o;
    o << R"({"listen":"127.0.0.1","port":)" << port
      << R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" << target
      << R"(,"network":"tcp"},"streamSettings":)" << stream << "}";
    return o.str();
  }
  std::string TLSSettings() const {
    return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
           Path("cert.pem") + R"(","keyFile":")" + Path("key.pem") + R"("}]})";
  }

  asio::io_context io_;
  Echo echo_{io_};
  fs::path dir_;
  ca::testing::Chain chain_;
  std::vector<std::unique_ptr<interop::Peer>> peers_;
};

// Each carrier carries 1 MiB both ways through v2ray to the echo.
TEST_F(Carriers, V2rayDokodemo) {
  if (!Installed(kV2ray)) QUARL_SKIP_OR_FAIL() << "v2ray is not installed";
  struct Case {
    std::string name, stream;
    std::function<asio::awaitable<Result<net::ConnPtr>>(net::ConnPtr)> wrap;
  } cases[] = {
      {"ws", R"({"network":"ws","wsSettings":{"path":"/ws"}})",
       [](net::ConnPtr c) -> asio::awaitable<Result<net::ConnPtr>> {
         vmess::WebsocketConfig cfg{.Host = "127.0.0.1", .Port = "80", .Path = "/ws?x=1"};
         co_return co_await vmess::StreamWebsocketConn(Context::Background(), c, std::move(cfg));
       }},
      {"h2", R"({"network":"h2","httpSettings":{"path":"/h2","host":["example.org"]},)" +
                 TLSSettings() + "}",
       [](net::ConnPtr c) -> asio::awaitable<Result<net::ConnPtr>> {
         vmess::TLSConfig tc{.Host = "example.org", .SkipCertVerify = true, .NextProtos = {"h2"}};
         auto t = co_await vmess::StreamTLSConn(Context::Background(), c, std::move(tc));
         if (!t) co_return Unexpected(t.error());
         vmess::H2Config hc{.Hosts = {"example.org"}, .Path = "/h2"};
         co_return co_await vmess::StreamH2Conn(Context::Background(), *t, std::move(hc));
       }},
      {"http header",
       R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a"]},"response":{}}}})",
       [](net::ConnPtr c) -> asio::awaitable<Result<net::ConnPtr>> {
         vmess::HTTPConfig hc{.Method = "GET", .Host = "example.org", .Path = {"/a"}};
         hc.Headers["accept"] = {"*/*"};
         co_return vmess::NewHTTPConn(c, std::move(hc));
       }},
  };
  for (auto& c : cases) {
    uint16_t port = V2ray([&](uint16_t p) { return Dokodemo(p, echo_.port(), c.stream); });
    ASSERT_NE(port, 0) << c.name;
    auto r = RunCo(io_, [&]() -> asio::awaitable<Result<void>> {
      auto tcp = co_await DialTCP(port);
      if (!tcp) co_return Unexpected(tcp.error());
      auto conn = co_await c.wrap(*tcp);
      if (!conn) co_return Unexpected(conn.error());
      auto e = co_await EchoThrough(*conn, Pattern(1 << 20, 7));
      (void)(*conn)->Close();
      co_return e;
    }());
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Message());
    peers_.clear();
  }
}

// nginx as a TLS front (wss) passing the upgrade on to v2ray's WebSocket
// inbound, through both TLS engines.
TEST_F(Carriers, NginxWssFront) {
  if (!Installed(kV2ray) || !Installed(kNginx)) QUARL_SKIP_OR_FAIL() << "v2ray or nginx is not installed";
  uint16_t ws = V2ray([&](uint16_t p) {
    return Dokodemo(p, echo_.port(), R"({"network":"ws","wsSettings":{"path":"/ws"}})");
  });
  ASSERT_NE(ws, 0);
  uint16_t port = Start([&](uint16_t p) {
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; pid " << Path("nginx.pid") << "; error_log " << Path("error.log")
        << ";\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " << Path("tmp")
        << ";\n server {\n  listen 127.0.0.1:" << p << " ssl;\n  ssl_certificate "
        << Path("cert.pem") << ";\n  ssl_certificate_key " << Path("key.pem")
        << ";\n  location /ws {\n   proxy_pass http://127.0.0.1:" << ws
        << ";\n   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
        << "   proxy_set_header Connection \"upgrade\";\n  }\n }\n}\n";
    return std::vector<std::string>{kNginx, "-p", dir_.string(), "-c", Path("nginx.conf"), "-e",
                                    Path("error.log")};
  });
  ASSERT_NE(port, 0);
  for (std::string fp : {"", "chrome"}) {
    auto r = RunCo(io_, [&]() -> asio::awaitable<Result<void>> {
      auto tcp = co_await DialTCP(port);
      if (!tcp) co_return Unexpected(tcp.error());
      auto tc = std::make_shared<ca::TLSConfig>();
      tc->ServerName = "example.org";
      tc->InsecureSkipVerify = true;
      vmess::WebsocketConfig cfg{.Host = "example.org", .Port = "443", .Path = "/ws"};
      cfg.TLS = true;
      cfg.TLSConfig = tc;
      cfg.ClientFingerprint = fp;
      auto c = co_await vmess::StreamWebsocketConn(Context::Background(), *tcp, std::move(cfg));
      if (!c) co_return Unexpected(c.error());
      auto e = co_await EchoThrough(*c, Pattern(1 << 20, 5));
      (void)(*c)->Close();
      co_return e;
    }());
    EXPECT_TRUE(r) << fp << ": " << (r ? "" : r.error().Message());
  }
}

// Python websockets: it refuses unmasked client frames; its replies come
// fragmented on request; its ping wants our pong; its close ends our reads.
TEST_F(Carriers, PythonWebsockets) {
  if (!PythonHas("websockets")) QUARL_SKIP_OR_FAIL() << "python3-websockets is not installed";
  std::ofstream(dir_ / "ws.py") << R"PY(
import asyncio, sys, websockets
async def handler(ws, path=None):
    async for m in ws:
        if m == b"frag":
            await ws.send([b"ab", b"cd", b"ef"])
        elif m == b"ping":
            await asyncio.wait_for(await ws.ping(b"x"), 5)
            await ws.send(b"pong seen")
        elif m == b"close":
            await ws.close(1000)
        else:
            await ws.send(m)
async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), max_size=None,
                                compression=None):
        await asyncio.Future()
asyncio.run(main())
)PY";
  uint16_t port = Start([&](uint16_t p) {
    return std::vector<std::string>{kPython, Path("ws.py"), std::to_string(p)};
  });
  ASSERT_NE(port, 0);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto tcp = co_await DialTCP(port);
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    vmess::WebsocketConfig cfg{.Host = "127.0.0.1", .Port = std::to_string(port), .Path = "/"};
    auto ws = co_await vmess::StreamWebsocketConn(Context::Background(), *tcp, std::move(cfg));
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) co_return;
    auto c = *ws;
    auto exchange = [&](Bytes out, size_t want) -> asio::awaitable<Bytes> {
      if (!co_await c->Write(out)) co_return Bytes{};
      Bytes got(want);
      for (size_t off = 0; off < want;) {
        auto n = co_await c->Read(std::span(got).subspan(off));
        if (!n) co_return Bytes{};
        off += *n;
      }
      co_return got;
    };
    const std::array<size_t, 3> lengths = {125, 126, 65536};
    for (size_t n : lengths) {
      auto p = Pattern(n, uint8_t(n));
      EXPECT_EQ(co_await exchange(p, n), p) << n;
    }
    Bytes frag = {'f', 'r', 'a', 'g'}, joined = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(co_await exchange(frag, 6), joined);
    std::string seen_text = "pong seen";
    Bytes ping = {'p', 'i', 'n', 'g'}, seen(seen_text.begin(), seen_text.end());
    EXPECT_EQ(co_await exchange(ping, seen.size()), seen);
    Bytes close = {'c', 'l', 'o', 's', 'e'};
    EXPECT_TRUE(co_await c->Write(close));
    Bytes buf(16);
    auto r = co_await c->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEOF)) << r.error().Message();
    }
    (void)c->Close();
  }());
}

const char* kGrpcPeer = R"PY(
import sys, grpc
from concurrent import futures
def tun(requests, context):
    for r in requests:
        yield r
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
    "GunService", {"Tun": grpc.stream_stream_rpc_method_handler(tun)}),))
if cert == "-":
    server.add_insecure_port("127.0.0.1:%d" % port)
else:
    creds = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
    server.add_secure_port("127.0.0.1:%d" % port, creds)
server.start()
server.wait_for_termination()
)PY";

// gRPC C-core serving the tunnel's service generically: several calls at
// once share one transport, from several worker threads, in the clear and
// over TLS (standard and browser hellos).
TEST_F(Carriers, PythonGrpc) {
  if (!PythonHas("grpc")) QUARL_SKIP_OR_FAIL() << "python3-grpcio is not installed";
  std::ofstream(dir_ / "grpc_peer.py") << kGrpcPeer;
  struct Case {
    std::string name;
    bool tls;
    std::string fingerprint;
  } cases[] = {{"cleartext", false, ""}, {"tls", true, ""}, {"tls chrome", true, "chrome"}};
  for (auto& c : cases) {
    uint16_t port = Start([&](uint16_t p) {
      return std::vector<std::string>{kPython, Path("grpc_peer.py"), std::to_string(p),
                                      c.tls ? Path("cert.pem") : "-", Path("key.pem")};
    // (Its listener is an IPv6 socket bound to a mapped address.)
    }, {.mute_stdout = true, .mute_stderr = true, .own_listener = false});
    ASSERT_NE(port, 0);
    gun::DialFunc dial = [port](ContextPtr, std::string,
                                std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return co_await DialTCP(port);
    };
    std::optional<vmess::TLSConfig> tls;
    if (c.tls) tls = vmess::TLSConfig{.Host = "example.org", .SkipCertVerify = true,
                                      .ClientFingerprint = c.fingerprint};
    auto transport = gun::NewHTTP2Client(dial, tls);
    Workers workers(4);
    std::atomic<int> ok{0}, done{0};
    constexpr int kCalls = 8;
    net::Event all;
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(
          workers.At(i),
          [&, i]() -> asio::awaitable<void> {
            auto conn = gun::StreamGunWithTransport(transport, {.Host = "example.org"});
            // Open first: the echo's writer then runs on the call's executor.
            auto r = co_await gun::Init(conn);
            if (r) r = co_await EchoThrough(conn, Pattern(256 * 1024 + i, uint8_t(i)));
            EXPECT_TRUE(r) << c.name << " call " << i << ": " << (r ? "" : r.error().Message());
            (void)conn->Close();
            if (r) ++ok;
            if (++done == kCalls) all.Fire();
          },
          asio::detached);
    }
    RunCo(io_, [&]() -> asio::awaitable<void> { co_await net::WaitAny(&all); }(),
          std::chrono::seconds(60));
    EXPECT_EQ(ok.load(), kCalls) << c.name;
    (void)transport->Close();
    peers_.clear();
  }
}

// A gRPC client for our tunnel server: streams messages (protocol-buffers
// field 1) to each path given, checks their echo, and prints the answer's
// metadata keys.
const char* kGrpcClient = R"PY(
import sys, grpc
def enc(b):
    n, v = len(b), bytearray()
    while True:
        v.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return b"\x0a" + bytes(v) + b
def dec(m):
    i, n, shift = 1, 0, 0
    while True:
        n |= (m[i] & 0x7F) << shift
        shift += 7
        i += 1
        if not m[i - 1] & 0x80:
            return m[i:i + n]
port = int(sys.argv[1])
with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
    for path in sys.argv[2:]:
        sent = [bytes([k]) * (k * 1000 + 1) for k in range(1, 6)]
        call = ch.stream_stream(path)(iter([enc(b) for b in sent]), timeout=20)
        try:
            got = [dec(m) for m in call]
        except grpc.RpcError:
            got = []
        # A byte stream: the echo may come back in other pieces.
        print(path, "echo" if b"".join(got) == b"".join(sent) else "no echo", call.code().name)
)PY";

// python3-grpcio's client against our tunnel server: a call to the service
// path is echoed and ends OK (grpc-status 0 after te trailers and
// application/grpc); a server with an empty name serves //Tun, and the
// client's default path gets 404 there.
TEST_F(Carriers, PythonGrpcClient) {
  if (!PythonHas("grpc")) QUARL_SKIP_OR_FAIL() << "python3-grpcio is not installed";
  std::ofstream(dir_ / "grpc_client.py") << kGrpcClient;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto echo = [](net::ConnPtr call) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto n = co_await call->Read(buf);
      if (!n || !co_await call->Write(std::span(buf.data(), *n))) break;
    }
  };
  struct Case {
    std::string service, paths, want;
  } cases[] = {
      {"svc", "/svc/Tun", "/svc/Tun echo OK\n"},
      {"", "//Tun /GunService/Tun", "//Tun echo OK\n/GunService/Tun no echo UNIMPLEMENTED\n"},
  };
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> accs;
  for (auto& c : cases) {
    accs.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}));
    auto& acc = *accs.back();
    asio::co_spawn(
        io,
        [&acc, &io, serve = gun::NewServerHandler(c.service, echo)]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(net::NewTCPConn(std::move(s))), asio::detached);
          }
        },
        asio::detached);
    std::string cmd = std::string(kPython) + " " + Path("grpc_client.py") + " " +
                      std::to_string(acc.local_endpoint().port()) + " " + c.paths + " 2>/dev/null";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, f)) out += line;
      pclose(f);
    }
    EXPECT_EQ(out, c.want) << "service '" << c.service << "'";
  }
  asio::post(io, [&] {
    for (auto& a : accs) a->close();
  });
  work.reset();
  io.stop();
  runner.join();
}

std::shared_ptr<outbound::Trojan> TrojanAdapter(uint16_t port,
                                                std::vector<std::pair<std::string, structure::Value>> extra) {
  using structure::Value;
  structure::ValueMap m;
  m.Set("name", Value("tj"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(int(port)));
  m.Set("password", Value(kPassword));
  m.Set("skip-cert-verify", Value(true));
  m.Set("sni", Value("example.org"));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d({.TagFamily = "proxy",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});
  outbound::TrojanOption o;
  EXPECT_TRUE(d.Decode(Value(std::move(m)), &o));
  auto a = outbound::NewTrojan(o);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

asio::awaitable<Result<void>> TrojanEcho(std::shared_ptr<outbound::Trojan> a, uint16_t echo) {
  auto c = co_await a->DialContext(Context::Background(),
                                   interop::Meta("127.0.0.1:" + std::to_string(echo)));
  if (!c) co_return Unexpected(c.error());
  auto r = co_await EchoThrough(*c, Pattern(1 << 20, 3));
  (void)(*c)->Close();
  co_return r;
}

// Trojan over WebSocket+TLS into v2ray's Trojan inbound, with and without
// a browser hello and early data.
TEST_F(Carriers, TrojanWebsocketV2ray) {
  if (!Installed(kV2ray)) QUARL_SKIP_OR_FAIL() << "v2ray is not installed";
  uint16_t port = V2ray([&](uint16_t p) {
    std::ostringstream o;
    o << R"({"listen":"127.0.0.1","port":)" << p
      << R"(,"protocol":"trojan","settings":{"clients":[{"password":")" << kPassword
      << R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/tj"},)" << TLSSettings()
      << "}}";
    return o.str();
  });
  ASSERT_NE(port, 0);
  using structure::Value;
  for (std::string fp : {"", "chrome"}) {
    structure::ValueMap ws;
    ws.Set("path", Value("/tj"));
    auto a = TrojanAdapter(port, {{"network", Value("ws")},
                                  {"ws-opts", Value(std::move(ws))},
                                  {"client-fingerprint", Value(fp)}});
    auto r = RunCo(io_, TrojanEcho(a, echo_.port()), std::chrono::seconds(30));
    EXPECT_TRUE(r) << fp << ": " << (r ? "" : r.error().Message());
  }
}

// VMess, VLESS and Trojan over the gRPC tunnel: nginx in front (TLS, or
// cleartext HTTP/2) whose grpc_pass hands the call to our tunnel server in
// the clear; every call goes on to v2ray's TLS-less inbound of the protocol
// over plain TCP. The adapters come from profile entries, as in a profile.
TEST_F(Carriers, GrpcBehindNginx) {
  if (!Installed(kV2ray) || !Installed(kNginx)) QUARL_SKIP_OR_FAIL() << "v2ray or nginx is not installed";
  const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    std::string type, settings;
  } protocols[] = {
      {"trojan", R"({"clients":[{"password":")" + kPassword + R"("}]})"},
      {"vmess", R"({"clients":[{"id":")" + kUUID + R"(","alterId":0}]})"},
      {"vless", R"({"clients":[{"id":")" + kUUID + R"("}],"decryption":"none"})"},
  };
  // Our tunnel server: each call relayed to the current inbound.
  uint16_t inbound = 0;
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t gun_port = acc.local_endpoint().port();
  auto serve = gun::NewServerHandler("svc", [&inbound](net::ConnPtr call) -> asio::awaitable<void> {
    auto up = co_await DialTCP(inbound);
    if (!up) co_return;
    co_await net::Relay(call, *up);
  });
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await acc.async_accept(asio::use_awaitable);
          asio::co_spawn(io_, serve(net::NewTCPConn(std::move(s))), asio::detached);
        }
      },
      asio::detached);

  for (auto& pc : protocols) {
    inbound = V2ray([&](uint16_t p) {
      std::ostringstream o;
      o << R"({"listen":"127.0.0.1","port":)" << p << R"(,"protocol":")" << pc.type
        << R"(","settings":)" << pc.settings << R"(,"streamSettings":{"network":"tcp"}})";
      return o.str();
    });
    ASSERT_NE(inbound, 0) << pc.type;
    for (bool tls : {true, false}) {
      if (!tls && pc.type == "trojan") continue;  // Trojan always speaks TLS
      std::string name = pc.type + (tls ? " tls" : " cleartext");
      uint16_t port = Start([&](uint16_t p) {
        std::ofstream conf(dir_ / "nginx.conf");
        conf << "daemon off; pid " << Path("nginx.pid") << "; error_log " << Path("error.log")
             << ";\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " << Path("tmp")
             << ";\n server {\n  listen 127.0.0.1:" << p << (tls ? " ssl" : "") << " http2;\n";
        if (tls) {
          conf << "  ssl_certificate " << Path("cert.pem") << ";\n  ssl_certificate_key "
               << Path("key.pem") << ";\n";
        }
        conf << "  location /svc/Tun {\n   grpc_pass grpc://127.0.0.1:" << gun_port
             << ";\n   grpc_read_timeout 60s;\n   client_max_body_size 0;\n  }\n }\n}\n";
        return std::vector<std::string>{kNginx, "-p", dir_.string(), "-c", Path("nginx.conf"),
                                        "-e", Path("error.log")};
      });
      ASSERT_NE(port, 0) << name;
      using structure::Value;
      structure::ValueMap m, grpc;
      grpc.Set("grpc-service-name", Value("svc"));
      m.Set("name", Value("g"));
      m.Set("type", Value(pc.type));
      m.Set("server", Value("127.0.0.1"));
      m.Set("port", Value(int(port)));
      m.Set("network", Value("grpc"));
      m.Set("grpc-opts", Value(std::move(grpc)));
      m.Set("skip-cert-verify", Value(true));
      if (pc.type == "trojan") {
        m.Set("password", Value(kPassword));
        m.Set("sni", Value("example.org"));
      } else {
        m.Set("uuid", Value(kUUID));
        m.Set("servername", Value("example.org"));
        m.Set("tls", Value(tls));
        if (pc.type == "vmess") {
          m.Set("alterId", Value(0));
          m.Set("cipher", Value("auto"));
        }
      }
      auto a = adapter::ParseProxy(Value(std::move(m)));
      ASSERT_TRUE(a) << name << ": " << a.error().Message();
      for (int i = 0; i < 3; ++i) {
        auto r = RunCo(io_, [&]() -> asio::awaitable<Result<void>> {
          auto c = co_await (*a)->DialContext(Context::Background(),
                                               interop::Meta("127.0.0.1:" + std::to_string(echo_.port())));
          if (!c) co_return Unexpected(c.error());
          auto e = co_await EchoThrough(*c, Pattern(1 << 20, uint8_t(i)));
          (void)(*c)->Close();
          co_return e;
        }(), std::chrono::seconds(30));
        EXPECT_TRUE(r) << name << " " << i << ": " << (r ? "" : r.error().Message());
        if (!r) {
          std::ifstream log(Path("error.log"));
          ADD_FAILURE() << "nginx said: " << std::string(std::istreambuf_iterator<char>(log), {});
          break;
        }
      }
      (void)(*a)->Close();
      peers_.pop_back();
    }
    peers_.clear();
  }
}

}  // namespace
}  // namespace quarl
