#include "proxycore/config/config.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxycore/config/placeholder.h"

namespace quarl::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A rule provider whose domain entries are its `payload` list.
class FakeRuleProvider final : public constant::provider::RuleProvider {
 public:
  FakeRuleProvider(std::string name, constant::provider::RuleBehavior b, StringList domains)
      : name_(std::move(name)), behavior_(b), domains_(std::move(domains)) {}
  Result<void> Initial() override { return {}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kRule;
  }
  Result<void> Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return static_cast<int64_t>(domains_.size()); }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override {
    return std::find(domains_.begin(), domains_.end(), m.Host) != domains_.end();
  }
  std::any Strategy() const override { return {}; }

 private:
  std::string name_;
  constant::provider::RuleBehavior behavior_;
  StringList domains_;
};

class FakeListener final : public InboundListener {
 public:
  explicit FakeListener(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

std::string Text(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

// Stand-in constructors: proxies and groups become named placeholders of
// their type, rule providers the fake above; types the real constructors
// would refuse are refused the same way here ("bogus").
void InstallFakeConstructors() {
  Constructors& c = Installed();
  c.proxy = [](const ValueMap& m) -> Result<ProxyPtr> {
    if (Text(m, "type") == "bogus") return Unexpected(Error("unsupport proxy type: bogus"));
    if (Text(m, "name").empty()) return Unexpected(Error("missing name"));
    return MakePlaceholderProxy(Text(m, "name"), constant::AdapterType::kShadowsocks);
  };
  c.group = [](const ValueMap& m, const ProxyMap& proxies, const ProviderMap&,
               const std::vector<std::string>&,
               const std::vector<std::string>&) -> Result<ProxyPtr> {
    if (const Value* members = m.Find("proxies"); members && members->IsList()) {
      for (const Value& v : members->AsList()) {
        if (!proxies.contains(v.AsString())) {
          return Unexpected(Error(fmt::format("'{}' not found", v.AsString())));
        }
      }
    }
    return MakePlaceholderProxy(Text(m, "name"), constant::AdapterType::kSelector);
  };
  c.rule_provider = [](const std::string& name, const ValueMap& m,
                       const rules::ParseRuleFunc&) -> Result<RuleProviderPtr> {
    auto b = constant::provider::ParseBehavior(Text(m, "behavior"));
    if (!b) return Unexpected(b.error());
    StringList payload;
    if (const Value* p = m.Find("payload"); p && p->IsList()) {
      for (const Value& v : p->AsList()) payload.push_back(v.AsString());
    }
    return std::make_shared<FakeRuleProvider>(name, *b, payload);
  };
  c.listener = [](const ValueMap& m) -> Result<InboundListenerPtr> {
    if (Text(m, "port").empty()) return Unexpected(Error("missing port"));
    return std::make_shared<FakeListener>(Text(m, "name"));
  };
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Installed();
    InstallFakeConstructors();
    setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  }
  void TearDown() override { Installed() = saved_; }

  static std::string ParseError(std::string_view yaml) {
    auto c = Parse(yaml);
    return c ? std::string("<parsed>") : c.error().Message();
  }

 private:
  Constructors saved_;
};

TEST_F(ConfigTest, EmptyProfileHasBuiltinsDefaultProviderAndGlobal) {
  auto c = Parse("");
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> names;
  for (const auto& [n, p] : (*c)->Proxies) names.push_back(n);
  EXPECT_THAT(names,
              ElementsAre("COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"));
  ASSERT_EQ((*c)->Providers.size(), 1u);
  EXPECT_EQ((*c)->Providers.at("default")->Count(), 2);
  EXPECT_TRUE((*c)->Rules.empty());
  EXPECT_FALSE((*c)->DNS->Enable);
  EXPECT_THAT(*GetProxyNameList(), ElementsAre("DIRECT", "REJECT"));
  EXPECT_EQ((*c)->General->Tun.Inet4Address.at(0).String(), "198.18.0.1/30");
  EXPECT_TRUE((*c)->SubRules && (*c)->SubRules->empty());
}

TEST_F(ConfigTest, MissingConstructorsReportNotSupportedYet) {
  Installed() = Constructors{};
  EXPECT_EQ(ParseError("proxies: [{name: a, type: vless}]"),
            "proxy 0: proxy type vless not supported yet");
  EXPECT_EQ(ParseError("proxy-groups: [{name: g, type: url-test, proxies: [DIRECT]}]"),
            "proxy group[0]: group type url-test not supported yet");
  EXPECT_EQ(ParseError("rule-providers: {r: {type: http}}"), "rule provider r: not supported yet");
  EXPECT_EQ(ParseError("listeners: [{name: l, type: socks}]"),
            "proxy 0: listener type socks not supported yet");
  EXPECT_EQ(ParseError("proxy-providers: {sub: {type: http}}"),
            "parse proxy provider sub error: proxy providers not supported yet");
}

TEST_F(ConfigTest, ProxyAndGroupErrors) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"proxies: [{name: a, type: ss}, {name: b, type: bogus}]",
       "proxy 1: unsupport proxy type: bogus"},
      {"proxies: [{name: DIRECT, type: ss}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: a, type: ss}, {name: a, type: ss}]", "proxy a is the duplicate name"},
      {"proxy-groups: [{name: g, proxies: [DIRECT]}, {type: select}]",
       "proxy group 1: missing name"},
      {"proxy-groups: [{name: g, proxies: [DIRECT]}, {name: g, proxies: [REJECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups: [{name: g, proxies: {a: 1}}]", "ProxyGroup g: 'proxies' is not a slice"},
      {"proxy-providers: {default: {type: file}}", "can not defined a provider called `default`"},
      {"proxies: [{name: a, type: ss}]\nproxy-groups: [{name: a, proxies: [DIRECT]}]",
       "proxy group a: the duplicate name"},
      {"proxy-groups: [{name: A, proxies: [B]}, {name: B, proxies: [A]}, {name: C, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [{name: S, proxies: [S]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [S]"},
      // Built after `late`, so its index is counted in build order.
      {"proxy-groups: [{name: early, proxies: [late, nowhere]}, {name: late, proxies: [DIRECT]}]",
       "proxy group[1]: 'nowhere' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.message) << c.yaml;
}

TEST_F(ConfigTest, Listeners) {
  auto c = Parse("listeners: [{name: a, port: '1'}, {name: b, port: '2'}]");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Listeners.size(), 2u);
  EXPECT_EQ(ParseError("listeners: [{name: a, port: '1'}, {name: a, port: '2'}]"),
            "listener a is the duplicate name");
  EXPECT_EQ(ParseError("listeners: [{name: a, port: '1'}, {name: b}]"), "proxy 1: missing port");
}

