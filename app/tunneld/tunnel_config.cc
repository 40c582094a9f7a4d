#include "app/tunneld/tunnel_config.h"

#include <nlohmann/json.hpp>

#include "proxycore/common/netip/netip.h"

namespace quarl::tunneld {

using nlohmann::ordered_json;

std::expected<std::string, std::string> PrepareTunnelConfig(const std::string& config,
                                                            const std::optional<std::string>& excluded_routes) {
  ordered_json j = ordered_json::parse(config, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("the tunnel configuration is not a JSON object");
  ordered_json exclude = ordered_json::array();
  if (excluded_routes) {
    ordered_json routes = ordered_json::parse(*excluded_routes, nullptr, false);
    if (routes.is_discarded() || !routes.is_array()) return std::unexpected("excludedRoutes is not a JSON array");
    for (const auto& r : routes) {
      if (!r.is_string() || !quarl::netip::Prefix::Parse(r.get<std::string>())) {
        return std::unexpected("excludedRoutes holds an entry that is not an address prefix");
      }
      exclude.push_back(r);
    }
  }
  // Served as root these would expose files or sockets of root's choosing.
  for (const char* key : {"external-ui", "external-ui-url", "external-ui-name", "external-controller-unix",
                          "external-controller-pipe", "external-controller-tls", "external-doh-server"}) {
    j.erase(key);
  }
  j["external-controller"] = kTunnelController;
  ordered_json tun = ordered_json::object();
  tun["enable"] = true;
  tun["stack"] = "system";
  tun["auto-route"] = true;
  tun["auto-detect-interface"] = true;
  tun["dns-hijack"] = ordered_json::array({"any:53"});
  if (!exclude.empty()) tun["route-exclude-address"] = exclude;
  j["tun"] = tun;
  return j.dump();
}

std::string SelectedMapText(const std::optional<std::string>& selection) {
  ordered_json map = ordered_json::object();
  if (selection) {
    ordered_json s = ordered_json::parse(*selection, nullptr, false);
    if (s.is_object()) {
      for (const auto& [k, v] : s.items()) {
        if (v.is_string()) map[k] = v;
      }
    }
  }
  return ordered_json{{"selected-map", map}}.dump();
}

}  // namespace quarl::tunneld
