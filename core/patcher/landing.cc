#include "core/patcher/landing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "proxycore/common/yaml/yaml.h"

namespace quarl::patcher {

namespace {

constexpr std::string_view kDialerProxy = "dialer-proxy";

// Mappings of `proxy-groups` whose type is "select" and whose name is not
// GLOBAL, in list order; the first is the main group.
std::vector<ValueMap*> SelectGroups(ValueMap& root) {
  std::vector<ValueMap*> out;
  Value::List* groups = ListAt(root, "proxy-groups");
  if (!groups) return out;
  for (Value& g : *groups) {
    if (!g.IsMap()) continue;
    const std::string* type = TextAt(g.AsMap(), "type");
    const std::string* name = TextAt(g.AsMap(), "name");
    if (type && *type == "select" && !(name && *name == "GLOBAL")) out.push_back(&g.AsMap());
  }
  return out;
}

std::vector<std::string> Members(const ValueMap& group) {
  std::vector<std::string> out;
  const Value* proxies = group.Find("proxies");
  if (!proxies || !proxies->IsList()) return out;
  for (const Value& v : proxies->AsList()) {
    if (v.IsString()) out.push_back(v.AsString());
  }
  return out;
}

// A list without repeats; groups may list thousands of proxies.
class UniqueList {
 public:
  void Add(std::string s) {
    if (seen_.insert(s).second) list_.push_back(std::move(s));
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

ValueMap* ProxyNamed(Value::List& proxies, std::string_view name) {
  for (Value& p : proxies) {
    if (!p.IsMap()) continue;
    const std::string* n = TextAt(p.AsMap(), "name");
    if (n && *n == name) return &p.AsMap();
  }
  return nullptr;
}

std::string DialerOf(const ValueMap& proxy) {
  const Value* d = FindFolded(proxy, kDialerProxy);
  return d && d->IsString() ? d->AsString() : std::string();
}

// True when following dialer proxies from `node`'s relay comes back to
// `node`. A loop that does not pass through `node` is the profile's own and
// is left to the core.
bool ChainsThroughItself(Value::List& proxies, const ValueMap& node, const std::string& name) {
  std::set<std::string> seen;
  for (std::string hop = DialerOf(node); !hop.empty();) {
    if (hop == name) return true;
    if (!seen.insert(hop).second) return false;
    const ValueMap* next = ProxyNamed(proxies, hop);
    if (!next) return false;
    hop = DialerOf(*next);
  }
  return false;
}

}  // namespace

std::vector<std::string> InjectLandingNodes(ValueMap& root, const PatchOptions& opts) {
  Value::List proxies;
  if (Value::List* existing = ListAt(root, "proxies")) proxies = std::move(*existing);
  std::set<std::string> own;
  for (const Value& p : proxies) {
    if (!p.IsMap()) continue;
    if (const std::string* n = TextAt(p.AsMap(), "name")) own.insert(*n);
  }

  std::vector<std::string> landing;
  for (const LandingNode& node : opts.LandingNodes) {
    if (node.Name.empty() || node.RawYAML.empty()) continue;
    auto doc = yaml::Load(node.RawYAML);
    if (!doc || !doc->IsMap() || doc->AsMap().empty()) continue;
    ValueMap entry = std::move(doc->AsMap());
    entry.Set("name", node.Name);
    RemoveFolded(entry, kDialerProxy);
    if (!node.Relay.empty() && own.contains(node.Relay)) entry.Set("dialer-proxy", node.Relay);

    bool replaced = false;
    for (Value& p : proxies) {
      if (!p.IsMap()) continue;
      const std::string* n = TextAt(p.AsMap(), "name");
      if (n && *n == node.Name) {
        p = Value(entry);
        replaced = true;
      }
    }
    if (!replaced) proxies.emplace_back(std::move(entry));
    landing.push_back(node.Name);
  }

  // A node that replaced its own relay, or a relay whose chain reaches back
  // to the node through other replaced proxies, would be dialled through
  // itself; such a node is reached directly instead.
  for (const std::string& name : landing) {
    ValueMap* node = ProxyNamed(proxies, name);
    if (!node || !ChainsThroughItself(proxies, *node, name)) continue;
    for (Value& p : proxies) {
      if (!p.IsMap()) continue;
      const std::string* n = TextAt(p.AsMap(), "name");
      if (n && *n == name) RemoveFolded(p.AsMap(), kDialerProxy);
    }
  }

  root.Set("proxies", Value(std::move(proxies)));
  return landing;
}

void InjectNodesIntoGroups(ValueMap& root, const std::vector<std::string>& landing) {
  std::vector<std::string> all;
  for (auto& n : ProxyNames(root)) {
    if (!n.empty()) all.push_back(std::move(n));
  }
  bool main = true;
  for (ValueMap* group : SelectGroups(root)) {
    UniqueList members;
    for (auto& m : Members(*group)) members.Add(std::move(m));
    for (const std::string& n : main ? all : landing) members.Add(n);
    group->Set("proxies", TextList(members.list()));
    main = false;
  }
}

void PositionLandingNodes(ValueMap& root, const std::vector<std::string>& landing,
                          const PatchOptions& opts) {
  const std::set<std::string> L(landing.begin(), landing.end());
  const std::vector<std::string> names = ProxyNames(root);
  const std::set<std::string> P(names.begin(), names.end());

  bool main = true;
  for (ValueMap* group : SelectGroups(root)) {
    std::vector<std::string> M = Members(*group);
    std::map<std::pair<std::string, std::string>, std::string> placed;
    bool moved = false;
    for (const LandingNode& node : opts.LandingNodes) {
      const bool front = node.Position == "front";
      if (!L.contains(node.Name) || node.Name == node.Anchor) continue;
      if (!front && node.Position != "after") continue;
      if (front && !main) continue;
      if (!Contains(M, node.Name)) continue;

      std::vector<std::string> R;
      for (const auto& m : M) {
        if (m != node.Name) R.push_back(m);
      }
      auto index = [&R](std::string_view s) -> std::optional<size_t> {
        auto it = std::find(R.begin(), R.end(), s);
        if (it == R.end()) return std::nullopt;
        return static_cast<size_t>(it - R.begin());
      };
      const auto key = std::make_pair(node.Position, node.Anchor);
      size_t at = 0;
      if (auto prev = placed.find(key); prev != placed.end()) {
        auto i = index(prev->second);
        at = i ? *i + 1 : 0;
      } else if (!front) {
        auto i = index(node.Anchor);
        if (!i || L.contains(node.Anchor)) continue;
        at = *i + 1;
      } else {
        auto first_own = std::find_if(R.begin(), R.end(), [&](const std::string& m) {
          return P.contains(m) && !L.contains(m);
        });
        if (first_own == R.end()) continue;
        at = static_cast<size_t>(first_own - R.begin());
      }
      if (at == 0 && !front) continue;
      R.insert(R.begin() + static_cast<std::ptrdiff_t>(at), node.Name);
      M = std::move(R);
      placed[key] = node.Name;
      moved = true;
    }
    if (moved) group->Set("proxies", TextList(M));
    main = false;
  }
}

void EnsureGlobalGroup(ValueMap& root) {
  Value::List* groups = ListAt(root, "proxy-groups");
  if (!groups) return;
  ValueMap* global = nullptr;
  std::vector<std::string> others;
  std::string main;
  for (Value& g : *groups) {
    if (!g.IsMap()) continue;
    const std::string* name = TextAt(g.AsMap(), "name");
    if (!name || name->empty()) continue;
    if (*name == "GLOBAL") {
      global = &g.AsMap();
      continue;
    }
    others.push_back(*name);
    const std::string* type = TextAt(g.AsMap(), "type");
    if (main.empty() && type && *type == "select") main = *name;
  }
  if (main.empty()) return;

  if (global) {
    std::vector<std::string> members{main};
    for (auto& m : Members(*global)) {
      if (m != main) members.push_back(std::move(m));
    }
    global->Set("proxies", TextList(members));
    RemoveFolded(*global, "use");
    return;
  }

  UniqueList members;
  auto add = [&members](const std::string& n) {
    if (!n.empty()) members.Add(n);
  };
  add(main);
  for (const auto& n : others) add(n);
  for (const auto& n : ProxyNames(root)) add(n);
  add("DIRECT");
  add("REJECT");
  ValueMap g;
  g.Append("name", "GLOBAL");
  g.Append("type", "select");
  g.Append("proxies", TextList(members.list()));
  groups->emplace_back(std::move(g));
}

}  // namespace quarl::patcher
