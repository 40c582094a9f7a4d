#include "proxycore/listener/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/inner/inner.h"
#include "proxycore/listener/mixed/mixed.h"
#include "proxycore/listener/redir/redir.h"
#include "proxycore/listener/socks/socks.h"
#include "proxycore/listener/testing.h"
#include "proxycore/listener/tunnel/tunnel.h"
#include "proxycore/log/log.h"
#include "proxycore/log/testing.h"
#include "tests/testing/require.h"

namespace quarl::listener {
namespace {

using testing::DirectTunnel;
using testing::IoThread;
using testing::Origin;
using testing::Sh;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<netip::Prefix> Prefixes(std::initializer_list<const char*> l) {
  std::vector<netip::Prefix> out;
  for (auto* s : l) out.push_back(*netip::Prefix::Parse(s));
  return out;
}

// ---- raw socket client ----

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads until `want` bytes arrived, the peer closed or `ms` passed.
std::string Recv(int fd, size_t want, int ms = 3000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// True when the peer closes within `ms`.
bool ClosedWithin(int fd, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}


// ---- fixture: a mixed port on loopback with a direct engine ----

class MixedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetDefaultExecutor(io_.Executor());
    inbound::SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    auth::DefaultStore()->SetAuthenticator(nullptr);
    SetAllowLan(false);
    tunnel_ = std::make_shared<DirectTunnel>();
    tunnel_->SetUDPExecutor(io_.Executor());
    origin_ = std::make_unique<Origin>(io_.Executor());
    port_ = net::testing::FreeLoopbackPort();
    ReCreateMixed(port_, tunnel_);
    ASSERT_EQ(GetPorts().MixedPort, port_);
  }
  void TearDown() override {
    StopListener();
    auth::DefaultStore()->SetAuthenticator(nullptr);
    inbound::SetHandshakeTimeout(std::chrono::seconds(30));
  }
  std::string Curl(const std::string& args) {
    return Sh(fmt::format("curl -sS -m 10 {} 2>&1", args));
  }
  std::string Url(std::string_view host = "127.0.0.1", std::string_view path = "/p") {
    return fmt::format("http://{}:{}{}", host, origin_->Port(), path);
  }

