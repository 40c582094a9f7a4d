#include "core/patcher/patcher.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/patcher/landing.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/config/config.h"
#include "proxycore/config/placeholder.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/log/log.h"

namespace quarl::patcher {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each case folder holds profile.yaml, options.json and the exact answer:
// expected.json for a configuration, expected.txt for an error text.
// QUARL_WRITE_FIXTURES=1 rewrites the answers from the current output (review
// the diff before committing).
class PatcherFixture : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    log::SetLevel(log::LogLevel::kSilent);
    setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
    executor::InstallConstructors();
    // A parse must not open the cache file in the home directory.
    config::Installed().fakeip_store = nullptr;
    // The engine builds only some proxy kinds so far; the others stand in by
    // name so that groups, rules and DNS are still checked against them.
    auto& proxy = config::Installed().proxy;
    proxy = [real = proxy](const config::ValueMap& m) -> Result<config::ProxyPtr> {
      auto p = real(m);
      if (p || !p.error().Message().starts_with("unsupport proxy type")) return p;
      const std::string* name = TextAt(m, "name");
      return config::MakePlaceholderProxy(name ? *name : "", constant::AdapterType::kShadowsocks);
    };
  }
};

TEST_P(PatcherFixture, AnswerIsExactAndParses) {
  const fs::path dir = fs::path(QUARL_PATCHER_FIXTURES) / GetParam();
  const std::string got =
      PatchConfig(ReadFile(dir / "profile.yaml"), ReadFile(dir / "options.json"));
  const bool is_error = fs::exists(dir / "expected.txt");
  const fs::path expected = dir / (is_error ? "expected.txt" : "expected.json");
  if (std::getenv("QUARL_WRITE_FIXTURES")) {
    std::ofstream(expected, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(expected));
  if (is_error) {
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    return;
  }
  auto cfg = config::Parse(got);
  EXPECT_TRUE(cfg) << cfg.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Cases, PatcherFixture,
                         ::testing::Values("anchors-merge", "bypass", "secure-dns",
                                           "secure-dns-new-section", "landing-positions",
                                           "global-present", "custom-rules", "ntp-and-tuning",
                                           "error-bad-options", "error-bad-yaml",
                                           "error-no-proxies", "error-marshal"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(PatchConfig, RefusesWhatTheCoreCouldNotReadBack) {
  // A key of 600 quote characters doubles when escaped, past the YAML
  // reader's bound on key length.
  const std::string long_key = "proxies: []\n'" + std::string(600, '"') + "': 1\n";
  const std::string bad_utf8 = "proxies: [{name: \"a\xff\", type: direct}]\n";
  EXPECT_THAT(PatchConfig(long_key, "{}"), ::testing::StartsWith("error: marshal: yaml: "));
  EXPECT_EQ(PatchConfig(bad_utf8, "{}"), "error: marshal: invalid UTF-8 byte at index 1: 0xFF");
  // Long values are fine.
  EXPECT_THAT(PatchConfig("proxies: []\nx: '" + std::string(600, '"') + "'\n", "{}"),
              ::testing::StartsWith("{"));
}

struct RuleCase {
  const char* type;
  const char* payload;
  const char* target;
  const char* answer;
};

TEST(ValidateRule, Answers) {
  const RuleCase cases[] = {
      {"IP-CIDR", "10.0.0.1", "DIRECT", R"({"error":"","payload":"10.0.0.1/32"})"},
      {"IP-CIDR", " 10.0.0.0/8 ", "DIRECT", R"({"error":"","payload":"10.0.0.0/8"})"},
      {"IP-CIDR6", "::1", "DIRECT", R"({"error":"","payload":"::1/128"})"},
      // The address's own family decides, not the type's name.
      {"IP-CIDR", "2001:db8::1", "DIRECT", R"({"error":"","payload":"2001:db8::1/128"})"},
      {"IP-CIDR6", "192.168.1.1", "DIRECT", R"({"error":"","payload":"192.168.1.1/32"})"},
      {"ip-cidr", "10.0.0.1", "DIRECT",
       R"({"error":"unsupported rule type: ip-cidr","payload":""})"},
      {"IP-CIDR", "not-an-address", "DIRECT", R"({"error":"payloadRule error","payload":""})"},
      {"DOMAIN-SUFFIX", "  example.com\t", "Proxy", R"({"error":"","payload":"example.com"})"},
      {"DOMAIN-SUFFIX", "   ", "DIRECT", R"({"error":"empty payload","payload":""})"},
      {"DOMAIN-SUFFIX", "example.com,no-resolve", "DIRECT",
       R"({"error":"payload must not contain a comma","payload":""})"},
      {"DOMAIN", "a\nMATCH", "DIRECT",
       R"({"error":"payload must not contain a comma","payload":""})"},
      {"DOMAIN", "example.com", "DIRECT,no-resolve",
       R"({"error":"payload must not contain a comma","payload":""})"},
      {"GEOIP", "CN", "DIRECT", R"({"error":"","payload":"CN"})"},
      {"GEOIP", "1.2.3.4", "DIRECT",
       R"({"error":"GEOIP expects a country code such as CN or US","payload":""})"},
      // Targets are checked only when the rule is written into a profile.
      {"DOMAIN-KEYWORD", "a\"b", "NoSuchGroup", R"({"error":"","payload":"a\"b"})"},
      {"DST-PORT", "not-a-port", "DIRECT", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = ValidateRule(c.type, c.payload, c.target);
    if (c.answer) {
      EXPECT_EQ(got, c.answer) << c.type << " " << c.payload;
    } else {
      EXPECT_THAT(got, ::testing::HasSubstr(R"("payload":"")")) << got;
      EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr(R"({"error":"",)"))) << got;
    }
  }
}

ValueMap Tree(std::string_view yaml) {
  auto v = yaml::Load(yaml);
  EXPECT_TRUE(v && v->IsMap());
  return v && v->IsMap() ? v->AsMap() : ValueMap{};
}

std::string Join(const Value* list) {
  std::string out;
  if (!list || !list->IsList()) return "<none>";
  for (const Value& v : list->AsList()) {
    if (!out.empty()) out += ",";
    out += v.IsString() ? v.AsString() : "<" + std::string(v.KindWord()) + ">";
  }
  return out;
}

struct InjectCase {
  const char* name;
  const char* rules_yaml;  // the `rules` entry of the profile, or empty
  std::vector<CustomRule> custom;
  const char* want;
};

TEST(InjectCustomRules, PlacesGoodRulesAndDropsBadOnes) {
  const InjectCase cases[] = {
      {"front and back around MATCH",
       "rules: ['DOMAIN,a,DIRECT', 'MATCH,P']",
       {{"DOMAIN", "r1", "P", true}, {"DOMAIN", "r2", "P", false}},
       "DOMAIN,r1,P,DOMAIN,a,DIRECT,DOMAIN,r2,P,MATCH,P"},
      {"lower-case match counts",
       "rules: ['DOMAIN,a,DIRECT', '  match,P', 'MATCH,DIRECT']",
       {{"DOMAIN", "r2", "DIRECT", false}},
       "DOMAIN,a,DIRECT,DOMAIN,r2,DIRECT,  match,P,MATCH,DIRECT"},
      {"no MATCH: back rules at the end",
       "rules: ['DOMAIN,a,DIRECT']",
       {{"IP-CIDR", " 1.2.3.4 ", "REJECT-DROP", false}},
       "DOMAIN,a,DIRECT,IP-CIDR,1.2.3.4/32,REJECT-DROP"},
      {"no rules at all", "", {{"GEOIP", "CN", "G", true}}, "GEOIP,CN,G"},
      {"unknown target, untrimmed target, bad payload and empty fields dropped",
       "rules: ['MATCH,P', 7]",
       {{"DOMAIN", "x", "Nope", true},
        {"DOMAIN", "x", " P", true},
        {"IP-CIDR", "x", "P", true},
        {"", "x", "P", true},
        {"DOMAIN", "", "P", true}},
       "MATCH,P"},
  };
  for (const auto& c : cases) {
    ValueMap root = Tree(std::string("proxies: [{name: P, type: direct}]\n"
                                     "proxy-groups: [{name: G, type: select, proxies: [P]}]\n") +
                         c.rules_yaml);
    PatchOptions opts;
    opts.CustomRules = c.custom;
    InjectCustomRules(root, opts);
    EXPECT_EQ(Join(root.Find("rules")), c.want) << c.name;
  }

  ValueMap untouched = Tree("proxies: []\nrules: ['MATCH,DIRECT', 7]");
  InjectCustomRules(untouched, PatchOptions{});
  EXPECT_EQ(Join(untouched.Find("rules")), "MATCH,DIRECT,<int>");
}

// The proxies as "name<relay" and each select group's members, after the
// landing-node steps.
std::string Summary(ValueMap& root) {
  std::string out;
  for (const Value& p : root.Find("proxies")->AsList()) {
    const ValueMap& m = p.AsMap();
    out += *TextAt(m, "name");
    if (const Value* d = FindFolded(m, "dialer-proxy")) out += "<" + d->AsString();
    out += " ";
  }
  if (Value::List* groups = ListAt(root, "proxy-groups")) {
    for (const Value& g : *groups) {
      std::string members = Join(g.AsMap().Find("proxies"));
      out += "| " + *TextAt(g.AsMap(), "name") + ":" + (members.empty() ? "" : " " + members) + " ";
    }
  }
  out.pop_back();
  return out;
}

constexpr std::string_view kSs = "{type: ss, server: 1.2.3.4, port: 1}";

struct LandingCase {
  const char* name;
  std::vector<LandingNode> nodes;
  const char* want;
};

TEST(LandingNodes, InjectChainAndPlace) {
  constexpr std::string_view kProfile = R"(
proxies:
  - {name: R1, type: ss}
  - {name: R2, type: ss, dialer-proxy: R1}
  - {name: X, type: ss}
proxy-groups:
  - {name: Main, type: select, proxies: [Auto, Main2]}
  - {name: Auto, type: url-test, proxies: [R1]}
  - {name: Main2, type: select, proxies: [X, R1, X]}
  - {name: Prov, type: select, use: [p]}
)";
  auto node = [&](const char* name, const char* relay = "", const char* pos = "",
                  const char* anchor = "", std::string_view yaml = kSs) {
    return LandingNode{name, std::string(yaml), relay, pos, anchor};
  };
  const LandingCase cases[] = {
      {"unreadable or empty entries are skipped",
       {node("A", "", "", "", ""), node("B", "", "", "", "[1, 2]"), node("C", "", "", "", "text"),
        node("D", "", "", "", "{a: [}"), node("E", "", "", "", "{}"), node("", "", "", "", kSs)},
       "R1 R2<R1 X | Main: Auto,Main2,R1,R2,X | Auto: R1 | Main2: X,R1 | Prov: "
       "| GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,DIRECT,REJECT"},
      {"own dialer removed in any spelling; unknown relay means direct",
       {node("A", "gone", "", "", "{type: ss, Dialer_Proxy: R1}"), node("B", "R2")},
       "R1 R2<R1 X A B<R2 | Main: Auto,Main2,R1,R2,X,A,B | Auto: R1 | Main2: X,R1,A,B "
       "| Prov: A,B | GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,A,B,DIRECT,REJECT"},
      {"relay through another landing node is not honoured",
       {node("A", "R1"), node("B", "A")},
       "R1 R2<R1 X A<R1 B | Main: Auto,Main2,R1,R2,X,A,B | Auto: R1 | Main2: X,R1,A,B "
       "| Prov: A,B | GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,A,B,DIRECT,REJECT"},
      {"same name replaces in place; the later duplicate wins",
       {node("X", "R1"), node("X", "R2")},
       "R1 R2<R1 X<R2 | Main: Auto,Main2,R1,R2,X | Auto: R1 | Main2: X,R1 | Prov: X "
       "| GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,DIRECT,REJECT"},
      {"a node replacing its own relay is reached directly",
       {node("X", "X")},
       "R1 R2<R1 X | Main: Auto,Main2,R1,R2,X | Auto: R1 | Main2: X,R1 | Prov: X "
       "| GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,DIRECT,REJECT"},
      {"a loop through two replaced proxies is broken at the first node",
       {node("R1", "X"), node("X", "R1")},
       "R1 R2<R1 X<R1 | Main: Auto,Main2,R1,R2,X | Auto: R1 | Main2: X,R1 | Prov: R1,X "
       "| GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,DIRECT,REJECT"},
      {"a loop through a profile proxy's own dialer is broken",
       {node("R1", "R2")},
       "R1 R2<R1 X | Main: Auto,Main2,R1,R2,X | Auto: R1 | Main2: X,R1 | Prov: R1 "
       "| GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,DIRECT,REJECT"},
      {"front nodes go ahead of the first own proxy of the main group only",
       {node("A", "", "front"), node("B", "", "front")},
       "R1 R2<R1 X A B | Main: Auto,Main2,A,B,R1,R2,X | Auto: R1 | Main2: X,R1,A,B "
       "| Prov: A,B | GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,A,B,DIRECT,REJECT"},
      {"after an anchor in every group holding it, in option order",
       {node("A", "", "after", "X"), node("B", "", "after", "X"), node("C", "", "after", "A")},
       "R1 R2<R1 X A B C | Main: Auto,Main2,R1,R2,X,A,B,C | Auto: R1 "
       "| Main2: X,A,B,R1,C | Prov: A,B,C "
       "| GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,A,B,C,DIRECT,REJECT"},
      {"a node anchored to itself or placed oddly stays at the end",
       {node("A", "", "after", "A"), node("B", "", "middle", "X")},
       "R1 R2<R1 X A B | Main: Auto,Main2,R1,R2,X,A,B | Auto: R1 | Main2: X,R1,A,B "
       "| Prov: A,B | GLOBAL: Main,Auto,Main2,Prov,R1,R2,X,A,B,DIRECT,REJECT"},
  };
  for (const auto& c : cases) {
    ValueMap root = Tree(kProfile);
    PatchOptions opts;
    opts.LandingNodes = c.nodes;
    auto names = InjectLandingNodes(root, opts);
    InjectNodesIntoGroups(root, names);
    PositionLandingNodes(root, names, opts);
    EnsureGlobalGroup(root);
    EXPECT_EQ(Summary(root), c.want) << c.name;
  }
}

TEST(LandingNodes, GlobalNeedsAMainGroup) {
  for (const char* groups : {"", "proxy-groups: [{name: GLOBAL, type: select, proxies: [P]}]",
                             "proxy-groups: [{name: U, type: url-test, proxies: [P]}]"}) {
    ValueMap root = Tree(std::string("proxies: [{name: P, type: direct}]\n") + groups);
    ValueMap before = root;
    EnsureGlobalGroup(root);
    InjectNodesIntoGroups(root, {});
    EXPECT_EQ(root, before) << groups;
  }
}

}  // namespace
}  // namespace quarl::patcher
