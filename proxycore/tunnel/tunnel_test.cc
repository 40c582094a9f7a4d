#include "proxycore/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/resolver/hosts.h"
#include "proxycore/component/sniffer/dispatcher.h"
#include "proxycore/rules/parser.h"
#include "proxycore/rules/wrapper/wrapper.h"
#include "proxycore/tunnel/testing.h"
#include "proxycore/tunnel/udp.h"

namespace quarl::tunnel {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using net::testing::RunCo;
using namespace std::chrono_literals;

constant::RulePtr Rule(std::string_view tp, std::string_view payload, std::string_view target) {
  auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
  EXPECT_TRUE(r) << tp;
  return *r;
}

// A loopback echo server on its own thread.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
                 udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
                 udp2_(io_, {asio::ip::make_address("127.0.0.2"), udp_.local_endpoint().port()}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    asio::co_spawn(io_, EchoUDP(udp_), asio::detached);
    asio::co_spawn(io_, EchoUDP(udp2_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  uint16_t udp_port() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(asio::ip::tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    }
  }
  static asio::awaitable<void> EchoUDP(asio::ip::udp::socket& udp_) {
    char buf[2048];
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await udp_.async_send_to(asio::buffer(buf, n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::udp::socket udp_, udp2_;
  std::thread thread_;
};

class FakeEnhancer final : public Enhancer {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const netip::Addr& ip) const override {
    return netip::Prefix::Parse("198.18.0.0/16")->Contains(ip);
  }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    if (ip.String() == "198.18.0.9") return "echo.test";
    return std::nullopt;
  }
};

// An outbound that refuses writes and ends reads, as the REJECT outbound does,
// and wants the client's first bytes as its first write.
class RejectConn final : public constant::Conn, public net::HandshakeDeferrer {
 public:
  explicit RejectConn(asio::any_io_executor ex) : ex_(ex) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return Unexpected(ErrEOF); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Unexpected(ErrClosed);
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<void> CloseWrite() override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  bool NeedHandshake() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a); }
  constant::Chain Chains() const override { return chain_.Chains(); }
  constant::Chain ProviderChains() const override { return chain_.ProviderChains(); }
  std::string RemoteDestination() const override { return ""; }

 private:
  asio::any_io_executor ex_;
  constant::ChainRecorder chain_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<statistic::Manager>();
    SetManager(manager_);
    direct_ = testing::NewProxy("DIRECT", AdapterType::kDirect);
    reject_ = testing::NewProxy(
        "REJECT", AdapterType::kReject,
        [](ContextPtr, constant::MetadataPtr) -> asio::awaitable<Result<constant::ConnPtr>> {
          co_return std::make_shared<RejectConn>(co_await asio::this_coro::executor);
        });
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(process::FindProcessMode::kOff);
    SetDefaultEnhancer(nullptr);
    Install({});
    OnRunning();
  }
  void TearDown() override {
    SetManager(nullptr);
    SetDefaultEnhancer(nullptr);
    resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>());
  }
  void Install(std::vector<constant::ProxyPtr> extra, RuleList rules = {}) {
    ProxyTable t{{"DIRECT", direct_}, {"GLOBAL", direct_}, {"REJECT", reject_}};
    for (auto& p : extra) t[p->Name()] = p;
    UpdateProxies(std::move(t), {});
    UpdateRules(std::move(rules), {}, {});
  }
  static constant::MetadataPtr To(std::string host_or_ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::kSocks5;
    m->SrcIP = *netip::Addr::Parse("127.0.0.1");
    m->SrcPort = 40000;
    EXPECT_TRUE(m->SetRemoteAddress(fmt::format("{}:{}", host_or_ip, port)));
    return m;
  }
  // Hands one end of a loopback pair to the engine, writes `out` on the other
  // end and reads until end of stream; gives what came back.
  std::string RoundTrip(constant::MetadataPtr m, std::string out) {
    asio::io_context io;
    auto [client, inbound] = net::testing::ConnPair(io);
    std::string back;
    bool done = false;
    RunCo(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(io, Default()->HandleTCPConnAsync(inbound, m),
                     [&](std::exception_ptr) { done = true; });
      if (!out.empty()) {
        co_await client->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      }
      std::array<uint8_t, 256> buf;
      while (back.size() < out.size() || out.empty()) {
        auto n = co_await client->Read(buf);
        if (!n) break;
        back.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      client->Close();
      // The road returns once both sides are closed.
      asio::steady_timer t(io);
      while (!done) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }());
    return back;
  }

  EchoServer echo_;
  statistic::ManagerPtr manager_;
  std::shared_ptr<testing::TestProxy> direct_, reject_;
};

