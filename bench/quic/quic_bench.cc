// The QUIC connection and endpoint on a bulk download: a client and a
// server connection back to back in memory (the state machines and packet
// protection alone, no socket), and the same over loopback UDP through the
// endpoint (what a user gets from one core). Bytes are stream bytes; the
// connection setup is outside the timing.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace {

using namespace quarl;
using namespace quarl::quic;
namespace asio = boost::asio;

void BM_ConnectionPairDownload(benchmark::State& state) {
  testing::Pair p;
  p.link.one_way = 0;
  p.server_opts.transport.max_udp_payload = 1452;
  p.client_opts.transport.max_udp_payload = 1452;
  if (!p.Handshake()) {
    state.SkipWithError("handshake");
    return;
  }
  auto id = p.server->OpenStream(false);
  std::vector<uint8_t> chunk(1 << 20, 0x5a), buf(1 << 16);
  std::optional<uint64_t> cid;
  uint64_t total = 0;
  for (auto _ : state) {
    p.server->Write(*id, chunk);
    uint64_t got = 0;
    p.RunUntil([&] {
      if (!cid) cid = p.client->AcceptStream();
      if (cid) {
        while (size_t n = p.client->Read(*cid, buf, p.Now())) got += n;
      }
      return got >= chunk.size();
    });
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ConnectionPairDownload)->Unit(benchmark::kMillisecond);

void BM_LoopbackDownload(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket ss(io, {asio::ip::make_address("127.0.0.1"), 0});
  int big = 8 << 20;
  setsockopt(ss.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(ss.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  net::Socksaddr addr = net::Socksaddr::FromAddrPort(
      {*netip::Addr::Parse("127.0.0.1"), ss.local_endpoint().port()});
  ListenOptions lo;
  lo.tls = testing::ServerTls();
  auto l = *Listen(net::NewEnhanceUDPConn(std::move(ss)), lo);
  constexpr size_t kChunk = 16 << 20;
  uint64_t total = 0;
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await l->Accept();
          if (!c) co_return;
          auto s = co_await (*c)->AcceptStream();
          if (!s) co_return;
          std::vector<uint8_t> data(256 * 1024, 0x5a);
          for (;;) {
            if (!co_await (*s)->Write(data)) co_return;
          }
        },
        asio::detached);
    asio::ip::udp::socket cs(io, {asio::ip::make_address("127.0.0.1"), 0});
    setsockopt(cs.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    DialOptions d;
    d.tls = testing::ClientTls();
    auto c = co_await Dial(net::NewEnhanceUDPConn(std::move(cs)), addr, d);
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    const uint8_t hello = 1;
    (void)co_await (*s)->Write(std::span(&hello, 1));
    std::vector<uint8_t> buf(1 << 16);
    for (auto _ : state) {
      size_t got = 0;
      while (got < kChunk) {
        auto n = co_await (*s)->Read(buf);
        if (!n) co_return;
        got += *n;
      }
      total += got;
    }
    (*c)->Close(0, "");
  }(), std::chrono::minutes(5));
  state.SetBytesProcessed(static_cast<int64_t>(total));
  l->Close();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_LoopbackDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap held per idle connection once the handshake is over (client and
// server alike, the session ticket received), as malloc counts it.
void BM_IdleConnectionMemory(benchmark::State& state) {
  constexpr int kPairs = 100;
  double per_connection = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<testing::Pair>> pairs;
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kPairs; ++i) {
      auto p = std::make_unique<testing::Pair>();
      p->Handshake();
      p->RunUntil([] { return false; }, 200 * congestion::kMillisecond);
      pairs.push_back(std::move(p));
    }
    size_t after = mallinfo2().uordblks;
    per_connection = static_cast<double>(after - before) / (2 * kPairs);
  }
  state.counters["bytes_per_connection"] = per_connection;
}
BENCHMARK(BM_IdleConnectionMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
