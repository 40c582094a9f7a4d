#include "core/bridge/memory.h"

#include <malloc.h>

#include <atomic>
#include <limits>

#include "proxycore/log/log.h"

namespace quarl::bridge {

namespace {
std::atomic<int64_t> g_limit{std::numeric_limits<int64_t>::max()};
std::atomic<int32_t> g_gc_percent{100};
}  // namespace

void ReclaimMemory() { ::malloc_trim(0); }

void ForceGC() {
  log::Infoln("[APP] request force GC");
  ReclaimMemory();
}

void SetMemoryLimit(int64_t bytes) { g_limit.store(bytes); }
int64_t MemoryLimit() { return g_limit.load(); }

int32_t SetGCPercent(int32_t percent) { return g_gc_percent.exchange(percent); }

}  // namespace quarl::bridge