TEST_F(EngineTest, EchoThroughDirectIsTrackedAndCounted) {
  EXPECT_EQ(RoundTrip(To("127.0.0.1", echo_.port()), "hello engine"), "hello engine");
  EXPECT_EQ(direct_->dials.load(), 1);
  // The tracker leaves once the relay is done.
  for (int i = 0; i < 100 && manager_->Count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(manager_->Count(), 0u);
  EXPECT_EQ(manager_->Total(), (std::pair<int64_t, int64_t>(12, 12)));
  EXPECT_EQ(manager_->TotalTraffic(true), (std::pair<int64_t, int64_t>(0, 0)));
}

TEST_F(EngineTest, RejectRuleClosesTheClientEvenThoughItsWriteFails) {
  Install({}, {Rule("DOMAIN", "blocked.test", "REJECT")});
  EXPECT_EQ(RoundTrip(To("blocked.test", 443), ""), "");
  EXPECT_EQ(reject_->dials.load(), 1);  // the failed early write is no reason to retry
  EXPECT_EQ(direct_->dials.load(), 0);
}

// An inbound that speaks on the outbound itself gets the connection the
// rules chose, counted like a whole road; engine state and rule failures
// come back as errors, and sniffing sends the caller to the whole road.
TEST_F(EngineTest, DialTCPHandsOutTheRoutedCountedConnection) {
  asio::io_context io;
  auto echo = RunCo(io, Default()->DialTCP(To("127.0.0.1", echo_.port())));
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(direct_->dials.load(), 1);
  EXPECT_EQ(manager_->Count(), 1u);
  auto back = RunCo(io, [&]() -> asio::awaitable<std::string> {
    std::string hello = "hello";
    co_await (*echo)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    std::array<uint8_t, 16> buf{};
    auto n = co_await (*echo)->Read(buf);
    co_return n ? std::string(buf.begin(), buf.begin() + *n) : std::string("error");
  }());
  EXPECT_EQ(back, "hello");
  (void)(*echo)->Close();
  EXPECT_EQ(manager_->Count(), 0u);
  EXPECT_EQ(manager_->Total(), (std::pair<int64_t, int64_t>(5, 5)));

  Install({}, {Rule("DOMAIN", "blocked.test", "REJECT")});
  auto rejected = RunCo(io, Default()->DialTCP(To("blocked.test", 80)));
  ASSERT_TRUE(rejected);  // REJECT hands out a connection that ends at once
  EXPECT_EQ(reject_->dials.load(), 1);
  (void)(*rejected)->Close();

  OnSuspend();
  EXPECT_FALSE(RunCo(io, Default()->DialTCP(To("127.0.0.1", echo_.port()))));
  OnRunning();

  sniffer::Config c;
  c.Enable = true;
  c.Sniffers[constant::sniffer::Type::kHTTP] = {true, {}};
  UpdateSniffer(sniffer::NewDispatcher(c).dispatcher);
  ASSERT_TRUE(Sniffing());
  auto sniffing = RunCo(io, Default()->DialTCP(To("127.0.0.1", echo_.port())));
  UpdateSniffer(nullptr);
  ASSERT_FALSE(sniffing);
  EXPECT_TRUE(sniffing.error().Is(ErrNoSupport));
  EXPECT_EQ(direct_->dials.load(), 1);
}

TEST_F(EngineTest, StatusGate) {
  struct Case {
    void (*set)();
    constant::Type type;
    bool served;
  };
  for (auto c : {Case{OnSuspend, constant::Type::kInner, false},
                 Case{OnInnerLoading, constant::Type::kSocks5, false},
                 Case{OnInnerLoading, constant::Type::kInner, true},
                 Case{OnRunning, constant::Type::kSocks5, true}}) {
    c.set();
    auto m = To("127.0.0.1", echo_.port());
    m->Type = c.type;
    EXPECT_EQ(RoundTrip(m, "x"), c.served ? "x" : "");
  }
}

TEST_F(EngineTest, FakeIPDestinationIsRoutedByName) {
  SetDefaultEnhancer(std::make_shared<FakeEnhancer>());
  std::string dialled_host;
  auto by_name = testing::NewProxy(
      "BYNAME", AdapterType::kSocks5,
      [&](ContextPtr ctx, constant::MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
        dialled_host = m->Host;
        auto c = co_await dialer::DialContext(ctx, "tcp",
                                              fmt::format("127.0.0.1:{}", echo_.port()));
        if (!c) co_return Unexpected(c.error());
        co_return std::make_shared<testing::OutConn>(*c);
      });
  Install({by_name}, {Rule("DOMAIN", "echo.test", "BYNAME")});
  auto m = To("198.18.0.9", 80);
  EXPECT_EQ(RoundTrip(m, "abc"), "abc");
  EXPECT_EQ(dialled_host, "echo.test");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::kFakeIP);
  EXPECT_FALSE(m->DstIP.IsValid());

  // A fake address without a record is given up (nothing to sniff here).
  EXPECT_EQ(RoundTrip(To("198.18.0.77", 80), "abc"), "");
  EXPECT_EQ(by_name->dials.load(), 1);
  EXPECT_EQ(direct_->dials.load(), 0);
}

