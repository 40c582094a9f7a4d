#include "proxycore/rules/parser.h"

#include <gtest/gtest.h>

namespace quarl::rules {
namespace {

Result<RulePtr> Parse(std::string_view line, const SubRules* subs = nullptr) {
  auto p = common::ParseRulePayload(line, true);
  return ParseRule(p.type, p.payload, p.target, p.params, subs);
}

TEST(RuleType, NumbersAndNames) {
  const char* names[] = {"Domain",
                         "DomainSuffix",
                         "DomainKeyword",
                         "DomainRegex",
                         "DomainWildcard",
                         "GeoSite",
                         "GeoIP",
                         "SrcGeoIP",
                         "IPASN",
                         "SrcIPASN",
                         "IPCIDR",
                         "SrcIPCIDR",
                         "IPSuffix",
                         "SrcIPSuffix",
                         "SrcPort",
                         "DstPort",
                         "InPort",
                         "DSCP",
                         "InUser",
                         "InName",
                         "InType",
                         "ProcessName",
                         "ProcessPath",
                         "ProcessNameRegex",
                         "ProcessPathRegex",
                         "ProcessNameWildcard",
                         "ProcessPathWildcard",
                         "RuleSet",
                         "Network",
                         "Uid",
                         "SubRules",
                         "Match",
                         "AND",
                         "OR",
                         "NOT"};
  for (int i = 0; i < 35; ++i) EXPECT_EQ(constant::String(static_cast<RuleType>(i)), names[i]);
  EXPECT_EQ(constant::String(static_cast<RuleType>(35)), "Unknown");
  EXPECT_EQ(constant::String(static_cast<RuleType>(-1)), "Unknown");
}

TEST(ParseRule, KeywordsBuildTheirKinds) {
  struct Case {
    const char* line;
    RuleType type;
    const char* payload;
  } cases[] = {
      {"DOMAIN,A.com,P", RuleType::kDomain, "a.com"},
      {"DOMAIN-SUFFIX,a.com,P", RuleType::kDomainSuffix, "a.com"},
      {"DOMAIN-KEYWORD,a,P", RuleType::kDomainKeyword, "a"},
      {"DOMAIN-REGEX,^a{1,3}$,P", RuleType::kDomainRegex, "^a{1,3}$"},
      {"DOMAIN-WILDCARD,*.A.com,P", RuleType::kDomainWildcard, "*.a.com"},
      {"GEOIP,LAN,P", RuleType::kGeoIP, "lan"},
      {"GEOIP,lan,P,src", RuleType::kSrcGeoIP, "lan"},
      {"SRC-GEOIP,lan,P", RuleType::kSrcGeoIP, "lan"},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", RuleType::kIPCIDR, "10.0.0.0/8"},
      {"IP-CIDR6,2001:db8::/32,P", RuleType::kIPCIDR, "2001:db8::/32"},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::kSrcIPCIDR, "10.0.0.0/8"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::kSrcIPCIDR, "10.0.0.0/8"},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::kIPSuffix, "0.0.0.5/8"},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", RuleType::kSrcIPSuffix, "0.0.0.5/8"},
      {"SRC-PORT,80,P", RuleType::kSrcPort, "80"},
      {"DST-PORT,80/443,P", RuleType::kDstPort, "80/443"},
      {"IN-PORT,7890,P", RuleType::kInPort, "7890"},
      {"DSCP,*,P", RuleType::kDSCP, "*"},
      {"NETWORK,UDP,P", RuleType::kNetwork, "udp"},
      {"IN-TYPE,socks/tun,P", RuleType::kInType, "SOCKS/TUN"},
      {"IN-USER,alice,P", RuleType::kInUser, "alice"},
      {"IN-NAME,mixed,P", RuleType::kInName, "mixed"},
      {"PROCESS-NAME,curl,P", RuleType::kProcessName, "curl"},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::kProcessPath, "/usr/bin/curl"},
      {"PROCESS-NAME-REGEX,^cu,P", RuleType::kProcessNameRegex, "^cu"},
      {"PROCESS-PATH-REGEX,^/usr,P", RuleType::kProcessPathRegex, "^/usr"},
      {"PROCESS-NAME-WILDCARD,c*,P", RuleType::kProcessNameWildcard, "c*"},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", RuleType::kProcessPathWildcard, "/usr/*"},
      {"UID,1000,P", RuleType::kUid, "1000"},
      {"RULE-SET,ads,P", RuleType::kRuleSet, "ads"},
      {"SUB-RULE,(DOMAIN,a.com),set1", RuleType::kSubRules, "(DOMAIN,a.com)"},
      {"AND,((DOMAIN,a.com)),P", RuleType::kAND, "((Domain,a.com))"},
      {"OR,((DOMAIN,a.com)),P", RuleType::kOR, "((Domain,a.com))"},
      {"NOT,((DOMAIN,a.com)),P", RuleType::kNOT, "(!(Domain,a.com))"},
      {"MATCH,P", RuleType::kMatch, ""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), c.type == RuleType::kSubRules ? "set1" : "P") << c.line;
  }
  EXPECT_EQ((*Parse("RULE-SET,ads,P"))->ProviderNames(), std::vector<std::string>{"ads"});
}

TEST(ParseRule, Errors) {
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"FOO,bar,P", "unsupported rule type: FOO"},
      {"IP-CIDR,10.0.0.0,P", "payloadRule error"},
      {"IP-SUFFIX,x,P", "payloadRule error"},
      {"DST-PORT,*,DIRECT", "payloadRule error"},
      {"DSCP,64,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"NETWORK,icmp,P", "unsupported network type, only TCP/UDP"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.err) << c.line;
  }
}

TEST(ParseRule, FlagsReachTheAddressKinds) {
  constant::Metadata m;
  m.Host = "a.com";
  m.SrcIP = *netip::Addr::Parse("10.0.0.1");
  int resolves = 0;
  RuleMatchHelper h{.ResolveIP = [&] { ++resolves; }, .FindProcess = {}};
  EXPECT_FALSE((*Parse("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"))->Match(m, h).matched);
  EXPECT_EQ(resolves, 0);
  EXPECT_TRUE((*Parse("IP-CIDR,10.0.0.0/8,DIRECT,src"))->Match(m, h).matched);
  EXPECT_EQ(resolves, 0);
  EXPECT_FALSE((*Parse("IP-CIDR,10.0.0.0/8,DIRECT"))->Match(m, h).matched);
  EXPECT_EQ(resolves, 1);
  // Other kinds ignore extra parameters.
  EXPECT_TRUE((*Parse("DOMAIN,a.com,DIRECT,src"))->Match(m, h).matched);
}

}  // namespace
}  // namespace quarl::rules
