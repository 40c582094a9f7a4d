#include "proxycore/ntp/ntp.h"

#include <atomic>

namespace quarl::ntp {

namespace {
std::atomic<int64_t> g_offset{0};
}  // namespace

void SetOffset(Offset offset) { g_offset.store(offset.count()); }
Offset GetOffset() { return Offset(g_offset.load()); }

bool CompareAndSwapOffset(Offset expected, Offset desired) {
  int64_t e = expected.count();
  return g_offset.compare_exchange_strong(e, desired.count());
}

TimePoint Now() {
  auto now = std::chrono::system_clock::now();
  int64_t off = g_offset.load();
  if (off == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset(off));
}

}  // namespace quarl::ntp
