// Proxies, groups, proxy providers and the proxy-name list.

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "proxycore/config/config.h"
#include "proxycore/config/placeholder.h"

namespace quarl::config {

Constructors& Installed() {
  static Constructors c;
  return c;
}

namespace {

std::shared_mutex name_list_mu;
std::shared_ptr<const std::vector<std::string>>& NameList() {
  static auto list = std::make_shared<const std::vector<std::string>>();
  return list;
}

std::string TypeOf(const ValueMap& option) {
  const Value* t = option.Find("type");
  return t && t->IsString() ? t->AsString() : std::string();
}

Result<ProxyPtr> BuildProxy(const ValueMap& option) {
  if (Installed().proxy) return Installed().proxy(option);
  std::string type = TypeOf(option);
  if (type.empty()) return Unexpected(Error("missing type"));
  return Unexpected(Error(fmt::format("proxy type {} not supported yet", type)));
}

// Only `name` and `proxies` matter for ordering; the group's own
// constructor reads the rest.
struct GroupCommonOption {
  std::string Name;
  StringList Proxies;
  static const structure::Record<GroupCommonOption>& Fields() {
    static const auto r =
        structure::Record<GroupCommonOption>("GroupCommonOption")
            .Field("Name", &GroupCommonOption::Name, R"(group:"name")")
            .Field("Proxies", &GroupCommonOption::Proxies, R"(group:"proxies,omitempty")");
    return r;
  }
};

struct GraphNode {
  int64_t indegree = 0;
  int64_t outdegree = 0;
  const ValueMap* data = nullptr;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;
};

}  // namespace

std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
  std::shared_lock lock(name_list_mu);
  return NameList();
}

void SetProxyNameList(std::vector<std::string> names) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::unique_lock lock(name_list_mu);
  NameList() = std::move(list);
}

