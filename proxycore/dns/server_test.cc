#include "proxycore/dns/server.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/component/resolver/hosts.h"
#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"
#include "tests/testing/require.h"

namespace quarl::dns {
namespace {

using testing::FakeClient;
using testing::Reply;
using testing::RunCo;
using namespace std::chrono_literals;

struct Chain {
  std::shared_ptr<FakeClient> upstream;
  DNSResolverPtr resolver;
  EnhancerPtr enh;
  Handler handler;
  std::shared_ptr<fakeip::Pool> pool;

  Chain(constant::DNSMode mode, int fake_ttl = 1, bool ipv6 = false,
        std::shared_ptr<const fakeip::Skipper> skipper = nullptr) {
    upstream = std::make_shared<FakeClient>([](const Msg& m) {
      if (m.question[0].qtype == kTypeMX) return Result<Msg>(Reply(m, {}));
      return Result<Msg>(Reply(m, {{"192.0.2.80", 300}}));
    });
    Resolver::Parts p;
    p.main = {upstream};
    p.ipv6 = ipv6;
    resolver = std::make_shared<Resolver>(std::move(p));
    if (mode == constant::DNSMode::kFakeIP) {
      pool = std::shared_ptr<fakeip::Pool>(
          std::move(*fakeip::Pool::New(*netip::Prefix::Parse("198.18.0.0/16"), 1000)));
    }
    enh = std::make_shared<ResolverEnhancer>(ipv6, mode, pool, nullptr, skipper, fake_ttl, true);
    handler = newHandler(resolver, enh);
  }

  std::pair<Result<Msg>, std::string> Ask(std::string name, uint16_t type) {
    asio::io_context io;
    Service svc(handler);
    std::string tp;
    auto r = RunCo(io, svc.ServeMsg(Background(), NewQuery(name, type), &tp));
    return {std::move(r), tp};
  }
};

void InstallHosts(std::vector<std::pair<std::string, std::string>> entries) {
  trie::DomainTrie<resolver::HostValue> t;
  for (auto& [k, v] : entries) ASSERT_TRUE(t.Insert(k, *resolver::NewHostValue(v)));
  resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>(std::move(t)));
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHosts({{"router.lan", "192.168.1.1"},
                  {"a.test", "b.test"},
                  {"c.test", "d.test"},
                  {"d.test", "10.0.0.4"}});
  }
  void TearDown() override { resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>()); }
};

TEST_F(HandlerTest, FakeIPModeStages) {
  Chain c(constant::DNSMode::kFakeIP, /*fake_ttl=*/0);
  auto [host, tp1] = c.Ask("router.lan.", kTypeA);
  ASSERT_TRUE(host);
  EXPECT_EQ(tp1, "host");
  ASSERT_EQ(host->answer.size(), 1u);
  EXPECT_EQ(host->answer[0].ttl, 10u);
  EXPECT_EQ(msgToIP(*host)[0].String(), "192.168.1.1");
  EXPECT_TRUE(host->header.authoritative);

  auto [fake, tp2] = c.Ask("www.example.", kTypeA);
  ASSERT_TRUE(fake);
  EXPECT_EQ(tp2, "fakeip");
  auto ip = msgToIP(*fake).at(0);
  EXPECT_TRUE(c.pool->IPNet().Contains(ip));
  EXPECT_EQ(fake->answer[0].ttl, 1u);  // a configured TTL of 0 becomes 1
  EXPECT_EQ(c.enh->FindHostByIP(ip), "www.example");
  EXPECT_TRUE(c.enh->IsFakeIP(ip));
  EXPECT_TRUE(c.enh->IsExistFakeIP(ip));

  for (uint16_t t : {kTypeAAAA, kTypeHTTPS}) {
    auto [empty, tp] = c.Ask("www.example.", t);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->answer.empty());
    EXPECT_EQ(empty->header.rcode, kRcodeSuccess);
  }
  EXPECT_EQ(c.upstream->calls, 0);
  auto [mx, tp3] = c.Ask("www.example.", kTypeMX);
  ASSERT_TRUE(mx);
  EXPECT_EQ(tp3, "raw");
  EXPECT_EQ(c.upstream->calls, 1);
}

