// The engine fed by a loopback listener, as a transparent inbound feeds it:
// real clients (openssl s_client, curl) are routed by the name the sniffers
// recover, and the process rules find this test's own client socket.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/component/sniffer/dispatcher.h"
#include "proxycore/rules/parser.h"
#include "proxycore/tunnel/testing.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using constant::AdapterType;
using namespace std::chrono_literals;

// Threads of an io_context that run until destroyed.
class Runner {
 public:
  Runner() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~Runner() { Stop(); }
  // Owners stop the thread before their sockets go.
  void Stop() {
    io.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Stands behind one outbound: keeps the first bytes each connection sends
// and answers with a short HTTP reply naming itself, then closes.
class Server {
 public:
  explicit Server(std::string name)
      : name_(std::move(name)), acceptor_(run_.io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(run_.io, Accept(), asio::detached);
  }
  ~Server() { run_.Stop(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Firsts() {
    std::lock_guard lock(mu_);
    return firsts_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(run_.io, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    char buf[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      firsts_.emplace_back(buf, n);
    }
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", name_.size(), name_);
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read the reply before the socket goes.
    co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }

  std::string name_;
  Runner run_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::string> firsts_;
};

// What an outbound's dial was asked for.
struct Dialled {
  std::string host, process, process_path;
};

// Accepts on loopback and hands each connection to the engine the way a TUN
// inbound does: the destination is the address the client meant to reach
// (a documentation address no outbound here dials), the source is the peer.
class Listener {
 public:
  Listener() : acceptor_(run_.io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(run_.io, Accept(), asio::detached);
  }
  ~Listener() { run_.Stop(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<uint16_t> dst_port{443};

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto peer = s.remote_endpoint(ec);
      if (ec) continue;
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::kTCP;
      m->Type = constant::Type::kTun;
      m->SrcIP = *netip::Addr::Parse(peer.address().to_string());
      m->SrcPort = peer.port();
      m->DstIP = *netip::Addr::Parse("192.0.2.10");
      m->DstPort = dst_port;
      // As a listener of the core records itself: the process lookup tells
      // the client's socket by it from others that share its local port.
      m->InIP = *netip::Addr::Parse("127.0.0.1");
      m->InPort = port();
      Default()->HandleTCPConn(net::NewTCPConn(std::move(s)), m);
    }
  }
  Runner run_;
  tcp::acceptor acceptor_;
};

// Runs a shell command (bounded by `timeout`), giving its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(("timeout 20 " + cmd).c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetManager(std::make_shared<statistic::Manager>());
    x_ = Outbound("XTEST", AdapterType::kSocks5, &x_server_, &x_dialled_);
    direct_ = Outbound("DIRECT", AdapterType::kDirect, &direct_server_, &direct_dialled_);
    ProxyTable t{{"DIRECT", direct_}, {"GLOBAL", direct_}, {"XTEST", x_}};
    UpdateProxies(std::move(t), {});
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(process::FindProcessMode::kOff);
    SetProcessFinder(nullptr);  // the real lookup
    OnRunning();
  }
  void TearDown() override {
    UpdateSniffer(nullptr);
    UpdateRules({}, {}, {});
    SetFindProcessMode(process::FindProcessMode::kStrict);
    SetManager(nullptr);
  }

  std::shared_ptr<testing::TestProxy> Outbound(std::string name, AdapterType type, Server* server,
                                               std::vector<Dialled>* seen) {
    return testing::NewProxy(
        name, type,
        [this, server, seen](ContextPtr ctx,
                             constant::MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
          {
            std::lock_guard lock(mu_);
            seen->push_back({m->Host, m->Process, m->ProcessPath});
          }
          std::string network = "tcp";
          std::string addr = fmt::format("127.0.0.1:{}", server->port());
          auto c = co_await dialer::DialContext(ctx, network, addr);
          if (!c) co_return Unexpected(c.error());
          co_return std::make_shared<testing::OutConn>(*c);
        });
  }

  static void Sniff() {
    sniffer::Config c;
    c.Enable = true;
    c.Sniffers[constant::sniffer::Type::kTLS] = {true, {}};
    c.Sniffers[constant::sniffer::Type::kHTTP] = {true, {}};
    UpdateSniffer(sniffer::NewDispatcher(c).dispatcher);
    ASSERT_TRUE(Sniffing());
  }

  static void Rules(std::vector<std::array<std::string, 3>> list) {
    RuleList out;
    for (const auto& [tp, payload, target] : list) {
      auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
      ASSERT_TRUE(r) << tp << " " << payload;
      out.push_back(*r);
    }
    UpdateRules(std::move(out), {}, {});
  }

  std::vector<Dialled> XDialled() {
    std::lock_guard lock(mu_);
    return x_dialled_;
  }
  std::vector<Dialled> DirectDialled() {
    std::lock_guard lock(mu_);
    return direct_dialled_;
  }

  std::mutex mu_;
  std::vector<Dialled> x_dialled_, direct_dialled_;
  Server x_server_{"routed-x"}, direct_server_{"routed-direct"};
  std::shared_ptr<testing::TestProxy> x_, direct_;
  Listener listener_;
};

TEST_F(RouteTest, RealClientsAreRoutedByTheSniffedName) {
  Sniff();
  Rules({{"DOMAIN", "x.test", "XTEST"}, {"MATCH", "", "DIRECT"}});
  struct Case {
    std::string client;
    uint16_t dst_port;
    bool to_x;
  };
  const std::string at = fmt::format("127.0.0.1:{}", listener_.port());
  const Case cases[] = {
      {"openssl s_client -connect " + at + " -servername x.test </dev/null", 443, true},
      {"openssl s_client -connect " + at + " -servername y.test </dev/null", 443, false},
      {"curl -s -H 'Host: x.test' http://" + at + "/", 80, true},
      {"curl -s -H 'Host: x.test:8080' http://" + at + "/", 8080, true},
      {"curl -s http://" + at + "/", 80, false},  // Host is the literal address
  };
  size_t xs = 0, directs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    listener_.dst_port = c.dst_port;
    std::string out = Shell(c.client + " 2>/dev/null");
    auto x = XDialled();
    auto d = DirectDialled();
    ASSERT_EQ(x.size(), xs + (c.to_x ? 1 : 0));
    ASSERT_EQ(d.size(), directs + (c.to_x ? 0 : 1));
    if (c.to_x) {
      EXPECT_EQ(x.back().host, "x.test");
      auto first = x_server_.Firsts().back();
      if (c.dst_port == 443) {
        // The ClientHello itself reached the outbound, not a copy short of
        // what the sniffer peeked.
        ASSERT_GE(first.size(), 6u);
        EXPECT_EQ(first[0], '\x16');
        EXPECT_NE(first.find("x.test"), std::string::npos);
      } else {
        EXPECT_EQ(out, "routed-x");
        EXPECT_TRUE(first.starts_with("GET / HTTP/1.1\r\n")) << first;
      }
    } else if (c.dst_port != 443) {
      EXPECT_EQ(out, "routed-direct");
    }
    xs = x.size();
    directs = d.size();
  }
}

TEST_F(RouteTest, ProcessRulesFindThisTestsOwnSocket) {
  char exe[PATH_MAX];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(len, 0);
  const std::string path(exe, static_cast<size_t>(len));
  const std::string name = path.substr(path.rfind('/') + 1);
  struct Case {
    process::FindProcessMode mode;
    std::array<std::string, 3> rule;
    bool to_x;
    bool process_known;  // filled in even when the route is DIRECT
  };
  const Case cases[] = {
      {process::FindProcessMode::kStrict, {"PROCESS-PATH", path, "XTEST"}, true, true},
      {process::FindProcessMode::kStrict, {"PROCESS-NAME", name, "XTEST"}, true, true},
      {process::FindProcessMode::kAlways, {"PROCESS-NAME", name, "XTEST"}, true, true},
      {process::FindProcessMode::kStrict, {"PROCESS-NAME", "not-" + name, "XTEST"}, false, true},
      // Off: the rule cannot match and no lookup is made.
      {process::FindProcessMode::kOff, {"PROCESS-PATH", path, "XTEST"}, false, false},
      {process::FindProcessMode::kAlways, {"DOMAIN", "x.test", "XTEST"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", process::String(c.mode), c.rule[0], c.rule[1]));
    SetFindProcessMode(c.mode);
    Rules({c.rule, {"MATCH", "", "DIRECT"}});
    size_t xs = XDialled().size(), directs = DirectDialled().size();

    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), listener_.port()});
    asio::write(s, asio::buffer(std::string("ping")));
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);  // until the outbound's server closes
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.to_x ? "routed-x" : "routed-direct");

    auto x = XDialled();
    auto d = DirectDialled();
    ASSERT_EQ(x.size(), xs + (c.to_x ? 1 : 0));
    ASSERT_EQ(d.size(), directs + (c.to_x ? 0 : 1));
    const auto& seen = c.to_x ? x.back() : d.back();
    EXPECT_EQ(seen.process_path, c.process_known ? path : "");
    EXPECT_EQ(seen.process, c.process_known ? name : "");
  }
}

}  // namespace
}  // namespace quarl::tunnel