TEST_F(ConfigTest, GroupsBuildAfterTheirMembersAndNameListKeepsProfileOrder) {
  auto c = Parse(R"(
proxies: [{name: p2, type: ss}, {name: p1, type: ss}]
proxy-groups:
  - {name: top, proxies: [mid, p1]}
  - {name: GLOBAL, proxies: [top]}
  - {name: mid, proxies: [p2, ghost-free]}
)");
  // "ghost-free" is not a proxy: the fake group constructor refuses it, so
  // check ordering alone through the sort.
  ASSERT_FALSE(c);
  std::vector<ValueMap> groups;
  for (const char* y : {"{name: top, proxies: [mid]}", "{name: GLOBAL, proxies: [top]}",
                        "{name: mid, proxies: [p2]}"}) {
    auto raw = UnmarshalRawConfig(std::string("proxy-groups: [") + y + "]");
    groups.push_back(raw->ProxyGroup.at(0));
  }
  ASSERT_TRUE(ProxyGroupsDagSort(groups));
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(Text(g, "name"));
  EXPECT_THAT(order, ElementsAre("mid", "top", "GLOBAL"));

  auto ok = Parse(R"(
proxies: [{name: p2, type: ss}, {name: p1, type: ss}]
proxy-groups:
  - {name: top, proxies: [mid, p1]}
  - {name: GLOBAL, proxies: [top]}
  - {name: mid, proxies: [p2]}
)");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(*GetProxyNameList(),
              ElementsAre("DIRECT", "REJECT", "p2", "p1", "top", "GLOBAL", "mid"));
  // The profile's own GLOBAL stays; "default" holds every listed name.
  EXPECT_EQ((*ok)->Proxies.at("GLOBAL")->Type(), constant::AdapterType::kSelector);
  EXPECT_EQ((*ok)->Providers.at("default")->Count(), 7);
}

