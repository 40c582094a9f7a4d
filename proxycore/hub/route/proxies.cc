// Proxy and group routes: listing, selection, releasing a fixed choice and
// delay tests through one proxy or every member of a group.
#include <charconv>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/hub/route/internal.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::route::internal {

namespace {

constant::ProxyPtr ProxyOf(Exchange& ex) {
  return std::any_cast<constant::ProxyPtr>(ex.values["proxy"]);
}

nlohmann::ordered_json ProxyJSON(const constant::Proxy& p) {
  auto j = p.MarshalJSON();
  return j ? *j : nlohmann::ordered_json::object();
}

template <class T>
std::optional<T> ParseInt(const std::string& text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<utils::IntRanges<uint16_t>> Expected(const Exchange& ex) {
  auto r = utils::NewUnsignedRanges<uint16_t>(ex.req().Query("expected"));
  if (!r) return std::nullopt;
  return *r;
}

Middleware FindProxy(bool with_providers) {
  return [with_providers](Exchange& ex) -> asio::awaitable<bool> {
    std::string name = ex.EscapeParam("name");
    ex.values["proxy name"] = name;
    constant::ProxyPtr found;
    if (with_providers) {
      auto table = tunnel::ProxiesWithProviders();
      if (auto it = table.find(name); it != table.end()) found = it->second;
    } else {
      auto table = tunnel::Proxies();
      if (auto it = table->find(name); it != table->end()) found = it->second;
    }
    if (!found) {
      (void)co_await ex.Error(404, "Resource not found");
      co_return false;
    }
    ex.values["proxy"] = found;
    co_return true;
  };
}

bool IsPlainSelector(const constant::Proxy& p) {
  return p.Type() == constant::AdapterType::kSelector;
}

}  // namespace

Middleware FindProxyMiddleware() { return FindProxy(true); }

asio::awaitable<void> ProxyDelay(Exchange& ex) {
  auto proxy = ProxyOf(ex);
  auto timeout = ParseInt<int16_t>(ex.req().Query("timeout"));
  auto expected = Expected(ex);
  if (!timeout || !expected) {
    (void)co_await ex.Error(400, "Body invalid");
    co_return;
  }
  // Independent of the request: the answer reports the test, not the client.
  auto [ctx, cancel] = quarl::WithTimeout(quarl::Background(),
                                            std::chrono::milliseconds(*timeout));
  auto delay = co_await proxy->URLTest(ctx, ex.req().Query("url"), *expected);
  bool timed_out = ctx->Err().has_value();
  cancel();
  if (timed_out) {
    (void)co_await ex.Error(504, "Timeout");
  } else if (!delay || *delay == 0) {
    (void)co_await ex.Error(503, "An error occurred in the delay test");
  } else {
    {
      nlohmann::ordered_json reply = KV("delay", *delay);
      (void)co_await ex.Json(reply);
    }
  }
}

void AddProxyRoutes(Router& r, const std::vector<Middleware>& guard) {
  auto named = guard;
  named.push_back(FindProxy(true));
  auto group_named = guard;
  group_named.push_back(FindProxy(false));

  r.Add("GET", "/proxies", [](Exchange& ex) -> asio::awaitable<void> {
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (auto& [name, p] : tunnel::ProxiesWithProviders()) all[name] = ProxyJSON(*p);
    {
      nlohmann::ordered_json reply = KV("proxies", std::move(all));
      (void)co_await ex.Json(reply);
    }
  }, guard);

  r.Add("GET", "/proxies/{name}", [](Exchange& ex) -> asio::awaitable<void> {
    {
      nlohmann::ordered_json reply = ProxyJSON(*ProxyOf(ex));
      (void)co_await ex.Json(reply);
    }
  }, named);

  r.Add("PUT", "/proxies/{name}", [](Exchange& ex) -> asio::awaitable<void> {
    auto body = nlohmann::json::parse(ex.req().body, nullptr, false);
    if (body.is_discarded() || !body.is_object() ||
        (body.contains("name") && !body["name"].is_string())) {
      (void)co_await ex.Error(400, "Body invalid");
      co_return;
    }
    std::string name = body.value("name", "");
    auto proxy = ProxyOf(ex);
    auto backend = GetBackend();
    if (!backend->KindOf(*proxy).selectable) {
      (void)co_await ex.Error(400, "Must be a Selector");
      co_return;
    }
    if (auto set = backend->Select(proxy, name, false); !set) {
      {
        std::string text = "Selector update error: " + set.error().Message();
        (void)co_await ex.Error(400, text);
      }
      co_return;
    }
    backend->SetSelected(proxy->Name(), name);
    (void)co_await ex.NoContent();
  }, named);

  r.Add("DELETE", "/proxies/{name}", [](Exchange& ex) -> asio::awaitable<void> {
    auto proxy = ProxyOf(ex);
    auto backend = GetBackend();
    if (backend->KindOf(*proxy).selectable && !IsPlainSelector(*proxy)) {
      (void)backend->Select(proxy, "", true);
      backend->SetSelected(proxy->Name(), "");
      (void)co_await ex.NoContent();
      co_return;
    }
    (void)co_await ex.Error(400, "Body invalid");
  }, named);

  r.Add("GET", "/proxies/{name}/delay", ProxyDelay, named);

  r.Add("GET", "/group", [](Exchange& ex) -> asio::awaitable<void> {
    auto backend = GetBackend();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& [name, p] : *tunnel::Proxies())
      if (backend->KindOf(*p).group) list.push_back(ProxyJSON(*p));
    {
      nlohmann::ordered_json reply = KV("proxies", std::move(list));
      (void)co_await ex.Json(reply);
    }
  }, guard);

  r.Add("GET", "/group/{name}", [](Exchange& ex) -> asio::awaitable<void> {
    auto proxy = ProxyOf(ex);
    if (!GetBackend()->KindOf(*proxy).group) {
      (void)co_await ex.Error(404, "Resource not found");
      co_return;
    }
    {
      nlohmann::ordered_json reply = ProxyJSON(*proxy);
      (void)co_await ex.Json(reply);
    }
  }, group_named);

  r.Add("GET", "/group/{name}/delay", [](Exchange& ex) -> asio::awaitable<void> {
    auto proxy = ProxyOf(ex);
    auto backend = GetBackend();
    auto kind = backend->KindOf(*proxy);
    if (!kind.group) {
      (void)co_await ex.Error(404, "Resource not found");
      co_return;
    }
    if (kind.selectable && !IsPlainSelector(*proxy)) {
      (void)backend->Select(proxy, "", true);
      backend->SetSelected(proxy->Name(), "");
    }
    auto timeout = ParseInt<int32_t>(ex.req().Query("timeout"));
    auto expected = Expected(ex);
    if (!timeout || !expected) {
      (void)co_await ex.Error(400, "Body invalid");
      co_return;
    }
    auto [ctx, cancel] = quarl::WithTimeout(quarl::Background(),
                                              std::chrono::milliseconds(*timeout));
    auto res = co_await backend->GroupURLTest(ctx, proxy, ex.req().Query("url"), *expected);
    cancel();
    if (!res) {
      (void)co_await ex.Error(504, res.error().Message());
      co_return;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto& [name, d] : *res) out[name] = d;
    (void)co_await ex.Json(out);
  }, group_named);
}

}  // namespace quarl::route::internal
