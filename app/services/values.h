// The small value records the services and the model pass around, and their
// readers: the signed-in account, the plan figures, landing nodes and custom
// rules (stored as JSON in the settings), a rule and a live connection of the
// running core, and the proxy-type recogniser of a landing node's YAML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/services/text.h"

namespace quarl::app {

// The session is kept only in the keychain, never in settings or files.
struct Session {
  std::string email;
  std::string authData;
  std::string subscribeUrl;
  bool operator==(const Session&) const = default;
};
std::string EncodeSession(const Session& s);
std::optional<Session> DecodeSession(std::string_view bytes);

struct PlanInfo {
  int64_t uploadBytes = 0;
  int64_t downloadBytes = 0;
  int64_t totalBytes = 0;
  std::optional<int64_t> expiredAt;
  std::optional<std::string> planName;
  bool operator==(const PlanInfo&) const = default;
};
// From the "data" object of the subscription answer; never fails.
PlanInfo ParsePlanInfo(const Json& data);

struct LandingNode {
  std::string id;  // upper-case UUID text
  std::string name;
  std::string rawYaml;
  std::string relay;
  std::optional<std::string> position;
  std::optional<std::string> anchor;
  bool operator==(const LandingNode&) const = default;
};
Json EncodeLandingNodes(const std::vector<LandingNode>& nodes);
// Nullopt when any element lacks a required key or has a wrong type.
std::optional<std::vector<LandingNode>> DecodeLandingNodes(const Json& array);
// The core's patch option form: five texts, absent ones empty.
Json LandingNodeDictionary(const LandingNode& node);

struct CustomRule {
  std::string id;
  std::string type;
  std::string payload;
  std::string target;
  bool front = false;
  bool operator==(const CustomRule&) const = default;
};
Json EncodeCustomRules(const std::vector<CustomRule>& rules);
std::optional<std::vector<CustomRule>> DecodeCustomRules(const Json& array);

struct RuleEntry {
  int64_t id = 0;
  std::string type;
  std::string payload;
  std::string target;
  bool operator==(const RuleEntry&) const = default;
};

struct ConnectionInfo {
  std::string id;
  std::string host;
  std::string network;
  std::string destination;
  std::string source;
  std::string process;
  int64_t upload = 0;
  int64_t download = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string start;
  bool operator==(const ConnectionInfo&) const = default;
};
// One element of the controller's "connections"; never fails.
ConnectionInfo ParseConnection(const Json& item);

// The proxy type a landing node's YAML names, lower-cased ("ss" reads as
// "shadowsocks"), or nullopt.
std::optional<std::string> DetectProxyType(std::string_view yaml);

}  // namespace quarl::app
