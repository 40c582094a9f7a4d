#include <gtest/gtest.h>

#include "proxycore/rules/common/base.h"

namespace quarl::rules::common {
namespace {

using constant::Metadata;

TEST(ParseRulePayload, CuttingTable) {
  struct Case {
    std::string text;
    bool need_target;
    std::string type, payload, target;
    std::vector<std::string> params;
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       true,
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       {"no-resolve"}},
      {"domain-suffix, Example.COM ,Proxy", true, "DOMAIN-SUFFIX", "Example.COM", "Proxy", {}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"DOMAIN", true, "DOMAIN", "", "", {}},
      {"DOMAIN,a.com", true, "DOMAIN", "a.com", "", {}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"IP-CIDR,1.0.0.0/8,X,src,no-resolve",
       true,
       "IP-CIDR",
       "1.0.0.0/8",
       "X",
       {"src", "no-resolve"}},
      // Regex and logic payloads keep their commas (blanks next to them are lost).
      {"DOMAIN-REGEX,^a{1, 3}\\.com$,Proxy", true, "DOMAIN-REGEX", "^a{1,3}\\.com$", "Proxy", {}},
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),Proxy",
       true,
       "AND",
       "((DOMAIN,a.com),(NETWORK,udp))",
       "Proxy",
       {}},
      {"and,(DOMAIN,a.com),(NETWORK,udp)", false, "AND", "(DOMAIN,a.com),(NETWORK,udp)", "", {}},
  };
  for (const auto& c : cases) {
    auto p = ParseRulePayload(c.text, c.need_target);
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(p.payload, c.payload) << c.text;
    EXPECT_EQ(p.target, c.target) << c.text;
    EXPECT_EQ(p.params, c.params) << c.text;
  }
}

TEST(MatchByString, Table) {
  struct Case {
    const char *pattern, *text;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"abc", "ABC", false},
      {"*a", "bbba", true},
      {"a**", "a", true},
      {"*ab", "aab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchByString(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
  }
}

TEST(ParseUnsignedRanges, Table) {
  struct Case {
    const char* text;
    int bits;
    bool ok;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"80/443/8000-8100", 16, true, {{80, 80}, {443, 443}, {8000, 8100}}},
      {"9000-8000", 16, true, {{8000, 9000}}},
      {" 1,2 ", 16, true, {{1, 1}, {2, 2}}},
      {"[10 - 20]", 16, true, {{10, 20}}},
      {"*", 16, true, {}},
      {"", 16, true, {}},
      {"1-2-3", 16, false, {}},
      {"abc", 16, false, {}},
      // Refused instead of being cut to the low bits (70000 would be 4464).
      {"70000", 16, false, {}},
      {"256", 8, false, {}},
      {"4294967295", 32, true, {{4294967295u, 4294967295u}}},
  };
  for (const auto& c : cases) {
    auto r = ParseUnsignedRanges(c.text, c.bits);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (auto x : *r) got.emplace_back(x.lo, x.hi);
    EXPECT_EQ(got, c.want) << c.text;
  }
  std::string many;
  for (int i = 0; i < 29; ++i) many += std::to_string(i) + "/";
  auto r = ParseUnsignedRanges(many, 16);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("too many ranges to use, maximum support 28 ranges"),
            std::string::npos);
}

