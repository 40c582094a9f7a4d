#include "proxycore/adapter/outboundgroup/groups.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxycore/adapter/provider/compatible/compatible.h"
#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/adapter/provider/healthcheck/testing.h"

namespace quarl::outboundgroup {
namespace {

using namespace std::chrono_literals;
using provider::testing::FakeProxy;
using T = constant::AdapterType;

class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> ps,
               constant::provider::VehicleType vt = constant::provider::VehicleType::kHTTP)
      : name_(std::move(name)), proxies_(std::move(ps)), vt_(vt) {}
  Result<void> Initial() override { return {}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  Result<void> Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  int64_t Count() const override { return 0; }
  void HealthCheck() override {
    ++checks;
    std::this_thread::sleep_for(check_time);
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string,
                               uint64_t) override {}
  void Touch() override { ++touches; }
  uint32_t Version() const override { return version.load(); }
  void Replace(std::vector<ProxyPtr> ps) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(ps);
    ++version;
  }

  std::atomic<int> checks{0};
  std::atomic<int> touches{0};
  std::atomic<uint32_t> version{1};
  std::chrono::milliseconds check_time{0};
  std::string url;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  constant::provider::VehicleType vt_;
};

std::vector<std::string> Names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

std::shared_ptr<FakeProxy> Fake(std::string name, T type = T::kHttp) {
  return std::make_shared<FakeProxy>(std::move(name), type);
}

struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*ns)); };
  }
  void Advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

