// The tunnel's statistics export as the model reads it: whatever the reply
// holds, only plain ".json" names inside the stats folder are taken.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/model/settings_actions.h"

using namespace quarl::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  auto files = ParseStatsExport(reply);
  if (!files) return 0;
  const std::filesystem::path dir = "/stats";
  for (const auto& [name, text] : *files) {
    if (!IsStatsFileName(name)) continue;
    auto path = dir / name;
    // A taken name is one file directly in the folder, under its own name.
    if (path.parent_path() != dir || path.filename().string() != name || name.find('\0') != std::string::npos)
      std::abort();
  }
  return 0;
}
