// Controller checks over real loopback and unix sockets, with curl and a
// Python WebSocket client as the peers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <mutex>

#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/adapter/provider/proxyset/proxyset.h"
#include "proxycore/common/path/path.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/component/http/testing.h"
#include "proxycore/dns/msg/msg.h"
#include "proxycore/hub/route/internal.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/listener/tls13/testing.h"
#include "proxycore/log/log.h"
#include "proxycore/rules/parser.h"
#include "proxycore/rules/provider/ruleset/ruleset.h"
#include "proxycore/tunnel/statistic/statistic.h"
#include "proxycore/tunnel/tunnel.h"
#include "tests/testing/require.h"

namespace quarl::route {
namespace {

using ::testing::HasSubstr;
namespace asio = boost::asio;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

template <class F>
Config Make(F fill) {
  Config c;
  fill(c);
  return c;
}

class ControllerTest : public ::testing::Test {
 protected:
  void Start(Config cfg) {
    if (cfg.Addr.empty()) cfg.Addr = "127.0.0.1:0";
    ReCreateServer(cfg);
    WaitReCreated();
    base_ = "http://" + ListeningAddrs().plain;
  }
  void TearDown() override { Shutdown(); }
  // Status line and body: "<code> <body>".
  std::string Curl(const std::string& args, const std::string& path) {
    return Shell("curl -s -m 5 -o /dev/stdout -w ' %{http_code}' " + args + " '" + base_ + path +
               "'");
  }
  std::string base_;
};

TEST_F(ControllerTest, BearerAuthentication) {
  Start(Make([](Config& c) { c.Secret = "s3cret"; }));
  struct Case {
    std::string header;
    bool pass;
  } cases[] = {
      {"Bearer s3cret", true},  {"bearer s3cret", false}, {"Bearers3cret", false},
      {"Bearer  s3cret", false}, {"Bearer s3cretx", false}, {"", false},
  };
  for (auto& c : cases) {
    std::string args = c.header.empty() ? "" : "-H 'Authorization: " + c.header + "'";
    std::string out = Curl(args, "/version");
    if (c.pass) {
      EXPECT_EQ(out, "{\"vell\":true,\"version\":\"1.10.0\"}\n 200") << c.header;
    } else {
      EXPECT_EQ(out, "{\"message\":\"Unauthorized\"}\n 401") << c.header;
    }
  }
  // The token parameter counts only on a WebSocket upgrade.
  EXPECT_THAT(Curl("", "/version?token=s3cret"), HasSubstr("401"));
}

TEST_F(ControllerTest, OpenWithoutSecretAndRouterAnswers) {
  Start(Config{});
  EXPECT_EQ(Curl("", "/"), "{\"hello\":\"pandro\"}\n 200");
  EXPECT_EQ(Curl("", "/nowhere"), " 404");
  std::string head = Shell("curl -s -m 5 -i -X POST " + base_ + "/version");
  EXPECT_THAT(head, HasSubstr("405 Method Not Allowed"));
  EXPECT_THAT(head, HasSubstr("Allow: GET"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 0"));
  // A trailing slash names the same route.
  EXPECT_THAT(Curl("", "/version/"), HasSubstr(" 200"));
}

TEST_F(ControllerTest, CorsPreflightSkipsAuthentication) {
  Start(Make([](Config& c) {
    c.Secret = "x";
    c.Cors.AllowOrigins = {"http://*.example.com"};
    c.Cors.AllowPrivateNetwork = true;
  }));
  std::string out = Shell("curl -s -m 5 -i -X OPTIONS -H 'Origin: http://ui.example.com' "
                        "-H 'Access-Control-Request-Method: PATCH' "
                        "-H 'Access-Control-Request-Headers: authorization' "
                        "-H 'Access-Control-Request-Private-Network: true' " + base_ + "/configs");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("Access-Control-Allow-Origin: http://ui.example.com"));
  EXPECT_THAT(out, HasSubstr("Access-Control-Allow-Methods: PATCH"));
  EXPECT_THAT(out, HasSubstr("Access-Control-Max-Age: 300"));
  EXPECT_THAT(out, HasSubstr("Access-Control-Allow-Private-Network: true"));
  std::string other = Shell("curl -s -m 5 -i -X OPTIONS -H 'Origin: http://evil.test' "
                          "-H 'Access-Control-Request-Method: GET' " + base_ + "/");
  EXPECT_THAT(other, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(other, ::testing::Not(HasSubstr("Access-Control-Allow-Origin")));
}

TEST_F(ControllerTest, UnixSocketLeavesOtherFilesAlone) {
  auto dir = std::filesystem::temp_directory_path() / ("ctl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  constant::SetHomeDir(dir.string());
  // A regular file at the path is not removed and no server starts.
  std::string path = (dir / "api.sock").string();
  { FILE* f = fopen(path.c_str(), "w"); fputs("keep", f); fclose(f); }
  ReCreateServer(Make([](Config& c) { c.UnixAddr = "api.sock"; }));
  WaitReCreated();
  EXPECT_EQ(ListeningAddrs().unix_path, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  std::filesystem::remove(path);
  // A path outside the home directory is refused.
  ReCreateServer(Make([](Config& c) { c.UnixAddr = "/etc/ctl-test.sock"; }));
  WaitReCreated();
  EXPECT_EQ(ListeningAddrs().unix_path, "");

  ReCreateServer(Make([](Config& c) { c.UnixAddr = "sub/api.sock"; }));
  WaitReCreated();
  ASSERT_EQ(ListeningAddrs().unix_path, (dir / "sub/api.sock").string());
  struct stat st {};
  ASSERT_EQ(::stat(ListeningAddrs().unix_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(Shell("curl -s -m 5 --unix-socket " + ListeningAddrs().unix_path + " http://x/"),
            "{\"hello\":\"pandro\"}\n");
  // A re-creation without the address stops the server.
  ReCreateServer(Config{});
  WaitReCreated();
  EXPECT_EQ(ListeningAddrs().unix_path, "");
  std::filesystem::remove_all(dir);
}

TEST_F(ControllerTest, TLSOffersOnlyHTTP11) {
  ReCreateServer(Make([](Config& c) { c.TLSAddr = "127.0.0.1:0"; }));
  WaitReCreated();
  std::string addr = ListeningAddrs().tls;
  ASSERT_FALSE(addr.empty());
  std::string out = Shell("curl -s -k -v -m 5 https://" + addr + "/version 2>&1");
  EXPECT_THAT(out, HasSubstr("ALPN: server accepted http/1.1"));
  EXPECT_THAT(out, HasSubstr("{\"vell\":true"));
}

// With ECH keys the TLS port opens BoringSSL's encrypted hello.
TEST_F(ControllerTest, TLSWithECHKeysOpensTheEncryptedHello) {
  if (Shell("command -v bssl-tool").empty()) {
    QUARL_SKIP_OR_FAIL() << "bssl-tool (android-boringssl) is not installed";
  }
  auto keys = listener::tls13::testing::MakeECHKeys(9, "public.example");
  std::string list = "/tmp/ctl-ech-" + std::to_string(::getpid()) + ".list";
  {
    std::ofstream f(list, std::ios::binary);
    f.write(reinterpret_cast<const char*>(keys.config_list.data()),
            static_cast<std::streamsize>(keys.config_list.size()));
  }
  ReCreateServer(Make([&](Config& c) {
    c.TLSAddr = "127.0.0.1:0";
    c.EchKey = keys.pem;
  }));
  WaitReCreated();
  std::string addr = ListeningAddrs().tls;
  ASSERT_FALSE(addr.empty());
  std::string out = Shell("(printf 'GET /version HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 1) | timeout 5 "
                          "bssl-tool client -connect " + addr +
                          " -server-name localhost -alpn-protos http/1.1 -ech-config-list " + list + " 2>&1");
  std::filesystem::remove(list);
  EXPECT_THAT(out, HasSubstr("Encrypted ClientHello: yes"));
  EXPECT_THAT(out, HasSubstr("ALPN protocol: http/1.1"));
  EXPECT_THAT(out, HasSubstr("{\"vell\":true"));
}

TEST_F(ControllerTest, LogsStreamOverWebSocketAndChunked) {
  Start(Make([](Config& c) { c.Secret = "k"; }));
  EXPECT_THAT(Curl("-H 'Authorization: Bearer k'", "/logs?level=Debug"),
              HasSubstr("{\"message\":\"Body invalid\"}"));
  // A Python WebSocket client, authenticated by the token parameter.
  std::string script =
      "import asyncio, websockets, json\n"
      "async def main():\n"
      "  async with websockets.connect('ws://" + ListeningAddrs().plain +
      "/logs?level=warning&format=structured&token=k') as ws:\n"
      "    m = await asyncio.wait_for(ws.recv(), 5)\n"
      "    print(m, end='')\n"
      "asyncio.run(main())\n";
  std::string py = "/tmp/ctl-ws-" + std::to_string(::getpid()) + ".py";
  { FILE* f = fopen(py.c_str(), "w"); fputs(script.c_str(), f); fclose(f); }
  std::thread logger([] {
    for (int i = 0; i < 30; ++i) {
      log::Infoln("skipped info");
      log::Warnln("a <warning> & more");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string got = Shell("/usr/bin/python3 " + py);
  logger.join();
  std::filesystem::remove(py);
  EXPECT_THAT(got, HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(got, HasSubstr("a \\u003cwarning\\u003e \\u0026 more"));
  EXPECT_THAT(got, HasSubstr("\"fields\":[]"));
  EXPECT_EQ(got.back(), '\n');
}

// Log subscribers that hang up while events flow: the server must carry on.
// The hang-up often lands between an event being handed over and the stream
// taking it, which once ended the process.
TEST_F(ControllerTest, LogsSubscribersHangingUpWhileLogsFlow) {
  Start(Config{});
  std::string addr = ListeningAddrs().plain;
  auto colon = addr.rfind(':');
  asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                             static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  struct Flood {
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
      while (!stop.load()) log::Debugln("flowing to the subscribers");
    }};
    ~Flood() {
      stop = true;
      thread.join();
    }
  } flood;
  asio::io_context io;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int streamed = 0;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < end; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ep, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string req = "GET /logs?level=debug HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Hangs up at the first bytes, while the events are still coming.
    timeval limit{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::array<char, 4096> buf;
    if (::recv(s.native_handle(), buf.data(), buf.size(), 0) > 0) ++streamed;
  }
  EXPECT_GT(streamed, 0);
  EXPECT_THAT(Curl("", "/version"), HasSubstr(" 200"));
}

TEST_F(ControllerTest, TrafficAndConnectionsStreams) {
  Start(Config{});
  // Chunked: nothing in the first second, then one object per second.
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Shell("curl -s -N -m 2.6 " + base_ + "/traffic");
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 2.0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_THAT(out, HasSubstr("{\"up\":0,\"down\":0,\"upTotal\":"));

  std::string script =
      "import asyncio, websockets, time\n"
      "async def main():\n"
      "  async with websockets.connect('ws://" + ListeningAddrs().plain +
      "/connections?interval=500') as ws:\n"
      "    t = time.monotonic(); ts = []\n"
      "    for _ in range(3):\n"
      "      m = await ws.recv(); ts.append(time.monotonic() - t)\n"
      "    print(m.strip(), ' '.join('%.2f' % x for x in ts))\n"
      "asyncio.run(main())\n";
  std::string py = "/tmp/ctl-conn-" + std::to_string(::getpid()) + ".py";
  { FILE* f = fopen(py.c_str(), "w"); fputs(script.c_str(), f); fclose(f); }
  std::string got = Shell("/usr/bin/python3 " + py);
  std::filesystem::remove(py);
  EXPECT_THAT(got, HasSubstr("\"connections\":null"));
  double a = 9, b = 9, c = 9;
  auto pos = got.rfind('}');
  ASSERT_NE(pos, std::string::npos);
  std::sscanf(got.c_str() + pos + 1, "%lf %lf %lf", &a, &b, &c);
  EXPECT_LT(a, 0.2);
  EXPECT_NEAR(b, 0.5, 0.15);
  EXPECT_NEAR(c, 1.0, 0.15);
  EXPECT_THAT(Curl("-H 'Upgrade: websocket' -H 'Connection: Upgrade'", "/connections?interval=x"),
              HasSubstr("Body invalid"));
}

TEST(WebSocketFrames, LengthForms) {
  using internal::FrameHeader;
  EXPECT_EQ(FrameHeader(1, 125), std::string("\x81\x7d", 2));
  EXPECT_EQ(FrameHeader(1, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(FrameHeader(1, 65535), std::string("\x81\x7e\xff\xff", 4));
  EXPECT_EQ(FrameHeader(1, 65536), std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10));
}

TEST_F(ControllerTest, WebSocketHandshakeFailures) {
  Start(Config{});
  struct Case {
    std::string headers;
    std::string want;
  } cases[] = {
      {"-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 8'",
       "426"},
      {"-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='", "400"},
      {"-H 'Sec-WebSocket-Key: short' -H 'Sec-WebSocket-Version: 13'", "400"},
  };
  for (auto& c : cases) {
    std::string out = Shell("curl -s -i -m 3 -H 'Upgrade: websocket' -H 'Connection: Upgrade' " +
                          c.headers + " " + base_ + "/memory");
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 " + c.want)) << c.headers;
    EXPECT_THAT(out, HasSubstr("handshake error: bad Sec-WebSocket-")) << c.headers;
  }
  std::string v8 = Shell("curl -s -i -m 3 -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                       "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
                       "-H 'Sec-WebSocket-Version: 8' " + base_ + "/memory");
  EXPECT_THAT(v8, HasSubstr("Sec-WebSocket-Version: 13"));
}

TEST_F(ControllerTest, RoutesAnswerWithoutEngineParts) {
  Start(Config{});
  EXPECT_EQ(Curl("", "/proxies"), "{\"proxies\":{}}\n 200");
  EXPECT_EQ(Curl("", "/proxies/a%2Fb"), "{\"message\":\"Resource not found\"}\n 404");
  EXPECT_EQ(Curl("", "/rules"), "{\"rules\":[]}\n 200");
  EXPECT_EQ(Curl("-X PATCH -d '{\"x\":true}'", "/rules/disable"),
            "{\"message\":\"Body invalid\"}\n 400");
  EXPECT_EQ(Curl("-X PATCH -d '{\"0\":true}'", "/rules/disable"), " 204");
  EXPECT_THAT(Curl("", "/connections"), HasSubstr("\"connections\":null"));
  EXPECT_EQ(Curl("-X DELETE", "/connections/none"), " 204");
  EXPECT_EQ(Curl("-X PATCH -d '{\"mode\":\"nowhere\"}'", "/configs"),
            "{\"message\":\"Body invalid\"}\n 400");
  EXPECT_EQ(Curl("-X PATCH -d '{}'", "/configs"), " 204");
  EXPECT_EQ(Curl("-X PUT -d '{\"path\":\"config.yaml\"}'", "/configs"),
            "{\"message\":\"path is not a absolute path\"}\n 400");
  EXPECT_THAT(Curl("-X PUT -d '{\"path\":\"/etc/passwd\"}'", "/configs"),
              HasSubstr("path is not subpath of home directory or SAFE_PATHS: /etc/passwd"));
  EXPECT_EQ(Curl("", "/dns/query?name=example.com"),
            "{\"message\":\"DNS section is disabled\"}\n 500");
  EXPECT_EQ(Curl("-X POST", "/cache/fakeip/flush"), " 204");
  // The embedded form never replaces its own image.
  EXPECT_THAT(Curl("-X POST", "/restart"), HasSubstr(" 500"));
  EXPECT_THAT(Curl("-X POST", "/upgrade"), HasSubstr(" 500"));
}

structure::Value Yaml(const std::string& text) {
  auto v = yaml::Load(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : structure::Value();
}

constant::ProxyPtr Direct(const std::string& name) {
  return *adapter::ParseProxy(Yaml("{name: '" + name + "', type: direct}"));
}

// Group routes reach the selector through its own interface, as the engine's
// backend does.
class GroupBackend : public Backend {
 public:
  GroupKind KindOf(const constant::Proxy& p) override {
    auto a = p.Adapter();
    return {dynamic_cast<outboundgroup::ProxyGroup*>(a.get()) != nullptr,
            dynamic_cast<outboundgroup::SelectAble*>(a.get()) != nullptr};
  }
  Result<void> Select(const constant::ProxyPtr& g, const std::string& name, bool force) override {
    auto s = std::dynamic_pointer_cast<outboundgroup::SelectAble>(g->Adapter());
    if (force) {
      s->ForceSet(name);
      return {};
    }
    return s->Set(name);
  }
  void SetSelected(const std::string& group, const std::string& name) override {
    std::lock_guard l(mu);
    selected.emplace_back(group, name);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> selected;
};

class EngineTest : public ControllerTest {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("ctl-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    constant::SetHomeDir(home_.string());
    backend_ = std::make_shared<GroupBackend>();
    SetBackend(backend_);
  }
  void TearDown() override {
    ControllerTest::TearDown();
    SetBackend(nullptr);
    tunnel::UpdateProxies({}, {});
    std::filesystem::remove_all(home_);
  }
  // Two direct proxies ("a", "b c" with a blank) under the selector "sel".
  void InstallSelector() {
    std::map<std::string, constant::ProxyPtr> leaves{{"a", Direct("a")}, {"b c", Direct("b c")}};
    std::map<std::string, constant::provider::ProxyProviderPtr> providers;
    auto g = outboundgroup::ParseProxyGroup(Yaml("{name: sel, type: select, proxies: [a, 'b c']}"),
                                            leaves, providers, {}, {});
    ASSERT_TRUE(g) << g.error().Message();
    tunnel::ProxyTable table(leaves.begin(), leaves.end());
    table["sel"] = std::make_shared<adapter::Proxy>(*g);
    tunnel::UpdateProxies(std::move(table), tunnel::ProxyProviders(providers.begin(),
                                                                   providers.end()));
  }
  std::shared_ptr<GroupBackend> backend_;
  std::filesystem::path home_;
};

TEST_F(EngineTest, ProxiesListAndSelectorSwitch) {
  InstallSelector();
  Start(Config{});
  std::string all = Curl("", "/proxies");
  auto j = nlohmann::json::parse(all.substr(0, all.rfind(' ')));
  ASSERT_TRUE(j["proxies"].contains("sel")) << all;
  EXPECT_EQ(j["proxies"]["sel"]["type"], "Selector");
  EXPECT_EQ(j["proxies"]["sel"]["now"], "a");
  EXPECT_EQ(j["proxies"]["sel"]["all"], nlohmann::json({"a", "b c"}));
  EXPECT_EQ(j["proxies"]["b c"]["type"], "Direct");
  // An escaped blank finds the member whose name holds it.
  std::string one = Curl("", "/proxies/b%20c");
  EXPECT_THAT(one, HasSubstr("\"name\":\"b c\""));
  EXPECT_THAT(one, HasSubstr(" 200"));

  struct Case {
    std::string args, path, want;
  } cases[] = {
      {"-X PUT -d '{\"name\":\"b c\"}'", "/proxies/sel", " 204"},
      {"-X PUT -d '{\"name\":\"zz\"}'", "/proxies/sel",
       "{\"message\":\"Selector update error: proxy not exist\"}\n 400"},
      {"-X PUT -d '{\"name\":\"a\"}'", "/proxies/a", "{\"message\":\"Must be a Selector\"}\n 400"},
      {"-X PUT -d 'nope'", "/proxies/sel", "{\"message\":\"Body invalid\"}\n 400"},
      // A plain selector has no fixed choice to release.
      {"-X DELETE", "/proxies/sel", "{\"message\":\"Body invalid\"}\n 400"},
      {"", "/group/a", "{\"message\":\"Resource not found\"}\n 404"},
  };
  for (auto& c : cases) EXPECT_EQ(Curl(c.args, c.path), c.want) << c.args << " " << c.path;
  EXPECT_THAT(Curl("", "/proxies/sel"), HasSubstr("\"now\":\"b c\""));
  std::lock_guard l(backend_->mu);
  EXPECT_EQ(backend_->selected, (std::vector<std::pair<std::string, std::string>>{{"sel", "b c"}}));
  EXPECT_THAT(Curl("", "/group"), HasSubstr("\"name\":\"sel\""));
}

TEST_F(EngineTest, ProxyDelayAgainstLoopback) {
  InstallSelector();
  std::atomic<int> hits{0};
  http::testing::Server srv([&](const http::testing::Request&) {
    ++hits;
    return http::testing::MakeReply(204);
  });
  Start(Config{});
  std::string url = srv.URL("/generate_204");
  std::string ok = Curl("", "/proxies/a/delay?url=" + url + "&timeout=2000");
  EXPECT_THAT(ok, ::testing::MatchesRegex("\\{\"delay\":[0-9]+\\}\n 200")) << ok;
  EXPECT_GE(hits.load(), 1);
  struct Case {
    std::string query, want;
  } cases[] = {
      {"timeout=32767", " 200"},
      {"timeout=32768", "{\"message\":\"Body invalid\"}\n 400"},
      {"timeout=40000", "{\"message\":\"Body invalid\"}\n 400"},
      {"timeout=", "{\"message\":\"Body invalid\"}\n 400"},
      {"timeout=100&expected=x", "{\"message\":\"Body invalid\"}\n 400"},
      {"timeout=0", "{\"message\":\"Timeout\"}\n 504"},
  };
  for (auto& c : cases) {
    std::string out = Curl("", "/proxies/a/delay?url=" + url + "&" + c.query);
    EXPECT_THAT(out, ::testing::EndsWith(c.want)) << c.query;
  }
  // Nothing listens on port 1: the test fails rather than times out.
  EXPECT_EQ(Curl("", "/proxies/a/delay?url=http://127.0.0.1:1/&timeout=2000"),
            "{\"message\":\"An error occurred in the delay test\"}\n 503");
  // The group test accepts a timeout beyond 16 bits.
  EXPECT_THAT(Curl("", "/group/sel/delay?url=" + url + "&timeout=40000"),
              ::testing::Not(HasSubstr("Body invalid")));
}

// An outbound connection that only counts its closes.
class NullConn final : public constant::Conn {
 public:
  explicit NullConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return 0; }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return b.size();
  }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return "192.0.2.1"; }
  std::atomic<int> closes{0};

 private:
  asio::any_io_executor ex_;
};

TEST_F(ControllerTest, DeleteConnectionsClosesOneOrAll) {
  Start(Config{});
  asio::io_context io;
  auto mgr = statistic::DefaultManager();
  std::vector<std::shared_ptr<NullConn>> conns;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_shared<NullConn>(io.get_executor());
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "host" + std::to_string(i) + ".test";
    auto t = statistic::NewTCPTracker(c, mgr, m, nullptr, 0, 0, false);
    ids.push_back(std::dynamic_pointer_cast<statistic::Tracker>(t)->ID());
    conns.push_back(c);
  }
  EXPECT_THAT(Curl("", "/connections"), HasSubstr("host2.test"));
  EXPECT_EQ(Curl("-X DELETE", "/connections/" + ids[1]), " 204");
  EXPECT_EQ(conns[1]->closes.load(), 1);
  EXPECT_EQ(conns[0]->closes.load() + conns[2]->closes.load(), 0);
  EXPECT_EQ(mgr->Get(ids[1]), nullptr);
  EXPECT_EQ(mgr->Count(), 2u);
  EXPECT_EQ(Curl("-X DELETE", "/connections"), " 204");
  EXPECT_EQ(conns[0]->closes.load(), 1);
  EXPECT_EQ(conns[2]->closes.load(), 1);
  EXPECT_EQ(mgr->Count(), 0u);
  EXPECT_THAT(Curl("", "/connections"), HasSubstr("\"connections\":null"));
}

TEST_F(EngineTest, ProviderListings) {
  InstallSelector();
  std::ofstream(home_ / "rules.txt") << "example.com\n+.example.org\n";
  http::testing::Server srv([](const http::testing::Request&) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}};
    return http::testing::MakeReply(200, "proxies:\n  - {name: s1, type: direct}\n", h);
  });
  auto sub = provider::ParseProxyProvider("sub", Yaml("{type: http, url: '" +
                                                       srv.URL("/sub") + "'}"));
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_TRUE((*sub)->Initial());
  auto rp = rules::provider::ParseRuleProvider(
      "local", Yaml("{type: file, behavior: domain, format: text, path: rules.txt}"),
      rules::ParseRule);
  ASSERT_TRUE(rp) << rp.error().Message();
  ASSERT_TRUE((*rp)->Initial());
  auto providers = tunnel::CurrentSnapshot()->proxy_providers;
  tunnel::ProxyProviders with_sub(providers->begin(), providers->end());
  with_sub["sub"] = *sub;
  tunnel::UpdateProxies(*tunnel::Proxies(), with_sub);
  tunnel::RuleProviders rules{{"local", *rp}};
  tunnel::UpdateRules({}, {}, rules);
  Start(Config{});

  std::string out = Curl("", "/providers/proxies");
  auto j = nlohmann::json::parse(out.substr(0, out.rfind(' ')))["providers"];
  // The group's own list never fetched anything: no update time.
  EXPECT_EQ(j["sel"]["vehicleType"], "Compatible");
  EXPECT_FALSE(j["sel"].contains("updatedAt"));
  EXPECT_FALSE(j["sel"].contains("subscriptionInfo"));
  EXPECT_EQ(j["sub"]["vehicleType"], "HTTP");
  EXPECT_TRUE(j["sub"]["updatedAt"].is_string());
  EXPECT_NE(j["sub"]["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["sub"]["subscriptionInfo"],
            nlohmann::json({{"Upload", 1}, {"Download", 2}, {"Total", 3}, {"Expire", 4}}));
  EXPECT_EQ(j["sub"]["proxies"][0]["name"], "s1");
  EXPECT_THAT(Curl("", "/providers/proxies/sub/s1"), HasSubstr("\"name\":\"s1\""));

  std::string r = Curl("", "/providers/rules");
  auto rj = nlohmann::json::parse(r.substr(0, r.rfind(' ')))["providers"]["local"];
  EXPECT_EQ(rj["format"], "TextRule");
  EXPECT_EQ(rj["behavior"], "Domain");
  EXPECT_EQ(rj["ruleCount"], 2);
  EXPECT_EQ(rj["vehicleType"], "File");
  EXPECT_TRUE(rj["updatedAt"].is_string());
  tunnel::UpdateRules({}, {}, {});
}

TEST(DNSRecordText, PresentationForms) {
  auto rr = [](uint16_t type, std::vector<uint8_t> data) {
    dns::RR r;
    r.name = "x.";
    r.type = type;
    r.rdata = std::move(data);
    return r;
  };
  auto name = [](std::string n) {
    std::vector<uint8_t> out;
    (void)dns::AppendNameWire(n, out);
    return out;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    dns::RR rr;
    std::string want;
  } cases[] = {
      {rr(dns::kTypeA, {192, 0, 2, 1}), "192.0.2.1"},
      {rr(dns::kTypeCNAME, name("a.example.")), "a.example."},
      {rr(dns::kTypeMX, cat({{0, 10}, name("mx.example.")})), "10 mx.example."},
      {rr(dns::kTypeTXT, {3, 'a', '"', 'b', 0, 2, 0x01, 'c'}), "\"a\\\"b\" \"\" \"\\001c\""},
      {rr(dns::kTypeSOA, cat({name("ns.example."), name("root.example."),
                              {0, 0, 0, 1, 0, 0, 0x0e, 0x10, 0, 0, 0x02, 0x58, 0, 0x09, 0x3a, 0x80,
                               0, 0, 0, 60}})),
       "ns.example. root.example. 1 3600 600 604800 60"},
      {rr(dns::kTypeSRV, cat({{0, 1, 0, 5, 0x01, 0xbb}, name("svc.example.")})),
       "1 5 443 svc.example."},
      {rr(257, {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a', '.', 'o', 'r', 'g'}),
       "0 issue \"ca.org\""},
      {rr(43, {0x30, 0x39, 8, 2, 0xab, 0xcd}), "12345 8 2 ABCD"},
      {rr(48, {1, 1, 3, 8, 'h', 'i'}), "257 3 8 aGk="},
      {rr(52, {3, 1, 1, 0xde, 0xad}), "3 1 1 DEAD"},
      {rr(35, cat({{0, 100, 0, 10, 1, 'S', 4, 'S', 'I', 'P', '+', 0}, name(".")})),
       "100 10 \"S\" \"SIP+\" \"\" ."},
      {rr(dns::kTypeHTTPS, cat({{0, 1}, name("."),
                                {0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 3, 0, 2, 0x01, 0xbb,
                                 0, 4, 0, 4, 192, 0, 2, 7}})),
       "1 . alpn=\"h2,h3\" port=\"443\" ipv4hint=\"192.0.2.7\""},
      {rr(47, cat({name("next.example."), {0, 1, 0x40}})), "next.example. A"},
      // Malformed data and kinds without a text form: the generic form.
      {rr(dns::kTypeA, {1, 2, 3}), "\\# 3 010203"},
      {rr(dns::kTypeSRV, {0, 1}), "\\# 2 0001"},
      {rr(dns::kTypeMX, cat({{0, 10}, name("mx.example."), {9}})), "\\# 15 000A026D78076578616D706C650009"},
      {rr(999, {0xff}), "\\# 1 FF"},
  };
  for (auto& c : cases)
    EXPECT_EQ(internal::RdataText(c.rr), c.want) << dns::TypeName(c.rr.type);
}

// A release signed by a key the test makes, handed over by the backend.
class ReleaseBackend : public Backend {
 public:
  bool Standalone() override { return true; }
  Result<Release> FetchCore(const std::string&, bool) override { return release; }
  Release release;
};

TEST_F(ControllerTest, UpgradeChecksTheSignature) {
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  auto backend = std::make_shared<ReleaseBackend>();
  std::string body = "#!/bin/sh\necho new core\n";
  backend->release.executable.assign(body.begin(), body.end());
  backend->release.signature.resize(crypto_sign_BYTES);
  crypto_sign_detached(backend->release.signature.data(), nullptr,
                       backend->release.executable.data(), backend->release.executable.size(),
                       sk.data());
  SetBackend(backend);

  auto dir = std::filesystem::temp_directory_path() / ("ctl-up-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string exe = (dir / "core").string();
  std::ofstream(exe) << "old core";
  std::mutex mu;
  std::vector<std::string> restarts;
  internal::SetProcessHooks({[exe]() -> Result<std::string> { return exe; },
                             [&](const std::string& p) {
                               std::lock_guard l(mu);
                               restarts.push_back(p);
                             }});
  auto content = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Start(Config{});

  ASSERT_TRUE(SetUpgradePublicKey(""));
  EXPECT_EQ(Curl("-X POST", "/upgrade"),
            "{\"message\":\"update error: no upgrade public key is set\"}\n 500");
  char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), pk.data(), pk.size());
  ASSERT_TRUE(SetUpgradePublicKey(hex));
  EXPECT_FALSE(SetUpgradePublicKey("not a key"));
  auto good = backend->release.signature;
  backend->release.signature[0] ^= 1;
  EXPECT_EQ(Curl("-X POST", "/upgrade"),
            "{\"message\":\"update error: signature verification failed\"}\n 500");
  backend->release.signature.resize(10);
  EXPECT_THAT(Curl("-X POST", "/upgrade"), HasSubstr("signature verification failed"));
  EXPECT_EQ(content(exe), "old core");
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(restarts.empty());
  }

  backend->release.signature = good;
  EXPECT_EQ(Curl("-X POST", "/upgrade?channel=beta"), "{\"status\":\"ok\"}\n 200");
  EXPECT_EQ(content(exe), body);
  EXPECT_EQ(content(exe + ".bak"), "old core");
  EXPECT_TRUE((std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard l(mu);
      if (!restarts.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(restarts, std::vector<std::string>{exe});
  }
  (void)SetUpgradePublicKey("");
  internal::SetProcessHooks({});
  SetBackend(nullptr);
  std::filesystem::remove_all(dir);
}

// A reload re-creates the controller a moment later. A stop in between
// wins: the controller stays closed (a server started after the stop would
// outlive the loop its socket belongs to).
TEST_F(ControllerTest, DeferredReCreationYieldsToLaterStop) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  ReCreateServerAfter(cfg, "", std::chrono::milliseconds(0));
  WaitReCreated();
  EXPECT_NE(ListeningAddrs().plain, "");

  ReCreateServerAfter(cfg, "", std::chrono::milliseconds(0));
  Shutdown();
  WaitReCreated();
  EXPECT_EQ(ListeningAddrs().plain, "");
}

}  // namespace
}  // namespace quarl::route
