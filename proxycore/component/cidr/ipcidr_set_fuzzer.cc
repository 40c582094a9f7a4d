// Feeds arbitrary bytes to the CIDR set reader; whatever it accepts must
// answer lookups, list itself and write itself out again.
#include <cstdint>
#include <string>

#include "proxycore/component/cidr/ipcidr_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto set = quarl::cidr::ReadIpCidrSet(in);
  if (!set) return 0;
  for (const char* a : {"10.0.0.1", "::1", "::ffff:1.2.3.4", "255.255.255.255"}) {
    (*set)->IsContainForString(a);
  }
  int budget = 1000;
  (*set)->Foreach([&](const quarl::netip::Prefix& p) {
    (*set)->IsContain(p.addr());
    return --budget > 0;
  });
  std::string out;
  (*set)->WriteBin(out);
  return 0;
}
