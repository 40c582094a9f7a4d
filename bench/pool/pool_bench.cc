// Get/put of one buffer per size class, against plain new/delete of the same
// size, at 1 and 15 threads.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "proxycore/common/pool/pool.h"

namespace {

void ClassSizes(benchmark::internal::Benchmark* b) {
  for (int64_t s = 64; s <= 65536; s *= 2) b->Arg(s);
}

void BM_PoolGetPut(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    quarl::pool::Buffer b = quarl::pool::Get(size);
    b[0] = 1;
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(quarl::pool::Put(std::move(b)));
  }
}
BENCHMARK(BM_PoolGetPut)->Apply(ClassSizes)->Threads(1)->Threads(15)->UseRealTime();

void BM_NewDelete(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = new uint8_t[size];
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
BENCHMARK(BM_NewDelete)->Apply(ClassSizes)->Threads(1)->Threads(15)->UseRealTime();

// Several buffers in flight per thread, as a relay holding a few chunks does.
void BM_PoolBurst8(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  quarl::pool::Buffer held[8];
  for (auto _ : state) {
    for (auto& b : held) b = quarl::pool::Get(size);
    for (auto& b : held) benchmark::DoNotOptimize(quarl::pool::Put(std::move(b)));
  }
}
BENCHMARK(BM_PoolBurst8)->Arg(16384)->Arg(65536)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