TEST_F(ConfigTest, RuleErrors) {
  const char* head =
      "proxies: [{name: p, type: ss}]\n"
      "rule-providers: {dom: {behavior: domain}}\n"
      "sub-rules: {s1: ['MATCH,p']}\n";
  struct Case {
    const char* rules;
    const char* message;
  } cases[] = {
      {"[DOMAIN]", "rules[0] [DOMAIN] error: format invalid"},
      {"['MATCH,p', 'DOMAIN,a.com']", "rules[1] [DOMAIN,a.com] error: format invalid"},
      {"['DOMAIN,a.com,q']", "rules[0] [DOMAIN,a.com,q] error: proxy [q] not found"},
      {"['DOMAIN,a.com,s1']", "rules[0] [DOMAIN,a.com,s1] error: proxy [s1] not found"},
      {"['SUB-RULE,(NETWORK,tcp),nope']",
       "rules[0] [SUB-RULE,(NETWORK,tcp),nope] error: sub-rule [nope] not found"},
      {"['RULE-SET,missing,p']",
       "rules[0] [RULE-SET,missing,p] error: rule set [missing] not found"},
      {"['IP-CIDR,not-a-prefix,p']", nullptr},
  };
  for (const auto& c : cases) {
    std::string err = ParseError(std::string(head) + "rules: " + c.rules);
    if (c.message) {
      EXPECT_EQ(err, c.message);
    } else {
      EXPECT_THAT(err, HasSubstr("rules[0] [IP-CIDR,not-a-prefix,p] error: "));
    }
  }
}

TEST_F(ConfigTest, RulesKeepOrderAndOnlyMainListIsWrapped) {
  auto c = Parse(R"(
proxies: [{name: p, type: ss}]
sub-rules:
  inner: ['DOMAIN,x.com,p', 'MATCH,DIRECT']
rules:
  - 'AND,((DOMAIN,a.com),(NETWORK,tcp)),p'
  - 'SUB-RULE,(NETWORK,udp),inner'
  - 'MATCH,REJECT,extra'
)");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ((*c)->Rules.size(), 3u);
  EXPECT_EQ((*c)->Rules[0]->RuleType(), constant::RuleType::kAND);
  EXPECT_EQ((*c)->Rules[0]->Adapter(), "p");
  EXPECT_EQ((*c)->Rules[2]->Adapter(), "REJECT");
  for (const auto& r : (*c)->Rules) {
    EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  }
  for (const auto& r : (*c)->SubRules->at("inner")) {
    EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  }
  // The sub-rule jump still finds its list after the Config was moved around.
  constant::Metadata m;
  m.NetWork = constant::NetWork::kUDP;
  m.Host = "x.com";
  auto owned = std::move(*c);
  EXPECT_EQ(owned->Rules[1]->Match(m, {}).adapter, "p");
}

