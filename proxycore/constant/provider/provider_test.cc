#include "proxycore/constant/provider/provider.h"

#include <gtest/gtest.h>

namespace quarl::constant::provider {
namespace {

TEST(ProviderEnumerations, DisplayNamesAndFallbacks) {
  struct Case {
    std::string_view got;
    std::string_view want;
  };
  const Case cases[] = {
      {String(ProviderType::kProxy), "Proxy"},
      {String(ProviderType::kRule), "Rule"},
      {String(static_cast<ProviderType>(2)), "Unknown"},
      {String(VehicleType::kFile), "File"},
      {String(VehicleType::kHTTP), "HTTP"},
      {String(VehicleType::kCompatible), "Compatible"},
      {String(VehicleType::kInline), "Inline"},
      {String(static_cast<VehicleType>(4)), "Unknown"},
      {String(static_cast<VehicleType>(-1)), "Unknown"},
      {String(RuleBehavior::kDomain), "Domain"},
      {String(RuleBehavior::kIPCIDR), "IPCIDR"},
      {String(RuleBehavior::kClassical), "Classical"},
      {String(static_cast<RuleBehavior>(3)), "Unknown"},
      {String(RuleFormat::kYamlRule), "YamlRule"},
      {String(RuleFormat::kTextRule), "TextRule"},
      {String(RuleFormat::kPrsRule), "PrsRule"},
      {String(static_cast<RuleFormat>(3)), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ProviderEnumerations, BehaviorByte) {
  EXPECT_EQ(Byte(RuleBehavior::kDomain), 0);
  EXPECT_EQ(Byte(RuleBehavior::kIPCIDR), 1);
  EXPECT_EQ(Byte(RuleBehavior::kClassical), 2);
  for (int64_t v : {-1, 3, 255, 256}) EXPECT_EQ(Byte(static_cast<RuleBehavior>(v)), 255) << v;
}

TEST(ProviderEnumerations, ParseBehaviorIsExact) {
  EXPECT_EQ(ParseBehavior("domain"), RuleBehavior::kDomain);
  EXPECT_EQ(ParseBehavior("ipcidr"), RuleBehavior::kIPCIDR);
  EXPECT_EQ(ParseBehavior("classical"), RuleBehavior::kClassical);
  for (std::string_view bad : {"Domain", "", "IPCIDR", "domain "}) {
    auto r = ParseBehavior(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("unsupported behavior type: {}", bad));
  }
}

TEST(ProviderEnumerations, ParseRuleFormat) {
  EXPECT_EQ(ParseRuleFormat(""), RuleFormat::kYamlRule);
  EXPECT_EQ(ParseRuleFormat("yaml"), RuleFormat::kYamlRule);
  EXPECT_EQ(ParseRuleFormat("text"), RuleFormat::kTextRule);
  EXPECT_EQ(ParseRuleFormat("prs"), RuleFormat::kPrsRule);
  for (std::string_view bad : {"YAML", "mrs", "Text"}) {
    auto r = ParseRuleFormat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("unsupported format type: {}", bad));
  }
}

}  // namespace
}  // namespace quarl::constant::provider
