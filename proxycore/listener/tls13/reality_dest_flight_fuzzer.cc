// The REALITY front's reader of dest's first flight on arbitrary answers:
// no crash, a consistent record of what it saw, and no error from a mere
// prefix of an answer it took (cut short only ever means "wait").
#include <cstdint>

#include "proxycore/listener/tls13/reality.h"

using quarl::listener::reality::ParseDestFlight;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ParseDestFlight({data, size});
  if (!r) return 0;
  const auto& f = *r;
  if (!f.hello && (f.ccs || !f.records.empty() || f.suite != 0)) __builtin_trap();
  if (f.finished && f.records.size() < 4) __builtin_trap();
  size_t total = 0;
  for (size_t n : f.records) {
    if (n < 18 || n > 16384 + 256) __builtin_trap();
    total += 5 + n;
  }
  if (total > size) __builtin_trap();
  for (size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    auto p = ParseDestFlight({data, cut});
    if (!p || p->records.size() > f.records.size()) __builtin_trap();
  }
  return 0;
}
