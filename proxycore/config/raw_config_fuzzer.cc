// Arbitrary bytes through the YAML reader and the profile decoder: any input
// must end in a record or an error, within bounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxycore/config/raw_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = quarl::config::UnmarshalRawConfig(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (raw) (void)quarl::config::ToJson(*raw).dump();
  return 0;
}
