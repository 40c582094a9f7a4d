#include "app/model/rules.h"

#include <algorithm>

#include "app/model/app_state.h"
#include "app/services/lan_address.h"

namespace quarl::app {

std::vector<LandingNode> WithLandingNodeSaved(std::vector<LandingNode> nodes, const LandingNode& node) {
  auto same_id = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return n.id == node.id; });
  if (same_id != nodes.end()) {
    *same_id = node;
    std::erase_if(nodes, [&](auto& n) { return n.id != node.id && n.name == node.name; });
  } else {
    std::erase_if(nodes, [&](auto& n) { return n.name == node.name; });
    nodes.push_back(node);
  }
  return nodes;
}

std::set<std::string> MissingRelays(const std::vector<LandingNode>& nodes,
                                    const std::vector<std::string>& subscription_names) {
  std::set<std::string> out;
  if (subscription_names.empty()) return out;
  std::set<std::string> known(subscription_names.begin(), subscription_names.end());
  for (auto& n : nodes) {
    if (!n.relay.empty() && !known.count(n.relay)) out.insert(n.relay);
  }
  return out;
}

std::vector<std::string> RuleTargets(const std::vector<ProxyGroup>& groups,
                                     const std::optional<std::string>& cached_main_group) {
  std::vector<std::string> out;
  for (auto& g : groups) {
    if (g.type == "Selector") out.push_back(g.name);
  }
  if (out.empty() && cached_main_group) out.push_back(*cached_main_group);
  out.push_back("DIRECT");
  out.push_back("REJECT");
  return out;
}

// ---------------------------------------------------------------- the model's lists

std::vector<std::string> AppState::ruleTargets() const { return RuleTargets(groups_, cached_main_group_name_); }

std::set<std::string> AppState::missingRelays() const {
  return MissingRelays(landing_nodes_, subscription_node_names_);
}

std::optional<std::string> AppState::primaryLANAddress() const { return PrimaryLANAddress(); }

asio::awaitable<void> AppState::DeleteCustomRule(std::string id) {
  auto rules = custom_rules_;
  std::erase_if(rules, [&](auto& r) { return r.id == id; });
  Set(custom_rules_, std::move(rules), "customRules");
  s_.settings->Set("customRules", EncodeCustomRules(custom_rules_));
  co_await ApplyConfigChange();
}

void AppState::StoreLandingNodes() { s_.settings->Set("landingNodes", EncodeLandingNodes(landing_nodes_)); }

asio::awaitable<void> AppState::SaveLandingNode(LandingNode node) {
  Set(landing_nodes_, WithLandingNodeSaved(landing_nodes_, node), "landingNodes");
  StoreLandingNodes();
  co_await ApplyConfigChange();
}

asio::awaitable<void> AppState::DeleteLandingNode(std::string id) {
  auto nodes = landing_nodes_;
  std::erase_if(nodes, [&](auto& n) { return n.id == id; });
  Set(landing_nodes_, std::move(nodes), "landingNodes");
  StoreLandingNodes();
  co_await ApplyConfigChange();
}

asio::awaitable<std::vector<RuleEntry>> AppState::LoadRules() {
  if (!core_ready_) co_return std::vector<RuleEntry>{};
  auto r = co_await s_.controller->FetchRules();
  if (!r) co_return std::vector<RuleEntry>{};
  co_return std::move(*r);
}

}  // namespace quarl::app