  IoThread io_;
  std::shared_ptr<DirectTunnel> tunnel_;
  std::unique_ptr<Origin> origin_;
  int port_ = 0;
};

TEST_F(MixedPortTest, RealClientsOfEveryProtocolOnOnePort) {
  struct Case {
    std::string args;
    constant::Type type;
    std::string host;  // what the engine sees as Host
  } cases[] = {
      {fmt::format("-x http://127.0.0.1:{} {}", port_, Url()), constant::Type::kHTTP, ""},
      {fmt::format("-p -x http://127.0.0.1:{} {}", port_, Url()), constant::Type::kHTTPS, ""},
      {fmt::format("--socks4 127.0.0.1:{} {}", port_, Url()), constant::Type::kSocks4, ""},
      {fmt::format("--socks4a 127.0.0.1:{} {}", port_, Url("localhost")), constant::Type::kSocks4,
       "localhost"},
      {fmt::format("--socks5-hostname 127.0.0.1:{} {}", port_, Url("localhost")),
       constant::Type::kSocks5, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_THAT(Curl(c.args), HasSubstr("GET /p body=0"));
    auto m = tunnel_->Last();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Host, c.host);
    EXPECT_EQ(m->DstPort, origin_->Port());
    EXPECT_EQ(m->InName, "DEFAULT-MIXED");
    EXPECT_EQ(m->SrcIP.String(), "127.0.0.1");
    EXPECT_EQ(m->InPort, port_);
  }
}

TEST_F(MixedPortTest, ProxyAuthentication) {
  auth::DefaultStore()->SetAuthenticator(auth::NewAuthenticator({{"u", "p:w"}}));
  auto proxy = fmt::format("-x http://127.0.0.1:{}", port_);
  auto code = [&](const std::string& extra) {
    return Curl(fmt::format("-o /dev/null -w '%{{http_code}}' {} {} {}", proxy, extra, Url()));
  };
  EXPECT_EQ(code(""), "407");
  EXPECT_EQ(code("--proxy-user u:p:w"), "200");
  EXPECT_EQ(code("--proxy-user u:bad"), "403");
  EXPECT_EQ(code("-p --proxy-user u:p:w"), "200");
  EXPECT_EQ(tunnel_->Last()->InUser, "u");

  // The 407 carries the challenge, and the proxy headers never reach the
  // origin.
  EXPECT_THAT(Curl(fmt::format("-i {} {}", proxy, Url())),
              HasSubstr("Proxy-Authenticate: Basic"));
  EXPECT_THAT(Curl(fmt::format("{} --proxy-user u:p:w {}", proxy, Url())),
              Not(HasSubstr("Proxy-")));

  // SOCKS5 with and without the right pair.
  EXPECT_THAT(Curl(fmt::format("--socks5 u:p:w@127.0.0.1:{} {}", port_, Url())),
              HasSubstr("body=0"));
  EXPECT_THAT(Curl(fmt::format("--socks5 u:x@127.0.0.1:{} {}", port_, Url())),
              Not(HasSubstr("body=0")));

  // SOCKS4 user ids are users with an empty password: "u" has another one.
  int fd = Connect(port_);
  SendAll(fd, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01u\x00", 10));
  auto reply = Recv(fd, 8);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(reply[1]), 93);
  EXPECT_EQ(reply.substr(2), std::string("\x00\x50\x7f\x00\x00\x01", 6));
  EXPECT_TRUE(ClosedWithin(fd, 2000));
  ::close(fd);

  // Clients in the skip-auth prefixes need no credentials.
  inbound::SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8"}));
  EXPECT_EQ(code(""), "200");
  inbound::SetSkipAuthPrefixes({});
}

TEST_F(MixedPortTest, LanGateRefusesOutsiders) {
  inbound::SetDisAllowedIPs(Prefixes({"127.0.0.0/8"}));
  int fd = Connect(port_);
  EXPECT_TRUE(ClosedWithin(fd, 2000));
  ::close(fd);
  inbound::SetDisAllowedIPs({});
  EXPECT_THAT(Curl(fmt::format("-x http://127.0.0.1:{} {}", port_, Url())), HasSubstr("body=0"));
}

TEST_F(MixedPortTest, ForwardingStreamsBodiesAndStripsHopByHop) {
  auto proxy = fmt::format("-x http://127.0.0.1:{}", port_);
  // 24 MiB, well past any header-sized buffer, with a length and chunked.
  // Named per process: runs of this test in other builds share the directory.
  std::string file = fmt::format("{}/listeners_body.{}.bin", ::testing::TempDir(), ::getpid());
  {
    std::ofstream f(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 24; ++i) f << block;
  }
  EXPECT_THAT(Curl(fmt::format("{} --data-binary @{} {}", proxy, file, Url())),
              HasSubstr("POST /p body=25165824"));
  EXPECT_THAT(
      Curl(fmt::format("{} -H 'Transfer-Encoding: chunked' --data-binary @{} {}", proxy, file,
                       Url())),
      HasSubstr("POST /p body=25165824"));
  std::remove(file.c_str());

  // A chunked answer keeps its framing and trailer, and the connection stays
  // usable for the next request.
  int cfd = Connect(port_);
  auto creq = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nProxy-Connection: keep-alive\r\n\r\n",
      Url("127.0.0.1", "/chunked"), origin_->Port());
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    SendAll(cfd, creq);
    std::string got;
    while (!got.ends_with(body)) {
      auto more = Recv(cfd, 1, 1500);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << got;
  }
  ::close(cfd);

  // Headers named in Connection go in both directions; others pass.
  auto out = Curl(fmt::format("-i {} -H 'Connection: X-Secret' -H 'X-Secret: 1' -H 'X-Other: 2' {}",
                              proxy, Url()));
  EXPECT_THAT(out, HasSubstr("X-Other"));
  EXPECT_THAT(out, Not(HasSubstr("X-Secret")));
  EXPECT_THAT(out, Not(HasSubstr("X-Drop")));
  EXPECT_THAT(out, HasSubstr("X-Keep: 1"));

