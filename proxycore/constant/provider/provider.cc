#include "proxycore/constant/provider/provider.h"

#include <array>

namespace quarl::constant::provider {

namespace {

template <typename E, size_t N>
std::string_view Lookup(E v, const std::array<std::string_view, N>& names) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return "Unknown";
  return names[static_cast<size_t>(i)];
}

constexpr std::array<std::string_view, 2> kProviderTypeNames = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> kVehicleTypeNames = {"File", "HTTP", "Compatible",
                                                               "Inline"};
constexpr std::array<std::string_view, 3> kBehaviorNames = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kBehaviorTexts = {"domain", "ipcidr", "classical"};
constexpr std::array<std::string_view, 3> kFormatNames = {"YamlRule", "TextRule", "PrsRule"};

}  // namespace

std::string_view String(ProviderType t) { return Lookup(t, kProviderTypeNames); }
std::string_view String(VehicleType t) { return Lookup(t, kVehicleTypeNames); }
std::string_view String(RuleBehavior b) { return Lookup(b, kBehaviorNames); }
std::string_view String(RuleFormat f) { return Lookup(f, kFormatNames); }

uint8_t Byte(RuleBehavior b) {
  auto i = static_cast<int64_t>(b);
  if (i < 0 || i >= static_cast<int64_t>(kBehaviorNames.size())) return 255;
  return static_cast<uint8_t>(i);
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  for (size_t i = 0; i < kBehaviorTexts.size(); ++i) {
    if (kBehaviorTexts[i] == text) return static_cast<RuleBehavior>(i);
  }
  return Unexpected(Errorf("unsupported behavior type: {}", text));
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::kYamlRule;
  if (text == "text") return RuleFormat::kTextRule;
  if (text == "prs") return RuleFormat::kPrsRule;
  return Unexpected(Errorf("unsupported format type: {}", text));
}

}  // namespace quarl::constant::provider
