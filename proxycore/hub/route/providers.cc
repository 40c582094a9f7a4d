// Proxy-provider and rule-provider routes, the rule list with its hit
// statistics, and switching single rules off and on.
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "proxycore/constant/rule.h"
#include "proxycore/hub/route/internal.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::route::internal {

asio::awaitable<void> ProxyDelay(Exchange& ex);

namespace {

using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;

// RFC 3339 in the local time zone, with fractional seconds when not zero.
std::string RFC3339(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
  if (secs > tp) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof(base), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string frac;
  if (nanos) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  long off = tm.tm_gmtoff;
  std::string zone = off == 0 ? "Z"
                              : fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+',
                                            std::abs(off) / 3600, std::abs(off) % 3600 / 60);
  return std::string(base) + frac + zone;
}

// Puts the provider named by path parameter `param` in ex.values["provider"];
// 404 when `all()` has no such name.
template <typename All>
asio::awaitable<bool> FindIn(Exchange& ex, std::string param, All all) {
  std::string name = ex.EscapeParam(param);
  ex.values["provider name"] = name;
  auto table = all();
  auto it = table.find(name);
  if (it == table.end()) {
    (void)co_await ex.Error(404, "Resource not found");
    co_return false;
  }
  ex.values["provider"] = it->second;
  co_return true;
}

Middleware FindProvider() {
  return [](Exchange& ex) {
    return FindIn(ex, "providerName", [] { return tunnel::Default()->Providers(); });
  };
}

Middleware FindProviderProxy() {
  return [](Exchange& ex) -> asio::awaitable<bool> {
    std::string name = ex.EscapeParam("name");
    ex.values["proxy name"] = name;
    auto p = std::any_cast<ProxyProviderPtr>(ex.values["provider"]);
    for (auto& proxy : p->Proxies()) {
      if (proxy->Name() == name) {
        ex.values["proxy"] = proxy;
        co_return true;
      }
    }
    (void)co_await ex.Error(404, "Resource not found");
    co_return false;
  };
}

Middleware FindRuleProvider() {
  return [](Exchange& ex) {
    return FindIn(ex, "name", [] { return tunnel::Default()->RuleProviders(); });
  };
}

// {"providers": {name: to_json(provider), ...}} for a whole provider table.
template <typename Table, typename ToJSON>
nlohmann::ordered_json AllJSON(const Table& table, ToJSON to_json) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (auto& [name, p] : table) all[name] = to_json(p);
  return KV("providers", std::move(all));
}

// Provider updates fetch and parse: they run off the controller's loop.
asio::awaitable<void> UpdateAndAnswer(Exchange& ex, std::shared_ptr<constant::provider::Provider> p) {
  Result<void> res;
  std::function<void()> job = [&] { res = p->Update(); };
  auto task = RunBlocking(job);
  co_await std::move(task);
  if (!res) {
    (void)co_await ex.Error(503, res.error().Message());
    co_return;
  }
  (void)co_await ex.NoContent();
}

}  // namespace

nlohmann::ordered_json RulesJSON() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto rules = tunnel::Rules();
  int64_t index = 0;
  for (auto rule : *rules) {
    nlohmann::ordered_json j;
    j["index"] = index++;
    j["type"] = std::string(constant::String(rule->RuleType()));
    j["payload"] = rule->Payload();
    j["proxy"] = rule->Adapter();
    int64_t size = -1;
    nlohmann::ordered_json extra;
    if (auto w = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
      extra["disabled"] = w->IsDisabled();
      extra["hitCount"] = w->HitCount();
      extra["hitAt"] = RFC3339(w->HitAt());
      extra["missCount"] = w->MissCount();
      extra["missAt"] = RFC3339(w->MissAt());
      rule = w->Unwrap();
    }
    auto t = rule->RuleType();
    if (t == constant::RuleType::kGeoIP || t == constant::RuleType::kGeoSite) {
      if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(rule)) size = g->GetRecodeSize();
    }
    j["size"] = size;
    if (!extra.is_null()) j["extra"] = std::move(extra);
    list.push_back(std::move(j));
  }
  return nlohmann::ordered_json{{"rules", std::move(list)}};
}