TEST(GroupBase, FilterOrderExcludesAndCompatibleFallback) {
  auto compat = Fake("COMPATIBLE", T::kCompatible);
  SetCompatibleLookup([compat] { return compat; });
  auto prov = std::make_shared<FakeProvider>(
      "sub", std::vector<ProxyPtr>{Fake("HK-1", T::kVmess), Fake("US-1"),
                                   Fake("HK-2", T::kShadowsocks), Fake("JP-1")});
  struct Case {
    std::string filter, exclude_filter, exclude_type;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"US`HK", "", "", {"US-1", "HK-1", "HK-2"}},
      {"", "JP", "vmess|shadowsocks", {"US-1"}},
      {"HK", "2", "", {"HK-1"}},
      {"", "", "", {"HK-1", "US-1", "HK-2", "JP-1"}},
      {"XX", "", "", {"COMPATIBLE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + "|" + c.exclude_filter + "|" + c.exclude_type);
    auto b = GroupBase::New({.Name = "g",
                             .Filter = c.filter,
                             .ExcludeFilter = c.exclude_filter,
                             .ExcludeType = c.exclude_type,
                             .Providers = {prov}});
    ASSERT_TRUE(b);
    EXPECT_EQ(Names((*b)->GetProxies(false)), c.want);
  }
  // An empty result is not cached: a provider update that adds a match shows
  // at once even though the version did not move.
  auto b = GroupBase::New({.Name = "g", .Filter = "NEW", .Providers = {prov}});
  EXPECT_EQ(Names((*b)->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  auto before = prov->version.load();
  prov->Replace({Fake("NEW-1")});
  prov->version = before;
  EXPECT_EQ(Names((*b)->GetProxies(false)), std::vector<std::string>{"NEW-1"});
  // Several providers and patterns: one list ordered by pattern.
  auto second = std::make_shared<FakeProvider>("b", std::vector<ProxyPtr>{Fake("US-2"), Fake("HK-3")});
  auto multi = GroupBase::New({.Name = "g", .Filter = "HK`US", .Providers = {prov, second}});
  EXPECT_EQ(Names((*multi)->GetProxies(false)), (std::vector<std::string>{"HK-3", "US-2"}));
  EXPECT_FALSE(GroupBase::New({.Name = "g", .Filter = "(bad"}));
  SetCompatibleLookup(nullptr);
}

struct FailureFixture {
  ManualClock clock;
  std::shared_ptr<FakeProvider> prov = std::make_shared<FakeProvider>(
      "p", std::vector<ProxyPtr>{Fake("a")}, constant::provider::VehicleType::kCompatible);
  GroupBasePtr base =
      *GroupBase::New({.Name = "g", .Providers = {prov}, .Now = clock.Fn()});
  std::atomic<int> actions{0};
  std::function<void()> Action() {
    return [this] {
      ++actions;
      base->HealthCheck();
    };
  }
  // Each counted failure runs on a task of its own; wait for it to count.
  void Fail(const Error& e, T type = T::kHttp) {
    int before = base->FailedTimes();
    int acts = actions.load();
    base->OnDialFailed(type, e, Action());
    WaitFor([&] { return base->FailedTimes() != before || actions.load() != acts; }, 300ms);
  }
};

TEST(GroupBase, FailureCounterWindowAndThreshold) {
  {
    FailureFixture f;  // four failures in the window, the fifth after it
    for (int i = 0; i < 4; ++i) f.Fail(Error("timeout"));
    f.clock.Advance(5001ms);
    f.Fail(Error("timeout"));
    EXPECT_EQ(f.actions.load(), 0);
    EXPECT_EQ(f.base->FailedTimes(), 0);
  }
  {
    FailureFixture f;  // five in the window: exactly one check, count back at 0
    for (int i = 0; i < 5; ++i) f.Fail(Error("timeout"));
    ASSERT_TRUE(WaitFor([&] { return f.prov->checks.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.actions.load(), 1);
    EXPECT_EQ(f.base->FailedTimes(), 0);
  }
  {
    FailureFixture f;  // refused: at once, uncounted; built-ins and "no support" never count
    f.Fail(Error("dial tcp: connect: connection refused"));
    EXPECT_TRUE(WaitFor([&] { return f.prov->checks.load() == 1; }));
    for (int i = 0; i < 6; ++i) {
      f.base->OnDialFailed(T::kDirect, Error("x"), f.Action());
      f.base->OnDialFailed(T::kReject, Error("x"), f.Action());
      f.base->OnDialFailed(T::kHttp, Wrap(ErrNoSupport, "udp"), f.Action());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.base->FailedTimes(), 0);
    EXPECT_EQ(f.actions.load(), 1);
  }
}

// Successful dials clear the count while failure tasks count it; run under
// a sanitizer this shows any unguarded access.
TEST(GroupBase, SuccessClearsCountConcurrentlyWithFailures) {
  FailureFixture f;
  std::atomic<bool> stop{false};
  std::thread successes([&] {
    while (!stop) f.base->OnDialSuccess();
  });
  for (int i = 0; i < 200; ++i) f.base->OnDialFailed(T::kHttp, Error("timeout"), [] {});
  std::this_thread::sleep_for(50ms);
  stop = true;
  successes.join();
  EXPECT_GE(f.base->FailedTimes(), 0);
}

GroupCommonOption Opt(std::string name, std::string url = "http://t") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = std::move(url);
  o.ExpectedStatus = "*";
  return o;
}

TEST(URLTestGroup, FastestWithToleranceAndTenSecondCache) {
  ManualClock clock;
  auto a = Fake("A"), b = Fake("B"), c = Fake("C");
  a->Set("http://t", true, 120);
  b->Set("http://t", true, 100);
  c->Set("http://t", true, 80);
  auto prov = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b, c});
  auto base = *GroupBase::New({.Name = "u", .Type = T::kURLTest, .Providers = {prov}});
  auto g = std::make_shared<URLTestGroup>(Opt("u"), base, 0, clock.Fn());
  EXPECT_EQ(g->Now(), "C");
  c->Set("http://t", true, 110);
  EXPECT_EQ(g->Now(), "C");  // cached for 10 s
  clock.Advance(11s);
  EXPECT_EQ(g->Now(), "B");
  // A fixed member is used while alive, passed over while dead.
  ASSERT_TRUE(g->Set("A"));
  EXPECT_EQ(g->Now(), "A");
  a->Set("http://t", false, 0);
  g->ForceSet("A");
  EXPECT_EQ(g->Now(), "B");
  EXPECT_FALSE(g->Set("Z"));

  // Tolerance 50 keeps the current node A (120 ms) against C (80 ms) and
  // drops it at 131 ms.
  a->Set("http://t", true, 120);
  c->Set("http://t", true, 80);
  auto tol = std::make_shared<URLTestGroup>(Opt("u"), base, 50, clock.Fn());
  tol->ForceSet("A");
  EXPECT_EQ(tol->Now(), "A");
  tol->ForceSet("");
  EXPECT_EQ(tol->Now(), "A");
  a->Set("http://t", true, 131);
  tol->ForceSet("");
  EXPECT_EQ(tol->Now(), "C");
}

TEST(URLTestGroup, ToleranceSumSaturates) {
  auto a = Fake("A"), b = Fake("B");
  a->Set("http://t", true, 65500);
  b->Set("http://t", true, 65520);
  auto prov = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto base = *GroupBase::New({.Name = "u", .Type = T::kURLTest, .Providers = {prov}});
  auto g = std::make_shared<URLTestGroup>(Opt("u"), base, 100);
  g->ForceSet("B");
  EXPECT_EQ(g->Now(), "B");
  g->ForceSet("");
  // 65520 is within 65500 + 100; a 16-bit sum (64) would replace B by A.
  EXPECT_EQ(g->Now(), "B");
}

TEST(Fallback, WalkDropsDeadFixAndSkipsEarlierMembers) {
  auto a = Fake("A"), b = Fake("B"), c = Fake("C");
  b->Set("http://t", false, 0);
  auto prov = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b, c});
  auto base = *GroupBase::New({.Name = "f", .Type = T::kFallback, .Providers = {prov}});
  auto g = std::make_shared<Fallback>(Opt("f"), base);
  g->ForceSet("B");
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ((*g->MarshalJSON())["fixed"], "");
  EXPECT_EQ(g->Now(), "A");
  for (auto& p : {a, c}) p->Set("http://t", false, 0);
  EXPECT_EQ(g->Now(), "A");  // nobody alive: the first member
  // Set of a dead member tests it first and never fails.
  b->SetTestOutcome(true, 30);
  ASSERT_TRUE(g->Set("B"));
  EXPECT_EQ(b->Tests(), 1);
  EXPECT_EQ(g->Now(), "B");
}

