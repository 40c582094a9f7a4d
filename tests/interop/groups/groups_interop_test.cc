// Groups over real HTTP-proxy members: a running tinyproxy (black box, on a
// loopback port, configured by this test) and a closed port.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/common/net/testing.h"
#include "tests/testing/require.h"

namespace quarl::outboundgroup {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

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

// The test URL's server: answers every request with 204 and closes.
struct NoContent {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  NoContent() {
    asio::co_spawn(io, Loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~NoContent() {
    io.stop();
    thread.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> Loop() {
    for (;;) {
      auto s = std::make_shared<asio::ip::tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
      asio::co_spawn(io, [s]() -> asio::awaitable<void> {
        std::array<char, 2048> buf;
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
          req.append(buf.data(), n);
        }
        std::string resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(*s, asio::buffer(resp), asio::use_awaitable);
        s->close();
      }, asio::detached);
    }
  }
};

structure::Value HttpEntry(const std::string& name, uint16_t port) {
  structure::Value::Map m;
  m.Set("name", name);
  m.Set("type", "http");
  m.Set("server", "127.0.0.1");
  m.Set("port", int64_t{port});
  return m;
}

TEST(GroupsInterop, URLTestPicksLiveTinyproxyAndSelectorKeepsItsMember) {
  std::string bin = "/usr/bin/tinyproxy";
  if (!fs::exists(bin)) QUARL_SKIP_OR_FAIL() << "tinyproxy not installed";
  NoContent target;
  uint16_t port = net::testing::FreeLoopbackPort();
  auto dir = fs::temp_directory_path() / ("groups-interop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\n";
  Peer peer({bin, "-d", "-c", conf.string()}, port);

  std::map<std::string, constant::ProxyPtr> table;
  for (auto [name, p] : {std::pair<std::string, uint16_t>{"dead", net::testing::FreeLoopbackPort()}, {"live", port}}) {
    auto proxy = adapter::ParseProxy(HttpEntry(name, p));
    ASSERT_TRUE(proxy) << proxy.error().Message();
    table[name] = *proxy;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204";
  std::map<std::string, ProxyProviderPtr> providers;
  structure::Value::Map entry;
  entry.Set("name", "auto");
  entry.Set("type", "url-test");
  entry.Set("url", url);
  entry.Set("timeout", int64_t{3000});
  entry.Set("proxies", structure::Value::List{"dead", "live"});
  auto g = ParseProxyGroup(entry, table, providers, {}, {});
  ASSERT_TRUE(g) << g.error().Message();
  providers.at("auto")->HealthCheck();

  auto group = std::dynamic_pointer_cast<ProxyGroup>(*g);
  EXPECT_EQ(group->Now(), "live");
  EXPECT_TRUE(table["live"]->AliveForTestUrl(url));
  EXPECT_LT(table["live"]->LastDelayForTestUrl(url), constant::kMaxDelay);
  EXPECT_FALSE(table["live"]->ExtraDelayHistories().at(url).History.empty());
  EXPECT_FALSE(table["dead"]->AliveForTestUrl(url));
  auto dead_history = table["dead"]->ExtraDelayHistories().at(url).History;
  ASSERT_FALSE(dead_history.empty());
  EXPECT_EQ(dead_history.back().Delay, 0);

  structure::Value::Map sel;
  sel.Set("name", "pick");
  sel.Set("type", "select");
  sel.Set("proxies", structure::Value::List{"live", "dead"});
  auto s = ParseProxyGroup(sel, table, providers, {}, {});
  ASSERT_TRUE(s);
  ASSERT_TRUE(std::dynamic_pointer_cast<SelectAble>(*s)->Set("dead"));
  EXPECT_EQ(std::dynamic_pointer_cast<ProxyGroup>(*s)->Now(), "dead");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarl::outboundgroup
