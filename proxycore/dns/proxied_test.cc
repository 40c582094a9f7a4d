// Upstreams reached through an outbound: a given adapter, a named proxy, the
// engine's rules, and a real SOCKS5 outbound to microsocks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/dns/client.h"
#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"
#include "proxycore/rules/parser.h"
#include "proxycore/tunnel/testing.h"
#include "proxycore/tunnel/tunnel.h"
#include "tests/testing/require.h"

namespace quarl::dns {
namespace {

using constant::AdapterType;
using testing::Reply;
using testing::RunCo;
using namespace std::chrono_literals;
constexpr auto kAw = asio::as_tuple(asio::use_awaitable);

// Answers every A query with 192.0.2.7 over UDP and TCP on one loopback port.
class Upstream {
 public:
  int udp_queries = 0, tcp_queries = 0;
  explicit Upstream(asio::io_context& io)
      : udp_(io, {asio::ip::make_address("127.0.0.1"), testing::FreeLoopbackPort()}),
        tcp_(io, {asio::ip::make_address("127.0.0.1"), udp_.local_endpoint().port()}) {
    asio::co_spawn(io, ServeUDP(), asio::detached);
    asio::co_spawn(io, ServeTCP(), asio::detached);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port()); }

 private:
  asio::awaitable<void> ServeUDP() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [e, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, kAw);
      if (e) co_return;
      auto q = Unpack(std::span(buf.data(), n));
      if (!q) continue;
      ++udp_queries;
      auto w = *Pack(Reply(*q, {{"192.0.2.7", 60}}));
      co_await udp_.async_send_to(asio::buffer(w), from, kAw);
    }
  }
  asio::awaitable<void> ServeTCP() {
    for (;;) {
      auto [e, s] = co_await tcp_.async_accept(kAw);
      if (e) co_return;
      asio::co_spawn(tcp_.get_executor(), Answer(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Answer(asio::ip::tcp::socket s) {
    uint8_t len[2];
    auto [le, ln] = co_await asio::async_read(s, asio::buffer(len), kAw);
    if (le) co_return;
    std::vector<uint8_t> buf((len[0] << 8) | len[1]);
    auto [be, bn] = co_await asio::async_read(s, asio::buffer(buf), kAw);
    if (be) co_return;
    auto q = Unpack(buf);
    if (!q) co_return;
    ++tcp_queries;
    auto w = *Pack(Reply(*q, {{"192.0.2.7", 60}}));
    std::vector<uint8_t> out(2 + w.size());
    out[0] = uint8_t(w.size() >> 8);
    out[1] = uint8_t(w.size() & 0xff);
    std::copy(w.begin(), w.end(), out.begin() + 2);
    co_await asio::async_write(s, asio::buffer(out), kAw);
  }
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
};

bool AnsweredByUpstream(const Result<Msg>& r) {
  if (!r) return false;
  auto ips = msgToIP(*r);
  return ips.size() == 1 && ips[0].String() == "192.0.2.7";
}

class ProxiedDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<statistic::Manager>();
    tunnel::SetManager(manager_);
    tunnel::SetMode(tunnel::TunnelMode::kRule);
    tunnel::SetFindProcessMode(process::FindProcessMode::kOff);
    proxy_ = tunnel::testing::NewProxy("P", AdapterType::kSocks5);
    direct_ = tunnel::testing::NewProxy("DIRECT", AdapterType::kDirect);
    tunnel::UpdateProxies({{"DIRECT", direct_}, {"P", proxy_}}, {});
  }
  void TearDown() override {
    tunnel::SetManager(nullptr);
    tunnel::UpdateRules({}, {}, {});
    tunnel::UpdateProxies({}, {});
  }
  static void Rules(std::vector<std::array<std::string, 3>> texts) {
    std::vector<constant::RulePtr> rules;
    for (auto& [type, payload, target] : texts) {
      auto r = rules::ParseRule(type, payload, target, {}, nullptr);
      ASSERT_TRUE(r) << r.error().Message();
      rules.push_back(*r);
    }
    tunnel::UpdateRules(rules, {}, {});
  }
  Result<Msg> Ask(asio::io_context& io, const NameServer& ns) {
    auto c = transformOne(ns, nullptr);
    return RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  }

  statistic::ManagerPtr manager_;
  std::shared_ptr<tunnel::testing::TestProxy> proxy_, direct_;
};

TEST_F(ProxiedDNS, GivenAdapterAndNamedProxyCarryUdpAndTcpQueries) {
  asio::io_context io;
  Upstream up(io);
  // The rules would send everything direct: a named or given outbound wins.
  Rules({{"MATCH", "", "DIRECT"}});
  int sent = 0;
  for (bool by_name : {false, true}) {
    for (std::string kind : {"", "tcp"}) {
      SCOPED_TRACE((by_name ? "name " : "adapter ") + kind);
      NameServer ns;
      ns.Net = kind;
      ns.Addr = up.Addr();
      if (by_name) {
        ns.ProxyName = "P";
      } else {
        ns.ProxyAdapter = proxy_;
      }
      auto r = Ask(io, ns);
      EXPECT_TRUE(AnsweredByUpstream(r)) << (r ? msgToLogString(*r) : r.error().Message());
      ++sent;
      EXPECT_EQ(proxy_->dials + proxy_->listens, sent);
      EXPECT_EQ(up.udp_queries + up.tcp_queries, sent);
    }
  }
  EXPECT_EQ(up.udp_queries, 2);
  EXPECT_EQ(direct_->dials + direct_->listens, 0);
  // The exchange closed what it opened, so nothing stays in the connection list.
  EXPECT_EQ(manager_->Count(), 0u);
}

TEST_F(ProxiedDNS, UdpUpstreamThroughAProxyWithoutUdpFails) {
  asio::io_context io;
  Upstream up(io);
  auto tcp_only = tunnel::testing::NewProxy("T", AdapterType::kHttp, {}, /*udp=*/false);
  NameServer ns = NameServer::UDP(up.Addr());
  ns.ProxyAdapter = tcp_only;
  auto r = Ask(io, ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy adapter [T] UDP is not supported");
  EXPECT_EQ(up.udp_queries, 0);
}

TEST_F(ProxiedDNS, RulesUpstreamFollowsTheEnginesChoice) {
  struct Case {
    std::vector<std::array<std::string, 3>> rules;
    bool via_proxy;
  };
  const Case cases[] = {
      {{{"IP-CIDR", "127.0.0.1/32", "P"}, {"MATCH", "", "DIRECT"}}, true},
      {{{"IP-CIDR", "192.0.2.0/24", "P"}, {"MATCH", "", "DIRECT"}}, false},
      {{{"MATCH", "", "P"}}, true},
  };
  asio::io_context io;
  Upstream up(io);
  for (const auto& c : cases) {
    Rules(c.rules);
    for (std::string scheme : {"udp", "tcp"}) {
      SCOPED_TRACE(scheme + " " + c.rules[0][0] + "," + c.rules[0][1]);
      // respect-rules turns a list entry without a proxy into a "RULES" one.
      auto ns = ParseNameServers({scheme + "://" + up.Addr()}, true);
      ASSERT_TRUE(ns);
      ASSERT_EQ((*ns)[0].ProxyName, "RULES");
      int via_proxy = proxy_->dials + proxy_->listens;
      int via_direct = direct_->dials + direct_->listens;
      auto r = Ask(io, (*ns)[0]);
      EXPECT_TRUE(AnsweredByUpstream(r)) << (r ? msgToLogString(*r) : r.error().Message());
      EXPECT_EQ(proxy_->dials + proxy_->listens, via_proxy + (c.via_proxy ? 1 : 0));
      EXPECT_EQ(direct_->dials + direct_->listens, via_direct + (c.via_proxy ? 0 : 1));
    }
  }
}

// microsocks on a loopback port, stopped with the test.
class Microsocks {
 public:
  explicit Microsocks(uint16_t port) {
    if (access("/usr/bin/microsocks", X_OK) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::string p = std::to_string(port);
      execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 100 && !ready_; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      ready_ = !ec;
      if (!ready_) std::this_thread::sleep_for(20ms);
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(ProxiedDNS, TcpQueryThroughSocks5OutboundToMicrosocks) {
  const uint16_t port = testing::FreeLoopbackPort();
  Microsocks socks(port);
  if (!socks.ready()) QUARL_SKIP_OR_FAIL() << "microsocks not available or did not start";
  outbound::Socks5Option opt;
  opt.Name = "socks";
  opt.Server = "127.0.0.1";
  opt.Port = port;
  auto adapter = outbound::NewSocks5(opt);
  ASSERT_TRUE(adapter) << adapter.error().Message();

  asio::io_context io;
  Upstream up(io);
  auto ns = ParseNameServers({"tcp://" + up.Addr() + "#socks"}, false);
  ASSERT_TRUE(ns);
  (*ns)[0].ProxyAdapter = *adapter;
  auto r = Ask(io, (*ns)[0]);
  EXPECT_TRUE(AnsweredByUpstream(r)) << (r ? msgToLogString(*r) : r.error().Message());
  EXPECT_EQ(up.tcp_queries, 1);
  EXPECT_EQ(proxy_->dials + direct_->dials, 0);
}

}  // namespace
}  // namespace quarl::dns