  // Keep-alive: two requests on one client connection, the port-80 rule and
  // the origin-form refusal.
  int fd = Connect(port_);
  auto req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nProxy-Connection: keep-alive\r\n\r\n", Url(),
      origin_->Port());
  SendAll(fd, req + req);
  auto two = Recv(fd, 1 << 16, 1500);
  EXPECT_EQ(std::count(two.begin(), two.end(), '2') >= 2, true);
  size_t first = two.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(two.find("HTTP/1.1 200", first + 1), std::string::npos);
  EXPECT_THAT(two, HasSubstr("Keep-Alive: timeout=4"));
  SendAll(fd, "GET /only-a-path HTTP/1.0\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_THAT(Recv(fd, 1 << 10, 1500), HasSubstr("HTTP/1.0 400 Bad Request"));
  ::close(fd);
}

TEST_F(MixedPortTest, ConnectReplyAndUpgradePassThrough) {
  int fd = Connect(port_);
  SendAll(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.0\r\n\r\n", origin_->Port()));
  EXPECT_EQ(Recv(fd, 39), "HTTP/1.0 200 Connection established\r\n\r\n");
  SendAll(fd, "GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(Recv(fd, 1 << 10, 1500), HasSubstr("GET /t body=0"));
  ::close(fd);

  fd = Connect(port_);
  SendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\n\r\n",
                          Url(), origin_->Port()));
  auto head = Recv(fd, 1 << 10, 1000);
  EXPECT_THAT(head, HasSubstr("101 Switching Protocols"));
  SendAll(fd, "ping-frame");
  EXPECT_EQ(Recv(fd, 10), "ping-frame");
  ::close(fd);
}

TEST_F(MixedPortTest, BadClientsAreClosedAndOthersServed) {
  inbound::SetHandshakeTimeout(std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"silent client", ""},
      {"garbage", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 12)},
      {"truncated socks5", std::string("\x05\x02\x00", 3)},
      {"truncated socks4", std::string("\x04\x01\x00\x50", 4)},
      {"socks4 bind", std::string("\x04\x02\x00\x50\x7f\x00\x00\x01\x00", 9)},
      {"endless socks4 user id", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) +
                                     std::string(300, 'a')},
      {"endless socks4a host",
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + std::string(300, 'h')},
      {"half an http head", "GET http://x/ HTTP/1.1\r\nHost: x\r\n"},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = Connect(port_);
    SendAll(fd, c.bytes);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(ClosedWithin(fds[i], 3000)) << cases[i].name;
    ::close(fds[i]);
  }
  EXPECT_THAT(Curl(fmt::format("--socks5 127.0.0.1:{} {}", port_, Url())), HasSubstr("body=0"));
}

