// A profile and the host's options through the whole patcher. The input is
// the profile, a line "#options", then the options JSON (or "{}" when the
// line is missing). Any input must end in an "error: " text or in JSON that
// the core's own YAML reader reads back to the same tree, with nothing left
// that would open a door or set the clock, and no proxy dialled through
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/patcher/patcher.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/log/log.h"

namespace {

using quarl::structure::Value;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Only landing nodes are chained by the patcher; a loop among the profile's
// own proxies is the profile's and may exist.
void CheckNoSelfChains(const Value& root, std::string_view options) {
  auto opts = quarl::patcher::ParseOptions(options);
  const Value* proxies = root.AsMap().Find("proxies");
  if (!opts || !proxies || !proxies->IsList()) return;
  auto dialer = [&](std::string_view name) -> std::string {
    for (const Value& p : proxies->AsList()) {
      if (!p.IsMap()) continue;
      const Value* n = p.AsMap().Find("name");
      if (!n || !n->IsString() || n->AsString() != name) continue;
      const Value* d = quarl::patcher::FindFolded(p.AsMap(), "dialer-proxy");
      return d && d->IsString() ? d->AsString() : std::string();
    }
    return {};
  };
  for (const auto& node : opts->LandingNodes) {
    std::set<std::string> seen;
    for (std::string hop = dialer(node.Name); !hop.empty() && seen.insert(hop).second;
         hop = dialer(hop)) {
      Check(hop != node.Name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (quarl::log::SetLevel(quarl::log::LogLevel::kSilent), true);
  (void)ready;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMarker = "\n#options\n";
  std::string_view profile = in, options = "{}";
  if (size_t at = in.find(kMarker); at != std::string_view::npos) {
    profile = in.substr(0, at);
    options = in.substr(at + kMarker.size());
  }

  const std::string out = quarl::patcher::PatchConfig(profile, options);
  if (out.starts_with("error: ")) return 0;

  auto json = nlohmann::ordered_json::parse(out);
  Value tree = quarl::structure::FromJson(json);
  Check(tree.IsMap());
  auto reread = quarl::yaml::Load(out);
  Check(reread && *reread == tree);

  const auto& root = tree.AsMap();
  for (std::string_view key : {"port", "socks-port", "redir-port", "tproxy-port", "tun",
                               "external-ui", "listeners", "tunnels", "authentication"}) {
    Check(root.Find(key) == nullptr);
  }
  if (const Value* dns = root.Find("dns"); dns && dns->IsMap()) {
    Check(quarl::patcher::FindFolded(dns->AsMap(), "listen") == nullptr);
  }
  if (const Value* ntp = root.Find("ntp"); ntp && ntp->IsMap()) {
    const Value* w = quarl::patcher::FindFolded(ntp->AsMap(), "write-to-system");
    Check(w && w->IsBool() && !w->AsBool());
  }
  CheckNoSelfChains(tree, options);
  return 0;
}