TEST_F(EngineTest, RetriesWithBackoffAndStopsOnIncurableErrors) {
  struct Case {
    Error err;
    int fail_times;
    int want_dials;
    bool served;
  };
  const Error cant_find = resolver::ErrCouldNotFindIP;
  for (const auto& c : {Case{ErrDeadlineExceeded, 3, 4, true},
                        Case{Wrap(cant_find, "dial example.test"), 3, 1, false},
                        Case{Wrap(resolver::ErrIPv6Disabled, "dial"), 3, 1, false}}) {
    int calls = 0;
    auto flaky = testing::NewProxy(
        "FLAKY", AdapterType::kSocks5,
        [&](ContextPtr ctx, constant::MetadataPtr) -> asio::awaitable<Result<constant::ConnPtr>> {
          if (++calls <= c.fail_times) co_return Unexpected(c.err);
          auto conn = co_await dialer::DialContext(ctx, "tcp",
                                                   fmt::format("127.0.0.1:{}", echo_.port()));
          if (!conn) co_return Unexpected(conn.error());
          co_return std::make_shared<testing::OutConn>(*conn);
        });
    Install({flaky}, {Rule("MATCH", "", "FLAKY")});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RoundTrip(To("example.test", 80), "z"), c.served ? "z" : "");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, c.want_dials) << c.err.Message();
    // Three waits: 10 ms, then up to 20 and 40 ms.
    if (c.served) {
      EXPECT_GE(took, 30ms);
    }
  }
}

TEST_F(EngineTest, DialGivesUpWithinTheFiveSecondDeadline) {
  auto never = testing::NewProxy(
      "NEVER", AdapterType::kSocks5,
      [](ContextPtr, constant::MetadataPtr) -> asio::awaitable<Result<constant::ConnPtr>> {
        co_return Unexpected(ErrDeadlineExceeded);
      });
  Install({never}, {Rule("MATCH", "", "NEVER")});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RoundTrip(To("example.test", 80), "z"), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(never->dials.load(), 10);  // 10 ms + ... + 1 s waits stay under 5 s
  EXPECT_LT(took, 5500ms);
}

TEST(RetryDelay, UniformWithinTheDoublingBound) {
  EXPECT_EQ(RetryDelay(0), 10ms);
  for (int n = 1; n < 12; ++n) {
    auto top = n >= 7 ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(10ms * (1 << n));
    for (int i = 0; i < 50; ++i) {
      auto d = RetryDelay(n);
      EXPECT_GE(d, 10ms);
      EXPECT_LE(d, top);
    }
  }
}

// ---- the outbound choice ----

