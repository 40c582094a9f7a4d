#include "core/patcher/custom_rules.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/common/netip/netip.h"
#include "proxycore/rules/common/base.h"
#include "proxycore/rules/parser.h"

namespace quarl::patcher {

namespace {

bool IsCountryCode(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

bool StartsWithMatch(std::string_view rule) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t b = rule.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return false;
  rule.remove_prefix(b);
  constexpr std::string_view kMatch = "MATCH,";
  if (rule.size() < kMatch.size()) return false;
  for (size_t i = 0; i < kMatch.size(); ++i) {
    char c = rule[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kMatch[i]) return false;
  }
  return true;
}

std::string RuleLine(const CustomRule& r, std::string_view payload) {
  return r.Type + "," + std::string(payload) + "," + r.Target;
}

}  // namespace

std::string NormalizeRulePayload(std::string_view type, std::string_view payload) {
  std::string p(TrimSpace(payload));
  if ((type == "IP-CIDR" || type == "IP-CIDR6") && p.find('/') == std::string::npos) {
    if (auto a = netip::Addr::Parse(p)) p += a->Is4() ? "/32" : "/128";
  }
  return p;
}

Result<std::string> CheckCustomRule(std::string_view type, std::string_view payload,
                                    std::string_view target) {
  std::string p = NormalizeRulePayload(type, payload);
  if (p.empty()) return Unexpected(Error("empty payload"));
  auto unsafe = [](std::string_view s) { return s.find_first_of(",\n") != std::string_view::npos; };
  if (unsafe(p) || unsafe(target)) return Unexpected(Error("payload must not contain a comma"));
  if (type == "GEOIP") {
    if (!IsCountryCode(p)) {
      return Unexpected(Error("GEOIP expects a country code such as CN or US"));
    }
    return p;
  }
  if (auto r = rules::ParseRule(type, p, target, {}, nullptr); !r) return Unexpected(r.error());
  return p;
}

std::string ValidateRule(std::string_view type, std::string_view payload, std::string_view target) {
  auto r = CheckCustomRule(type, payload, target);
  nlohmann::ordered_json j;
  j["error"] = r ? std::string() : r.error().Message();
  j["payload"] = r ? *r : std::string();
  // Texts from the host may hold bytes that are not UTF-8; the answer must
  // still be one JSON object.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void InjectCustomRules(ValueMap& root, const PatchOptions& opts) {
  if (opts.CustomRules.empty()) return;
  std::vector<std::string> rules;
  if (const Value::List* existing = ListAt(root, "rules")) {
    for (const Value& r : *existing) {
      if (r.IsString()) rules.push_back(r.AsString());
    }
  }

  std::set<std::string, std::less<>> targets = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                                "COMPATIBLE"};
  for (std::string_view section : {"proxies", "proxy-groups"}) {
    const Value::List* list = ListAt(root, section);
    if (!list) continue;
    for (const Value& e : *list) {
      if (!e.IsMap()) continue;
      if (const std::string* n = TextAt(e.AsMap(), "name")) targets.insert(*n);
    }
  }

  const ValueMap* providers = MapAt(root, "rule-providers");
  std::vector<std::string> front, back;
  for (const CustomRule& r : opts.CustomRules) {
    if (r.Type.empty() || r.Payload.empty() || r.Target.empty()) continue;
    if (!targets.contains(r.Target)) continue;
    auto p = CheckCustomRule(r.Type, r.Payload, r.Target);
    if (!p) continue;
    // The core refuses a whole configuration whose rule names a rule set it
    // does not define, so such a rule goes like one with an unknown target.
    if (r.Type == "RULE-SET" && !(providers && providers->Find(*p))) continue;
    std::string line = RuleLine(r, *p);
    // The core must read the line back as the rule just checked: "MATCH,x,P"
    // would read as MATCH to x, not to P.
    auto back_read = rules::common::ParseRulePayload(line, true);
    if (back_read.type != r.Type || back_read.payload != *p || back_read.target != r.Target ||
        !back_read.params.empty()) {
      continue;
    }
    (r.Front ? front : back).push_back(std::move(line));
  }

  auto m = std::find_if(rules.begin(), rules.end(),
                        [](const std::string& r) { return StartsWithMatch(r); });
  std::vector<std::string> out = std::move(front);
  out.insert(out.end(), rules.begin(), m);
  out.insert(out.end(), back.begin(), back.end());
  out.insert(out.end(), m, rules.end());
  root.Set("rules", TextList(out));
}

}  // namespace quarl::patcher
