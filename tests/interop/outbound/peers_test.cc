// The HTTP and SOCKS5 outbounds against real proxy servers started on
// loopback ports (black boxes). A test is skipped only when its server
// binary is missing.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "tests/interop/peer.h"
#include "tests/testing/require.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
namespace fs = std::filesystem;
using interop::Echo;
using interop::UDPEcho;

// Ready once a connect to its port succeeds.
struct Peer : interop::Peer {
  Peer(const std::vector<std::string>& argv, uint16_t port)
      : interop::Peer(argv, port, {.own_listener = false}) {}
};

std::string Find(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
      if (fs::exists(std::string(dir) + n)) return std::string(dir) + n;
    }
  }
  return "";
}

// Dials `target` through `a` and checks that bytes come back.
Result<void> RoundTrip(asio::io_context& io, ProxyAdapter& a, uint16_t target) {
  return RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    auto m = std::make_shared<constant::Metadata>();
    (void)m->SetRemoteAddress("127.0.0.1:" + std::to_string(target));
    auto c = co_await a.DialContext(Background(), m);
    if (!c) co_return Unexpected(c.error());
    std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'}, got(4);
    if (auto w = co_await (*c)->Write(ping); !w) co_return Unexpected(w.error());
    auto r = co_await socks5::ReadFull(**c, got);
    (*c)->Close();
    if (!r) co_return Unexpected(r.error());
    if (got != ping) co_return Unexpected(Error("echo mismatch"));
    co_return Result<void>{};
  }());
}

// A scratch directory for one peer's configuration and files, removed at the
// end. Open to all: some peers drop to an unprivileged user.
struct Scratch {
  fs::path path;
  explicit Scratch(const std::string& name)
      : path(fs::temp_directory_path() /
             ("outbound-peers-" + std::to_string(getpid()) + "-" + name)) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& f) const { return path / f; }
};

// Output of a shell command, e.g. a password hash.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), f)) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(OutboundPeers, TinyproxyConnect) {
  auto bin = Find({"tinyproxy"});
  if (bin.empty()) QUARL_SKIP_OR_FAIL() << "tinyproxy not installed";
  asio::io_context io;
  Echo echo(io);
  uint16_t port = net::testing::FreeLoopbackPort();
  Scratch dir("tinyproxy");
  auto conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                      << "BasicAuth alice secret\nConnectPort " << echo.port()
                      << "\nAllow 127.0.0.1\n";
  Peer peer({bin, "-d", "-c", conf.string()}, port);
  ASSERT_TRUE(peer.listening) << "tinyproxy did not start";

  HttpOption o;
  o.Name = "tp";
  o.Server = "127.0.0.1";
  o.Port = port;
  auto anon = NewHttp(o);
  auto r = RoundTrip(io, **anon, echo.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP need auth");
  o.UserName = "alice";
  o.Password = "secret";
  auto authed = NewHttp(o);
  auto ok = RoundTrip(io, **authed, echo.port());
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST(OutboundPeers, MicrosocksConnect) {
  auto bin = Find({"microsocks"});
  if (bin.empty()) QUARL_SKIP_OR_FAIL() << "microsocks not installed";
  asio::io_context io;
  Echo echo(io);
  uint16_t open_port = net::testing::FreeLoopbackPort();
  Peer open({bin, "-i", "127.0.0.1", "-p", std::to_string(open_port)}, open_port);
  Socks5Option o;
  o.Name = "ms";
  o.Server = "127.0.0.1";
  o.Port = open_port;
  auto a = NewSocks5(o);
  auto r = RoundTrip(io, **a, echo.port());
  EXPECT_TRUE(r) << r.error().Message();

  uint16_t auth_port = net::testing::FreeLoopbackPort();
  Peer authed({bin, "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "bob", "-P", "pw"},
              auth_port);
  o.Port = auth_port;
  auto none = NewSocks5(o);
  EXPECT_FALSE(RoundTrip(io, **none, echo.port()));
  o.UserName = "bob";
  o.Password = "wrong";
  auto bad = NewSocks5(o);
  auto rb = RoundTrip(io, **bad, echo.port());
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Message(), "rejected username/password");
  o.Password = "pw";
  auto good = NewSocks5(o);
  auto rg = RoundTrip(io, **good, echo.port());
  EXPECT_TRUE(rg) << rg.error().Message();
}

TEST(OutboundPeers, SquidConnect) {
  auto bin = Find({"squid"});
  const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
  if (bin.empty() || !fs::exists(helper)) QUARL_SKIP_OR_FAIL() << "squid or basic_ncsa_auth not installed";
  asio::io_context io;
  Echo echo(io);
  uint16_t port = net::testing::FreeLoopbackPort();
  Scratch dir("squid");
  std::ofstream(dir / "htpasswd") << "alice:" << Capture("openssl passwd -apr1 secret") << "\n";
  std::ofstream(dir / "squid.conf")
      << "http_port 127.0.0.1:" << port << "\npid_filename " << (dir / "squid.pid").string()
      << "\ncache_log " << (dir / "cache.log").string()
      << "\naccess_log none\ncache deny all\ncache_mem 8 MB\ncoredump_dir " << dir.path.string()
      << "\nnetdb_filename none\npinger_enable off\nshutdown_lifetime 0 seconds\n"
      << "auth_param basic program " << helper << " " << (dir / "htpasswd").string()
      << "\nacl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
  Peer peer({bin, "-N", "-f", (dir / "squid.conf").string()}, port);
  ASSERT_TRUE(peer.listening) << "squid did not start";

  HttpOption o;
  o.Name = "squid";
  o.Server = "127.0.0.1";
  o.Port = port;
  auto anon = RoundTrip(io, **NewHttp(o), echo.port());
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().Message(), "HTTP need auth");
  o.UserName = "alice";
  o.Password = "wrong";
  EXPECT_FALSE(RoundTrip(io, **NewHttp(o), echo.port()));
  o.Password = "secret";
  auto ok = RoundTrip(io, **NewHttp(o), echo.port());
  EXPECT_TRUE(ok) << ok.error().Message();
}