TEST_F(MixedPortTest, Socks5UdpAssociate) {
  // A loopback UDP echo.
  int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ea{};
  ea.sin_family = AF_INET;
  ea.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(echo, reinterpret_cast<sockaddr*>(&ea), sizeof ea);
  socklen_t el = sizeof ea;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&ea), &el);
  std::thread echoer([echo] {
    for (;;) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      if (std::string_view(buf, n) == "quit") return;
      ::sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  int fd = Connect(port_);
  SendAll(fd, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(Recv(fd, 2), std::string("\x05\x00", 2));
  SendAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  auto rep = Recv(fd, 10);
  ASSERT_EQ(rep.size(), 10u);
  EXPECT_EQ(rep[1], 0);
  uint16_t relay_port = static_cast<uint8_t>(rep[8]) << 8 | static_cast<uint8_t>(rep[9]);
  EXPECT_EQ(relay_port, port_);

  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ra{};
  ra.sin_family = AF_INET;
  ra.sin_port = htons(relay_port);
  ra.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string hdr("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  hdr.push_back(static_cast<char>(ntohs(ea.sin_port) >> 8));
  hdr.push_back(static_cast<char>(ntohs(ea.sin_port) & 0xff));
  // A fragment is dropped; a whole datagram comes back wrapped.
  std::string frag = hdr;
  frag[2] = 1;
  frag += "fragment";
  ::sendto(u, frag.data(), frag.size(), 0, reinterpret_cast<sockaddr*>(&ra), sizeof ra);
  std::string dgram = hdr + "hello-udp";
  ::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&ra), sizeof ra);
  pollfd p{u, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char buf[2048];
  ssize_t n = ::recv(u, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n), hdr + "hello-udp");
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the fragment must not be answered";
  auto m = tunnel_->Last();
  EXPECT_EQ(m->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(m->Type, constant::Type::kSocks5);
  EXPECT_EQ(m->InName, "DEFAULT-SOCKS");

  // The association's stream stays open until the client leaves.
  EXPECT_FALSE(ClosedWithin(fd, 200));
  ::close(fd);
  ::close(u);
  ::sendto(echo, "quit", 4, 0, reinterpret_cast<sockaddr*>(&ea), sizeof ea);
  echoer.join();
  ::close(echo);
}

TEST_F(MixedPortTest, ReCreateKeepsOrReplaces) {
  int fd = Connect(port_);
  ReCreateMixed(port_, tunnel_);  // same address: the connection survives
  SendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", Url(), origin_->Port()));
  EXPECT_THAT(Recv(fd, 1 << 10, 1500), HasSubstr("body=0"));
  ::close(fd);

  ReCreateMixed(0, tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(Connect(port_), -1);

  // An IPv6 bind address opens (it used to be written unbracketed and the
  // port stayed silently closed).
  SetAllowLan(true);
  SetBindAddress("::1");
  ReCreateMixed(port_, tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, port_);
  EXPECT_THAT(Curl(fmt::format("-x 'http://[::1]:{}' {}", port_, Url())), HasSubstr("body=0"));
  // Widening to every interface closes and reopens both halves on the port.
  SetBindAddress("*");
  ReCreateMixed(port_, tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, port_);
  EXPECT_THAT(Curl(fmt::format("--socks5 127.0.0.1:{} {}", port_, Url())), HasSubstr("body=0"));
  SetAllowLan(false);
}

TEST_F(MixedPortTest, SocksAndHttpPortsServeOnlyTheirProtocol) {
  int socks_port = net::testing::FreeLoopbackPort();
  ReCreateSocks(socks_port, tunnel_);
  int http_port = net::testing::FreeLoopbackPort();
  ReCreateHTTP(http_port, tunnel_);
  ASSERT_EQ(GetPorts().SocksPort, socks_port);
  ASSERT_EQ(GetPorts().Port, http_port);
  EXPECT_THAT(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socks_port, Url("localhost"))),
              HasSubstr("body=0"));
  EXPECT_EQ(tunnel_->Last()->InName, "DEFAULT-SOCKS");
  EXPECT_THAT(Curl(fmt::format("-x http://127.0.0.1:{} {}", http_port, Url())),
              HasSubstr("body=0"));
  EXPECT_EQ(tunnel_->Last()->InName, "DEFAULT-HTTP");
  // An HTTP client on the SOCKS port is dropped without an answer.
  int fd = Connect(socks_port);
  SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ClosedWithin(fd, 2000));
  ::close(fd);
}

// ---- pure helpers ----

TEST(ListenerManagerTest, GenAddrAndPortIsZero) {
  struct Case {
    const char* bind;
    bool lan;
    const char* want;
  } cases[] = {
      {"192.168.1.2", false, "127.0.0.1:7890"}, {"*", true, ":7890"},
      {"192.168.1.2", true, "192.168.1.2:7890"}, {"::", true, "[::]:7890"},
      {"fe80::1", true, "[fe80::1]:7890"},       {"[::1]", true, "[::1]:7890"},
  };
  for (const auto& c : cases) {
    auto a = GenAddr(c.bind, 7890, c.lan);
    EXPECT_EQ(a, c.want);
    EXPECT_FALSE(PortIsZero(a)) << a;
  }
  EXPECT_TRUE(PortIsZero("127.0.0.1:0"));
  EXPECT_TRUE(PortIsZero(":::7890"));
  EXPECT_TRUE(PortIsZero("127.0.0.1:"));
}

