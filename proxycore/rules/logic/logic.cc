#include "proxycore/rules/logic/logic.h"

#include <fmt/format.h>
#include <algorithm>

namespace quarl::rules::logic {

namespace {

struct Range {
  int64_t start, end;
};

Result<std::vector<Range>> Format(std::string_view payload) {
  std::vector<int64_t> stack;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(static_cast<int64_t>(i));
    } else if (payload[i] == ')') {
      if (stack.empty()) return Unexpected(Error("missing '('"));
      ranges.push_back({stack.back(), static_cast<int64_t>(i)});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Unexpected(Error("format error is missing )"));
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

Result<RulePtr> PayloadToRule(std::string_view sub, const ParseRuleFunc& parse) {
  auto p = common::ParseRulePayload(sub, false);
  if (p.type.empty()) return Unexpected(Errorf("[{}] format is error", sub));
  if (p.type == "MATCH" || p.type == "SUB-RULE") {
    return Unexpected(Errorf("unsupported rule type [{}] on logic rule", p.type));
  }
  return parse(p.type, p.payload, p.target, p.params, nullptr);
}

Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') {
    return Unexpected(Error("payload format error"));
  }
  auto ranges = Format(payload);
  if (!ranges) return Unexpected(ranges.error());
  std::vector<Range> kept;
  const auto last = static_cast<int64_t>(payload.size()) - 1;
  for (const Range& r : *ranges) {
    if (r.start == 0 && r.end == last) continue;
    bool inside = std::any_of(kept.begin(), kept.end(),
                              [&](const Range& k) { return k.start < r.start && r.end < k.end; });
    if (!inside) kept.push_back(r);
  }
  std::vector<RulePtr> rules;
  for (const Range& r : kept) {
    auto rule = PayloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return Unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// How deep sub-rule sets are nested on this thread right now. Sets may name
// each other, and a loop in a profile must end in "no match", not in a
// stack overflow.
thread_local int g_sub_rule_depth = 0;
constexpr int kMaxSubRuleDepth = 32;

struct DepthGuard {
  DepthGuard() { ++g_sub_rule_depth; }
  ~DepthGuard() { --g_sub_rule_depth; }
};

RuleMatch MatchSubRules(constant::Metadata& m, std::string_view name, const SubRules* sets,
                        const RuleMatchHelper& h) {
  DepthGuard guard;
  if (!sets || g_sub_rule_depth > kMaxSubRuleDepth) return {};
  auto it = sets->find(std::string(name));
  if (it == sets->end()) return {};
  for (const RulePtr& r : it->second) {
    auto res = r->Match(m, h);
    if (!res.matched) continue;
    if (r->RuleType() == constant::RuleType::kSubRules) {
      auto inner = MatchSubRules(m, r->Adapter(), sets, h);
      if (inner.matched) return inner;
      continue;
    }
    return {true, r->Adapter()};
  }
  return {};
}

}  // namespace

constexpr int kMaxNesting = 64;

Result<std::shared_ptr<Logic>> Make(std::string_view payload, std::string_view adapter,
                                    constant::RuleType t, const SubRules* sub_rules,
                                    const ParseRuleFunc& parse) {
  // Each nesting level parses its inner rules recursively; a downloaded
  // profile must not be able to exhaust the stack with deep nesting.
  thread_local int depth = 0;
  if (depth >= kMaxNesting) return Unexpected(Error("logic rule is nested too deeply"));
  struct Nest {
    Nest() { ++depth; }
    ~Nest() { --depth; }
  } nest;
  auto l = std::make_shared<Logic>(std::string(payload), adapter, t, sub_rules);
  std::string text =
      t == constant::RuleType::kSubRules ? "(" + std::string(payload) + ")" : std::string(payload);
  auto rules = ParsePayload(text, parse);
  if (!rules) return Unexpected(rules.error());
  l->rules_ = std::move(*rules);
  if (t == constant::RuleType::kNOT && l->rules_.size() != 1) {
    return Unexpected(Error("not rule must contain one rule"));
  }
  if (t == constant::RuleType::kSubRules && l->rules_.size() != 1) {
    return Unexpected(Error("Sub-Rule rule must contain one rule"));
  }
  return l;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse) {
  return Make(payload, adapter, constant::RuleType::kAND, nullptr, parse);
}
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const ParseRuleFunc& parse) {
  return Make(payload, adapter, constant::RuleType::kOR, nullptr, parse);
}
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse) {
  return Make(payload, adapter, constant::RuleType::kNOT, nullptr, parse);
}
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const SubRules* sub_rules, const ParseRuleFunc& parse) {
  return Make(payload, adapter, constant::RuleType::kSubRules, sub_rules, parse);
}

RuleMatch Logic::Match(constant::Metadata& m, const RuleMatchHelper& h) const {
  switch (type_) {
    case constant::RuleType::kAND:
      for (const auto& r : rules_) {
        if (!r->Match(m, h).matched) return {};
      }
      return {true, adapter_};
    case constant::RuleType::kOR:
      for (const auto& r : rules_) {
        if (r->Match(m, h).matched) return {true, adapter_};
      }
      return {};
    case constant::RuleType::kNOT:
      if (!rules_[0]->Match(m, h).matched) return {true, adapter_};
      return {};
    case constant::RuleType::kSubRules:
      if (rules_[0]->Match(m, h).matched) return MatchSubRules(m, adapter_, sub_rules_, h);
      return {};
    default:
      return {};
  }
}

std::string Logic::Payload() const {
  std::call_once(payload_once_, [&] {
    auto one = [](const RulePtr& r) {
      return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload());
    };
    switch (type_) {
      case constant::RuleType::kAND:
      case constant::RuleType::kOR: {
        std::string joined;
        for (size_t i = 0; i < rules_.size(); ++i) {
          if (i) joined += type_ == constant::RuleType::kAND ? " && " : " || ";
          joined += one(rules_[i]);
        }
        display_ = "(" + joined + ")";
        break;
      }
      case constant::RuleType::kNOT:
        display_ = fmt::format("(!{})", one(rules_[0]));
        break;
      default:
        display_ = payload_;
    }
  });
  return display_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto n = r->ProviderNames();
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

}  // namespace quarl::rules::logic