class CountingResolver final : public resolver::Resolver {
 public:
  std::atomic<int> lookups{0};
  bool Invalid() const override { return true; }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr, std::string) override {
    ++lookups;
    co_return Unexpected(resolver::ErrCouldNotFindIP);
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(ContextPtr c, std::string h) override {
    return LookupIP(c, h);
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(ContextPtr c, std::string h) override {
    return LookupIP(c, h);
  }
};

TEST_F(EngineTest, OutboundChoice) {
  auto p = testing::NewProxy("P", AdapterType::kSocks5, {}, /*udp=*/false);
  auto pass = testing::NewProxy("PASS", AdapterType::kPass);
  auto group = testing::NewProxy("G", AdapterType::kSelector);
  group->SetUnwrap(pass);
  Install({p, pass, group}, {Rule("DOMAIN", "pass.test", "G"), Rule("DOMAIN", "pass.test", "P"),
                             Rule("DOMAIN", "udp.test", "P"), Rule("DOMAIN", "gone.test", "NOPE"),
                             Rule("IP-CIDR", "1.0.0.0/8", "P"), Rule("IP-CIDR", "2.0.0.0/8", "P")});
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (bool async : {false, true}) {
  SCOPED_TRACE(async ? "async" : "blocking");
  auto choose = [&](constant::MetadataPtr m) {
    if (!async) return ResolveMetadataBlocking(*m, io.get_executor());
    return asio::co_spawn(io, ResolveMetadata(m), asio::use_future).get();
  };

  auto c = choose(To("pass.test", 1));  // the group uses a Pass proxy: next rule
  EXPECT_EQ(c->proxy, p);
  auto udp = To("udp.test", 1);
  udp->NetWork = constant::NetWork::kUDP;  // P has no UDP: falls through to DIRECT
  EXPECT_EQ(choose(udp)->proxy, direct_);
  EXPECT_EQ(choose(udp)->rule, nullptr);
  EXPECT_EQ(choose(To("gone.test", 1))->proxy, direct_);

  auto special = To("pass.test", 1);
  special->SpecialProxy = "missing";
  EXPECT_EQ(choose(special).error().Message(), "proxy missing not found");

  // Two rules that need the address cost one lookup, failed or not.
  auto r = std::make_shared<CountingResolver>();
  SetDefaultResolver(r);
  EXPECT_EQ(choose(To("unknown.test", 1))->proxy, direct_);
  EXPECT_EQ(r->lookups.load(), 1);
  SetDefaultResolver(nullptr);

  SetMode(TunnelMode::kGlobal);
  SetFindProcessMode(process::FindProcessMode::kAlways);
  int finds = 0;
  SetProcessFinder([&](std::string_view, const netip::Addr&, uint16_t)
                       -> Result<process::ProcessInfo> {
    ++finds;
    return process::ProcessInfo{1000, "/usr/bin/curl"};
  });
  auto g = To("pass.test", 1);
  EXPECT_EQ(choose(g)->proxy, direct_);  // GLOBAL
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(g->Process, "curl");
  SetProcessFinder(nullptr);
  SetMode(TunnelMode::kRule);
  SetFindProcessMode(process::FindProcessMode::kOff);
  }
  guard.reset();
  runner.join();
}

// Knows a few names; counts every lookup.
class TableResolver final : public resolver::Resolver {
 public:
  std::atomic<int> lookups{0};
  bool Invalid() const override { return true; }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(ContextPtr, std::string h) override {
    ++lookups;
    static const std::map<std::string, std::string> table{
        {"ip.test", "10.1.0.1"}, {"and.test", "10.2.0.2"}, {"chain.test", "10.3.0.3"},
        {"nores.test", "10.4.0.4"}};
    auto it = table.find(h);
    if (it == table.end()) co_return Unexpected(resolver::ErrCouldNotFindIP);
    co_return std::vector<netip::Addr>{*netip::Addr::Parse(it->second)};
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv4(ContextPtr c, std::string h) override {
    return LookupIP(c, h);
  }
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIPv6(ContextPtr c, std::string h) override {
    return LookupIP(c, h);
  }
};

// The walk on the connection's coroutine suspends for lookups and runs the
// asking rule again; it must choose exactly as the blocking walk, look up no
// more often, and count each wrapped rule once per connection.
TEST_F(EngineTest, AsyncWalkChoosesAsTheBlockingWalk) {
  std::vector<constant::ProxyPtr> targets;
  for (auto n : {"A", "B", "C", "D", "E", "F"}) {
    targets.push_back(testing::NewProxy(n, AdapterType::kSocks5));
  }
  auto rule_list = [] {
    RuleList out;
    for (auto [tp, payload, target] : std::vector<std::array<const char*, 3>>{
             {"DOMAIN", "d.test", "A"},
             {"IP-CIDR", "10.1.0.0/16", "B"},
             {"PROCESS-NAME", "curl", "C"},
             {"AND", "((DOMAIN-SUFFIX,and.test),(IP-CIDR,10.2.0.0/16))", "D"},
             // The process is asked for only once the address is known.
             {"AND", "((IP-CIDR,10.3.0.0/16),(PROCESS-NAME,wget))", "E"},
             {"IP-CIDR", "10.4.0.0/16", "F"}}) {
      out.push_back(std::make_shared<rules::wrapper::RuleWrapper>(Rule(tp, payload, target)));
    }
    return out;
  };
  struct Case {
    std::string dst;
    uint16_t src_port;
    std::string want;
  } cases[] = {
      {"d.test", 1, "A"},        {"ip.test", 1, "B"},       {"10.1.2.3", 1, "B"},
      {"unknown.test", 40001, "C"}, {"and.test", 1, "D"},   {"chain.test", 40002, "E"},
      {"chain.test", 40001, "C"}, {"chain.test", 1, "DIRECT"}, {"nores.test", 1, "F"},
      {"unknown.test", 1, "DIRECT"},
  };
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> finds{0};
  SetProcessFinder([&](std::string_view, const netip::Addr&, uint16_t port)
                       -> Result<process::ProcessInfo> {
    ++finds;
    if (port == 40001) return process::ProcessInfo{1000, "/usr/bin/curl"};
    if (port == 40002) return process::ProcessInfo{1000, "/usr/bin/wget"};
    return Unexpected(process::ErrNotFound);
  });
  SetFindProcessMode(process::FindProcessMode::kStrict);

  struct Outcome {
    std::vector<std::string> lines;
    int lookups = 0, finds = 0;
    std::vector<std::pair<uint64_t, uint64_t>> counts;
  };
  auto run = [&](bool async) {
    auto rules = rule_list();
    Install(targets, rules);
    auto r = std::make_shared<TableResolver>();
    SetDefaultResolver(r);
    finds = 0;
    Outcome out;
    for (const auto& c : cases) {
      auto m = To(c.dst, 1);
      m->SrcPort = c.src_port;
      auto choice = async ? asio::co_spawn(io, ResolveMetadata(m), asio::use_future).get()
                          : ResolveMetadataBlocking(*m, io.get_executor());
      EXPECT_TRUE(choice) << c.dst;
      if (!choice) continue;
      EXPECT_EQ(choice->proxy->Name(), c.want) << c.dst << " from " << c.src_port;
      out.lines.push_back(fmt::format("{} {} {} {}", choice->proxy->Name(),
                                      choice->rule ? choice->rule->Payload() : "-",
                                      m->DstIP.String(), m->Process));
    }
    out.lookups = r->lookups;
    out.finds = finds;
    for (auto& rule : rules) {
      auto w = std::dynamic_pointer_cast<constant::RuleWrapper>(rule);
      out.counts.emplace_back(w->HitCount(), w->MissCount());
    }
    return out;
  };
  auto blocking = run(false);
  auto async = run(true);
  EXPECT_EQ(async.lines, blocking.lines);
  EXPECT_EQ(async.lookups, blocking.lookups);
  EXPECT_EQ(async.finds, blocking.finds);
  EXPECT_EQ(async.counts, blocking.counts);
  EXPECT_EQ(blocking.counts[1], std::make_pair(uint64_t{2}, uint64_t{7}));

  // With a process rule switched off, the walk neither asks for the process
  // nor counts the rule.
  auto rules = rule_list();
  Install(targets, rules);
  std::dynamic_pointer_cast<constant::RuleWrapper>(rules[2])->SetDisabled(true);
  finds = 0;
  auto m = To("unknown.test", 40001);
  m->SrcPort = 40001;
  EXPECT_EQ(asio::co_spawn(io, ResolveMetadata(m), asio::use_future).get()->proxy, direct_);
  EXPECT_EQ(finds, 0);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(rules[2])->MissCount(), 0u);

  SetDefaultResolver(nullptr);
  SetProcessFinder(nullptr);
  SetFindProcessMode(process::FindProcessMode::kOff);
  guard.reset();
  runner.join();
}

TEST_F(EngineTest, MetadataPreparation) {
  auto m = To("10.0.0.1", 1);
  m->Host = "10.0.0.1";
  m->DstIP = *netip::Addr::Parse("::ffff:10.0.0.2");
  FixMetadata(*m);
  EXPECT_EQ(m->DstIP.String(), "10.0.0.1");
  EXPECT_TRUE(m->Host.empty());

  SetDefaultEnhancer(std::make_shared<FakeEnhancer>());
  auto fake = To("198.18.0.5", 1);
  EXPECT_EQ(PreHandleMetadata(*fake).error().Message(), "fake DNS record 198.18.0.5 missing");
}

TEST(Mode, ParseAndPrint) {
  EXPECT_EQ(*ParseTunnelMode("GLOBAL"), TunnelMode::kGlobal);
  EXPECT_EQ(ParseTunnelMode("auto").error().Message(), "invalid mode");
  EXPECT_EQ(String(static_cast<TunnelMode>(9)), "Unknown");
}

TEST(Sniffing, CannotBeSwitchedOnWithoutAnEnabledDispatcher) {
  UpdateSniffer(sniffer::NewDispatcher(sniffer::Config{}).dispatcher);
  SetSniffing(true);
  EXPECT_FALSE(Sniffing());
  UpdateSniffer(nullptr);
}

// ---- UDP ----

class TestPacket final : public constant::UDPPacket {
 public:
  struct Sink {
    std::mutex mu;
    std::vector<std::pair<std::string, net::Socksaddr>> replies;
    std::atomic<int> drops{0};
  };
  TestPacket(std::string data, net::Socksaddr src, std::shared_ptr<Sink> sink)
      : data_(std::move(data)), src_(std::move(src)), sink_(std::move(sink)) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  void Drop() override { ++sink_->drops; }
  net::Socksaddr LocalAddr() const override { return src_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> d,
                                            net::Socksaddr from) override {
    std::lock_guard lock(sink_->mu);
    sink_->replies.emplace_back(std::string(d.begin(), d.end()), from);
    co_return d.size();
  }

 private:
  std::string data_;
  net::Socksaddr src_;
  std::shared_ptr<Sink> sink_;
};

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST_F(EngineTest, UDPEchoThroughTheNatTableWithFakeIPMappedBack) {
  EXPECT_EQ(UDPQueueCount(), std::max(4u, std::thread::hardware_concurrency()));
  SetDefaultEnhancer(std::make_shared<FakeEnhancer>());
  trie::DomainTrie<resolver::HostValue> hosts;
  hosts.Insert("echo.test", *resolver::NewHostValue("127.0.0.1"));
  resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>(std::move(hosts)));
  // Long enough that a loaded machine's late 100 ms sleeps never end the
  // flow between sends, short enough to watch it end.
  SetUDPTimeout(1s);
  auto sink = std::make_shared<TestPacket::Sink>();
  net::Socksaddr src{*netip::Addr::Parse("10.0.0.2"), {}, 5000};
  auto send = [&](std::string text, std::string dst, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->Type = constant::Type::kTun;
    m->SrcIP = src.addr;
    m->SrcPort = src.port;
    m->DstIP = *netip::Addr::Parse(dst);
    m->DstPort = port;
    Default()->HandleUDPPacket(std::make_shared<TestPacket>(text, src, sink), m);
  };
  send("one", "198.18.0.9", echo_.udp_port());
  send("two", "127.0.0.2", echo_.udp_port());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(sink->mu);
    return sink->replies.size() == 2;
  }, 3s));
  {
    std::lock_guard lock(sink->mu);
    std::map<std::string, std::string> from;
    for (auto& [d, f] : sink->replies) from[d] = f.String();
    EXPECT_EQ(from["one"], fmt::format("198.18.0.9:{}", echo_.udp_port()));
    EXPECT_EQ(from["two"], fmt::format("127.0.0.2:{}", echo_.udp_port()));
  }
  EXPECT_EQ(direct_->listens.load(), 1);  // one flow, one outbound for both destinations
  EXPECT_EQ(manager_->Count(), 1u);
  EXPECT_EQ(manager_->Total().first, 6);

  // Traffic renews the idle deadline; silence ends the flow.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    send("k", "127.0.0.1", echo_.udp_port());
  }
  EXPECT_EQ(manager_->Count(), 1u);
  EXPECT_EQ(direct_->listens.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return manager_->Count() == 0; }, 5s));
  send("again", "127.0.0.1", echo_.udp_port());
  EXPECT_TRUE(WaitFor([&] { return direct_->listens.load() == 2; }, 3s));
  WaitFor([&] { return manager_->Count() == 0; }, 5s);
  // Every packet released exactly once (the last one as its flow winds down).
  WaitFor([&] { return sink->drops.load() >= 9; }, 3s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->drops.load(), 9);
  SetUDPTimeout(60s);
}

TEST_F(EngineTest, UDPDroppedWhileSuspended) {
  OnSuspend();
  auto sink = std::make_shared<TestPacket::Sink>();
  auto m = To("127.0.0.1", echo_.udp_port());
  m->NetWork = constant::NetWork::kUDP;
  net::Socksaddr src{*netip::Addr::Parse("10.0.0.3"), {}, 5001};
  Default()->HandleUDPPacket(std::make_shared<TestPacket>("x", src, sink), m);
  EXPECT_TRUE(WaitFor([&] { return sink->drops.load() == 1; }, 2s));
  EXPECT_EQ(direct_->listens.load(), 0);
}

}  // namespace
}  // namespace quarl::tunnel
