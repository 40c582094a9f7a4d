// The host's choices for one profile patch, read from the JSON options text
// that accompanies the profile.
//
//   auto opts = patcher::ParseOptions(R"({"mixed-port": 7890, "secure-dns": true})");
//   if (!opts) return "error: bad options: " + opts.error().Message();
//
// Absent keys and null leave a field at its zero value; unknown keys are
// ignored; a value of the wrong JSON kind fails the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::patcher {

struct LocalBypass {
  bool Lan = false;
  std::vector<std::string> Servers;
  std::vector<std::string> Domains;
};

struct CustomRule {
  std::string Type;
  std::string Payload;
  std::string Target;
  bool Front = false;
};

struct LandingNode {
  std::string Name;
  std::string RawYAML;
  std::string Relay;
  std::string Position;
  std::string Anchor;
};

struct PatchOptions {
  int64_t MixedPort = 0;
  std::string ExternalController;
  std::string Mode;
  std::optional<std::string> Secret;
  bool AllowLAN = false;
  bool LowMemory = false;
  std::string FakeIPRange;
  bool NoHistory = false;
  bool FindProcess = false;
  bool SecureDNS = false;
  std::optional<patcher::LocalBypass> LocalBypass;
  std::vector<CustomRule> CustomRules;
  std::vector<LandingNode> LandingNodes;
};

Result<PatchOptions> ParseOptions(std::string_view json);

}  // namespace quarl::patcher
