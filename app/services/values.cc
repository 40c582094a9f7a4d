#include "app/services/values.h"

#include <algorithm>
#include <cctype>

namespace quarl::app {

std::string EncodeSession(const Session& s) {
  Json j = Json::object();
  j["email"] = s.email;
  j["authData"] = s.authData;
  j["subscribeUrl"] = s.subscribeUrl;
  return JsonString(j);
}

std::optional<Session> DecodeSession(std::string_view bytes) {
  auto j = ParseJson(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto e = TextAt(*j, "email"), a = TextAt(*j, "authData"), u = TextAt(*j, "subscribeUrl");
  if (!e || !a || !u) return std::nullopt;
  return Session{*e, *a, *u};
}

PlanInfo ParsePlanInfo(const Json& data) {
  PlanInfo p;
  p.uploadBytes = Int64Value(Find(data, "u"));
  p.downloadBytes = Int64Value(Find(data, "d"));
  p.totalBytes = Int64Value(Find(data, "transfer_enable"));
  if (const Json* e = Find(data, "expired_at"); e && !e->is_null()) p.expiredAt = Int64Value(e);
  if (const Json* plan = Find(data, "plan"); plan && plan->is_object()) p.planName = TextAt(*plan, "name");
  return p;
}

namespace {

bool IsUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An optional text key: missing or null is absent; anything but text fails.
bool OptionalText(const Json& obj, const char* key, std::optional<std::string>& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

Json EncodeLandingNodes(const std::vector<LandingNode>& nodes) {
  Json a = Json::array();
  for (const auto& n : nodes) {
    Json j = Json::object();
    j["id"] = n.id;
    j["name"] = n.name;
    j["rawYaml"] = n.rawYaml;
    j["relay"] = n.relay;
    if (n.position) j["position"] = *n.position;
    if (n.anchor) j["anchor"] = *n.anchor;
    a.push_back(std::move(j));
  }
  return a;
}

std::optional<std::vector<LandingNode>> DecodeLandingNodes(const Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<LandingNode> out;
  for (const auto& j : array) {
    auto id = TextAt(j, "id"), name = TextAt(j, "name"), raw = TextAt(j, "rawYaml"), relay = TextAt(j, "relay");
    if (!id || !IsUuid(*id) || !name || !raw || !relay) return std::nullopt;
    LandingNode n{Upper(*id), *name, *raw, *relay, {}, {}};
    if (!OptionalText(j, "position", n.position) || !OptionalText(j, "anchor", n.anchor)) return std::nullopt;
    out.push_back(std::move(n));
  }
  return out;
}

Json LandingNodeDictionary(const LandingNode& node) {
  Json j = Json::object();
  j["name"] = node.name;
  j["raw-yaml"] = node.rawYaml;
  j["relay"] = node.relay;
  j["position"] = node.position.value_or("");
  j["anchor"] = node.anchor.value_or("");
  return j;
}

Json EncodeCustomRules(const std::vector<CustomRule>& rules) {
  Json a = Json::array();
  for (const auto& r : rules) {
    Json j = Json::object();
    j["id"] = r.id;
    j["type"] = r.type;
    j["payload"] = r.payload;
    j["target"] = r.target;
    j["front"] = r.front;
    a.push_back(std::move(j));
  }
  return a;
}

std::optional<std::vector<CustomRule>> DecodeCustomRules(const Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<CustomRule> out;
  for (const auto& j : array) {
    auto id = TextAt(j, "id"), type = TextAt(j, "type"), payload = TextAt(j, "payload"),
         target = TextAt(j, "target");
    const Json* front = Find(j, "front");
    if (!id || !IsUuid(*id) || !type || !payload || !target || !front || !front->is_boolean())
      return std::nullopt;
    out.push_back({Upper(*id), *type, *payload, *target, front->get<bool>()});
  }
  return out;
}

ConnectionInfo ParseConnection(const Json& item) {
  static const Json kEmpty = Json::object();
  const Json* md = Find(item, "metadata");
  const Json& meta = md && md->is_object() ? *md : kEmpty;
  ConnectionInfo c;
  for (const char* key : {"host", "sniffHost", "destinationIP"}) {
    auto v = TextAt(meta, key);
    if (v && !v->empty()) {
      c.host = *v;
      break;
    }
  }
  if (auto id = TextAt(item, "id")) c.id = *id;
  else c.id = NewUuid().value_or("");
  c.network = TextAt(meta, "network").value_or("");
  c.destination = TextAt(meta, "destinationIP").value_or("") + ":" + TextAt(meta, "destinationPort").value_or("");
  c.source = TextAt(meta, "sourceIP").value_or("") + ":" + TextAt(meta, "sourcePort").value_or("");
  c.process = TextAt(meta, "process").value_or("");
  if (const Json* u = Find(item, "upload"); u && u->is_number()) c.upload = Int64Value(u);
  if (const Json* d = Find(item, "download"); d && d->is_number()) c.download = Int64Value(d);
  if (const Json* ch = Find(item, "chains"); ch && ch->is_array() &&
                                             std::all_of(ch->begin(), ch->end(), [](const Json& x) { return x.is_string(); })) {
    for (const auto& x : *ch) c.chains.push_back(x.get<std::string>());
  }
  std::vector<std::string> parts;
  for (const char* key : {"rule", "rulePayload"}) {
    auto v = TextAt(item, key);
    if (v && !v->empty()) parts.push_back(*v);
  }
  for (size_t i = 0; i < parts.size(); ++i) c.rule += (i ? " " : "") + parts[i];
  c.start = TextAt(item, "start").value_or("");
  return c;
}

std::optional<std::string> DetectProxyType(std::string_view yaml) {
  static const std::string kPatterns[] = {
      R"((?m)^type[ \t]*:[ \t]*["']?([\w-]+))",
      R"((?m)^[ \t]*-?[ \t]*type[ \t]*:[ \t]*["']?([\w-]+))",
      R"([{,][ \t]*type[ \t]*:[ \t]*["']?([\w-]+))",
  };
  for (const auto& pattern : kPatterns) {
    std::optional<std::string> found;
    ReplaceMatches(yaml, pattern, false, [&](const std::vector<std::string>& g) -> std::optional<std::string> {
      if (!found && g.size() > 1 && !g[1].empty()) found = g[1];
      return std::nullopt;
    });
    if (found) {
      std::string t = *found;
      for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t == "ss" ? "shadowsocks" : t;
    }
  }
  return std::nullopt;
}

}  // namespace quarl::app