TEST_F(ConfigTest, SubRuleCycles) {
  EXPECT_EQ(ParseError("sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),a']}"),
            "sub-rule error: circular references [a->a]");
  EXPECT_EQ(
      ParseError("sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),b'], b: ['SUB-RULE,(NETWORK,udp),a']}"),
      "sub-rule error: circular references [a->b->a]");
  EXPECT_EQ(ParseError("sub-rules: {'': ['MATCH,DIRECT']}"), "sub-rule name is empty");
  EXPECT_EQ(ParseError("sub-rules: {s: ['MATCH,DIRECT', 'DOMAIN,a.com,nope']}"),
            "sub-rules[s][1] [DOMAIN,a.com,nope] error: proxy [nope] not found");
  EXPECT_EQ(
      ParseError("proxies: [{name: p, type: ss}]\nsub-rules: {a: ['SUB-RULE,(NETWORK,tcp),p']}"),
      "sub-rule[0:a] error: [p] not found");
}

TEST(NameServerTest, AddressGrammar) {
  struct Case {
    const char* in;
    const char* net;
    const char* addr;
    const char* proxy;
  } cases[] = {
      {"192.0.2.1", "", "192.0.2.1:53", ""},
      {"2001:db8::1", "", "[2001:db8::1]:53", ""},
      {"192.0.2.1:5353", "", "192.0.2.1:5353", ""},
      {"dns.example", "", "dns.example:53", ""},
      {"tcp://192.0.2.1", "tcp", "192.0.2.1:53", ""},
      {"tls://dot.example#proxyA&skip-cert-verify=true", "tcp-tls", "dot.example:853", "proxyA"},
      {"quic://192.0.2.1", "quic", "192.0.2.1:853", ""},
      {"https://doh.example/dns-query?x=1#h3=true", "https", "https://doh.example:443/dns-query",
       ""},
      {"http://u:p@doh.example:8080/q", "https", "http://u:p@doh.example:8080/q", ""},
      {"dhcp://eth0", "dhcp", "eth0", ""},
      {"dhcp://system", "system", "", ""},
      {"system", "system", "", ""},
      {"rcode://refused", "rcode", "refused", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseNameServer({c.in}, false, true);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Net, c.net) << c.in;
    EXPECT_EQ((*r)[0].Addr, c.addr) << c.in;
    EXPECT_EQ((*r)[0].ProxyName, c.proxy) << c.in;
    EXPECT_TRUE((*r)[0].PreferH3);
  }
  auto dot = ParseNameServer({"tls://dot.example#proxyA&skip-cert-verify=true"}, false, false);
  EXPECT_EQ(dot->at(0).Params, (std::map<std::string, std::string>{{"skip-cert-verify", "true"}}));

  auto dup = ParseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "1.1.1.1#p"}, true, false);
  ASSERT_EQ(dup->size(), 2u);
  EXPECT_EQ(dup->at(0).ProxyName, "RULES");
  EXPECT_EQ(dup->at(1).ProxyName, "p");

  struct Bad {
    const char* in;
    const char* message;
  } bad[] = {
      {"sdns://x", "DNS NameServer[1] unsupport scheme: sdns"},
      {"rcode://teapot", "DNS NameServer[1] format error: unsupported RCode type: teapot"},
      {"dhcp://", "DNS NameServer[1] format error: missing interface name"},
      {"tcp://a:b:c", nullptr},
      {"udp://bad host", nullptr},
  };
  for (const auto& b : bad) {
    auto r = ParseNameServer({"1.1.1.1", b.in}, false, false);
    ASSERT_FALSE(r) << b.in;
    if (b.message) {
      EXPECT_EQ(r.error().Message(), b.message);
    } else {
      EXPECT_THAT(r.error().Message(), HasSubstr("DNS NameServer[1] format error: "));
    }
  }
}

