// Logic rules: AND, OR and NOT over inner rules written in parentheses, and
// SUB-RULE, which hands a matching connection to a named sub-rule set.
//
//   auto r = logic::NewAND("((DOMAIN,a.com),(NETWORK,udp))", "Proxy", rules::ParseRule);
//   (*r)->Payload();   // "((Domain,a.com) && (Network,udp))"
#pragma once

#include <mutex>

#include "proxycore/rules/common/base.h"

namespace quarl::rules::logic {

class Logic : public Rule {
 public:
  Logic(std::string payload, std::string_view adapter, constant::RuleType t,
        const SubRules* sub_rules)
      : payload_(std::move(payload)), adapter_(adapter), type_(t), sub_rules_(sub_rules) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return type_; }
  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  friend Result<std::shared_ptr<Logic>> Make(std::string_view, std::string_view, constant::RuleType,
                                             const SubRules*, const ParseRuleFunc&);
  std::string payload_;
  std::string adapter_;
  constant::RuleType type_;
  std::vector<RulePtr> rules_;
  const SubRules* sub_rules_;  // owned by the configuration with the rule list
  mutable std::once_flag payload_once_;
  mutable std::string display_;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse);
// `sub_rules` must outlive the rule.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const SubRules* sub_rules, const ParseRuleFunc& parse);

}  // namespace quarl::rules::logic