TEST(PlainKinds, NormalisationAndErrors) {
  EXPECT_EQ((*NewDomain("Example.COM", "P"))->Payload(), "example.com");
  EXPECT_EQ((*NewDomainSuffix("BÜCHER.de", "P"))->Payload(), "xn--bcher-kva.de");
  EXPECT_EQ((*NewDomainWildcard("*.EXAMPLE.com", "P"))->Payload(), "*.example.com");
  EXPECT_EQ((*NewNetworkType("TcP", "P"))->Payload(), "tcp");
  EXPECT_EQ((*NewInType("socks/tun", "P"))->Payload(), "SOCKS/TUN");
  EXPECT_EQ((*NewDomainRegex("^A\\.com$", "P"))->Payload(), "^A\\.com$");

  struct Case {
    Result<RulePtr> r;
    std::string err;
  } cases[] = {
      {NewPort("*", "P", RuleType::kDstPort), "payloadRule error"},
      {NewPort("x", "P", RuleType::kDstPort), "payloadRule error, invalid number: x"},
      {NewDSCP("64", "P"), "DSCP couldn't be negative or exceed 63"},
      {NewDSCP("a", "P"), "parse DSCP rule fail: invalid number: a"},
      {NewNetworkType("icmp", "P"), "unsupported network type, only TCP/UDP"},
      {NewInType("socks//tun", "P"), "in type couldn't be empty"},
      {NewInType("carrier-pigeon", "P"), "unknown type: CARRIER-PIGEON"},
      {NewInUser("a/ /b", "P"), "in user couldn't be empty"},
      {NewInName("", "P"), "in name couldn't be empty"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.err;
    EXPECT_EQ(c.r.error().Message(), c.err);
  }
  auto bad = NewDomainRegex("(unclosed", "P");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Message().empty());
  EXPECT_FALSE(NewProcess("[", "P", RuleType::kProcessNameRegex));
}

