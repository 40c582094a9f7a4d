#include "core/bridge/memory.h"

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <limits>

#include "proxycore/log/log.h"

namespace quarl::bridge {

namespace {
std::atomic<int64_t> g_limit{std::numeric_limits<int64_t>::max()};
std::atomic<int32_t> g_gc_percent{100};
std::atomic<int64_t> g_collections{0};
std::atomic<int64_t> g_collection_ns{0};

int64_t ThreadNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

void ReclaimMemory() {
  int64_t start = ThreadNanos();
  ::malloc_trim(0);
  g_collection_ns.fetch_add(ThreadNanos() - start);
  g_collections.fetch_add(1);
}

int64_t Collections() { return g_collections.load(); }
int64_t CollectionNanos() { return g_collection_ns.load(); }

void ForceGC() {
  log::Infoln("[APP] request force GC");
  ReclaimMemory();
}

void SetMemoryLimit(int64_t bytes) { g_limit.store(bytes); }
int64_t MemoryLimit() { return g_limit.load(); }

int32_t SetGCPercent(int32_t percent) { return g_gc_percent.exchange(percent); }

}  // namespace quarl::bridge