TEST_F(HandlerTest, SkippedNamesMapRealAddressesBack) {
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Host = {[](std::string_view h) { return h.ends_with("real.test"); }};
  Chain c(constant::DNSMode::kFakeIP, 1, false, skipper);
  auto [a, tp] = c.Ask("one.real.test.", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(tp, "raw");
  auto ip = *netip::Addr::Parse("192.0.2.80");
  EXPECT_EQ(c.enh->FindHostByIP(ip), "one.real.test");
  c.resolver->ClearCache();
  c.Ask("two.real.test.", kTypeA);
  EXPECT_EQ(c.enh->FindHostByIP(ip), "two.real.test");
}

TEST_F(HandlerTest, HostAliases) {
  Chain c(constant::DNSMode::kNormal);
  auto [a, tp] = c.Ask("a.test.", kTypeA);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->answer.size(), 2u);
  EXPECT_EQ(a->answer[0].type, kTypeCNAME);
  EXPECT_EQ(a->answer[0].ttl, 10u);
  EXPECT_EQ(RdataName(a->answer[0]), "b.test.");
  EXPECT_EQ(a->question[0].name, "a.test.");
  EXPECT_EQ(msgToIP(*a)[0].String(), "192.0.2.80");

  auto [cn, tp2] = c.Ask("c.test.", kTypeCNAME);
  ASSERT_TRUE(cn);
  ASSERT_EQ(cn->answer.size(), 1u);
  EXPECT_EQ(cn->answer[0].ttl, 10u);
  EXPECT_EQ(RdataName(cn->answer[0]), "d.test.");

  // IPv6 off: AAAA gets an empty answer without asking upstream.
  int before = c.upstream->calls;
  auto [v6, tp3] = c.Ask("x.test.", kTypeAAAA);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->answer.empty());
  EXPECT_EQ(c.upstream->calls, before);
  asio::io_context io;
  auto none = RunCo(io, Service(c.handler).ServeMsg(Background(), Msg{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "at least one question is required");
}

TEST(Enhancer, PatchFromCarriesMappingsAndPoolsOver) {
  auto mk = [] {
    return std::shared_ptr<fakeip::Pool>(
        std::move(*fakeip::Pool::New(*netip::Prefix::Parse("198.18.0.0/16"), 1000)));
  };
  auto old_pool = mk();
  ResolverEnhancer old_enh(false, constant::DNSMode::kFakeIP, old_pool, nullptr, nullptr, 1, false);
  auto fake = old_pool->Lookup("kept.test");
  old_enh.InsertHostByIP(*netip::Addr::Parse("192.0.2.5"), "mapped.test");
  ResolverEnhancer fresh(false, constant::DNSMode::kFakeIP, mk(), nullptr, nullptr, 1, false);
  fresh.PatchFrom(old_enh);
  EXPECT_EQ(fresh.FindHostByIP(fake), "kept.test");
  EXPECT_EQ(fresh.pool()->Lookup("kept.test"), fake);
  EXPECT_EQ(fresh.FindHostByIP(*netip::Addr::Parse("192.0.2.5")), "mapped.test");
  ResolverEnhancer normal(true, constant::DNSMode::kNormal, mk(), mk(), nullptr, 1, false);
  EXPECT_FALSE(normal.pool());
  EXPECT_FALSE(normal.mapping());
}

// ---- the server against real clients ----


std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

bool Have(const char* tool) { return Shell(std::string("command -v ") + tool).size() > 0; }

class ServerTest : public HandlerTest {
 protected:
  void TearDown() override {
    ReCreateServer("", nullptr);
    HandlerTest::TearDown();
  }
};

TEST_F(ServerTest, DigAndKdigOverUdpAndTcp) {
  if (!Have("dig") || !Have("kdig")) QUARL_SKIP_OR_FAIL() << "dig/kdig not installed";
  Chain fake(constant::DNSMode::kFakeIP, 1);
  uint16_t port = testing::FreeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(addr, std::make_shared<Service>(fake.handler));
  ASSERT_FALSE(ServerUDPAddress().empty());
  std::string p = std::to_string(port);
  for (std::string tcp : {"", "+tcp"}) {
    auto dig = Shell("dig +time=2 +tries=1 +noall +answer " + tcp + " @127.0.0.1 -p " + p +
                     " www.example.org A");
    EXPECT_NE(dig.find("IN\tA\t198.18."), std::string::npos) << dig;
    auto kdig = Shell("kdig +time=2 +retry=0 +noall +answer " + tcp + " @127.0.0.1 -p " + p +
                      " router.lan A");
    EXPECT_NE(kdig.find("router.lan."), std::string::npos) << kdig;
    EXPECT_NE(kdig.find("10"), std::string::npos) << kdig;
    EXPECT_NE(kdig.find("192.168.1.1"), std::string::npos) << kdig;
  }
  // The fake address maps back to the name.
  auto short_ip = Shell("dig +time=2 +tries=1 +short @127.0.0.1 -p " + p + " back.example A");
  auto ip = netip::Addr::Parse(short_ip.substr(0, short_ip.find('\n')));
  ASSERT_TRUE(ip) << short_ip;
  EXPECT_EQ(fake.enh->FindHostByIP(*ip), "back.example");
  auto ttl = Shell("dig +time=2 +tries=1 +noall +answer @127.0.0.1 -p " + p + " router.lan A");
  EXPECT_NE(ttl.find("router.lan.\t\t10\tIN\tA\t192.168.1.1"), std::string::npos) << ttl;

  // Same address, new service: the sockets stay, the answers change.
  Chain normal(constant::DNSMode::kNormal);
  ReCreateServer(addr, std::make_shared<Service>(normal.handler));
  auto real = Shell("kdig +time=2 +retry=0 +short +tcp @127.0.0.1 -p " + p + " www.example.org A");
  EXPECT_EQ(real, "192.0.2.80\n");
  auto real_udp = Shell("dig +time=2 +tries=1 +short @127.0.0.1 -p " + p + " www.example.org A");
  EXPECT_EQ(real_udp, "192.0.2.80\n");
}

TEST_F(ServerTest, NoServerWithoutPort) {
  Chain c(constant::DNSMode::kNormal);
  ReCreateServer("127.0.0.1:0", std::make_shared<Service>(c.handler));
  EXPECT_TRUE(ServerUDPAddress().empty());
  ReCreateServer("127.0.0.1", std::make_shared<Service>(c.handler));
  EXPECT_TRUE(ServerUDPAddress().empty());
}

}  // namespace
}  // namespace quarl::dns
