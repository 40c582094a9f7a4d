// The HTTP and SOCKS5 outbounds against real proxy servers started on
// loopback ports (black boxes). A test is skipped only when its server
// binary is missing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/testing.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
namespace fs = std::filesystem;

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

std::string Find(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
      if (fs::exists(std::string(dir) + n)) return std::string(dir) + n;
    }
  }
  return "";
}

// A server process that is killed when the test ends.
struct Peer {
  pid_t pid = -1;
  Peer(const std::vector<std::string>& argv, uint16_t port) {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A loopback TCP echo target the proxies connect to.
struct Echo {
  asio::ip::tcp::acceptor acc;
  explicit Echo(asio::io_context& io) : acc(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> Loop() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      asio::co_spawn(acc.get_executor(),
                     [c = net::NewTCPConn(std::move(s))]() -> asio::awaitable<void> {
                       std::array<uint8_t, 512> b;
                       for (;;) {
                         auto n = co_await c->Read(b);
                         if (!n || !co_await c->Write(std::span(b.data(), *n))) break;
                       }
                       c->Close();
                     },
                     asio::detached);
    }
  }
};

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

fs::path TempDir() {
  auto d = fs::temp_directory_path() / ("outbound-peers-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

TEST(OutboundPeers, TinyproxyConnect) {
  auto bin = Find({"tinyproxy"});
  if (bin.empty()) GTEST_SKIP() << "tinyproxy not installed";
  asio::io_context io;
  Echo echo(io);
  uint16_t port = FreePort();
  auto conf = TempDir() / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                      << "BasicAuth alice secret\nConnectPort " << echo.port()
                      << "\nAllow 127.0.0.1\n";
  Peer peer({bin, "-d", "-c", conf.string()}, port);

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
  if (bin.empty()) GTEST_SKIP() << "microsocks not installed";
  asio::io_context io;
  Echo echo(io);
  uint16_t open_port = FreePort();
  Peer open({bin, "-i", "127.0.0.1", "-p", std::to_string(open_port)}, open_port);
  Socks5Option o;
  o.Name = "ms";
  o.Server = "127.0.0.1";
  o.Port = open_port;
  auto a = NewSocks5(o);
  auto r = RoundTrip(io, **a, echo.port());
  EXPECT_TRUE(r) << r.error().Message();

  uint16_t auth_port = FreePort();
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

}  // namespace
}  // namespace quarl::outbound
