// Loopback TCP transfer through net::Relay against the same transfer with no
// relay, for 1 and 64 concurrent streams; also counts heap allocations per
// MB moved while the streams run.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/testing.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quarl::net {
namespace {

constexpr size_t kPerStream = 64 << 20;  // bytes per stream and iteration
constexpr size_t kChunk = 64 << 10;

asio::awaitable<void> Writer(ConnPtr c, size_t total) {
  std::vector<uint8_t> buf(kChunk, 'x');
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (!co_await c->Write(buf)) break;
  }
  (void)c->CloseWrite();
}

asio::awaitable<void> Reader(ConnPtr c, size_t* got, int* left, asio::io_context* io) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *got += *n;
  }
  (void)c->Close();
  if (--*left == 0) io->stop();
}

void Transfer(benchmark::State& state, bool relay, bool splice) {
  const int streams = static_cast<int>(state.range(0));
  SetSpliceEnabled(splice);
  uint64_t allocs = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context io(1);
    std::vector<std::pair<ConnPtr, ConnPtr>> ends;
    for (int i = 0; i < streams; ++i) {
      auto [src, a] = testing::ConnPair(io);
      if (relay) {
        auto [b, dst] = testing::ConnPair(io);
        asio::co_spawn(io, Relay(a, b), asio::detached);
        ends.emplace_back(src, dst);
      } else {
        ends.emplace_back(src, a);
      }
    }
    size_t got = 0;
    int left = streams;
    for (auto& [src, dst] : ends) {
      asio::co_spawn(io, Writer(src, kPerStream), asio::detached);
      asio::co_spawn(io, Reader(dst, &got, &left, &io), asio::detached);
    }
    // Let every coroutine reach its steady state before counting.
    io.run_for(std::chrono::milliseconds(1));
    uint64_t before = g_allocs.load();
    state.ResumeTiming();
    io.run();
    state.PauseTiming();
    allocs += g_allocs.load() - before;
    bytes += got;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs_per_MB"] = static_cast<double>(allocs) / (static_cast<double>(bytes) / 1e6);
  SetSpliceEnabled(true);
}

void BM_Direct(benchmark::State& s) { Transfer(s, false, false); }
void BM_RelayCopy(benchmark::State& s) { Transfer(s, true, false); }
void BM_RelaySplice(benchmark::State& s) { Transfer(s, true, true); }

BENCHMARK(BM_Direct)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RelayCopy)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RelaySplice)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace quarl::net

BENCHMARK_MAIN();