void AddProviderRoutes(Router& r, const std::vector<Middleware>& guard) {
  auto prov = guard;
  prov.push_back(FindProvider());
  auto prov_proxy = prov;
  prov_proxy.push_back(FindProviderProxy());
  auto rule_prov = guard;
  rule_prov.push_back(FindRuleProvider());

  r.Add("GET", "/providers/proxies", [](Exchange& ex) -> asio::awaitable<void> {
    auto backend = GetBackend();
    nlohmann::ordered_json reply = AllJSON(tunnel::Default()->Providers(), [&](const auto& p) {
      return backend->ProxyProviderJSON(p);
    });
    (void)co_await ex.Json(reply);
  }, guard);
  r.Add("GET", "/providers/proxies/{providerName}", [](Exchange& ex) -> asio::awaitable<void> {
    auto p = std::any_cast<ProxyProviderPtr>(ex.values["provider"]);
    {
      nlohmann::ordered_json reply = GetBackend()->ProxyProviderJSON(p);
      (void)co_await ex.Json(reply);
    }
  }, prov);
  r.Add("PUT", "/providers/proxies/{providerName}", [](Exchange& ex) -> asio::awaitable<void> {
    std::shared_ptr<constant::provider::Provider> p =
        std::any_cast<ProxyProviderPtr>(ex.values["provider"]);
    auto task = UpdateAndAnswer(ex, p);
    co_await std::move(task);
  }, prov);
  r.Add("GET", "/providers/proxies/{providerName}/healthcheck",
        [](Exchange& ex) -> asio::awaitable<void> {
          auto p = std::any_cast<ProxyProviderPtr>(ex.values["provider"]);
          std::function<void()> job = [p] { p->HealthCheck(); };
          auto task = RunBlocking(job);
          co_await std::move(task);
          (void)co_await ex.NoContent();
        }, prov);
  r.Add("GET", "/providers/proxies/{providerName}/{name}",
        [](Exchange& ex) -> asio::awaitable<void> {
          auto proxy = std::any_cast<constant::ProxyPtr>(ex.values["proxy"]);
          auto j = proxy->MarshalJSON();
          {
            nlohmann::ordered_json reply = j ? *j : nlohmann::ordered_json::object();
            (void)co_await ex.Json(reply);
          }
        }, prov_proxy);
  r.Add("GET", "/providers/proxies/{providerName}/{name}/healthcheck", ProxyDelay, prov_proxy);

  r.Add("GET", "/providers/rules", [](Exchange& ex) -> asio::awaitable<void> {
    auto backend = GetBackend();
    nlohmann::ordered_json reply = AllJSON(tunnel::Default()->RuleProviders(), [&](const auto& p) {
      return backend->RuleProviderJSON(p);
    });
    (void)co_await ex.Json(reply);
  }, guard);
  r.Add("PUT", "/providers/rules/{name}", [](Exchange& ex) -> asio::awaitable<void> {
    std::shared_ptr<constant::provider::Provider> p =
        std::any_cast<RuleProviderPtr>(ex.values["provider"]);
    auto task = UpdateAndAnswer(ex, p);
    co_await std::move(task);
  }, rule_prov);

  r.Add("GET", "/rules", [](Exchange& ex) -> asio::awaitable<void> {
    {
      nlohmann::ordered_json reply = RulesJSON();
      (void)co_await ex.Json(reply);
    }
  }, guard);
  r.Add("PATCH", "/rules/disable", [](Exchange& ex) -> asio::awaitable<void> {
    auto body = nlohmann::json::parse(ex.req().body, nullptr, false);
    std::vector<std::pair<int64_t, bool>> changes;
    bool ok = !body.is_discarded() && body.is_object();
    if (ok) {
      for (auto& [key, value] : body.items()) {
        int64_t idx = 0;
        auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), idx);
        if (key.empty() || ec != std::errc() || p != key.data() + key.size() ||
            !value.is_boolean()) {
          ok = false;
          break;
        }
        changes.emplace_back(idx, value.get<bool>());
      }
    }
    if (!ok) {
      (void)co_await ex.Error(400, "Body invalid");
      co_return;
    }
    auto rules = tunnel::Rules();
    for (auto [idx, off] : changes) {
      if (idx < 0 || idx >= static_cast<int64_t>(rules->size())) continue;
      if (auto w = std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[idx]))
        w->SetDisabled(off);
    }
    (void)co_await ex.NoContent();
  }, guard);
}

}  // namespace quarl::route::internal
