// The update feed's reader and the version order it picks the update by, fed
// any bytes: no crash, and whatever it picks is above the running version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = quarl::app::ParseAppcast(text);
  if (!items) return 0;
  auto best = quarl::app::BestUpdate(*items, "1.0.1", "12");
  if (best && quarl::app::CompareVersions(best->version, "1.0.1") <= 0) std::abort();
  for (const auto& item : *items) {
    if (item.url.empty() || item.version.empty()) std::abort();
    // The order is a total one: a version equals itself.
    if (quarl::app::CompareVersions(item.version, item.version) != 0) std::abort();
  }
  return 0;
}
