// Rule providers: named rule sets from a file, a URL (refreshed by the
// resource fetcher) or the profile itself, in YAML, plain text or the binary
// prs format, answering the RULE-SET rule.
//
//   auto p = ParseRuleProvider("ads", entry, rules::ParseRule);   // from `rule-providers`
//   (*p)->Initial();
//   InstallTunnel(tunnel);      // RULE-SET rules now ask tunnel->RuleProviders()
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/common/structure/value.h"
#include "proxycore/component/resource/fetcher.h"
#include "proxycore/rules/provider/ruleset/strategy.h"

namespace quarl::rules::provider {

using constant::provider::RuleFormat;
using constant::provider::RuleProvider;
using constant::provider::RuleProviderPtr;

// Fills `strategy` (after Reset) from a whole file in `format`.
Result<RuleStrategyPtr> RulesParse(std::span<const uint8_t> content, RuleStrategyPtr strategy,
                                   RuleFormat format);
// Fills `strategy` (after Reset) from a list of rule texts.
RuleStrategyPtr RulesParseInline(const std::vector<std::string>& rules, RuleStrategyPtr strategy);

class RuleSetProvider final : public RuleProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  static std::shared_ptr<RuleSetProvider> New(std::string name, RuleBehavior behavior,
                                              RuleFormat format, std::chrono::nanoseconds interval,
                                              resource::VehiclePtr vehicle, RuleParser parse,
                                              const std::vector<std::string>& payload,
                                              resource::FetcherOptions opts = {});
  ~RuleSetProvider() override;

  Result<void> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kRule;
  }
  Result<void> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  bool Match(Metadata& m, const RuleMatchHelper& h) const override;
  // A std::shared_ptr<const RuleStrategy>.
  std::any Strategy() const override;

  Result<void> SideUpdate(std::span<const uint8_t> content);
  resource::SystemTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  resource::VehiclePtr Vehicle() const { return fetcher_->Vehicle(); }
  void Close() { fetcher_->Close(); }
  nlohmann::ordered_json MarshalJSON() const;

 private:
  struct State {
    std::atomic<std::shared_ptr<const RuleStrategy>> strategy;
    std::weak_ptr<RuleSetProvider> self;
  };
  RuleSetProvider(RuleBehavior behavior, RuleFormat format)
      : behavior_(behavior), format_(format), state_(std::make_shared<State>()) {}

  RuleBehavior behavior_;
  RuleFormat format_;
  std::shared_ptr<State> state_;
  std::shared_ptr<resource::Fetcher<RuleStrategyPtr>> fetcher_;
};

class InlineRuleProvider final : public RuleProvider {
 public:
  InlineRuleProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                     RuleParser parse);
  Result<void> Initial() override { return {}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kRule;
  }
  Result<void> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return strategy_->Count(); }
  bool Match(Metadata& m, const RuleMatchHelper& h) const override {
    return strategy_->Match(m, h);
  }
  std::any Strategy() const override { return strategy_; }
  nlohmann::ordered_json MarshalJSON() const;

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::vector<std::string> payload_;
  std::shared_ptr<const RuleStrategy> strategy_;
  std::atomic<resource::SystemTime> updated_at_;
};

// Builds a provider from one `rule-providers` entry.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const structure::Value& entry,
                                          RuleParser parse);

// Makes RULE-SET rules look providers up in `tunnel`'s table and announces
// content changes on its rule-update callback. Holds the tunnel weakly.
void InstallTunnel(const constant::provider::TunnelPtr& tunnel);

}  // namespace quarl::rules::provider
