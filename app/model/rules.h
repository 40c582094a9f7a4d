// The user's two lists beside the subscription, as the model keeps them:
// custom rules (checked by the core, kept in the order added) and landing
// nodes (unique by id and by name), and the values the rule and landing-node
// screens derive from them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/controller.h"
#include "app/services/values.h"

namespace quarl::app {

// The list after saving `node`: an entry with its id is replaced in place,
// else the node goes last; every other entry of the same name is removed.
std::vector<LandingNode> WithLandingNodeSaved(std::vector<LandingNode> nodes, const LandingNode& node);

// The relays landing nodes name that are not subscription servers; empty
// while no configuration was built (`subscription_names` empty). An empty
// relay never counts.
std::set<std::string> MissingRelays(const std::vector<LandingNode>& nodes,
                                    const std::vector<std::string>& subscription_names);

// The selector groups in order (or the built configuration's main group when
// none is loaded), then "DIRECT" and "REJECT".
std::vector<std::string> RuleTargets(const std::vector<ProxyGroup>& groups,
                                     const std::optional<std::string>& cached_main_group);

}  // namespace quarl::app
