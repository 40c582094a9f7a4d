// Arbitrary bytes as a stored ETag record: decoding must end with a record
// (possibly partial) and never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxycore/component/profile/cachefile/cachefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = quarl::cachefile::DecodeETagWithHash(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)quarl::cachefile::EncodeETagWithHash(e);
  return 0;
}
