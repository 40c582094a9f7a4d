#include "proxycore/tunnel/dnsdialer/dnsdialer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "proxycore/common/net/testing.h"
#include "proxycore/rules/parser.h"
#include "proxycore/tunnel/testing.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::tunnel {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using net::testing::RunCo;

// TCP and UDP echo on 127.0.0.1, same port number, on a thread of its own.
class Echo {
 public:
  Echo() : tcp_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
           udp_(io_, {asio::ip::make_address("127.0.0.1"), tcp_.local_endpoint().port()}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    asio::co_spawn(io_, EchoUDP(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Echo() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return tcp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = co_await tcp_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, EchoTCP(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> EchoTCP(asio::ip::tcp::socket s) {
    char buf[512];
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> EchoUDP() {
    char buf[512];
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await udp_.async_send_to(asio::buffer(buf, n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::socket udp_;
  std::thread thread_;
};

// Knows one name; counts its lookups.
class OneNameResolver final : public resolver::Resolver {
 public:
  int lookups = 0;
  bool Invalid() const override { return true; }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr, std::string h) override {
    if (auto ip = netip::Addr::Parse(h)) co_return std::vector<netip::Addr>{*ip};
    ++lookups;
    if (h != "dns.test") co_return Unexpected(resolver::ErrCouldNotFindIP);
    co_return std::vector<netip::Addr>{*netip::Addr::Parse("127.0.0.1")};
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(ContextPtr c,
                                                               std::string h) override {
    return LookupIP(std::move(c), std::move(h));
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(ContextPtr,
                                                               std::string) override {
    co_return std::vector<netip::Addr>{};
  }
};

asio::awaitable<std::string> Ping(net::ConnPtr c) {
  const std::string msg = "ping";
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  if (!co_await c->Write(out)) co_return "write failed";
  std::array<uint8_t, 64> buf;
  auto n = co_await c->Read(buf);
  if (!n) co_return "read failed";
  co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
}

class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<statistic::Manager>();
    SetManager(manager_);
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(process::FindProcessMode::kOff);
    // The engine's status gate is not the DNS dialer's concern.
    OnSuspend();
    proxy_ = testing::NewProxy("P", AdapterType::kSocks5);
    tcp_only_ = testing::NewProxy("T", AdapterType::kHttp, {}, /*udp=*/false);
    direct_ = testing::NewProxy("DIRECT", AdapterType::kDirect);
    UpdateProxies({{"DIRECT", direct_}, {"P", proxy_}, {"T", tcp_only_}}, {});
    auto r = rules::ParseRule("DOMAIN", "other.test", "DIRECT", {}, nullptr);
    auto last = rules::ParseRule("MATCH", "", "P", {}, nullptr);
    UpdateRules({*r, *last}, {}, {});
  }
  void TearDown() override {
    SetManager(nullptr);
    UpdateRules({}, {}, {});
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(echo_.port()); }

  Echo echo_;
  statistic::ManagerPtr manager_;
  std::shared_ptr<testing::TestProxy> proxy_, tcp_only_, direct_;
  std::shared_ptr<OneNameResolver> resolver_ = std::make_shared<OneNameResolver>();
};

TEST_F(DNSDialerTest, RulesSendTheUpstreamThroughTheMatchedProxyListedButNotCounted) {
  asio::io_context io;
  auto d = NewDNSDialer(resolver_, nullptr, "RULES");
  for (std::string net : {"tcp", "udp"}) {
    SCOPED_TRACE(net);
    int dials = proxy_->dials + proxy_->listens;
    auto c = RunCo(io, d->DialContext(Background(), net, Addr()));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(RunCo(io, Ping(*c)), "ping");
    EXPECT_EQ(proxy_->dials + proxy_->listens, dials + 1);

    auto snap = manager_->Snapshot();
    ASSERT_EQ(snap.Connections.size(), 1u);
    const auto& info = *snap.Connections[0];
    EXPECT_EQ(info.Rule, "Match");
    EXPECT_EQ(info.Chain.String(), "P");
    EXPECT_EQ(info.Metadata->Type, constant::Type::kInner);
    EXPECT_GT(info.UploadTotal.load(), 0);
    EXPECT_EQ(manager_->Total(), std::make_pair(int64_t{0}, int64_t{0}));

    // Closing it from the connection list closes the client's connection.
    manager_->Get(info.UUID.String())->Close();
    EXPECT_EQ(manager_->Count(), 0u);
    EXPECT_NE(RunCo(io, Ping(*c)), "ping");
  }
}

TEST_F(DNSDialerTest, NamedProxyAdapterAndUDPSupport) {
  asio::io_context io;
  // By name: goes through the proxy even though the rules would not.
  auto by_name = NewDNSDialer(resolver_, nullptr, "P");
  auto c = RunCo(io, by_name->DialContext(Background(), "tcp4", Addr()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(RunCo(io, Ping(*c)), "ping");
  EXPECT_EQ(proxy_->dials, 1);
  EXPECT_EQ(manager_->Snapshot().Connections[0]->Metadata->SpecialProxy, "P");
  (*c)->Close();

  // A given adapter wins over the name.
  auto given = NewDNSDialer(resolver_, direct_, "P");
  auto g = RunCo(io, given->DialContext(Background(), "tcp", Addr()));
  ASSERT_TRUE(g);
  EXPECT_EQ(direct_->dials, 1);
  EXPECT_EQ(proxy_->dials, 1);
  (*g)->Close();

  auto no_udp = NewDNSDialer(resolver_, nullptr, "T");
  auto u = RunCo(io, no_udp->DialContext(Background(), "udp", Addr()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "proxy adapter [T] UDP is not supported");
  auto l = RunCo(io, no_udp->ListenPacket(Background(), "udp", Addr()));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "proxy adapter [T] UDP is not supported");
}

TEST_F(DNSDialerTest, DirectWaysResolveWithTheDialersResolverAndBindTheNamedInterface) {
  asio::io_context io;
  auto port = std::to_string(echo_.port());
  // No proxy: a host name over UDP is resolved first and dialled by address.
  auto plain = NewDNSDialer(resolver_, nullptr, "");
  auto u = RunCo(io, plain->DialContext(Background(), "udp", "dns.test:" + port));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(RunCo(io, Ping(*u)), "ping");
  EXPECT_EQ(resolver_->lookups, 1);
  auto t = RunCo(io, plain->DialContext(Background(), "tcp", "dns.test:" + port));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(RunCo(io, Ping(*t)), "ping");
  EXPECT_EQ(resolver_->lookups, 2);
  auto bad = RunCo(io, plain->DialContext(Background(), "udp", "nowhere.test:" + port));
  EXPECT_FALSE(bad);
  EXPECT_EQ(manager_->Count(), 0u);

  // A name that is no proxy is the interface to bind to.
  auto lo = NewDNSDialer(resolver_, nullptr, "lo");
  auto c = RunCo(io, lo->DialContext(Background(), "tcp", Addr()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(RunCo(io, Ping(*c)), "ping");
  auto pc = RunCo(io, lo->ListenPacket(Background(), "udp", "dns.test:" + port));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto missing = NewDNSDialer(resolver_, nullptr, "nosuchif0");
  EXPECT_FALSE(RunCo(io, missing->DialContext(Background(), "tcp", Addr())));
  EXPECT_FALSE(RunCo(io, missing->DialContext(Background(), "udp", Addr())));
  EXPECT_EQ(proxy_->dials + proxy_->listens, 0);
}

}  // namespace
}  // namespace quarl::tunnel
