// Request lines from any local user, the saved record files and the start
// options the helper rewrites: each parser takes the same bytes and must
// answer or refuse without crashing; a request that parses also parses the
// same way after its own options are re-read.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tunneld/protocol.h"
#include "app/tunneld/tunnel_config.h"

using namespace quarl::tunneld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = ParseRequest(text);
  if (r) {
    for (const auto& [key, value] : r->options) {
      if (!IsStartOption(key)) std::abort();
    }
    if (r->op == Op::kStart) {
      auto config = r->options.find("config");
      auto routes = r->options.find("excludedRoutes");
      if (config != r->options.end()) {
        PrepareTunnelConfig(config->second, routes == r->options.end() ? std::nullopt
                                                                       : std::optional<std::string>(routes->second));
      }
      SelectedMapText(r->options.count("selection") ? std::optional<std::string>(r->options.at("selection"))
                                                    : std::nullopt);
    }
    if (r->op == Op::kSaveConfig) {
      auto back = RecordFromText(RecordText(r->record));
      if (!back || !(*back == r->record)) std::abort();
    }
  }
  RecordFromText(text);
  PrepareTunnelConfig(text, text);
  return 0;
}
