// Arbitrary bytes as the start of a client stream: the HTTP sniffer must
// answer or fail without reading past the end.
#include <cstdint>

#include "proxycore/component/sniffer/sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto host = quarl::sniffer::SniffHTTP({data, size});
  if (host && host->size() > size) __builtin_trap();
  return 0;
}
