// The user's own routing rules: checked when entered (ValidateRule) and
// written into the profile's rule list when a configuration is built
// (InjectCustomRules), ahead of every rule or just before the catch-all
// MATCH rule.
//
//   patcher::ValidateRule("IP-CIDR", "10.0.0.1", "DIRECT");
//       // {"error":"","payload":"10.0.0.1/32"}
#pragma once

#include <string>
#include <string_view>

#include "core/patcher/options.h"
#include "core/patcher/tree.h"
#include "proxycore/common/error/error.h"

namespace quarl::patcher {

// The payload trimmed; a bare address under IP-CIDR or IP-CIDR6 gets /32 or
// /128 by its own family.
std::string NormalizeRulePayload(std::string_view type, std::string_view payload);

// The normalised payload when the routing engine could build the rule
// (GEOIP is only checked for the form of a country code, so no database is
// needed), else the reason it could not.
Result<std::string> CheckCustomRule(std::string_view type, std::string_view payload,
                                    std::string_view target);

// CheckCustomRule's answer as the JSON object {"error": ..., "payload": ...};
// `error` is empty for a good rule, `payload` empty for a bad one.
std::string ValidateRule(std::string_view type, std::string_view payload, std::string_view target);

// Writes every good custom rule whose target is a built-in outbound or a
// proxy or group of the profile (and, for RULE-SET, whose rule set the
// profile defines) into `rules`; bad ones are dropped.
void InjectCustomRules(ValueMap& root, const PatchOptions& opts);

}  // namespace quarl::patcher