TEST_F(ConfigTest, DnsErrors) {
  struct Case {
    const char* dns;
    const char* message;
  } cases[] = {
      {"{enable: true, nameserver: []}",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"{respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
       "empty"},
      {"{default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"{default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"{default-nameserver: ['https://doh.example/dns-query']}",
       "default nameserver should be pure IP"},
      {"{default-nameserver: ['tls://dot.example']}", "default nameserver should be pure IP"},
      {"{fake-ip-range: '2001:db8::/64'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"{fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"{enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"{nameserver-policy: {'a..b': 1.1.1.1}}", "DNS ResoverRule invalid domain: a..b"},
      {"{nameserver-policy: {'a.com': ~}}", "value format error, must be string or array"},
      // Recognised as site lists whatever the prefix's case: the site-list
      // database is asked (and is absent in tests).
      {"{nameserver-policy: {'GeoSite:cn,private': 1.1.1.1}}", "geodata is not available"},
      {"{nameserver-policy: {'rule-set:none': 1.1.1.1}}", "not found rule-set: none"},
      {"{nameserver-policy: {'rule-set:ip': 1.1.1.1}}",
       "rule provider type error, except domain,actual IPCIDR"},
      {"{fallback: [8.8.8.8], fallback-filter: {geoip: false, ipcidr: [x]}}",
       "DNS FallbackIP[0] format error: invalid prefix: x"},
      {"{fallback: [8.8.8.8], fallback-filter: {geoip: false, domain: ['a..b']}}",
       "DNS FallbackDomain[0] format error: invalid domain"},
      {"{enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "['IP-CIDR,10.0.0.0/8,real-ip']}",
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not "
       "supported, "
       "only domain-based rules allowed"},
      {"{enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.com,x']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.com,x] error: invalid action 'x', must be 'fake-ip' or "
       "'real-ip'"},
      {"{enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "['RULE-SET,none,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,none,real-ip] error: rule-set 'none' not found"},
      {"{enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "['RULE-SET,ip,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,ip,real-ip] error: rule-set behavior is IPCIDR, must be "
       "domain or classical"},
  };
  for (const auto& c : cases) {
    std::string y = std::string("rule-providers: {ip: {behavior: ipcidr}}\ndns: ") + c.dns;
    EXPECT_EQ(ParseError(y), c.message) << c.dns;
  }
}

TEST_F(ConfigTest, DnsSettings) {
  auto c = Parse(R"(
rule-providers: {cls: {behavior: classical, payload: [ads.example]}}
dns:
  enable: true
  respect-rules: true
  proxy-server-nameserver: [1.1.1.1]
  nameserver: [8.8.8.8]
  default-nameserver: [system, 'https://1.1.1.1/dns-query', '9.9.9.9:53']
  nameserver-policy:
    'rule-set:cls': 'tls://9.9.9.9'
    '+.corp.example,intra.example': [10.0.0.1, 10.0.0.2]
  enhanced-mode: fake-ip
  fake-ip-range: 10.10.0.1/16
)");
  ASSERT_TRUE(c) << c.error().Message();
  const DNS& d = *(*c)->DNS;
  EXPECT_EQ(d.NameServer.at(0).ProxyName, "RULES");
  EXPECT_EQ(d.ProxyServerNameserver.at(0).ProxyName, "");
  ASSERT_EQ(d.NameServerPolicy.size(), 3u);
  ASSERT_NE(d.NameServerPolicy[0].Matcher, nullptr);
  EXPECT_TRUE(d.NameServerPolicy[0].Matcher->MatchDomain("ads.example"));
  EXPECT_EQ(d.NameServerPolicy[0].NameServers.at(0).ProxyName, "RULES");
  EXPECT_EQ(d.NameServerPolicy[1].Domain, "+.corp.example");
  EXPECT_EQ(d.NameServerPolicy[2].Domain, "intra.example");
  EXPECT_EQ(d.NameServerPolicy[2].NameServers.size(), 2u);
  ASSERT_NE(d.FakeIPPool, nullptr);
  EXPECT_EQ((*c)->General->Tun.Inet4Address.at(0).String(), "10.10.0.1/30");

  auto redir = Parse("dns: {enhanced-mode: redir-host, fake-ip-range: 10.10.0.1/16}");
  ASSERT_TRUE(redir);
  EXPECT_EQ((*redir)->DNS->FakeIPPool, nullptr);
  EXPECT_EQ((*redir)->DNS->FakeIPSkipper, nullptr);
  // geoip defaults on, but without fallback servers no filter (and no database) is made.
  EXPECT_TRUE((*redir)->DNS->FallbackIPFilter.empty());

  auto rule_mode = Parse(
      "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule,"
      " fake-ip-filter: ['DOMAIN-SUFFIX,lan,real-ip', 'MATCH,fake-ip']}");
  ASSERT_TRUE(rule_mode) << rule_mode.error().Message();
  EXPECT_TRUE((*rule_mode)->DNS->FakeIPSkipper->ShouldSkipped("nas.lan"));
  EXPECT_FALSE((*rule_mode)->DNS->FakeIPSkipper->ShouldSkipped("example.com"));
}

// A fallback server reached by name must resolve to its real address, so
// its host name (not its whole address text) is kept out of the fake range.
TEST_F(ConfigTest, FakeIpFilterSkipsFallbackServerHostNames) {
  auto c = Parse(R"(
dns:
  enhanced-mode: fake-ip
  fallback: ['tls://dot.example', 'https://doh.example/dns-query', 'plain.example:5353', 8.8.4.4]
  fallback-filter: {geoip: false}
  fake-ip-filter: ['+.lan']
)");
  ASSERT_TRUE(c) << c.error().Message();
  const fakeip::Skipper& s = *(*c)->DNS->FakeIPSkipper;
  EXPECT_TRUE(s.ShouldSkipped("dot.example"));
  EXPECT_TRUE(s.ShouldSkipped("doh.example"));
  EXPECT_TRUE(s.ShouldSkipped("plain.example"));
  EXPECT_TRUE(s.ShouldSkipped("printer.lan"));
  EXPECT_FALSE(s.ShouldSkipped("www.example"));

  auto white = Parse(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-filter-mode: whitelist
  fallback: ['tls://dot.example']
  fallback-filter: {geoip: false}
  fake-ip-filter: ['+.proxied.example']
)");
  ASSERT_TRUE(white);
  // In a whitelist only listed names get fake addresses; the server is not one.
  EXPECT_TRUE((*white)->DNS->FakeIPSkipper->ShouldSkipped("dot.example"));
  EXPECT_FALSE((*white)->DNS->FakeIPSkipper->ShouldSkipped("a.proxied.example"));
}

TEST_F(ConfigTest, Ipv6OffClearsSixAddresses) {
  auto raw = UnmarshalRawConfig(
      "ipv6: false\ndns: {fake-ip-range6: 'fd00::/64'}\ntun: {inet6-address: ['fd01::1/126']}");
  ASSERT_TRUE(raw);
  auto c = ParseRawConfig(*raw);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(raw->DNS.FakeIPRange6.empty());
  EXPECT_TRUE(raw->Tun.Inet6Address.empty());
  EXPECT_FALSE((*c)->DNS->FakeIPRange6);
  EXPECT_TRUE((*c)->General->Tun.Inet6Address.empty());
}

TEST(VerifyIP6Test, NeedsAGlobalIpv6Address) {
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  auto only = [](std::vector<const char*> v) {
    return [v]() -> Result<std::vector<netip::Prefix>> {
      std::vector<netip::Prefix> out;
      for (const char* s : v) out.push_back(*netip::Prefix::Parse(s));
      return out;
    };
  };
  EXPECT_FALSE(VerifyIP6(only({"127.0.0.1/8", "fe80::1/64", "::1/128", "::ffff:1.2.3.4/128"})));
  EXPECT_TRUE(VerifyIP6(only({"2001:db8::5/64"})));
  EXPECT_TRUE(VerifyIP6(
      []() -> Result<std::vector<netip::Prefix>> { return Unexpected(Error("no interfaces")); }));
}

TEST_F(ConfigTest, SnifferAuthAndTunnels) {
  auto c = Parse(R"(
sniffer:
  enable: true
  sniffing: [tls]
  sniff:
    quic: {ports: ['443-80']}
    TLS: {ports: [443], override-destination: false}
  skip-domain: ['+.apple.com']
authentication: ['a:b:c', 'nocolon']
tunnels: [{network: [tcp], address: '127.0.0.1:1', target: 'x:1'}]
)");
  ASSERT_TRUE(c) << c.error().Message();
  const auto& s = *(*c)->Sniffer;
  ASSERT_EQ(s.Sniffers.size(), 2u);
  const auto& quic = s.Sniffers.at(constant::sniffer::Type::kQUIC);
  EXPECT_TRUE(quic.OverrideDest);
  EXPECT_TRUE(quic.Ports.Check(80) && quic.Ports.Check(443) && !quic.Ports.Check(444));
  EXPECT_FALSE(s.Sniffers.at(constant::sniffer::Type::kTLS).OverrideDest);
  ASSERT_EQ(s.SkipDomain.size(), 1u);
  EXPECT_TRUE(s.SkipDomain[0]->MatchDomain("www.apple.com"));
  EXPECT_THAT((*c)->Users, ElementsAre(AuthUser{"a", "b:c"}));

  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"sniffer: {sniffing: [SSH]}", "not find the sniffer[SSH]"},
      {"sniffer: {sniff: {http: {ports: [abc]}}}", "intRanges error"},
      {"sniffer: {force-domain: ['a..b']}", "error in force-domain, error:invalid domain"},
      {"sniffer: {skip-dst-address: ['rule-set:none']}",
       "error in skip-dst-address, error:not found rule-set: none"},
      {"tunnels: [{network: [tcp], address: ':1', target: 'x:1', proxy: ghost}]",
       "tunnel proxy ghost not found"},
      {"tunnels: ['tcp,127.0.0.1:1,x:1,ghost']", "tunnel proxy ghost not found"},
      {"external-ui-name: ../../etc", "external UI name is not local: ../../etc"},
      {"tun: {stack: bogus}", "invalid tun stack"},
      {"mode: sideways", "invalid mode"},
      {"find-process-mode: sometimes", "invalid find process mode"},
  };
  for (const auto& k : cases) EXPECT_THAT(ParseError(k.yaml), HasSubstr(k.message)) << k.yaml;
}

TEST_F(ConfigTest, Hosts) {
  auto c =
      Parse("hosts: {localhost: 10.0.0.9, a.example: [10.0.0.1, 10.0.0.2], b.example: a.example}");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Hosts->Search("localhost")->Data().IPs.at(0).String(), "10.0.0.9");
  EXPECT_EQ((*c)->Hosts->Search("b.example")->Data().Domain, "a.example");

  // std::map hands entries over in key order: a.example first, b.example second.
  EXPECT_EQ(ParseError("hosts: {a.example: b.example, b.example: a.example}"),
            "b.example, there is a cycle in domain name mapping");
  EXPECT_EQ(ParseError("hosts: {a.example: a.example}"),
            "a.example, there is a cycle in domain name mapping");
  EXPECT_EQ(ParseError("hosts: {a.example: [10.0.0.1, nope]}"),
            "[\"10.0.0.1\",\"nope\"] is not a valid value");
  EXPECT_EQ(ParseError("hosts: {a.example: nodot}"), "nodot is not a valid value");

  RawConfig raw;
  raw.Hosts["box.lan"] = Value("lan");
  auto local_only = []() -> Result<std::vector<netip::Prefix>> {
    return std::vector<netip::Prefix>{*netip::Prefix::Parse("127.0.0.1/8"),
                                      *netip::Prefix::Parse("fe80::1/64")};
  };
  auto h = ParseHosts(raw, local_only);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "[] is not a valid value");
}

TEST_F(ConfigTest, GeneralJsonKeys) {
  auto c = Parse(
      "mixed-port: 7890\nmode: Rule\ntun: {enable: true, mtu: 9000}\ngeox-url: {geoip: g, geosite: "
      "s}");
  ASSERT_TRUE(c) << c.error().Message();
  nlohmann::ordered_json j = ToJson(*(*c)->General);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "port");
  EXPECT_EQ(keys.at(5), "tun");
  EXPECT_EQ(keys.at(17), "mode");
  EXPECT_EQ(keys.back(), "disable-keep-alive");
  EXPECT_EQ(j["mixed-port"], 7890);
  EXPECT_EQ(j["geox-url"]["geo-ip"], "g");
  EXPECT_EQ(j["geox-url"]["geo-site"], "s");
  EXPECT_EQ(j["log-level"], "info");
  EXPECT_EQ(j["mode"], "rule");
  const auto& tun = j["tun"];
  std::vector<std::string> tun_keys;
  for (auto it = tun.begin(); it != tun.end(); ++it) tun_keys.push_back(it.key());
  auto at = [&](std::string_view k) {
    return std::find(tun_keys.begin(), tun_keys.end(), k) - tun_keys.begin();
  };
  EXPECT_LT(at("mtu"), at("inet4-address"));
  EXPECT_LT(at("inet4-address"), at("inet6-address"));
  EXPECT_EQ(tun["inet4-address"][0], "198.18.0.1/30");
  EXPECT_TRUE(tun.contains("AutoDetectInterface"));
}

