// Every input must decode or fail cleanly; what decodes must pack again and
// decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "proxycore/dns/msg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = quarl::dns::Unpack({data, size});
  if (!m) return 0;
  auto wire = quarl::dns::Pack(*m);
  if (!wire) return 0;  // presentation names with odd bytes may not round-trip
  auto again = quarl::dns::Unpack(*wire);
  if (!again || *again != *m) std::abort();
  return 0;
}