TEST(LoadBalance, RoundRobinSkipsDeadAndIsL3DoesNotAdvance) {
  auto a = Fake("A"), b = Fake("B"), c = Fake("C");
  auto prov = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b, c});
  auto lb = NewLoadBalance(Opt("lb"), {prov}, "round-robin");
  ASSERT_TRUE(lb);
  constant::Metadata m;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back((*lb)->Unwrap(m, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  b->Set("http://t", false, 0);
  got.clear();
  (*lb)->IsL3Protocol(m);
  for (int i = 0; i < 3; ++i) got.push_back((*lb)->Unwrap(m, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"C", "A", "C"}));
  EXPECT_EQ((*lb)->Now(), "");
  EXPECT_FALSE((*lb)->MarshalJSON()->contains("now"));
}

TEST(LoadBalance, StrategyNamesAndKeys) {
  for (auto bad : {"Round-Robin", "random", ""}) {
    auto s = NewStrategy(bad, "");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrUnsupportedStrategy));
    EXPECT_EQ(s.error().Message(), std::string("unsupported strategy: ") + bad);
  }
  struct Case {
    std::string host, dst, want;
  };
  for (const auto& c : std::vector<Case>{{"a.b.example.co.uk", "", "example.co.uk"},
                                         {"www.google.com", "1.2.3.4", "google.com"},
                                         {"10.0.0.1", "", "10.0.0.1"},
                                         {"::1", "", "::1"},
                                         {"", "8.8.8.8", "8.8.8.8"},
                                         {"", "", ""}}) {
    constant::Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = *netip::Addr::Parse(c.dst);
    EXPECT_EQ(GetKey(m), c.want) << c.host;
  }
  EXPECT_EQ(JumpHash(42, 0), 0);
  for (uint64_t k : {1ull, 99ull, 1ull << 40}) {
    int32_t b = JumpHash(k, 10);
    EXPECT_TRUE(b >= 0 && b < 10);
    // Growing the bucket count moves a key only to the new bucket.
    int32_t b2 = JumpHash(k, 11);
    EXPECT_TRUE(b2 == b || b2 == 10);
  }
}