// danted checks user names against the system's password database; the
// test's user lives in private copies of /etc/passwd and /etc/shadow that are
// bind-mounted over the real ones in danted's own mount namespace only.
struct Danted {
  Scratch dir{"danted"};
  uint16_t port = net::testing::FreeLoopbackPort();
  std::unique_ptr<Peer> peer;
  Danted(const std::string& bin, const std::string& unshare, bool with_user) {
    std::ofstream(dir / "danted.conf")
        << "logoutput: " << (dir / "danted.log").string() << "\ninternal: 127.0.0.1 port = "
        << port << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: "
        << (with_user ? "username" : "none")
        << "\nuser.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
        << "command: connect udpassociate udpreply bindreply }\n";
    std::ofstream(dir / "passwd") << "dtest:x:54321:54321::/nonexistent:/usr/sbin/nologin\n"
                                  << std::ifstream("/etc/passwd").rdbuf();
    std::ofstream(dir / "shadow") << "dtest:" << Capture("openssl passwd -6 pw")
                                  << ":19000:0:99999:7:::\n"
                                  << std::ifstream("/etc/shadow").rdbuf();
    fs::permissions(dir / "shadow", fs::perms::owner_read | fs::perms::owner_write);
    std::string script = "mount --make-rprivate / && mount --bind " + (dir / "passwd").string() +
                         " /etc/passwd && mount --bind " + (dir / "shadow").string() +
                         " /etc/shadow && exec " + bin + " -f " +
                         (dir / "danted.conf").string();
    peer = std::make_unique<Peer>(
        std::vector<std::string>{unshare, "--mount", "/bin/sh", "-c", script}, port);
  }
};