TEST_F(ConfigTest, FailedParseRestoresGeneralSettings) {
  int pushed = 0, restored = 0;
  SetTemporaryUpdateGeneral([&](const General& g) -> std::function<void()> {
    EXPECT_EQ(g.MixedPort, 7890);
    ++pushed;
    return [&] { ++restored; };
  });
  EXPECT_FALSE(Parse("mixed-port: 7890\nrules: [MATCH]"));
  EXPECT_TRUE(Parse("mixed-port: 7890"));
  SetTemporaryUpdateGeneral(nullptr);
  EXPECT_EQ(pushed, 2);
  EXPECT_EQ(restored, 2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

StringList Lines(const std::string& text) {
  StringList out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A subscription-style profile: anchors and merges, 50 proxies of several
// kinds, groups of groups, rule providers, sub-rules and a DNS section.
// Expected orders live beside it, one entry per line.
TEST_F(ConfigTest, SubscriptionProfileGolden) {
  const std::string dir = QUARL_CONFIG_FIXTURES;
  auto c = Parse(ReadFile(dir + "/subscription.yaml"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*GetProxyNameList(), Lines(ReadFile(dir + "/subscription.names")));

  std::vector<ValueMap> groups =
      UnmarshalRawConfig(ReadFile(dir + "/subscription.yaml"))->ProxyGroup;
  ASSERT_TRUE(ProxyGroupsDagSort(groups));
  StringList order;
  for (const auto& g : groups) order.push_back(Text(g, "name"));
  EXPECT_EQ(order, Lines(ReadFile(dir + "/subscription.group-order")));

  StringList rules;
  for (const auto& r : (*c)->Rules) {
    rules.push_back(
        fmt::format("{},{},{}", constant::String(r->RuleType()), r->Payload(), r->Adapter()));
  }
  EXPECT_EQ(rules, Lines(ReadFile(dir + "/subscription.rules")));
  EXPECT_EQ((*c)->SubRules->size(), 2u);
  EXPECT_EQ((*c)->RuleProviders.size(), 3u);
  EXPECT_TRUE((*c)->DNS->Enable);
  EXPECT_EQ((*c)->DNS->NameServerPolicy.size(), 3u);
  EXPECT_TRUE((*c)->DNS->FakeIPSkipper->ShouldSkipped("dns.alidns.com"));

  // Without the outbound constructors the same profile names its first proxy.
  Installed().proxy = nullptr;
  EXPECT_THAT(ParseError(ReadFile(dir + "/subscription.yaml")),
              HasSubstr("proxy 0: proxy type ss not supported yet"));
}

}  // namespace
}  // namespace quarl::config