TEST(LoadBalance, ConsistentHashingSameSiteSameMemberAndDeadFallback) {
  std::vector<std::shared_ptr<FakeProxy>> fakes;
  std::vector<ProxyPtr> ps;
  for (int i = 0; i < 8; ++i) ps.push_back(fakes.emplace_back(Fake("n" + std::to_string(i))));
  auto strategy = *NewStrategy("consistent-hashing", "http://t");
  constant::Metadata m1, m2;
  m1.Host = "a.example.com";
  m2.Host = "b.example.com";
  auto p1 = strategy(ps, m1, true);
  EXPECT_EQ(p1, strategy(ps, m2, true));
  for (auto& f : fakes) f->Set("http://t", false, 0);
  EXPECT_EQ(strategy(ps, m1, true), ps.front());
}

TEST(LoadBalance, StickySessionsKeepMemberUntilExpiryAndEvictOldest) {
  auto secs = std::make_shared<std::atomic<int64_t>>(1000);
  auto nanos = std::make_shared<std::atomic<int64_t>>(1);
  std::vector<ProxyPtr> ps;
  for (int i = 0; i < 16; ++i) ps.push_back(Fake("n" + std::to_string(i)));
  auto strategy = *NewStrategy("sticky-sessions", "http://t",
                               {.unix_seconds = [secs] { return secs->load(); },
                                .unix_nanos = [nanos] { return (*nanos) += 7919; }});
  auto meta = [](int i) {
    constant::Metadata m;
    m.SrcIP = *netip::Addr::Parse("10.0.0." + std::to_string(i % 250 + 1));
    m.Host = "site" + std::to_string(i) + ".com";  // one registrable domain each
    return m;
  };
  auto first = strategy(ps, meta(0), true);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(strategy(ps, meta(0), true), first);
  // 1000 newer sessions push the first one out: it is drawn anew.
  int moved = 0;
  for (int round = 0; round < 5; ++round) {
    auto again = strategy(ps, meta(0), true);
    for (int i = 1; i <= 1000; ++i) strategy(ps, meta(i + round * 1000), true);
    if (strategy(ps, meta(0), true) != again) ++moved;
  }
  EXPECT_GT(moved, 0);
  // An entry expires 600 s after it was written.
  moved = 0;
  for (int round = 0; round < 5; ++round) {
    auto kept = strategy(ps, meta(7), true);
    *secs += 599;
    EXPECT_EQ(strategy(ps, meta(7), true), kept);
    *secs += 2;
    if (strategy(ps, meta(7), true) != kept) ++moved;
  }
  EXPECT_GT(moved, 0);
}

structure::Value Entry(std::initializer_list<std::pair<std::string, structure::Value>> kv) {
  structure::Value::Map m;
  for (auto& [k, v] : kv) m.Set(k, v);
  return m;
}

