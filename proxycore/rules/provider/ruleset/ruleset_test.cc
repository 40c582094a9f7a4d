#include "proxycore/rules/provider/ruleset/ruleset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proxycore/common/path/path.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/component/http/testing.h"
#include "proxycore/rules/common/base.h"
#include "proxycore/rules/parser.h"

namespace quarl::rules::provider {
namespace {

namespace fs = std::filesystem;
using constant::provider::RuleBehavior;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Metadata Host(std::string h) {
  Metadata m;
  m.Host = std::move(h);
  return m;
}
Metadata Dst(std::string ip) {
  Metadata m;
  m.DstIP = *netip::Addr::Parse(ip);
  return m;
}

RuleStrategyPtr Parsed(RuleBehavior b, RuleFormat f, const std::string& content) {
  auto r = RulesParse(Bytes(content), NewStrategy(b, ParseRule), f);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

TEST(RulesParse, TextAndYamlForms) {
  struct Case {
    RuleFormat format;
    std::string content;
    int64_t count;
  } cases[] = {
      {RuleFormat::kTextRule, "# c\n// c\n   \n+.example.com\r\n", 1},
      {RuleFormat::kYamlRule, "payload:\n  - '+.example.com'\n  - b.example.org\n", 2},
      {RuleFormat::kYamlRule, "version: 1\nrules:\n  - '+.example.com'\n", 1},
      // A list line that does not parse is skipped; later lines still count.
      {RuleFormat::kYamlRule, "payload:\n  - [unclosed\n  - c.example.net\n", 1},
      // Every line ends with a line feed and there is no header: empty, no error.
      {RuleFormat::kYamlRule, "example.com\n", 0},
  };
  for (const auto& c : cases) {
    auto s = Parsed(RuleBehavior::kDomain, c.format, c.content);
    ASSERT_TRUE(s) << c.content;
    EXPECT_EQ(s->Count(), c.count) << c.content;
  }
  auto m = Host("www.example.com");
  EXPECT_TRUE(Parsed(RuleBehavior::kDomain, RuleFormat::kYamlRule, cases[1].content)->Match(m, {}));

  auto bad = RulesParse(Bytes("example.com"), NewStrategy(RuleBehavior::kDomain, nullptr),
                        RuleFormat::kYamlRule);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file must have a `payload` field");
}

TEST(Strategy, DomainIpAndClassical) {
  auto d = NewStrategy(RuleBehavior::kDomain, nullptr);
  d->Insert("+.example.com");
  d->Insert("bad/domain");
  d->FinishInsert();
  EXPECT_EQ(d->Count(), 1);
  auto sniffed = Host("unrelated.org");
  sniffed.SniffHost = "a.example.com";
  EXPECT_TRUE(d->Match(sniffed, {}));
  auto other = Host("example.org");
  EXPECT_FALSE(d->Match(other, {}));
  auto empty = NewStrategy(RuleBehavior::kDomain, nullptr);
  empty->FinishInsert();
  EXPECT_FALSE(empty->Match(sniffed, {}));

  auto ip = NewStrategy(RuleBehavior::kIPCIDR, nullptr);
  ip->Insert("10.0.0.0/8");
  ip->Insert("10.1.2.3");  // no prefix length: refused
  ip->Insert("2001:db8::/32");
  ip->FinishInsert();
  EXPECT_EQ(ip->Count(), 2);
  auto by_name = Host("internal.example");
  bool resolved = false;
  RuleMatchHelper resolve{.ResolveIP = [&] {
                            resolved = true;
                            by_name.DstIP = *netip::Addr::Parse("10.9.9.9");
                          },
                          .FindProcess = nullptr};
  EXPECT_TRUE(ip->Match(by_name, resolve));
  EXPECT_TRUE(resolved);
  auto mapped = Dst("::ffff:10.0.0.1");
  EXPECT_TRUE(ip->Match(mapped, {}));

  auto cl = NewStrategy(RuleBehavior::kClassical, ParseRule);
  for (auto line : {"MATCH", "RULE-SET,x", "DOMAIN-SUFFIX,example.com",
                    "AND,((DOMAIN-KEYWORD,foo),(DST-PORT,443))", "NOT-A-TYPE,x"}) {
    cl->Insert(line);
  }
  cl->FinishInsert();
  EXPECT_EQ(cl->Count(), 2);
  auto m = Host("www.example.com");
  EXPECT_TRUE(cl->Match(m, {}));
  auto foo = Host("foo.test");
  foo.DstPort = 443;
  EXPECT_TRUE(cl->Match(foo, {}));
  foo.DstPort = 80;
  EXPECT_FALSE(cl->Match(foo, {}));
}

TEST(Strategy, PrsRoundTrip) {
  auto d = Parsed(RuleBehavior::kDomain, RuleFormat::kTextRule, "+.example.com\nexact.org\n");
  auto file = dynamic_cast<PrsRuleStrategy&>(*d).WritePrs();
  ASSERT_TRUE(file);
  auto loaded = Parsed(RuleBehavior::kDomain, RuleFormat::kPrsRule, *file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Count(), 2);
  auto m = Host("a.example.com");
  EXPECT_TRUE(loaded->Match(m, {}));

  auto ip = Parsed(RuleBehavior::kIPCIDR, RuleFormat::kTextRule, "192.168.0.0/16\n");
  auto ipfile = dynamic_cast<PrsRuleStrategy&>(*ip).WritePrs();
  ASSERT_TRUE(ipfile);
  auto iploaded = Parsed(RuleBehavior::kIPCIDR, RuleFormat::kPrsRule, *ipfile);
  auto dst = Dst("192.168.3.4");
  EXPECT_TRUE(iploaded->Match(dst, {}));

  // A domain file offered to an IP provider, and any prs for a classical one, fail.
  EXPECT_FALSE(RulesParse(Bytes(*file), NewStrategy(RuleBehavior::kIPCIDR, nullptr),
                          RuleFormat::kPrsRule));
  EXPECT_FALSE(RulesParse(Bytes(*file), NewStrategy(RuleBehavior::kClassical, ParseRule),
                          RuleFormat::kPrsRule));
}

class FakeTunnel : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override {
    return {};
  }
  std::map<std::string, RuleProviderPtr> RuleProviders() const override { return table; }
  utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return cb; }
  std::map<std::string, RuleProviderPtr> table;
  utils::Callback<RuleProviderPtr> cb;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("ruleset-test-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    constant::Path().SetHomeDir(home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }
  Result<RuleProviderPtr> Parse(const std::string& name, const std::string& yaml_entry) {
    auto v = yaml::Load(yaml_entry);
    EXPECT_TRUE(v);
    return ParseRuleProvider(name, *v, ParseRule);
  }
  fs::path home_;
};

TEST_F(ProviderTest, EntryErrors) {
  struct Case {
    std::string entry;
    std::string error;
  } cases[] = {
      {"{type: inline, payload: [a.com]}", "unsupported behavior type: "},
      {"{type: File, behavior: domain}", "unsupported vehicle type: File"},
      {"{type: file, behavior: domain, format: json}", "unsupported format type: json"},
  };
  for (const auto& c : cases) {
    auto p = Parse("x", c.entry);
    ASSERT_FALSE(p) << c.entry;
    EXPECT_EQ(p.error().Message(), c.error);
  }
  auto outside = Parse("x", "{type: file, behavior: domain, path: /etc/passwd}");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(constant::ErrPathNotSafe));
}

TEST_F(ProviderTest, RuleSetRuleThroughProviders) {
  std::ofstream(home_ / "local.txt") << "10.0.0.0/8\n";
  http::testing::Server srv([](const auto&) {
    return http::testing::MakeReply(200, "payload:\n  - DOMAIN-SUFFIX,example.com\n");
  });
  auto tunnel = std::make_shared<FakeTunnel>();
  std::atomic<int> announced{0};
  auto closer = tunnel->cb.Register([&](RuleProviderPtr) { ++announced; });

  auto local = Parse("local", "{type: file, behavior: ipcidr, format: text, path: local.txt}");
  auto remote = Parse("remote", "{type: http, behavior: classical, url: '" + srv.URL("/r?k=1") + "'}");
  auto inl = Parse("inline", "{type: inline, behavior: domain, payload: ['+.inline.test']}");
  ASSERT_TRUE(local && remote && inl);
  ASSERT_TRUE((*local)->Initial());
  ASSERT_TRUE((*remote)->Initial());
  EXPECT_EQ(std::dynamic_pointer_cast<RuleSetProvider>(*remote)->Vehicle()->Path(),
            constant::Path().GetPathByHash("rules", srv.URL("/r?k=1")));
  tunnel->table = {{"local", *local}, {"remote", *remote}, {"inline", *inl}};
  InstallTunnel(tunnel);

  auto rule = [](std::string line) {
    auto p = common::ParseRulePayload(line, true);
    return *ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  };
  auto m = Host("www.example.com");
  EXPECT_TRUE(rule("RULE-SET,remote,PROXY")->Match(m, {}).matched);
  EXPECT_EQ(rule("RULE-SET,remote,PROXY")->Match(m, {}).adapter, "PROXY");
  auto i = Host("a.inline.test");
  EXPECT_TRUE(rule("RULE-SET,inline,DIRECT")->Match(i, {}).matched);
  EXPECT_FALSE(rule("RULE-SET,missing,DIRECT")->Match(m, {}).matched);

  // "src" tests the source address, never resolves, and leaves the record as it was.
  Metadata c = Dst("8.8.8.8");
  c.SrcIP = *netip::Addr::Parse("10.1.1.1");
  c.SrcPort = 1234;
  c.DstPort = 53;
  bool resolved = false;
  RuleMatchHelper h{.ResolveIP = [&] { resolved = true; }, .FindProcess = nullptr};
  EXPECT_TRUE(rule("RULE-SET,local,DIRECT,src")->Match(c, h).matched);
  EXPECT_FALSE(rule("RULE-SET,local,DIRECT")->Match(c, h).matched);
  EXPECT_EQ(c.SrcIP, *netip::Addr::Parse("10.1.1.1"));
  EXPECT_EQ(c.DstPort, 53);
  EXPECT_TRUE(resolved);  // only the plain form resolved
  resolved = false;
  auto named = Host("host.test");
  EXPECT_FALSE(rule("RULE-SET,local,DIRECT,no-resolve")->Match(named, h).matched);
  EXPECT_FALSE(resolved);

  // The file changes: the watcher reloads and the tunnel hears about it.
  std::ofstream(home_ / "local.txt") << "8.8.8.0/24\n";
  for (int n = 0; n < 300 && announced < 1; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(announced.load(), 1);
  EXPECT_TRUE(rule("RULE-SET,local,DIRECT")->Match(c, {}).matched);

  auto json = std::dynamic_pointer_cast<RuleSetProvider>(*remote)->MarshalJSON();
  EXPECT_EQ(json["behavior"], "Classical");
  EXPECT_EQ(json["format"], "YamlRule");
  EXPECT_EQ(json["vehicleType"], "HTTP");
  EXPECT_EQ(json["ruleCount"], 1);
  auto ij = std::dynamic_pointer_cast<InlineRuleProvider>(*inl)->MarshalJSON();
  EXPECT_EQ(ij["vehicleType"], "Inline");
  EXPECT_EQ(ij["payload"], nlohmann::ordered_json::array({"+.inline.test"}));
  InstallTunnel(nullptr);
}

TEST_F(ProviderTest, FailedParseKeepsCurrentRules) {
  auto p = Parse("y", "{type: file, behavior: domain, format: prs, path: y.prs, payload: [a.test]}");
  ASSERT_TRUE(p);
  std::ofstream(home_ / "y.prs") << "not a prs file";
  EXPECT_FALSE((*p)->Initial());
  auto m = Host("a.test");
  EXPECT_TRUE((*p)->Match(m, {}));  // the payload still answers
  EXPECT_EQ((*p)->Count(), 1);
}

}  // namespace
}  // namespace quarl::rules::provider
