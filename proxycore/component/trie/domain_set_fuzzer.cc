// Feeds arbitrary bytes to the domain set reader; whatever it accepts must
// answer lookups, list itself and round-trip without touching memory it does
// not own.
#include <cstdint>
#include <string>

#include "proxycore/component/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto set = quarl::trie::ReadDomainSetBin(in);
  if (!set) return 0;
  int budget = 1000;
  (*set)->Foreach([&](const std::string& p) {
    (*set)->Has(p);
    return --budget > 0;
  });
  for (const char* name : {"a.example.com", "example.com", "x", "", "a.b.c.d.e.f"}) {
    (*set)->Has(name);
  }
  std::string out;
  (*set)->WriteBin(out);
  return 0;
}
