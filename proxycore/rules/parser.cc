#include "proxycore/rules/parser.h"

#include <algorithm>

#include "proxycore/rules/logic/logic.h"

namespace quarl::rules {

namespace {
template <typename T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Unexpected(r.error());
  return RulePtr(std::move(*r));
}
}  // namespace

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const SubRules* sub_rules) {
  if (tp != "MATCH" && payload.empty()) {
    return Unexpected(Errorf("missing subsequent parameters: {}", tp));
  }
  const bool src = std::find(params.begin(), params.end(), "src") != params.end();
  const bool no_resolve =
      src || std::find(params.begin(), params.end(), "no-resolve") != params.end();
  using namespace common;
  if (tp == "DOMAIN") return NewDomain(payload, target);
  if (tp == "DOMAIN-SUFFIX") return NewDomainSuffix(payload, target);
  if (tp == "DOMAIN-KEYWORD") return NewDomainKeyword(payload, target);
  if (tp == "DOMAIN-REGEX") return NewDomainRegex(payload, target);
  if (tp == "DOMAIN-WILDCARD") return NewDomainWildcard(payload, target);
  if (tp == "GEOSITE") return NewGEOSITE(payload, target);
  if (tp == "GEOIP") return Up(NewGEOIP(payload, target, src, no_resolve));
  if (tp == "SRC-GEOIP") return Up(NewGEOIP(payload, target, true, true));
  if (tp == "IP-ASN") return NewIPASN(payload, target, src, no_resolve);
  if (tp == "SRC-IP-ASN") return NewIPASN(payload, target, true, true);
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") return NewIPCIDR(payload, target, src, no_resolve);
  if (tp == "SRC-IP-CIDR") return NewIPCIDR(payload, target, true, true);
  if (tp == "IP-SUFFIX") return NewIPSuffix(payload, target, src, no_resolve);
  if (tp == "SRC-IP-SUFFIX") return NewIPSuffix(payload, target, true, true);
  if (tp == "SRC-PORT") return NewPort(payload, target, constant::RuleType::kSrcPort);
  if (tp == "DST-PORT") return NewPort(payload, target, constant::RuleType::kDstPort);
  if (tp == "IN-PORT") return NewPort(payload, target, constant::RuleType::kInPort);
  if (tp == "DSCP") return NewDSCP(payload, target);
  if (tp == "NETWORK") return NewNetworkType(payload, target);
  if (tp == "IN-TYPE") return NewInType(payload, target);
  if (tp == "IN-USER") return NewInUser(payload, target);
  if (tp == "IN-NAME") return NewInName(payload, target);
  if (tp == "PROCESS-NAME") return NewProcess(payload, target, constant::RuleType::kProcessName);
  if (tp == "PROCESS-PATH") return NewProcess(payload, target, constant::RuleType::kProcessPath);
  if (tp == "PROCESS-NAME-REGEX")
    return NewProcess(payload, target, constant::RuleType::kProcessNameRegex);
  if (tp == "PROCESS-PATH-REGEX")
    return NewProcess(payload, target, constant::RuleType::kProcessPathRegex);
  if (tp == "PROCESS-NAME-WILDCARD") {
    return NewProcess(payload, target, constant::RuleType::kProcessNameWildcard);
  }
  if (tp == "PROCESS-PATH-WILDCARD") {
    return NewProcess(payload, target, constant::RuleType::kProcessPathWildcard);
  }
  if (tp == "UID") return NewUid(payload, target);
  if (tp == "RULE-SET") return NewRuleSet(payload, target, src, no_resolve);
  if (tp == "SUB-RULE") return Up(logic::NewSubRule(payload, target, sub_rules, ParseRule));
  if (tp == "AND") return Up(logic::NewAND(payload, target, ParseRule));
  if (tp == "OR") return Up(logic::NewOR(payload, target, ParseRule));
  if (tp == "NOT") return Up(logic::NewNOT(payload, target, ParseRule));
  if (tp == "MATCH") return NewMatch(target);
  return Unexpected(Errorf("unsupported rule type: {}", tp));
}

}  // namespace quarl::rules
