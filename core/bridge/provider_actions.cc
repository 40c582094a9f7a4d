#include "core/bridge/provider_actions.h"

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stats/stats.h"
#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/provider/proxyset/proxyset.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/resource/fetcher.h"
#include "proxycore/component/updater/updater.h"
#include "proxycore/constant/provider/provider.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/log/log.h"
#include "proxycore/rules/provider/ruleset/ruleset.h"
#include "proxycore/tunnel/statistic/statistic.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::bridge {

namespace {

using constant::provider::Provider;
using constant::provider::VehicleType;
using ProviderTable = std::map<std::string, std::shared_ptr<Provider>>;

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
const char* const kNotExist = "external provider is not exist";
const char* const kNotExternal = "not external provider";

// The table of the last "getExternalProviders"; replaced whole.
std::atomic<std::shared_ptr<const ProviderTable>>& External() {
  static auto* t = new std::atomic<std::shared_ptr<const ProviderTable>>(
      std::make_shared<const ProviderTable>());
  return *t;
}

std::shared_ptr<Provider> LookUp(const std::string& name) {
  auto table = External().load();
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

// Every proxy and rule provider of the engine not fed by a group's own
// proxies; a rule provider replaces a proxy provider of the same name.
ProviderTable ExternalProvidersRaw() {
  ProviderTable table;
  auto snap = tunnel::CurrentSnapshot();
  for (const auto& [name, p] : *snap->proxy_providers) {
    if (p && p->VehicleType() != VehicleType::kCompatible) table[name] = p;
  }
  for (const auto& [name, p] : *snap->rule_providers) {
    if (p && p->VehicleType() != VehicleType::kCompatible) table[name] = p;
  }
  return table;
}

Result<nlohmann::ordered_json> ToExternalProvider(const std::shared_ptr<Provider>& p) {
  nlohmann::ordered_json j;
  if (auto ps = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) {
    j["name"] = ps->Name();
    j["type"] = "Proxy";
    j["vehicle-type"] = std::string(constant::provider::String(ps->VehicleType()));
    j["count"] = ps->Count();
    j["path"] = ps->Vehicle()->Path();
    j["update-at"] = resource::TimeText(ps->UpdatedAt());
    if (auto info = ps->GetSubscriptionInfo()) {
      j["subscription-info"] = *info;
    } else {
      j["subscription-info"] = nullptr;
    }
    return j;
  }
  if (auto rs = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
    j["name"] = rs->Name();
    j["type"] = "Rule";
    j["vehicle-type"] = std::string(constant::provider::String(rs->VehicleType()));
    j["count"] = rs->Count();
    j["path"] = rs->Vehicle()->Path();
    j["update-at"] = resource::TimeText(rs->UpdatedAt());
    j["subscription-info"] = nullptr;
    return j;
  }
  return Unexpected(Error(kNotExternal));
}

std::string GetExternalProviders() {
  auto table = std::make_shared<const ProviderTable>(ExternalProvidersRaw());
  External().store(table);
  // The table's keys are already in ascending byte order.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, p] : *table) {
    if (auto j = ToExternalProvider(p)) list.push_back(std::move(*j));
  }
  return list.dump(-1, ' ', false, kReplace);
}

std::string GetExternalProvider(const std::string& name) {
  auto p = LookUp(name);
  if (!p) return "";
  auto j = ToExternalProvider(p);
  return j ? j->dump(-1, ' ', false, kReplace) : "";
}

std::string SideLoad(const std::string& name, const std::string& data) {
  auto p = LookUp(name);
  if (!p) return kNotExist;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  Result<void> r;
  if (auto ps = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) {
    r = ps->SideUpdate(bytes);
  } else if (auto rs = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
    r = rs->SideUpdate(bytes);
  } else {
    return kNotExternal;
  }
  return r ? "" : r.error().Message();
}

// The members of a JSON object of texts; absent keys are "".
Result<std::map<std::string, std::string>> DecodeTexts(const std::string& text) {
  std::map<std::string, std::string> out;
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return out;
    if (!j.is_object()) {
      return Unexpected(Error(std::string("cannot decode an object from a JSON ") + j.type_name()));
    }
    for (const auto& [k, v] : j.items()) {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return Unexpected(Error(fmt::format("{}: cannot decode a text from a JSON {}", k,
                                            v.type_name())));
      }
      out[k] = v.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(e.what()));
  }
  return out;
}

std::string Member(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string UpdateGeoData(const std::string& type, const std::string& name) {
  std::string path = constant::Path().Resolve(name);
  Result<void> r;
  if (type == "MMDB") {
    r = updater::UpdateMMDBWithPath(path);
  } else if (type == "ASN") {
    r = updater::UpdateASNWithPath(path);
  } else if (type == "GEOIP") {
    r = updater::UpdateGeoIpWithPath(path);
  } else if (type == "GEOSITE") {
    r = updater::UpdateGeoSiteWithPath(path);
  }
  return r ? "" : r.error().Message();
}

// ---- hooks ----

void DelayHook(const std::string& url, const std::string& name, uint16_t delay) {
  if (!hasEventListener()) return;
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["url"] = url;
  d["name"] = name;
  d["value"] = delay == 0 ? -1 : static_cast<int32_t>(delay);
  sendMessage({std::string(kMessageDelay), std::move(d)});
}

void RequestHook(const statistic::TrackerPtr& t) {
  if (!hasEventListener()) return;
  sendMessage({std::string(kMessageRequest), statistic::ToJSON(t->Info())});
}

void LoadedHook(const std::string& name) {
  if (!hasEventListener()) return;
  sendMessage({std::string(kMessageLoaded), name});
}

}  // namespace

void RegisterProviderActions(HandlerTable& t) {
  adapter::SetURLTestHook(DelayHook);
  statistic::SetRequestHook(RequestHook);
  executor::SetProviderLoadedHook(LoadedHook);

  t.Add("getExternalProviders", [](Action&, ActionResult& r) {
    std::lock_guard l(bridgeLock);
    r.success(GetExternalProviders());
  });
  t.Add("getExternalProvider", [](Action& a, ActionResult& r) {
    std::lock_guard l(bridgeLock);
    r.success(GetExternalProvider(TextData(a)));
  });
  t.Add("updateExternalProvider", [](Action& a, ActionResult& r) {
    Go([name = TextData(a), r = std::move(r)]() mutable {
      auto p = LookUp(name);
      if (!p) {
        r.success(kNotExist);
        return;
      }
      auto u = p->Update();
      r.success(u ? "" : u.error().Message());
    });
  });
  t.Add("sideLoadExternalProvider", [](Action& a, ActionResult& r) {
    auto m = DecodeTexts(TextData(a));
    if (!m) {
      r.success(m.error().Message());
      return;
    }
    Go([name = Member(*m, "providerName"), data = Member(*m, "data"),
        r = std::move(r)]() mutable {
      std::string answer;
      {
        std::lock_guard l(bridgeLock);
        answer = SideLoad(name, data);
      }
      r.success(answer);
    });
  });
  t.Add("updateGeoData", [](Action& a, ActionResult& r) {
    auto m = DecodeTexts(TextData(a));
    if (!m) {
      r.success(m.error().Message());
      return;
    }
    Go([type = Member(*m, "geo-type"), name = Member(*m, "geo-name"),
        r = std::move(r)]() mutable { r.success(UpdateGeoData(type, name)); });
  });
}

void StopProxyProviders() {
  tunnel::OnSuspend();
  executor::StopProviders();
  stats::forgetNodeServers();
}

}  // namespace quarl::bridge
