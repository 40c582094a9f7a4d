// Turns a subscription profile into the configuration the host runs: strips
// everything that would open doors the host did not ask for (extra ports,
// TUN, web panels, listeners, inbound servers, authentication), forces the
// settings the host relies on, applies the host's options, and adds landing
// nodes and custom rules. The answer is compact JSON (keys sorted), which the
// host stores as the core's YAML configuration file as it is.
//
//   std::string cfg = patcher::PatchConfig(profile_yaml, R"({"mixed-port":7890})");
//   if (cfg.starts_with("error: ")) show(cfg);
//
// Failures answer one of "error: bad options: ...", "error: bad yaml: ...",
// "error: not a quarl config (no proxies)" or "error: marshal: ...", never a
// partial document. The patcher keeps no state; calls may run concurrently.
#pragma once

#include <string>
#include <string_view>

#include "core/patcher/custom_rules.h"
#include "core/patcher/options.h"
#include "core/patcher/tree.h"

namespace quarl::patcher {

std::string PatchConfig(std::string_view profile, std::string_view options);

// The steps PatchConfig runs on the document tree when the options ask.
void ApplySecureDNS(ValueMap& root);
void ApplyLowMemory(ValueMap& root);
void ApplyLocalBypass(ValueMap& root, const LocalBypass& bypass);

}  // namespace quarl::patcher
