// CPU cost per carried byte of each sudoku form against the AEAD records
// alone: 1 MiB written in 32 KiB writes and read back, through the AEAD
// records only, through the pure form (both directions of a client's
// uplink) and through the packed downlink. Wire bytes per payload byte are
// reported as "expansion".
#include <benchmark/benchmark.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/crypto/aead_conn.h"
#include "proxycore/transport/sudoku/obfs.h"

namespace {

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;

enum class Form { kRecords, kPure, kPacked };

const sudoku::obfs::TablePtr& Table(bool ascii) {
  static const auto a = *sudoku::obfs::NewTableWithCustom("bench", "prefer_ascii", "");
  static const auto e = *sudoku::obfs::NewTableWithCustom("bench", "prefer_entropy", "");
  return ascii ? a : e;
}

net::ConnPtr Writer(net::ConnPtr c, Form f, bool ascii) {
  if (f == Form::kPure) return sudoku::newSudokuObfsWriter(c, Table(ascii), 10, 30);
  if (f == Form::kPacked) return sudoku::obfs::NewPackedConn(c, Table(ascii), 10, 30);
  return c;
}
net::ConnPtr Reader(net::ConnPtr c, Form f, bool ascii) {
  if (f == Form::kPure) return sudoku::obfs::NewConn(c, Table(ascii), 10, 30);
  if (f == Form::kPacked) return sudoku::obfs::NewPackedConn(c, Table(ascii), 10, 30);
  return c;
}

void RoundTrip(benchmark::State& state, Form form, bool ascii) {
  asio::io_context io;
  Bytes payload(1 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  Bytes back(payload.size());
  size_t wire = 0;
  for (auto _ : state) {
    auto out = std::make_shared<MemConn>(io.get_executor());
    auto w = *sudoku::NewAEADConn(Writer(out, form, ascii), "bench seed", "chacha20-poly1305");
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < payload.size(); off += 32768) {
        (void)co_await w->Write(std::span(payload).subspan(off, 32768));
      }
    }());
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = out->Written();
    wire = in->input.size();
    auto r = *sudoku::NewAEADConn(Reader(in, form, ascii), "bench seed", "chacha20-poly1305");
    if (!net::testing::RunCo(io, net::io::ReadFull(*r, back)) || back != payload) {
      state.SkipWithError("round trip lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
  state.counters["expansion"] = double(wire) / double(payload.size());
}

BENCHMARK_CAPTURE(RoundTrip, aead_records_alone, Form::kRecords, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, pure_ascii, Form::kPure, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, pure_entropy, Form::kPure, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, packed_ascii, Form::kPacked, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, packed_entropy, Form::kPacked, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
