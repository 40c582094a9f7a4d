// /configs: the running general settings, PATCH of single settings, PUT of
// a whole configuration, and the geodata refresh.
#include <fmt/format.h>

#include "proxycore/common/netip/netip.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/process/process.h"
#include "proxycore/hub/route/internal.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::route::internal {

namespace {

struct BadBody {};

template <class T>
void Take(const nlohmann::json& body, const char* key, std::optional<T>& out) {
  if (!body.contains(key)) return;
  const auto& v = body[key];
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw BadBody{};
  } else if constexpr (std::is_same_v<T, int>) {
    if (!v.is_number_integer()) throw BadBody{};
    auto n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) throw BadBody{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw BadBody{};
  } else {
    if (!v.is_array()) throw BadBody{};
    for (auto& e : v)
      if (!e.is_string()) throw BadBody{};
  }
  out = v.get<T>();
}

void Prefixes(const std::optional<std::vector<std::string>>& list) {
  if (!list) return;
  for (auto& p : *list)
    if (!netip::Prefix::Parse(p)) throw BadBody{};
}

// Decodes the PATCH body; BadBody on anything that does not fit the schema.
ConfigPatch Decode(const std::string& text) {
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw BadBody{};
  ConfigPatch p;
  Take(body, "port", p.Port);
  Take(body, "socks-port", p.SocksPort);
  Take(body, "redir-port", p.RedirPort);
  Take(body, "tproxy-port", p.TProxyPort);
  Take(body, "mixed-port", p.MixedPort);
  if (body.contains("tun")) {
    if (!body["tun"].is_object()) throw BadBody{};
    p.Tun = std::make_shared<const nlohmann::json>(body["tun"]);
  }
  if (body.contains("tuic-server")) {
    if (!body["tuic-server"].is_object()) throw BadBody{};
    p.TuicServer = std::make_shared<const nlohmann::json>(body["tuic-server"]);
  }
  Take(body, "ss-config", p.ShadowSocksConfig);
  Take(body, "vmess-config", p.VmessConfig);
  std::optional<std::string> ignored;
  Take(body, "tcptun-config", ignored);
  Take(body, "udptun-config", ignored);
  Take(body, "allow-lan", p.AllowLan);
  Take(body, "skip-auth-prefixes", p.SkipAuthPrefixes);
  Take(body, "lan-allowed-ips", p.LanAllowedIPs);
  Take(body, "lan-disallowed-ips", p.LanDisAllowedIPs);
  Prefixes(p.SkipAuthPrefixes);
  Prefixes(p.LanAllowedIPs);
  Prefixes(p.LanDisAllowedIPs);
  Take(body, "bind-address", p.BindAddress);
  Take(body, "mode", p.Mode);
  if (p.Mode && !tunnel::ParseTunnelMode(*p.Mode)) throw BadBody{};
  Take(body, "log-level", p.LogLevel);
  if (p.LogLevel && !log::ParseLogLevel(*p.LogLevel)) throw BadBody{};
  Take(body, "ipv6", p.IPv6);
  Take(body, "sniffing", p.Sniffing);
  Take(body, "tcp-concurrent", p.TCPConcurrent);
  Take(body, "find-process-mode", p.FindProcessMode);
  if (p.FindProcessMode && !process::ParseFindProcessMode(*p.FindProcessMode)) throw BadBody{};
  Take(body, "interface-name", p.InterfaceName);
  return p;
}

std::string AllowedList(const std::vector<std::string>& roots) {
  std::string out = "[";
  for (size_t i = 0; i < roots.size(); ++i) out += (i ? " " : "") + roots[i];
  return out + "]";
}

}  // namespace

Result<ConfigPatch> DecodeConfigPatch(const std::string& body) {
  try {
    return Decode(body);
  } catch (const BadBody&) {
    return Unexpected(Error("Body invalid"));
  } catch (const nlohmann::json::exception&) {
    return Unexpected(Error("Body invalid"));
  }
}

void AddConfigRoutes(Router& r, const std::vector<Middleware>& guard) {
  r.Add("GET", "/configs", [](Exchange& ex) -> asio::awaitable<void> {
    {
      nlohmann::ordered_json reply = GetBackend()->GetGeneral();
      (void)co_await ex.Json(reply);
    }
  }, guard);

  r.Add("PATCH", "/configs", [](Exchange& ex) -> asio::awaitable<void> {
    auto patch = DecodeConfigPatch(ex.req().body);
    if (!patch) {
      (void)co_await ex.Error(400, "Body invalid");
      co_return;
    }
    std::function<void()> job = [&] { GetBackend()->PatchConfigs(*patch); };
    auto task = RunBlocking(job);
    co_await std::move(task);
    (void)co_await ex.NoContent();
  }, guard);

  r.Add("PUT", "/configs", [](Exchange& ex) -> asio::awaitable<void> {
    auto body = nlohmann::json::parse(ex.req().body, nullptr, false);
    if (body.is_discarded() || !body.is_object() ||
        (body.contains("path") && !body["path"].is_string()) ||
        (body.contains("payload") && !body["payload"].is_string())) {
      (void)co_await ex.Error(400, "Body invalid");
      co_return;
    }
    std::string payload = body.value("payload", "");
    std::string path = body.value("path", "");
    bool force = ex.req().Query("force") == "true";
    auto backend = GetBackend();
    Result<void> res;
    if (!payload.empty()) {
      std::function<void()> job = [&] { res = backend->ApplyBytes(payload, force); };
      auto task = RunBlocking(job);
      co_await std::move(task);
    } else {
      auto& home = constant::Path();
      if (path.empty()) {
        path = home.Config();
      } else if (!path.starts_with('/')) {
        (void)co_await ex.Error(400, "path is not a absolute path");
        co_return;
      } else if (!home.IsSafePath(path)) {
        std::string text =
            fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed "
                        "paths: {}",
                        path, AllowedList(home.SafePaths()));
        (void)co_await ex.Error(400, text);
        co_return;
      }
      std::function<void()> job = [&] { res = backend->ApplyPath(path, force); };
      auto task = RunBlocking(job);
      co_await std::move(task);
    }
    if (!res) {
      (void)co_await ex.Error(400, res.error().Message());
      co_return;
    }
    (void)co_await ex.NoContent();
  }, guard);

  Handler geo = [](Exchange& ex) -> asio::awaitable<void> {
    Result<void> res;
    std::function<void()> job = [&] { res = GetBackend()->UpdateGeoDatabases(); };
    auto task = RunBlocking(job);
    co_await std::move(task);
    if (!res) {
      log::Errorln("[GEO] update GEO databases failed: {}", res.error().Message());
      (void)co_await ex.Error(500, res.error().Message());
      co_return;
    }
    (void)co_await ex.NoContent();
  };
  r.Add("POST", "/configs/geo", geo, guard);
  r.Add("POST", "/upgrade/geo", geo, guard);
}

}  // namespace quarl::route::internal
