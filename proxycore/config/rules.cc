// Listeners, rule providers, sub-rules and the main rule list.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proxycore/config/config.h"
#include "proxycore/rules/parser.h"
#include "proxycore/rules/wrapper/wrapper.h"

namespace quarl::config {

Result<std::map<std::string, InboundListenerPtr>> ParseListeners(const RawConfig& raw) {
  std::map<std::string, InboundListenerPtr> out;
  if (!raw.Listeners) return out;
  for (size_t i = 0; i < raw.Listeners->size(); ++i) {
    const ValueMap& option = (*raw.Listeners)[i];
    Result<InboundListenerPtr> l;
    if (Installed().listener) {
      l = Installed().listener(option);
    } else {
      const Value* t = option.Find("type");
      l = Unexpected(Error(fmt::format("listener type {} not supported yet",
                                       t && t->IsString() ? t->AsString() : "")));
    }
    if (!l)
      return Unexpected(Error(fmt::format("proxy {}: {}", i, l.error().Message()), l.error()));
    std::string name = (*l)->Name();
    if (out.contains(name)) {
      return Unexpected(Error(fmt::format("listener {} is the duplicate name", name)));
    }
    out[name] = *l;
  }
  return out;
}

Result<RuleProviderMap> ParseRuleProviders(const RawConfig& raw) {
  RuleProviderMap out;
  // Rule-set rules find the live providers through the routing engine, so
  // it is handed over even when this profile defines none.
  if (Installed().rule_provider_tunnel) Installed().rule_provider_tunnel();
  if (!raw.RuleProvider) return out;
  rules::ParseRuleFunc parse = rules::ParseRule;
  for (const auto& [name, option] : *raw.RuleProvider) {
    if (!Installed().rule_provider) {
      return Unexpected(Error(fmt::format("rule provider {}: not supported yet", name)));
    }
    auto p = Installed().rule_provider(name, option, parse);
    if (!p) return Unexpected(p.error());
    out[name] = *p;
  }
  return out;
}

Result<std::vector<constant::RulePtr>> ParseRules(const StringList& lines, const ProxyMap& proxies,
                                                  const RuleProviderMap& providers,
                                                  const rules::SubRules& sub_rules,
                                                  std::string_view list_name) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  const bool main_list = list_name == "rules";
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto fail = [&](std::string_view what) {
      return Unexpected(Error(fmt::format("{}[{}] [{}] error: {}", list_name, i, line, what)));
    };
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    if (p.target.empty()) return fail("format invalid");
    if (!proxies.contains(p.target)) {
      if (p.type != "SUB-RULE") return fail(fmt::format("proxy [{}] not found", p.target));
      if (!sub_rules.contains(p.target)) {
        return fail(fmt::format("sub-rule [{}] not found", p.target));
      }
    }
    auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, &sub_rules);
    if (!rule) {
      return Unexpected(
          Error(fmt::format("{}[{}] [{}] error: {}", list_name, i, line, rule.error().Message()),
                rule.error()));
    }
    for (const std::string& name : (*rule)->ProviderNames()) {
      if (!providers.contains(name)) return fail(fmt::format("rule set [{}] not found", name));
    }
    if (main_list) {
      out.push_back(std::make_shared<rules::wrapper::RuleWrapper>(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

namespace {

Result<void> VerifySubRuleCircularReferences(const std::string& name,
                                             const rules::SubRules& sub_rules,
                                             std::vector<std::string> path) {
  path.push_back(name);
  const auto& list = sub_rules.at(name);
  for (size_t i = 0; i < list.size(); ++i) {
    const constant::RulePtr& r = list[i];
    if (r->RuleType() != constant::RuleType::kSubRules) continue;
    std::string target = r->Adapter();
    if (!sub_rules.contains(target)) {
      return Unexpected(
          Error(fmt::format("sub-rule[{}:{}] error: [{}] not found", i, name, target)));
    }
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      return Unexpected(
          Error(fmt::format("sub-rule error: circular references [{}]", fmt::join(path, "->"))));
    }
    if (auto e = VerifySubRuleCircularReferences(target, sub_rules, path); !e) return e;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<rules::SubRules>> ParseSubRules(const RawConfig& raw,
                                                       const ProxyMap& proxies,
                                                       const RuleProviderMap& providers) {
  auto holder = std::make_shared<rules::SubRules>();
  rules::SubRules& out = *holder;
  if (!raw.SubRules) return holder;
  for (const auto& [name, lines] : *raw.SubRules) out[name];
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Unexpected(Error("sub-rule name is empty"));
    // SUB-RULE lines keep a pointer to the table and find their targets
    // there when they match, so it lives on the heap and never moves.
    auto parsed = ParseRules(lines, proxies, providers, out, "sub-rules[" + name + "]");
    if (!parsed) return Unexpected(parsed.error());
    out[name] = std::move(*parsed);
  }
  for (const auto& [name, lines] : *raw.SubRules) {
    if (auto e = VerifySubRuleCircularReferences(name, out, {}); !e) return Unexpected(e.error());
  }
  return holder;
}

}  // namespace quarl::config
