#include "core/bridge/memory.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "proxycore/common/alloc/alloc.h"
#include "proxycore/log/log.h"

namespace quarl::bridge {

namespace {
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
constexpr auto kLimitCheck = std::chrono::milliseconds(250);

std::atomic<int64_t> g_limit{kNoLimit};
std::atomic<int32_t> g_gc_percent{100};
std::atomic<int64_t> g_collections{0};
std::atomic<int64_t> g_collection_ns{0};

int64_t ThreadNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Keeps the allocator under the soft limit, on a thread of its own that runs
// while a limit is set. The thread is never joined and its state never
// destroyed: a host may exit at any moment, and the thread must not outlive
// what it uses.
struct LimitWatch {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t changes = 0;
  bool running = false;

  // Called with `mu` held after a new limit was stored.
  void Changed(std::unique_lock<std::mutex>& l) {
    ++changes;
    if (!running && g_limit.load() != kNoLimit) {
      running = true;
      std::thread([this] { Run(); }).detach();
    }
    l.unlock();
    cv.notify_one();
  }

  void Run() {
    std::unique_lock l(mu);
    for (;;) {
      int64_t limit = g_limit.load();
      if (limit == kNoLimit) {
        running = false;
        return;
      }
      l.unlock();
      if (alloc::Resident() > static_cast<uint64_t>(limit)) ReclaimMemory();
      l.lock();
      uint64_t seen = changes;
      cv.wait_for(l, kLimitCheck, [&] { return changes != seen; });
    }
  }
};

LimitWatch& Watch() {
  static LimitWatch* watch = new LimitWatch;
  return *watch;
}
}  // namespace

void ReclaimMemory() {
  int64_t start = ThreadNanos();
  alloc::Release();
  g_collection_ns.fetch_add(ThreadNanos() - start);
  g_collections.fetch_add(1);
}

int64_t Collections() { return g_collections.load(); }
int64_t CollectionNanos() { return g_collection_ns.load(); }

void ForceGC() {
  log::Infoln("[APP] request force GC");
  ReclaimMemory();
}

void SetMemoryLimit(int64_t bytes) {
  if (bytes < 0) return;
  LimitWatch& w = Watch();
  std::unique_lock l(w.mu);
  g_limit.store(bytes);
  w.Changed(l);
}

int64_t MemoryLimit() { return g_limit.load(); }

int32_t SetGCPercent(int32_t percent) { return g_gc_percent.exchange(percent); }

}  // namespace quarl::bridge
