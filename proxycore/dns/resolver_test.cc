#include "proxycore/dns/resolver.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"

namespace quarl::dns {
namespace {

using testing::FakeClient;
using testing::Reply;
using testing::RunCo;
using namespace std::chrono_literals;

std::shared_ptr<FakeClient> Answering(std::vector<std::pair<std::string, uint32_t>> recs,
                                      std::chrono::milliseconds delay = {},
                                      uint16_t rcode = kRcodeSuccess) {
  return std::make_shared<FakeClient>(
      [recs, rcode](const Msg& m) { return Result<Msg>(Reply(m, recs, rcode)); }, delay);
}

DNSResolverPtr Make(std::vector<ClientPtr> main, std::vector<ClientPtr> fallback = {}) {
  Resolver::Parts p;
  p.main = std::move(main);
  p.fallback = std::move(fallback);
  return std::make_shared<Resolver>(std::move(p));
}

std::vector<uint32_t> TTLs(const Msg& m) {
  std::vector<uint32_t> out;
  for (auto& rr : m.answer) out.push_back(rr.ttl);
  return out;
}

TEST(Resolver, CachedAnswerTTLsCountDown) {
  asio::io_context io;
  auto up = Answering({});
  auto r = Make({up});
  Msg q = NewQuery("a.test.", kTypeA);
  // Stored about 30 s ago with TTLs 300 and 60 (expiry kept to the whole second).
  r->cache().SetWithExpire(q.question[0].String(),
                           Reply(q, {{"192.0.2.1", 300}, {"192.0.2.2", 60}}),
                           std::chrono::floor<std::chrono::seconds>(Clock::now()) + 31s);
  auto a = RunCo(io, r->ExchangeContext(Background(), q));
  ASSERT_TRUE(a);
  EXPECT_EQ(TTLs(*a), (std::vector<uint32_t>{270, 30}));
  EXPECT_EQ(up->calls, 0);
  // The cached entry itself is untouched.
  EXPECT_EQ(TTLs(r->cache().GetWithExpire(q.question[0].String())->msg),
            (std::vector<uint32_t>{300, 60}));
}

TEST(Resolver, ExpiredAnswerServedWithTTL1WhileRefreshed) {
  asio::io_context io;
  auto up = Answering({{"192.0.2.9", 120}});
  auto r = Make({up});
  Msg q = NewQuery("a.test.", kTypeA);
  r->cache().SetWithExpire(q.question[0].String(), Reply(q, {{"192.0.2.1", 300}}),
                           Clock::now() - 10s);
  auto stale = RunCo(io, r->ExchangeContext(Background(), q));
  ASSERT_TRUE(stale);
  EXPECT_EQ(TTLs(*stale), (std::vector<uint32_t>{1}));
  EXPECT_EQ(msgToIP(*stale)[0].String(), "192.0.2.1");
  // Let the background refresh run, then the fresh answer is served.
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(up->calls, 1);
  auto fresh = RunCo(io, r->ExchangeContext(Background(), q));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(msgToIP(*fresh)[0].String(), "192.0.2.9");
  EXPECT_GE(fresh->answer[0].ttl, 119u);
}

TEST(Resolver, ConcurrentQuestionsShareOneExchange) {
  asio::io_context io;
  auto up = Answering({{"192.0.2.1", 60}}, 100ms);
  auto r = Make({up});
  using namespace asio::experimental::awaitable_operators;
  auto both =
      RunCo(io, [](DNSResolverPtr r) -> asio::awaitable<std::pair<Result<Msg>, Result<Msg>>> {
        auto q = NewQuery("a.test.", kTypeMX);
        auto [a, b] =
            co_await (r->ExchangeContext(Background(), q) && r->ExchangeContext(Background(), q));
        co_return std::pair{std::move(a), std::move(b)};
      }(r));
  ASSERT_TRUE(both.first);
  ASSERT_TRUE(both.second);
  EXPECT_EQ(up->calls, 1);
  // Each caller owns its answer.
  both.first->answer.clear();
  EXPECT_EQ(both.second->answer.size(), 1u);
}

TEST(Resolver, ServerFailureIsCachedFiveSeconds) {
  asio::io_context io;
  auto up = Answering({}, {}, kRcodeServerFailure);
  // A single-question batch treats SERVFAIL as a failure, so only answers
  // from elsewhere reach the cache; the rule itself is putMsgToCache's.
  Msg q = NewQuery("a.test.", kTypeTXT);
  auto cache = NewCache("lru", 0);
  putMsgToCache(*cache, "k", q.question[0], Reply(q, {}, kRcodeServerFailure));
  auto e = cache->GetWithExpire("k");
  ASSERT_TRUE(e);
  auto left = std::chrono::duration_cast<std::chrono::seconds>(e->expire - Clock::now()).count();
  EXPECT_GE(left, 3);
  EXPECT_LE(left, 5);
  auto r = Make({up});
  EXPECT_FALSE(RunCo(io, r->ExchangeContext(Background(), q)));
}

TEST(Resolver, FallbackDecision) {
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<std::pair<std::string, uint32_t>> main_answer;
    uint16_t main_rcode;
    bool want_fallback;
  };
  const Case cases[] = {
      {"filtered address", kTypeA, {{"10.1.2.3", 60}}, kRcodeSuccess, true},
      {"clean address", kTypeA, {{"192.0.2.1", 60}}, kRcodeSuccess, false},
      {"servfail", kTypeA, {}, kRcodeServerFailure, true},
      {"no address", kTypeA, {}, kRcodeSuccess, true},
      {"cname question", kTypeCNAME, {{"10.0.0.1", 60}}, kRcodeSuccess, true},
      {"txt never falls back", kTypeTXT, {{"10.0.0.1", 60}}, kRcodeSuccess, false},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto main = Answering(c.main_answer, {}, c.main_rcode);
    auto fb = Answering({{"203.0.113.1", 60}});
    Resolver::Parts p;
    p.main = {main};
    p.fallback = {fb};
    p.fallbackIPFilters = {
        [](const netip::Addr& a) { return netip::Prefix::Parse("10.0.0.0/8")->Contains(a); }};
    auto r = std::make_shared<Resolver>(std::move(p));
    auto a = RunCo(io, r->ExchangeContext(Background(), NewQuery("x.test.", c.type)));
    EXPECT_EQ(fb->calls, c.want_fallback ? 1 : 0) << c.name;
    if (c.want_fallback) {
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(msgToIP(*a)[0].String(), "203.0.113.1") << c.name;
    }
  }
}

TEST(Resolver, DomainFilterAndPolicyChooseTheUpstreams) {
  asio::io_context io;
  auto main = Answering({{"192.0.2.1", 60}});
  auto fb = Answering({{"192.0.2.2", 60}});
  auto pol = Answering({{"192.0.2.3", 60}});
  Resolver::Parts p;
  p.main = {main};
  p.fallback = {fb};
  p.fallbackDomainFilters = {[](std::string_view d) { return d == "blocked.test"; }};
  struct Only : dnsPolicy {
    ClientPtr c;
    std::vector<ClientPtr> Match(std::string_view d) const override {
      if (d == "corp.test") return {c};
      return {};
    }
  };
  auto only = std::make_shared<Only>();
  only->c = pol;
  p.policy = {only};
  auto res = std::make_shared<Resolver>(std::move(p));
  auto a = RunCo(io, res->ExchangeContext(Background(), NewQuery("blocked.test.", kTypeA)));
  EXPECT_EQ(msgToIP(*a)[0].String(), "192.0.2.2");
  auto b = RunCo(io, res->ExchangeContext(Background(), NewQuery("corp.test.", kTypeA)));
  EXPECT_EQ(msgToIP(*b)[0].String(), "192.0.2.3");
  auto t = RunCo(io, res->ExchangeContext(Background(), NewQuery("corp.test.", kTypeTXT)));
  EXPECT_EQ(pol->calls, 2);
  EXPECT_EQ(main->calls, 0);
  auto none = RunCo(io, res->ExchangeContext(Background(), Msg{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "should have one question at least");
}

TEST(Resolver, LookupIPWaitsBrieflyForIPv6) {
  for (uint32_t timeout_ms : {0u, 500u}) {
    asio::io_context io;
    auto up = std::make_shared<FakeClient>([](const Msg& m) {
      return Result<Msg>(Reply(m, {{"192.0.2.1", 60}}));
    });
    struct Split : dnsClient {
      ClientPtr a;
      std::shared_ptr<FakeClient> aaaa;
      std::string Address() const override { return "split"; }
      asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
        if (m.question[0].qtype == kTypeA) co_return co_await a->ExchangeContext(ctx, m);
        co_return co_await aaaa->ExchangeContext(ctx, m);
      }
    };
    auto split = std::make_shared<Split>();
    split->a = up;
    // AAAA answers after 300 ms.
    split->aaaa = std::make_shared<FakeClient>(
        [](const Msg& m) {
          return Result<Msg>(Reply(m, {{"2001:db8::1", 60}}));
        },
        300ms);
    Resolver::Parts p;
    p.main = {split};
    p.ipv6Timeout = std::chrono::milliseconds(timeout_ms);
    auto r = std::make_shared<Resolver>(std::move(p));
    auto ips = RunCo(io, r->LookupIP(Background(), "a.test"));
    ASSERT_TRUE(ips);
    EXPECT_EQ(ips->size(), timeout_ms == 0 ? 1u : 2u) << timeout_ms;
  }
}

TEST(Resolver, LiteralsAndFamilies) {
  asio::io_context io;
  auto r = Make({Answering({})});
  auto v4 = RunCo(io, r->LookupIPv4(Background(), "::ffff:10.0.0.1"));
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)[0].String(), "10.0.0.1");
  auto v6 = RunCo(io, r->LookupIPv6(Background(), "10.0.0.1"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ip version error");
  auto none = RunCo(io, r->LookupIP(Background(), "empty.test"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrCouldNotFindIP));
}

TEST(Resolver, EchLookupAndCachedRepliesWithoutOpt) {
  asio::io_context io;
  auto up = std::make_shared<FakeClient>([](const Msg& m) {
    Msg r = Reply(m, {});
    RR https;
    https.name = m.question[0].name;
    https.type = kTypeHTTPS;
    https.ttl = 60;
    // priority 1, target ".", alpn "h2", then ech 01 02 03
    https.rdata = {0, 1, 0, 0, 1, 0, 3, 2, 'h', '2', 0, 5, 0, 3, 1, 2, 3};
    r.answer.push_back(https);
    r.extra.push_back(NewOPT(1232));
    return Result<Msg>(r);
  });
  auto r = Make({up});
  auto ech = RunCo(io, r->ResolveECH(Background(), "svc.test"));
  ASSERT_TRUE(ech) << ech.error().Message();
  EXPECT_EQ(*ech, (std::vector<uint8_t>{1, 2, 3}));
  auto cached = r->cache().GetWithExpire(NewQuery("svc.test.", kTypeHTTPS).question[0].String());
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->msg.extra.empty());

  auto plain = Make({Answering({{"192.0.2.1", 60}})});
  auto none = RunCo(io, plain->ResolveECH(Background(), "svc.test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no ECH config found in DNS records");
}

TEST(NewResolver, CachesPoliciesAndSharedClients) {
  Config cfg;
  cfg.NameServer = *ParseNameServers({"192.0.2.1", "tls://192.0.2.2"}, false);
  cfg.Fallback = *ParseNameServers({"tls://192.0.2.2"}, false);
  cfg.ProxyServerNameserver = *ParseNameServers({"192.0.2.3"}, false);
  cfg.NameServerPolicy = {
      {"a.test", nullptr, *ParseNameServers({"192.0.2.4"}, false)},
      {"b.test", nullptr, *ParseNameServers({"192.0.2.5"}, false)},
      {"", [](std::string_view d) { return d == "geo.test"; },
       *ParseNameServers({"192.0.2.6"}, false)},
      {"+.c.test", nullptr, *ParseNameServers({"192.0.2.7"}, false)},
  };
  auto rs = NewResolver(cfg);
  ASSERT_TRUE(rs.Main);
  EXPECT_TRUE(rs.Proxy);
  EXPECT_FALSE(rs.Direct);
  auto& p = rs.Main->parts();
  ASSERT_EQ(p.policy.size(), 3u);
  EXPECT_EQ(p.policy[0]->Match("b.test")[0]->Address(), "udp://192.0.2.5:53");
  EXPECT_EQ(p.policy[1]->Match("geo.test")[0]->Address(), "udp://192.0.2.6:53");
  EXPECT_EQ(p.policy[2]->Match("x.c.test")[0]->Address(), "udp://192.0.2.7:53");
  EXPECT_TRUE(p.policy[0]->Match("x.c.test").empty());
  // The same upstream in two lists is one client.
  EXPECT_EQ(p.main[1], p.fallback[0]);
  EXPECT_EQ(p.cacheSize, 4096u);
  EXPECT_TRUE(rs.Main->Invalid());
  EXPECT_FALSE(std::make_shared<Resolver>(Resolver::Parts{})->Invalid());
}

}  // namespace
}  // namespace quarl::dns