TEST(OutboundPeers, DantedConnectAndUDP) {
  auto bin = Find({"danted"});
  auto unshare = Find({"unshare"});
  if (bin.empty()) QUARL_SKIP_OR_FAIL() << "danted not installed";
  if (unshare.empty()) QUARL_SKIP_OR_FAIL() << "unshare not installed";
  asio::io_context io;
  Echo echo(io);
  UDPEcho uecho(io);

  Danted open(bin, unshare, false);
  ASSERT_TRUE(open.peer->listening) << "danted did not start";
  Socks5Option o;
  o.Name = "dante";
  o.Server = "127.0.0.1";
  o.Port = open.port;
  o.UDP = true;
  auto plain = NewSocks5(o);
  auto r = RoundTrip(io, **plain, echo.port());
  EXPECT_TRUE(r) << r.error().Message();

  // UDP ASSOCIATE to the loopback echo: the payload length is what a write
  // reports, the reply comes from the echo's address.
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    (void)m->SetRemoteAddress("127.0.0.1:" + std::to_string(uecho.port()));
    auto pc = co_await (*plain)->ListenPacketContext(Background(), m);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    auto to = net::Socksaddr::FromAddrPort(
        *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(uecho.port())));
    std::vector<uint8_t> payload(300, 0x5A), buf(2048);
    auto w = co_await (*pc)->WriteTo(payload, to);
    EXPECT_EQ(w.value_or(0), payload.size());
    auto got = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(got) << got.error().Message();
    if (got) {
      EXPECT_EQ(got->n, payload.size());
      EXPECT_EQ(got->from, to);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    }
    (void)(*pc)->Close();
  }());

  Danted authed(bin, unshare, true);
  ASSERT_TRUE(authed.peer->listening) << "danted did not start";
  o.Port = authed.port;
  o.UDP = false;
  EXPECT_FALSE(RoundTrip(io, **NewSocks5(o), echo.port()));
  o.UserName = "dtest";
  o.Password = "bad";
  auto bad = RoundTrip(io, **NewSocks5(o), echo.port());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rejected username/password");
  o.Password = "pw";
  auto good = RoundTrip(io, **NewSocks5(o), echo.port());
  EXPECT_TRUE(good) << good.error().Message();
}

// The HTTPS form of the HTTP outbound: stunnel terminates TLS with a
// certificate the test issues, tinyproxy behind it asks for credentials.
TEST(OutboundPeers, StunnelInFrontOfTinyproxy) {
  auto tp = Find({"tinyproxy"});
  auto st = Find({"stunnel4", "stunnel"});
  if (tp.empty()) QUARL_SKIP_OR_FAIL() << "tinyproxy not installed";
  if (st.empty()) QUARL_SKIP_OR_FAIL() << "stunnel4 not installed";
  asio::io_context io;
  Echo echo(io);
  Scratch dir("stunnel");
  uint16_t tp_port = net::testing::FreeLoopbackPort();
  std::ofstream(dir / "tinyproxy.conf") << "Port " << tp_port << "\nListen 127.0.0.1\nTimeout 30\n"
                                        << "BasicAuth alice secret\nConnectPort " << echo.port()
                                        << "\nAllow 127.0.0.1\n";
  Peer proxy({tp, "-d", "-c", (dir / "tinyproxy.conf").string()}, tp_port);
  ASSERT_TRUE(proxy.listening) << "tinyproxy did not start";

  auto chain = ca::testing::MakeChain();
  std::ofstream(dir / "cert.pem") << chain.leaf.CertPEM() << chain.inter.CertPEM();
  std::ofstream(dir / "key.pem") << chain.leaf.KeyPEM();
  uint16_t tls_port = net::testing::FreeLoopbackPort();
  std::ofstream(dir / "stunnel.conf") << "foreground = yes\npid =\n[https-proxy]\naccept = 127.0.0.1:"
                                      << tls_port << "\nconnect = 127.0.0.1:" << tp_port
                                      << "\ncert = " << (dir / "cert.pem").string()
                                      << "\nkey = " << (dir / "key.pem").string() << "\n";
  Peer tunnel({st, (dir / "stunnel.conf").string()}, tls_port);
  ASSERT_TRUE(tunnel.listening) << "stunnel did not start";

  HttpOption o;
  o.Name = "https";
  o.Server = "127.0.0.1";
  o.Port = tls_port;
  o.TLS = true;
  o.UserName = "alice";
  o.Password = "secret";
  ca::ResetCertificate();
  auto untrusted = RoundTrip(io, **NewHttp(o), echo.port());
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos)
      << untrusted.error().Message();

  ASSERT_TRUE(ca::AddCertificate(chain.root.CertPEM()));
  auto ok = RoundTrip(io, **NewHttp(o), echo.port());
  EXPECT_TRUE(ok) << ok.error().Message();
  o.Password = "";
  auto anon = RoundTrip(io, **NewHttp(o), echo.port());
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().Message(), "HTTP need auth");
  ca::ResetCertificate();

  // A pinned leaf is enough without the root.
  o.Password = "secret";
  o.Fingerprint = chain.leaf.Fingerprint();
  auto pinned = RoundTrip(io, **NewHttp(o), echo.port());
  EXPECT_TRUE(pinned) << pinned.error().Message();
}

}  // namespace
}  // namespace quarl::outbound