TEST(PlainKinds, MatchTable) {
  auto rule = [](Result<RulePtr> r) { return *r; };
  struct Case {
    RulePtr rule;
    std::function<void(Metadata&)> set;
    bool want;
  } cases[] = {
      {rule(NewDomain("a.com", "T")), [](Metadata& m) { m.Host = "a.com"; }, true},
      {rule(NewDomain("a.com", "T")), [](Metadata& m) { m.Host = "b.a.com"; }, false},
      // The sniffed name wins over the host for the domain kinds...
      {rule(NewDomain("a.com", "T")),
       [](Metadata& m) {
         m.Host = "x.com";
         m.SniffHost = "a.com";
       },
       true},
      {rule(NewDomainSuffix("example.com", "T")), [](Metadata& m) { m.Host = "example.com"; },
       true},
      {rule(NewDomainSuffix("example.com", "T")), [](Metadata& m) { m.Host = "a.example.com"; },
       true},
      {rule(NewDomainSuffix("example.com", "T")), [](Metadata& m) { m.Host = "badexample.com"; },
       false},
      {rule(NewDomainKeyword("goo", "T")), [](Metadata& m) { m.Host = "www.google.com"; }, true},
      {rule(NewDomainRegex("^WWW\\.(?!ads)", "T")), [](Metadata& m) { m.Host = "www.x.com"; },
       true},
      {rule(NewDomainRegex("^WWW\\.(?!ads)", "T")), [](Metadata& m) { m.Host = "www.ads.com"; },
       false},
      // ...except for DOMAIN-WILDCARD, which reads only the host.
      {rule(NewDomainWildcard("*.example.com", "T")),
       [](Metadata& m) { m.Host = "a.b.example.com"; }, true},
      {rule(NewDomainWildcard("*.example.com", "T")),
       [](Metadata& m) { m.SniffHost = "a.example.com"; }, false},
      {rule(NewPort("80/443/8000-8100", "T", RuleType::kDstPort)),
       [](Metadata& m) { m.DstPort = 8050; }, true},
      {rule(NewPort("80/443/8000-8100", "T", RuleType::kDstPort)),
       [](Metadata& m) { m.SrcPort = 80; }, false},
      {rule(NewPort("80", "T", RuleType::kSrcPort)), [](Metadata& m) { m.SrcPort = 80; }, true},
      {rule(NewPort("7890", "T", RuleType::kInPort)), [](Metadata& m) { m.InPort = 7890; }, true},
      {rule(NewDSCP("*", "T")), [](Metadata& m) { m.DSCP = 46; }, true},
      {rule(NewDSCP("40-50", "T")), [](Metadata& m) { m.DSCP = 46; }, true},
      {rule(NewDSCP("40-45", "T")), [](Metadata& m) { m.DSCP = 46; }, false},
      {rule(NewNetworkType("UDP", "T")), [](Metadata& m) { m.NetWork = constant::NetWork::kUDP; },
       true},
      {rule(NewNetworkType("UDP", "T")), [](Metadata&) {}, false},
      {rule(NewInType("socks/tun", "T")), [](Metadata& m) { m.Type = constant::Type::kSocks4; },
       true},
      {rule(NewInType("socks/tun", "T")), [](Metadata& m) { m.Type = constant::Type::kSocks5; },
       true},
      {rule(NewInType("socks/tun", "T")), [](Metadata& m) { m.Type = constant::Type::kTun; }, true},
      {rule(NewInType("socks/tun", "T")), [](Metadata& m) { m.Type = constant::Type::kHTTP; },
       false},
      {rule(NewInUser("alice/bob", "T")), [](Metadata& m) { m.InUser = "bob"; }, true},
      {rule(NewInUser("alice/bob", "T")), [](Metadata& m) { m.InUser = "Bob"; }, false},
      {rule(NewInName("mixed-in", "T")), [](Metadata& m) { m.InName = "mixed-in"; }, true},
      {rule(NewMatch("T")), [](Metadata&) {}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Metadata m;
    cases[i].set(m);
    auto got = cases[i].rule->Match(m, {});
    EXPECT_EQ(got.matched, cases[i].want) << "case " << i << " " << cases[i].rule->Payload();
    if (got.matched) {
      EXPECT_EQ(got.adapter, "T");
    }
  }
}

TEST(ProcessKinds, AskForTheProcessAndCompare) {
  struct Case {
    RuleType kind;
    const char* payload;
    bool want;
  } cases[] = {
      {RuleType::kProcessName, "FIREFOX", true},
      {RuleType::kProcessName, "firefox-bin", false},
      {RuleType::kProcessPath, "/usr/lib/FIREFOX/firefox", true},
      {RuleType::kProcessNameRegex, "^fire", true},
      {RuleType::kProcessPathRegex, "^/opt/", false},
      {RuleType::kProcessNameWildcard, "FIRE*", true},
      {RuleType::kProcessPathWildcard, "/usr/*/firefox", true},
      {RuleType::kProcessPathWildcard, "/usr/?/firefox", false},
  };
  for (const auto& c : cases) {
    auto r = NewProcess(c.payload, "T", c.kind);
    ASSERT_TRUE(r) << c.payload;
    Metadata m;
    int lookups = 0;
    RuleMatchHelper h{.ResolveIP = {}, .FindProcess = [&] {
                        ++lookups;
                        m.Process = "firefox";
                        m.ProcessPath = "/usr/lib/firefox/firefox";
                      }};
    EXPECT_EQ((*r)->Match(m, h).matched, c.want) << c.payload;
    EXPECT_EQ(lookups, 1) << c.payload;
    EXPECT_EQ((*r)->RuleType(), c.kind);
  }
}

TEST(Uid, MatchesTheOwnerFoundForTheSocket) {
  auto r = NewUid("1000-1999/0", "T");
  ASSERT_TRUE(r);
  Metadata m;
  RuleMatchHelper h{.ResolveIP = {}, .FindProcess = [&] {
                      m.Uid = 1500;
                      m.Process = "x";
                    }};
  EXPECT_TRUE((*r)->Match(m, h).matched);
  m = Metadata();
  RuleMatchHelper other{.ResolveIP = {}, .FindProcess = [&] {
                          m.Uid = 2000;
                          m.Process = "x";
                        }};
  EXPECT_FALSE((*r)->Match(m, other).matched);
  auto any = NewUid("*", "T");
  m = Metadata();
  EXPECT_FALSE((*any)->Match(m, {}).matched) << "no owner found";
  EXPECT_TRUE((*any)->Match(m, h).matched);
  EXPECT_FALSE(NewUid("x", "T"));
}

TEST(Regex, PathologicalPatternHitsTheLimitAndDoesNotMatch) {
  auto r = NewDomainRegex("^(a+)+$", "T");
  ASSERT_TRUE(r);
  Metadata m;
  m.Host = std::string(40, 'a') + "!";
  EXPECT_FALSE((*r)->Match(m, {}).matched);
  m.Host = std::string(40, 'a');
  EXPECT_TRUE((*r)->Match(m, {}).matched);
}

}  // namespace
}  // namespace quarl::rules::common