TEST(ListenerManagerTest, TunnelTextForm) {
  auto t = ParseTunnelText("tcp/udp,127.0.0.1:6553,192.0.2.1:53,Office");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TunnelConfig{{"tcp", "udp"}, "127.0.0.1:6553", "192.0.2.1:53", "Office"}));
  EXPECT_TRUE(ParseTunnelText("tcp , 127.0.0.1:6553 , 192.0.2.1:53"));
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"tcp / udp,127.0.0.1:1,1.2.3.4:5", "invalid tunnel network tcp "},
      {"tcp,127.0.0.1:1", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tcp,127.0.0.1,nohost", "invalid tunnel target or address 127.0.0.1"},
      {"tcp,127.0.0.1:1,nohost", "invalid tunnel target or address nohost"},
  };
  for (const auto& b : bad) {
    auto r = ParseTunnelText(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

TEST(ListenerManagerTest, TunnelEntryForms) {
  auto V = [](std::string_view json) {
    return structure::FromJson(nlohmann::ordered_json::parse(json));
  };
  struct Case {
    const char* json;
    TunnelConfig want;
  } cases[] = {
      {R"("udp , 127.0.0.1:6553 , 192.0.2.1:53")", {{"udp"}, "127.0.0.1:6553", "192.0.2.1:53", ""}},
      // The map form is taken as written: any network, unchecked addresses,
      // and a proxy name with a slash.
      {R"({"network": ["tcp4", "udp"], "address": "127.0.0.1:6553", "target": "x:70000",
           "proxy": "a/b"})",
       {{"tcp4", "udp"}, "127.0.0.1:6553", "x:70000", "a/b"}},
      {R"({"address": "nohost"})", {{}, "nohost", "", ""}},
  };
  for (const auto& c : cases) {
    auto t = ParseTunnel(V(c.json));
    ASSERT_TRUE(t) << c.json << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.json;
  }
  EXPECT_THAT(ParseTunnel(V(R"("tcp,127.0.0.1:1")")).error().Message(),
              HasSubstr("invalid tunnel config"));
  for (const char* bad : {R"({"network": "tcp"})", R"({"target": ["a"]})", "7"}) {
    EXPECT_FALSE(ParseTunnel(V(bad))) << bad;
  }
}

// The log lines published while it lives.
class LogLines {
 public:
  LogLines() : sub_(*log::Subscribe()) {}
  ~LogLines() { log::UnSubscribe(sub_); }
  // Everything published since the last call, one line each.
  std::string Take() {
    std::string out;
    for (const auto& line : log::testing::DrainPayloads(sub_)) out += line + "\n";
    return out;
  }

 private:
  log::Subscription sub_;
};

