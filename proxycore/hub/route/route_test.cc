// Controller checks over real loopback and unix sockets, with curl and a
// Python WebSocket client as the peers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"
#include "proxycore/hub/route/internal.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/log/log.h"

namespace quarl::route {
namespace {

using ::testing::HasSubstr;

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
      "/connections?interval=300') as ws:\n"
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
  EXPECT_NEAR(b, 0.3, 0.15);
  EXPECT_NEAR(c, 0.6, 0.15);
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

}  // namespace
}  // namespace quarl::route