TEST(ParseProxyGroup, BuildsKindsAndRefusesBadEntries) {
  std::map<std::string, ProxyPtr> table{{"a", Fake("a")}, {"b", Fake("b")}, {"ab", Fake("ab")}};
  std::map<std::string, ProxyProviderPtr> providers{
      {"sub", std::make_shared<FakeProvider>("sub", std::vector<ProxyPtr>{Fake("s1")})}};
  using L = structure::Value::List;
  struct Case {
    structure::Value entry;
    std::string error;  // empty: builds
  };
  const Case cases[] = {
      {Entry({{"name", "s"}, {"type", "select"}}), "s: `use` or `proxies` missing"},
      {Entry({{"type", "select"}, {"proxies", L{"a"}}}), "format error"},
      {Entry({{"name", "r"}, {"type", "relay"}, {"proxies", L{"a"}}}),
       "unsupported type: The group [r] with relay type was removed, please using dialer-proxy "
       "instead"},
      {Entry({{"name", "x"}, {"type", "Select"}, {"proxies", L{"a"}}}), "unsupported type: Select"},
      {Entry({{"name", "l"}, {"type", "load-balance"}, {"proxies", L{"a"}}, {"strategy", "Random"}}),
       "unsupported strategy: Random"},
      {Entry({{"name", "m"}, {"type", "select"}, {"proxies", L{"zz"}}}), "m: 'zz' not found"},
      {Entry({{"name", "n"}, {"type", "select"}, {"use", L{"nope"}}}), "n: 'nope' not found"},
      {Entry({{"name", "sub"}, {"type", "select"}, {"proxies", L{"a"}}}),
       "sub: duplicate provider name"},
      {Entry({{"name", "e"}, {"type", "select"}, {"proxies", L{"a"}}, {"expected-status", "x"}}),
       "e: intRanges error"},
      {Entry({{"name", "u"}, {"type", "url-test"}, {"proxies", L{"a", "b"}}, {"tolerance", 70000}}),
       ""},
  };
  for (const auto& c : cases) {
    auto g = ParseProxyGroup(c.entry, table, providers, {"a", "b", "ab"}, {"sub"});
    if (c.error.empty()) {
      ASSERT_TRUE(g) << g.error().Message();
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Message().substr(0, c.error.size()), c.error);
    }
  }
  auto u = std::dynamic_pointer_cast<URLTestGroup>(*ParseProxyGroup(
      Entry({{"name", "u2"}, {"type", "url-test"}, {"proxies", L{"a"}}, {"tolerance", 70000}}),
      table, providers, {}, {}));
  EXPECT_EQ(u->Tolerance(), 70000 & 0xFFFF);
  // The own list becomes a compatible provider; a selector's gets no interval.
  auto* own = dynamic_cast<provider::CompatibleProvider*>(providers.at("u2").get());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Check()->Interval(), 300u);
  ASSERT_TRUE(ParseProxyGroup(Entry({{"name", "sel"}, {"type", "select"}, {"proxies", L{"a"}}}),
                              table, providers, {}, {}));
  EXPECT_EQ(dynamic_cast<provider::CompatibleProvider*>(providers.at("sel").get())->Check()->Interval(),
            0u);
  // Another group's own list cannot be used.
  auto used = ParseProxyGroup(Entry({{"name", "v"}, {"type", "select"}, {"use", L{"sel"}}}), table,
                              providers, {}, {});
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "v: proxy group sel can't contains in `use`");
  // include-all-proxies with two patterns matching one name takes it twice.
  auto inc = ParseProxyGroup(Entry({{"name", "i"},
                                    {"type", "select"},
                                    {"include-all-proxies", true},
                                    {"filter", "a`b"}}),
                             table, providers, {"ab"}, {});
  ASSERT_TRUE(inc);
  EXPECT_EQ(providers.at("i")->Count(), 2);
}

TEST(Selector, KeepsGivenMemberAndForcedNames) {
  auto a = Fake("A"), b = Fake("B");
  auto prov = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto base = *GroupBase::New({.Name = "s", .Filter = "A|B|C", .Providers = {prov}});
  auto s = std::make_shared<Selector>(Opt("s"), base);
  EXPECT_EQ(s->Now(), "A");
  ASSERT_TRUE(s->Set("B"));
  EXPECT_EQ(s->Now(), "B");
  EXPECT_EQ(s->Set("C").error().Message(), "proxy not exist");
  s->ForceSet("C");
  EXPECT_EQ(s->Now(), "A");
  prov->Replace({a, b, Fake("C")});
  EXPECT_EQ(s->Now(), "C");
}

}  // namespace
}  // namespace quarl::outboundgroup
