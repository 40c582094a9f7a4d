// The routing rule interface and the plain rule kinds: each kind tests one
// property of a connection's Metadata. Rules are built once from profile text
// (see proxycore/rules/parser.h) and then only read, from many threads.
//
//   auto r = common::NewDomainSuffix("Example.COM", "Proxy");
//   constant::Metadata m;  m.Host = "a.example.com";
//   auto [ok, target] = r->Match(m, {});   // ok == true, target == "Proxy"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/rule.h"

namespace quarl::rules {

using constant::Rule;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;
using SubRules = std::unordered_map<std::string, std::vector<RulePtr>>;

// (type keyword, payload, target, params, sub-rule sets) -> rule. Logic
// rules receive the parser itself to build their inner rules.
using ParseRuleFunc = std::function<Result<RulePtr>(
    std::string_view tp, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRules* sub_rules)>;

}  // namespace quarl::rules

namespace quarl::rules::common {

struct RulePayload {
  std::string type;  // upper-cased keyword
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};
// Cuts "TYPE,payload,target,params..." at commas; logic and regex kinds keep
// commas inside their payload.
RulePayload ParseRulePayload(std::string_view rule, bool needTarget);

// Wildcard test: "*" any run of bytes, "?" one byte, case counts.
bool MatchByString(std::string_view pattern, std::string_view text);

// Inclusive ranges "a-b/c/d" (also "," as separator) of unsigned numbers of
// `bits` width. An empty text or "*" gives no range.
struct Range64 {
  uint64_t lo, hi;
};
Result<std::vector<Range64>> ParseUnsignedRanges(std::string_view text, int bits);
inline bool InRanges(const std::vector<Range64>& rr, uint64_t v) {
  for (const auto& r : rr) {
    if (v >= r.lo && v <= r.hi) return true;
  }
  return false;
}

// DOMAIN payload normalisation: lower case, then IDNA ASCII form.
std::string NormalizeDomain(std::string_view payload);

Result<RulePtr> NewDomain(std::string_view payload, std::string_view target);
Result<RulePtr> NewDomainSuffix(std::string_view payload, std::string_view target);
Result<RulePtr> NewDomainKeyword(std::string_view payload, std::string_view target);
Result<RulePtr> NewDomainWildcard(std::string_view payload, std::string_view target);
Result<RulePtr> NewDomainRegex(std::string_view payload, std::string_view target);
// kind: kSrcPort, kDstPort or kInPort.
Result<RulePtr> NewPort(std::string_view payload, std::string_view target, RuleType kind);
Result<RulePtr> NewDSCP(std::string_view payload, std::string_view target);
Result<RulePtr> NewNetworkType(std::string_view payload, std::string_view target);
Result<RulePtr> NewInType(std::string_view payload, std::string_view target);
Result<RulePtr> NewInUser(std::string_view payload, std::string_view target);
Result<RulePtr> NewInName(std::string_view payload, std::string_view target);
// kind: kProcessName .. kProcessPathWildcard.
Result<RulePtr> NewProcess(std::string_view payload, std::string_view target, RuleType kind);
Result<RulePtr> NewUid(std::string_view payload, std::string_view target);
Result<RulePtr> NewMatch(std::string_view target);

}  // namespace quarl::rules::common
