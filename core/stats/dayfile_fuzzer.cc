// Every input must decode or fail cleanly; what decodes must encode again and
// decode to the same day.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/stats/dayfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto day = quarl::stats::decodeStatsDay({reinterpret_cast<const char*>(data), size});
  if (!day) return 0;
  auto again = quarl::stats::decodeStatsDay(quarl::stats::encodeStatsDay(*day));
  if (!again || *again != *day) std::abort();
  return 0;
}
