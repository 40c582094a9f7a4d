// Caches and the concurrent map under typical loads. The map is compared
// with std::unordered_map behind a std::shared_mutex at 1 and 15 threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "proxycore/common/arc/arc.h"
#include "proxycore/common/lru/lru.h"
#include "proxycore/common/xsync/map.h"

namespace {

constexpr uint64_t kKeys = 4096;

uint64_t Next(uint64_t& x) {
  x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x >> 33;
}

void BM_LruGetSet(benchmark::State& state) {
  quarl::lru::LruCache<uint64_t, uint64_t> c(quarl::lru::WithSize(kKeys / 2),
                                             quarl::lru::WithAge(600));
  uint64_t x = 1;
  for (auto _ : state) {
    uint64_t k = Next(x) % kKeys;
    if (!c.Get(k).second) c.Set(k, k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruGetSet);

void BM_ArcGetSet(benchmark::State& state) {
  quarl::arc::ARC<uint64_t, uint64_t> c(quarl::arc::WithSize(kKeys / 2));
  uint64_t x = 1;
  for (auto _ : state) {
    uint64_t k = Next(x) % kKeys;
    if (!c.Get(k).second) c.Set(k, k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArcGetSet);

// 90% lookups, 10% stores over a fixed key set.
quarl::xsync::Map<uint64_t, uint64_t>* xmap;
void BM_XsyncMapMixed(benchmark::State& state) {
  if (state.thread_index() == 0) {
    xmap = new quarl::xsync::Map<uint64_t, uint64_t>;
    for (uint64_t k = 0; k < kKeys; ++k) xmap->Store(k, k);
  }
  uint64_t x = state.thread_index() + 1;
  // The first iteration waits for thread 0's setup.
  for (auto _ : state) {
    uint64_t r = Next(x);
    uint64_t k = r % kKeys;
    if (r % 10 == 0) {
      xmap->Store(k, r);
    } else {
      benchmark::DoNotOptimize(xmap->Load(k));
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete xmap;
    xmap = nullptr;
  }
}
BENCHMARK(BM_XsyncMapMixed)->Threads(1)->Threads(15)->UseRealTime();

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, uint64_t> m;
};
LockedMap* lmap;
void BM_SharedMutexMapMixed(benchmark::State& state) {
  if (state.thread_index() == 0) {
    lmap = new LockedMap;
    for (uint64_t k = 0; k < kKeys; ++k) lmap->m[k] = k;
  }
  uint64_t x = state.thread_index() + 1;
  for (auto _ : state) {
    uint64_t r = Next(x);
    uint64_t k = r % kKeys;
    if (r % 10 == 0) {
      std::unique_lock lock(lmap->mu);
      lmap->m[k] = r;
    } else {
      std::shared_lock lock(lmap->mu);
      auto it = lmap->m.find(k);
      benchmark::DoNotOptimize(it != lmap->m.end() ? it->second : 0);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete lmap;
    lmap = nullptr;
  }
}
BENCHMARK(BM_SharedMutexMapMixed)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
