// Arbitrary bytes through the whole profile pipeline: YAML reader, profile
// decoder and every section parser. Any input must end in a configuration or
// an error, within bounded memory. Outbounds, groups and rule providers use
// name-only stand-ins so the later sections are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxycore/config/config.h"
#include "proxycore/config/placeholder.h"
#include "proxycore/log/log.h"

namespace {

std::string Text(const quarl::config::ValueMap& m, std::string_view key) {
  const quarl::config::Value* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

void Setup() {
  using namespace quarl;
  log::SetLevel(log::LogLevel::kSilent);
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  auto& c = config::Installed();
  c.proxy = [](const config::ValueMap& m) -> Result<config::ProxyPtr> {
    return config::MakePlaceholderProxy(Text(m, "name"), constant::AdapterType::kShadowsocks);
  };
  c.group = [](const config::ValueMap& m, const config::ProxyMap&, const config::ProviderMap&,
               const std::vector<std::string>&,
               const std::vector<std::string>&) -> Result<config::ProxyPtr> {
    return config::MakePlaceholderProxy(Text(m, "name"), constant::AdapterType::kSelector);
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto raw = quarl::config::UnmarshalRawConfig(doc);
  if (!raw) return 0;
  // Profiles may carry bytes that are not UTF-8; writers must say how to
  // print them rather than throw.
  (void)quarl::config::ToJson(*raw).dump(-1, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
  (void)quarl::config::ParseRawConfig(*raw);
  return 0;
}
