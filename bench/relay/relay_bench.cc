// Loopback TCP transfer through net::Relay against the same transfer with no
// relay, for 1 and 64 concurrent streams; also counts heap allocations per
// MB moved while the streams run.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <time.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"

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

asio::awaitable<void> Reader(ConnPtr c, std::atomic<uint64_t>* got, std::atomic<int>* left) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t mine = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    mine += *n;
  }
  (void)c->Close();
  got->fetch_add(mine);
  left->fetch_sub(1);
}

// A connected loopback pair whose two ends live on different io_contexts.
std::pair<ConnPtr, ConnPtr> CrossPair(asio::io_context& a_io, asio::io_context& b_io) {
  asio::ip::tcp::acceptor acc(b_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(a_io);
  a.connect(acc.local_endpoint());
  asio::ip::tcp::socket b = acc.accept();
  return {NewTCPConn(std::move(a)), NewTCPConn(std::move(b))};
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The writers, the readers and the relay each run on a thread of their own,
// as the applications at both ends and the core do in real use; the direct
// case joins writers to readers with no relay in between. Reported: bytes
// per second, the relay thread's CPU seconds per GB, and heap allocations
// per MB moved (steady state, after the first chunk).
void Transfer(benchmark::State& state, bool relay, bool splice) {
  const int streams = static_cast<int>(state.range(0));
  SetSpliceEnabled(splice);
  uint64_t allocs = 0, bytes = 0;
  double relay_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context wio(1), rio(1), xio(1);
    std::vector<std::pair<ConnPtr, ConnPtr>> ends;
    for (int i = 0; i < streams; ++i) {
      if (relay) {
        auto [src, a] = CrossPair(wio, xio);
        auto [b, dst] = CrossPair(xio, rio);
        asio::co_spawn(xio, Relay(a, b), asio::detached);
        ends.emplace_back(src, dst);
      } else {
        ends.push_back(CrossPair(wio, rio));
      }
    }
    std::atomic<uint64_t> got{0};
    std::atomic<int> left{streams};
    for (auto& [src, dst] : ends) {
      asio::co_spawn(wio, Writer(src, kPerStream), asio::detached);
      asio::co_spawn(rio, Reader(dst, &got, &left), asio::detached);
    }
    ends.clear();
    // Let every coroutine reach its steady state before counting.
    wio.run_for(std::chrono::milliseconds(1));
    rio.run_for(std::chrono::milliseconds(1));
    xio.run_for(std::chrono::milliseconds(1));
    uint64_t before = g_allocs.load();
    state.ResumeTiming();
    std::atomic<double> xcpu{0};
    std::thread wt([&] { wio.restart(); wio.run(); });
    std::thread xt([&] {
      double t0 = ThreadCpuSeconds();
      xio.restart();
      xio.run();
      xcpu = ThreadCpuSeconds() - t0;
    });
    rio.restart();
    while (left.load() > 0) rio.run_one();
    state.PauseTiming();
    wt.join();
    xio.stop();
    xt.join();
    allocs += g_allocs.load() - before;
    bytes += got.load();
    relay_cpu += xcpu.load();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  double mb = static_cast<double>(bytes) / 1e6;
  state.counters["allocs_per_MB"] = static_cast<double>(allocs) / mb;
  if (relay) state.counters["relay_cpu_s_per_GB"] = relay_cpu / (mb / 1e3);
  SetSpliceEnabled(true);
}

void BM_Direct(benchmark::State& s) { Transfer(s, false, false); }
void BM_RelayCopy(benchmark::State& s) { Transfer(s, true, false); }
void BM_RelaySplice(benchmark::State& s) { Transfer(s, true, true); }

BENCHMARK(BM_Direct)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayCopy)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelaySplice)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarl::net

BENCHMARK_MAIN();