Result<void> ProxyGroupsDagSort(std::vector<ValueMap>& groups) {
  structure::Decoder decoder({.TagFamily = "group", .WeakTyping = true, .KeyNormalizer = {}});
  // Insertion order stands in for the graph's iteration order, so loop
  // reports are stable from run to run.
  std::vector<std::string> order;
  std::unordered_map<std::string, GraphNode> graph;
  auto node = [&](const std::string& name) -> std::pair<GraphNode*, bool> {
    auto [it, inserted] = graph.try_emplace(name);
    if (inserted) order.push_back(name);
    return {&it->second, inserted};
  };
  const std::vector<ValueMap> original = groups;
  for (const ValueMap& m : original) {
    GroupCommonOption opt;
    if (auto r = decoder.Decode(Value(m), &opt); !r) {
      return Unexpected(
          Error(fmt::format("ProxyGroup {}: {}", opt.Name, r.error().Message()), r.error()));
    }
    auto [n, inserted] = node(opt.Name);
    if (!inserted && n->data) {
      return Unexpected(Error(fmt::format("ProxyGroup {}: duplicate group name", opt.Name)));
    }
    n->data = &m;
    for (const std::string& member : opt.Proxies) node(member).first->indegree++;
    n->option = std::move(opt);
  }

  std::deque<std::string> queue;
  for (const std::string& name : order) {
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  size_t placed = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.option) {
      ++placed;
      groups[groups.size() - placed] = *it->second.data;
      for (const std::string& member : it->second.option->Proxies) {
        auto m = graph.find(member);
        if (m != graph.end() && --m->second.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) return {};

  // Peel off groups that only lead into the loop, so the report names the
  // loop and what lies inside it.
  std::vector<std::string> left;
  for (const std::string& name : order) {
    if (graph.contains(name)) left.push_back(name);
  }
  for (const std::string& name : left) {
    GraphNode& n = graph.at(name);
    if (!n.option) continue;
    n.outdegree = static_cast<int64_t>(n.option->Proxies.size());
    for (const std::string& member : n.option->Proxies) {
      if (auto m = graph.find(member); m != graph.end()) m->second.from.push_back(name);
    }
  }
  for (const std::string& name : left) {
    if (graph.at(name).outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const std::string& f : it->second.from) {
      auto g = graph.find(f);
      if (g != graph.end() && --g->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const std::string& name : left) {
    if (graph.contains(name)) loop.push_back(name);
  }
  return Unexpected(
      Error(fmt::format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                        fmt::join(loop, " "))));
}

Result<ProxiesResult> ParseProxies(const RawConfig& raw) {
  ProxiesResult out;
  auto builtin = [](const std::string& name, constant::AdapterType type) {
    if (Installed().builtin) return Installed().builtin(name, type);
    return MakePlaceholderProxy(name, type);
  };
  out.Proxies["DIRECT"] = builtin("DIRECT", constant::AdapterType::kDirect);
  out.Proxies["REJECT"] = builtin("REJECT", constant::AdapterType::kReject);
  out.Proxies["REJECT-DROP"] = builtin("REJECT-DROP", constant::AdapterType::kRejectDrop);
  out.Proxies["COMPATIBLE"] = builtin("COMPATIBLE", constant::AdapterType::kCompatible);
  out.Proxies["PASS"] = builtin("PASS", constant::AdapterType::kPass);

  std::vector<std::string> names{"DIRECT", "REJECT"};
  std::vector<std::string> proxy_names;
  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto p = BuildProxy(raw.Proxy[i]);
    if (!p) {
      return Unexpected(Error(fmt::format("proxy {}: {}", i, p.error().Message()), p.error()));
    }
    std::string name = (*p)->Name();
    if (out.Proxies.contains(name)) {
      return Unexpected(Error(fmt::format("proxy {} is the duplicate name", name)));
    }
    out.Proxies[name] = *p;
    names.push_back(name);
    proxy_names.push_back(std::move(name));
  }

  std::vector<ValueMap> groups = raw.ProxyGroup;
  bool has_global = false;
  for (size_t i = 0; i < groups.size(); ++i) {
    const Value* n = groups[i].Find("name");
    if (!n || !n->IsString()) {
      return Unexpected(Error(fmt::format("proxy group {}: missing name", i)));
    }
    if (n->AsString() == "GLOBAL") has_global = true;
    names.push_back(n->AsString());
  }
  if (auto r = ProxyGroupsDagSort(groups); !r) return Unexpected(r.error());

  std::vector<std::string> provider_names;
  if (raw.ProxyProvider) {
    for (const auto& [name, option] : *raw.ProxyProvider) {
      if (name == "default") {
        return Unexpected(Error(fmt::format("can not defined a provider called `{}`", name)));
      }
      Result<ProxyProviderPtr> pd =
          Installed().proxy_provider
              ? Installed().proxy_provider(name, option)
              : Result<ProxyProviderPtr>(Unexpected(Error("proxy providers not supported yet")));
      if (!pd) {
        return Unexpected(
            Error(fmt::format("parse proxy provider {} error: {}", name, pd.error().Message()),
                  pd.error()));
      }
      out.Providers[name] = *pd;
      provider_names.push_back(name);
    }
  }
  std::sort(proxy_names.begin(), proxy_names.end());
  std::sort(provider_names.begin(), provider_names.end());

  for (size_t i = 0; i < groups.size(); ++i) {
    Result<ProxyPtr> g =
        Installed().group
            ? Installed().group(groups[i], out.Proxies, out.Providers, proxy_names, provider_names)
            : Result<ProxyPtr>(Unexpected(
                  Error(fmt::format("group type {} not supported yet", TypeOf(groups[i])))));
    if (!g) {
      return Unexpected(
          Error(fmt::format("proxy group[{}]: {}", i, g.error().Message()), g.error()));
    }
    std::string name = (*g)->Name();
    if (out.Proxies.contains(name)) {
      return Unexpected(Error(fmt::format("proxy group {}: the duplicate name", name)));
    }
    out.Proxies[name] = *g;
  }

  std::vector<ProxyPtr> all;
  all.reserve(names.size());
  for (const std::string& n : names) {
    // A constructor that renamed its entry leaves a listed name behind.
    if (auto it = out.Proxies.find(n); it != out.Proxies.end()) all.push_back(it->second);
  }
  Result<ProxyProviderPtr> pd =
      Installed().default_provider
          ? Installed().default_provider(all)
          : Result<ProxyProviderPtr>(MakePlaceholderProvider("default", all));
  if (!pd) return Unexpected(pd.error());
  out.Providers["default"] = *pd;

  if (!has_global) {
    Result<ProxyPtr> global =
        Installed().global_group
            ? Installed().global_group(*pd)
            : Result<ProxyPtr>(MakePlaceholderProxy("GLOBAL", constant::AdapterType::kSelector));
    if (!global) return Unexpected(global.error());
    out.Proxies["GLOBAL"] = *global;
  }
  SetProxyNameList(std::move(names));
  return out;
}

}  // namespace quarl::config
