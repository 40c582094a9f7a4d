// The Shadowsocks outbound against ss-server (shadowsocks-libev, a black
// box) on loopback ports: every cipher it offers, TCP and UDP; and against
// our own ss-test-server for what ss-server lacks (2022 with identity
// headers, CCM, ChaCha8, none, UDP over TCP). The ss-server tests are
// skipped only when it is not installed.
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
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::outbound {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;

const char* kServer = "/usr/bin/ss-server";

// Whether process `pid` holds the socket listening on TCP `port` of
// 127.0.0.1: a port picked free can be taken by another test's server in
// the meantime, and a connect alone would not tell the two apart.
bool OwnsListener(pid_t pid, uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, ino;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          ino)) {
      continue;
    }
    if (local == want && state == "0A") inode = ino;
  }
  if (inode.empty()) return false;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// A server in its own process group, killed with the group at the end.
struct Peer {
  pid_t pid = -1;
  bool listening = false;
  Peer(const std::vector<std::string>& argv, uint16_t port) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    setpgid(pid, pid);
    for (int i = 0; i < 200; ++i) {
      if (OwnsListener(pid, port)) {
        listening = true;
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Peer() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      pid_t r = waitpid(-pid, nullptr, WNOHANG);
      if (r < 0) return;
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    while (waitpid(-pid, nullptr, 0) > 0) {
    }
  }
};

// Starts a server on a free port, taking another when the one picked was
// lost to someone else before the server could bind it.
std::unique_ptr<Peer> StartPeer(const std::function<std::vector<std::string>(uint16_t)>& argv,
                                uint16_t* port) {
  for (int i = 0; i < 5; ++i) {
    *port = net::testing::FreeLoopbackPort();
    auto p = std::make_unique<Peer>(argv(*port), *port);
    if (p->listening) return p;
  }
  return nullptr;
}

// A TCP echo; with `banner` it greets every client first.
struct Echo {
  asio::ip::tcp::acceptor acc;
  std::string banner;
  Echo(asio::io_context& io, std::string b = "")
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}), banner(std::move(b)) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> Loop() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      asio::co_spawn(
          acc.get_executor(),
          [c = net::NewTCPConn(std::move(s)), b = banner]() -> asio::awaitable<void> {
            if (!b.empty()) {
              Bytes hello(b.begin(), b.end());
              co_await c->Write(hello);
            }
            std::vector<uint8_t> buf(65536);
            for (;;) {
              auto n = co_await c->Read(buf);
              if (!n || !co_await c->Write(std::span(buf.data(), *n))) break;
            }
            c->Close();
          },
          asio::detached);
    }
  }
};

struct UDPEcho {
  asio::ip::udp::socket sock;
  explicit UDPEcho(asio::io_context& io) : sock(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return sock.local_endpoint().port(); }
  asio::awaitable<void> Loop() {
    std::array<uint8_t, 65536> b;
    asio::ip::udp::endpoint from;
    for (;;) {
      auto n = co_await sock.async_receive_from(asio::buffer(b), from, asio::use_awaitable);
      co_await sock.async_send_to(asio::buffer(b.data(), n), from, asio::use_awaitable);
    }
  }
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + (i >> 8));
  return b;
}

constant::MetadataPtr Meta(std::string hostport, constant::NetWork net = constant::NetWork::kTCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(hostport));
  m->NetWork = net;
  return m;
}

// Writes `data` and reads it back whole through `c`, writing and reading
// at the same time so that neither side's buffers fill up.
asio::awaitable<Result<void>> EchoThrough(net::ConnPtr c, Bytes data) {
  auto writer = [](net::ConnPtr c, const Bytes& d) -> asio::awaitable<void> {
    for (size_t off = 0; off < d.size(); off += 50000) {
      auto piece = std::span(d).subspan(off, std::min<size_t>(50000, d.size() - off));
      if (!co_await c->Write(piece)) co_return;
    }
  };
  asio::co_spawn(c->GetExecutor(), writer(c, data), asio::detached);
  Bytes got(data.size());
  if (auto r = co_await shadowaead::ReadFull(*c, got); !r) co_return Unexpected(r.error());
  if (got != data) co_return Unexpected(Error("echo mismatch"));
  co_return Result<void>{};
}

class SSServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (access(kServer, X_OK) != 0) GTEST_SKIP() << "ss-server not installed";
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
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << "ss-server not installed";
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
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << "ss-server not installed";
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
// identity header for "iPSK:uPSK"), CCM, ChaCha8, none, UDP over TCP.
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
    [](const auto& info) {
      std::string n = info.param.method +
                      (info.param.password.find(':') != std::string::npos ? "_eih" : "") +
                      (info.param.uot ? "_uot" + std::to_string(info.param.uot) : "");
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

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