TEST(ListenerManagerTest, ServersAndTunRecordsWithoutTheirServers) {
  LogLines log_lines;
  Tun t;
  t.Enable = true;
  t.DNSHijack = {"b:53", "a:53"};
  t.ExcludeUID = {9, 1};
  ReCreateTun(t, nullptr);
  Tun got = GetTunConf();
  EXPECT_FALSE(got.Enable) << "a device that failed to start is reported off";
  EXPECT_EQ(got.DNSHijack, (std::vector<std::string>{"a:53", "b:53"}));
  EXPECT_EQ(got.ExcludeUID, (std::vector<uint32_t>{1, 9}));
  EXPECT_THAT(log_lines.Take(), HasSubstr("Start TUN listening error: parse dns-hijack url error"));
  t.Enable = false;
  ReCreateTun(t, nullptr);
  EXPECT_EQ(log_lines.Take(), "");
  Cleanup();

  // The general key's TUIC server runs until the key turns it off; one
  // that cannot start (a bad certificate) is reported off.
  {
    IoThread io;
    inbound::SetDefaultExecutor(io.Executor());
    TuicServer tuic;
    tuic.Enable = true;
    tuic.Listen = "127.0.0.1:0";
    tuic.Users = {{"3d1b1c2a-7e5f-4b6a-9c8d-0a1b2c3d4e5f", "pw"}};
    ReCreateTuic(tuic, nullptr);
    EXPECT_TRUE(GetTuicConf().Enable);
    EXPECT_EQ(GetTuicConf().Listen, "127.0.0.1:0");
    EXPECT_THAT(log_lines.Take(), HasSubstr("Tuic proxy listening at: 127.0.0.1:"));
    tuic.Enable = false;
    ReCreateTuic(tuic, nullptr);
    EXPECT_FALSE(GetTuicConf().Enable);
    tuic.Enable = true;
    tuic.Certificate = "not a certificate";
    tuic.PrivateKey = "not a key";
    ReCreateTuic(tuic, nullptr);
    EXPECT_FALSE(GetTuicConf().Enable);
    EXPECT_THAT(log_lines.Take(), HasSubstr("Start Tuic server error: "));
    inbound::SetDefaultExecutor({});
  }

  // The general keys' Shadowsocks and VMess servers run until their keys
  // are emptied.
  {
    IoThread io;
    inbound::SetDefaultExecutor(io.Executor());
    ReCreateShadowSocks("ss://aes-128-gcm:pw@127.0.0.1:0", nullptr);
    EXPECT_THAT(log_lines.Take(), HasSubstr("ShadowSocks proxy listening at: 127.0.0.1:"));
    ReCreateShadowSocks("", nullptr);
    ReCreateVmess("", nullptr);
    EXPECT_EQ(log_lines.Take(), "");
    ReCreateVmess("vmess://u:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:0", nullptr);
    EXPECT_THAT(log_lines.Take(), HasSubstr("Vmess proxy listening at: 127.0.0.1:"));
    ReCreateVmess("", nullptr);
    EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
    inbound::SetDefaultExecutor({});
  }

  auto u = ParseSSURL("ss://aes-128-gcm:p%40ss%3Aw@[::1]:8388/?plugin=x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "[::1]:8388");
  EXPECT_EQ(u->username, "aes-128-gcm");
  EXPECT_EQ(u->password, "p@ss:w");
  EXPECT_FALSE(ParseSSURL("ss://a:%zz@h:1"));
  EXPECT_FALSE(ParseSSURL("ss://a:%4@h:1"));
  EXPECT_FALSE(ParseVmessURL(":x"));
}

// ---- port forwards and inner connections with socat ----

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetDefaultExecutor(io_.Executor());
    tunnel_ = std::make_shared<DirectTunnel>();
    tunnel_->SetUDPExecutor(io_.Executor());
  }
  void TearDown() override { PatchTunnel({}, tunnel_); }
  IoThread io_;
  std::shared_ptr<DirectTunnel> tunnel_;
};

