// Landing nodes: the user's own servers, each reached through one of the
// subscription's relays (device → relay → landing), and the group edits that
// make them and every proxy selectable. The patcher runs the four steps in
// this order on the profile's document tree:
//
//   auto names = patcher::InjectLandingNodes(root, opts);
//   patcher::InjectNodesIntoGroups(root, names);
//   patcher::PositionLandingNodes(root, names, opts);
//   patcher::EnsureGlobalGroup(root);
//
// The main group is the first `select` group not named GLOBAL.
#pragma once

#include <string>
#include <vector>

#include "core/patcher/options.h"
#include "core/patcher/tree.h"

namespace quarl::patcher {

// Adds each landing node whose YAML reads as a non-empty mapping to
// `proxies` (replacing proxies of the same name in place), chained behind
// its relay when the relay is one of the profile's own proxies. A relay that
// would lead the chain back to the node itself is dropped, so no proxy is
// ever dialled through itself. Answers the added names in option order.
std::vector<std::string> InjectLandingNodes(ValueMap& root, const PatchOptions& opts);

// Every proxy joins the main group; the landing nodes join every later
// select group. Members are de-duplicated.
void InjectNodesIntoGroups(ValueMap& root, const std::vector<std::string>& landing);

// Moves landing nodes placed "front" ahead of the first of the profile's own
// proxies in the main group, and those placed "after" an anchor right
// behind it in every select group holding both.
void PositionLandingNodes(ValueMap& root, const std::vector<std::string>& landing,
                          const PatchOptions& opts);

// Lists the main group first in GLOBAL, creating GLOBAL when the profile
// has none.
void EnsureGlobalGroup(ValueMap& root);

}  // namespace quarl::patcher
