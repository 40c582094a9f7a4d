// ParseRule turns one cut rule line (keyword, payload, target, parameters)
// into a Rule: the entry point for the main rule list, sub-rule sets, fake-IP
// filter rules, classical rule-set lines, logic payloads and custom rules.
//
//   auto p = common::ParseRulePayload("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true);
//   Result<RulePtr> r = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
#pragma once

#include "proxycore/rules/common/address.h"
#include "proxycore/rules/common/base.h"

namespace quarl::rules {

// `tp` must be upper case. `sub_rules` is read by SUB-RULE only and must
// outlive the rule.
Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const SubRules* sub_rules);

}  // namespace quarl::rules