TEST_F(ForwardTest, TcpAndUdpForwardsCarrySocatEcho) {
  // socat echo servers, killed by pid.
  const int echo_tcp = net::testing::FreeLoopbackPort(), echo_udp = net::testing::FreeLoopbackPort();
  const int fwd_tcp = net::testing::FreeLoopbackPort(), fwd_udp = net::testing::FreeLoopbackPort(), fwd_bad = net::testing::FreeLoopbackPort();
  auto at = [](int p) { return fmt::format("127.0.0.1:{}", p); };
  std::string pids = Sh(fmt::format(
      "socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:cat >/dev/null 2>&1 & echo $!; "
      "socat UDP-RECVFROM:{},bind=127.0.0.1,fork EXEC:cat >/dev/null 2>&1 & echo $!",
      echo_tcp, echo_udp));
  struct Killer {
    std::string pids;
    ~Killer() {
      std::istringstream in(pids);
      for (std::string pid; in >> pid;) Sh("kill " + pid);
    }
  } killer{pids};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PatchTunnel({{{"tcp"}, at(fwd_tcp), at(echo_tcp), ""},
               {{"udp"}, at(fwd_udp), at(echo_udp), "Office"}},
              tunnel_);
  ASSERT_EQ(RunningTunnels().size(), 2u);
  EXPECT_EQ(Sh(fmt::format("echo tcp-echo | timeout 5 socat -t1 - TCP:{}", at(fwd_tcp))), "tcp-echo\n");
  EXPECT_EQ(tunnel_->Last()->Type, constant::Type::kTunnel);
  EXPECT_EQ(Sh(fmt::format("echo udp-echo | timeout 5 socat -t1 - UDP:{}", at(fwd_udp))), "udp-echo\n");
  auto m = tunnel_->Last();
  EXPECT_EQ(m->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(m->SpecialProxy, "Office");
  EXPECT_EQ(m->RemoteAddress(), at(echo_udp));

  // Unchanged: nothing reopens; a bad target keeps its address free.
  auto before = RunningTunnels();
  PatchTunnel({{{"tcp"}, at(fwd_tcp), at(echo_tcp), ""},
               {{"udp"}, at(fwd_udp), at(echo_udp), "Office"},
               {{"tcp"}, at(fwd_bad), "127.0.0.1:70000", ""}},
              tunnel_);
  EXPECT_EQ(RunningTunnels(), before);
  int fd = Connect(fwd_bad);
  EXPECT_EQ(fd, -1);
  if (fd >= 0) ::close(fd);
}

TEST_F(ForwardTest, InnerConnectionIsRoutedAsInner) {
  EXPECT_EQ(inner::HandleTcp(nullptr, "1.2.3.4:443", "").error().Message(),
            "tunnel uninitialized");
  EXPECT_FALSE(inner::HandleTcp(tunnel_, "1.2.3.4", ""));
  Origin origin(io_.Executor());
  auto c = inner::HandleTcp(tunnel_, fmt::format("127.0.0.1:{}", origin.Port()), "P");
  ASSERT_TRUE(c);
  auto m = tunnel_->Last();
  EXPECT_EQ(m->Type, constant::Type::kInner);
  EXPECT_EQ(m->Process, "Pandro");
  EXPECT_EQ(m->SpecialProxy, "P");
  EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
  (void)(*c)->Close();
}

// ---- redirect listener inside a private network namespace ----

TEST(RedirTest, RedirectedConnectionReachesOriginalDestination) {
  if (::geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace and nftables";
  if (Sh("command -v nft").empty()) QUARL_SKIP_OR_FAIL() << "nft not installed";
  std::string result;
  std::string direct;
  std::string failure;
  // Everything runs on one thread that moved into a new network namespace;
  // sockets and child processes it makes live there.
  std::thread th([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare failed";
      return;
    }
    Sh("ip link set lo up");
    {
      IoThread io;
      inbound::SetDefaultExecutor(io.Executor());
      auto engine = std::make_shared<DirectTunnel>(/*mark=*/0x5a);
      Origin origin(io.Executor(), "127.0.0.1", 8080);
      auto l = redir::New("127.0.0.1:17892", engine, {});
      if (!l) {
        failure = l.error().Message();
        return;
      }
      // Redirect client traffic to port 8080, but not the engine's own dial.
      auto nft = Sh(
          "nft 'add table ip qt; add chain ip qt out { type nat hook output priority -100; }; "
          "add rule ip qt out meta mark != 0x5a tcp dport 8080 redirect to :17892' 2>&1");
      if (!nft.empty()) {
        failure = "nft: " + nft;
        return;
      }
      result = Sh("curl -sS -m 5 http://127.0.0.1:8080/via-redirect 2>&1");
      auto m = engine->Last();
      if (m) result += fmt::format(" type={} dst={}", m->Type, m->RemoteAddress());
      // A client straight to the redirect port has no original destination
      // of its own and is dropped.
      direct = Sh("curl -sS -m 3 http://127.0.0.1:17892/ 2>&1; echo rc=$?");
      (void)(*l)->Close();
    }
  });
  th.join();
  ASSERT_EQ(failure, "");
  EXPECT_THAT(result, HasSubstr("GET /via-redirect body=0"));
  EXPECT_THAT(result, HasSubstr("type=Redir dst=127.0.0.1:8080"));
  EXPECT_THAT(direct, Not(HasSubstr("body=")));
}

}  // namespace
}  // namespace quarl::listener
