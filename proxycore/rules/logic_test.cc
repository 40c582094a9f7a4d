#include "proxycore/rules/logic/logic.h"

#include <gtest/gtest.h>

#include "proxycore/rules/parser.h"

namespace quarl::rules {
namespace {

Result<RulePtr> Parse(std::string_view line, const SubRules* subs = nullptr) {
  auto p = common::ParseRulePayload(line, true);
  return ParseRule(p.type, p.payload, p.target, p.params, subs);
}

size_t Inner(const RulePtr& r) {
  return std::static_pointer_cast<const logic::Logic>(r)->Rules().size();
}

TEST(Logic, BuildingTable) {
  struct Case {
    const char* line;
    const char* err;  // nullptr: builds
    size_t inner;
  } cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),Proxy", nullptr, 2},
      {"AND,(DOMAIN,a.com),(NETWORK,udp),Proxy", nullptr, 2},
      {"AND,(DOMAIN,a.com),Proxy", nullptr, 0},  // the only range spans the payload
      {"OR,((DOMAIN,a.com),(AND,((NETWORK,tcp),(DST-PORT,443)))),P", nullptr, 2},
      {"NOT,(DOMAIN,a.com),Proxy", "not rule must contain one rule", 0},
      {"NOT,((DOMAIN,a.com)),Proxy", nullptr, 1},
      {"SUB-RULE,(DOMAIN,a.com),set1", nullptr, 1},
      {"SUB-RULE,(DOMAIN,a.com),(NETWORK,udp),set1", "Sub-Rule rule must contain one rule", 0},
      {"AND,((MATCH,x)),P", "unsupported rule type [MATCH] on logic rule", 0},
      {"AND,((SUB-RULE,(DOMAIN,a.com))),P", "unsupported rule type [SUB-RULE] on logic rule", 0},
      {"AND,((DOMAIN,a.com),P", "format error is missing )", 0},
      {"AND,(DOMAIN,a.com)),P", "missing '('", 0},
      {"AND,DOMAIN,P", "payload format error", 0},
      {"AND,((),(DOMAIN,a.com)),P", "[] format is error", 0},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,tcp)),P", nullptr, 2},
      {"AND,((DOMAIN-REGEX,^(a\\.com$),(NETWORK,tcp)),P", "format error is missing )", 0},
      {"AND,((DST-PORT,*)),P", "payloadRule error", 0},  // inner errors unchanged
  };
  for (const auto& c : cases) {
    auto r = Parse(c.line);
    if (c.err) {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().Message(), c.err) << c.line;
    } else {
      ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
      EXPECT_EQ(Inner(*r), c.inner) << c.line;
    }
  }
}

TEST(Logic, DeepNestingIsRefusedNotCrashing) {
  auto nested = [](int levels) {
    std::string line = "AND,";
    for (int i = 0; i < levels; ++i) line += "((NOT,";
    line += "((DOMAIN,a.com))";
    for (int i = 0; i < levels; ++i) line += "))";
    return line + ",P";
  };
  EXPECT_TRUE(Parse(nested(10))) << "ordinary nesting works";
  auto r = Parse(nested(100000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logic rule is nested too deeply");
}

TEST(Logic, MatchingAndDisplay) {
  constant::Metadata m;
  m.Host = "a.com";
  m.NetWork = constant::NetWork::kUDP;
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),P", true},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp)),P", false},
      {"OR,((DOMAIN,b.com),(NETWORK,udp)),P", true},
      {"OR,((DOMAIN,b.com),(NETWORK,tcp)),P", false},
      {"NOT,((DOMAIN,b.com)),P", true},
      {"NOT,((DOMAIN,a.com)),P", false},
      {"AND,(DOMAIN,a.com),P", true},  // no inner rule: AND always matches
      {"OR,(DOMAIN,a.com),P", false},  // ... and OR never
      {"AND,((NOT,((DOMAIN,b.com))),(OR,((NETWORK,tcp),(DOMAIN-SUFFIX,com)))),P", true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.line);
    ASSERT_TRUE(r) << c.line;
    auto res = (*r)->Match(m, {});
    EXPECT_EQ(res.matched, c.want) << c.line;
    if (res.matched) {
      EXPECT_EQ(res.adapter, "P");
    }
  }
  EXPECT_EQ((*Parse("AND,((DOMAIN,a.com),(NETWORK,udp)),P"))->Payload(),
            "((Domain,a.com) && (Network,udp))");
  EXPECT_EQ((*Parse("OR,((DOMAIN,a.com),(AND,((NETWORK,udp),(DST-PORT,53)))),P"))->Payload(),
            "((Domain,a.com) || (AND,((Network,udp) && (DstPort,53))))");
  EXPECT_EQ((*Parse("AND,((RULE-SET,ads),(OR,((RULE-SET,trackers)))),P"))->ProviderNames(),
            (std::vector<std::string>{"ads", "trackers"}));
}

TEST(Logic, EvaluationStopsEarly) {
  constant::Metadata m;
  int lookups = 0;
  RuleMatchHelper h{.ResolveIP = {}, .FindProcess = [&] { ++lookups; }};
  (void)(*Parse("AND,((NETWORK,udp),(PROCESS-NAME,x)),P"))->Match(m, h);
  EXPECT_EQ(lookups, 0);
  (void)(*Parse("OR,((NETWORK,tcp),(PROCESS-NAME,x)),P"))->Match(m, h);
  EXPECT_EQ(lookups, 0);
}

TEST(SubRule, SetsDecideAndNestedMissesFallThrough) {
  SubRules sets;
  auto add = [&](const char* set, const char* line) {
    auto r = Parse(line, &sets);
    ASSERT_TRUE(r) << line;
    sets[set].push_back(*r);
  };
  add("inner", "DOMAIN,nothing.example,INNER-HIT");
  add("outer", "SUB-RULE,(NETWORK,tcp),inner");  // matches, but every inner rule misses
  add("outer", "DOMAIN-SUFFIX,a.com,OUTER-HIT");
  add("loop", "SUB-RULE,(NETWORK,tcp),loop");  // a profile mistake must not recurse forever
  auto top = Parse("SUB-RULE,(DOMAIN-KEYWORD,a),outer", &sets);
  ASSERT_TRUE(top);

  constant::Metadata m;
  m.Host = "x.a.com";
  auto res = (*top)->Match(m, {});
  EXPECT_TRUE(res.matched);
  EXPECT_EQ(res.adapter, "OUTER-HIT");

  m.Host = "nothing.example";
  EXPECT_FALSE((*Parse("SUB-RULE,(NETWORK,udp),outer", &sets))->Match(m, {}).matched);
  EXPECT_FALSE((*Parse("SUB-RULE,(NETWORK,tcp),missing", &sets))->Match(m, {}).matched);
  EXPECT_FALSE((*Parse("SUB-RULE,(NETWORK,tcp),loop", &sets))->Match(m, {}).matched);
  EXPECT_EQ((*top)->Payload(), "(DOMAIN-KEYWORD,a)");
}

}  // namespace
}  // namespace quarl::rules
