// Feeds arbitrary bytes to the prs reader as both behaviours; the reader must
// fail cleanly, never crash or read out of bounds. An odd first byte makes the
// fuzzer compress the rest first, so the parser behind the decoder sees
// arbitrary decompressed content as well.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <zstd.h>

#include "proxycore/component/ruleset/prs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string packed;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    packed.resize(ZSTD_compressBound(in.size()));
    size_t n = ZSTD_compress(packed.data(), packed.size(), in.data(), in.size(), 1);
    if (ZSTD_isError(n)) return 0;
    packed.resize(n);
    in = {reinterpret_cast<const uint8_t*>(packed.data()), packed.size()};
  }
  for (auto b : {quarl::ruleset::Behavior::kDomain, quarl::ruleset::Behavior::kIpCidr}) {
    auto r = quarl::ruleset::ReadPrs(in, b);
    if (r && r->domain) (void)r->domain->Has("a.example.com");
    if (r && r->cidr) (void)r->cidr->IsContainForString("1.2.3.4");
  }
  return 0;
}
