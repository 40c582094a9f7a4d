// CPU cost per carried byte of each sudoku form against the AEAD records
// alone: 1 MiB written in 32 KiB writes, each read back before the next
// one, through the AEAD records only, through the pure form (both
// directions of a client's uplink) and through the packed downlink. Wire
// bytes per payload byte are reported as "expansion".
//
// The connection under the stacks is a pipe in memory that copies each wire
// byte once in and once out, as a socket does, into one buffer kept for the
// whole run: no allocation or first touch of fresh pages per write, whose
// cost grew with the wire bytes and so weighed on the forms that expand
// most, apart from anything the protocol does. PureCodecAlone times the
// pure form's encoder and decoder by themselves.
#include <benchmark/benchmark.h>

#include <cstring>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/sudoku/crypto/aead_conn.h"
#include "proxycore/transport/sudoku/obfs.h"

namespace {

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// Writes append to `buf`; reads take from it, and an empty pipe reads as
// end of stream (a reader that asks for bytes not yet written is a fault
// of the round trip).
class PipeConn final : public net::Conn {
 public:
  explicit PipeConn(asio::any_io_executor ex) : ex_(std::move(ex)) { buf_.reserve(1 << 20); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    const size_t n = std::min(b.size(), buf_.size() - pos_);
    if (n == 0) co_return Unexpected(ErrEOF);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    buf_.insert(buf_.end(), b.begin(), b.end());
    wire += b.size();
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  size_t wire = 0;

 private:
  asio::any_io_executor ex_;
  Bytes buf_;
  size_t pos_ = 0;
};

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
  auto pipe = std::make_shared<PipeConn>(io.get_executor());
  for (auto _ : state) {
    pipe->wire = 0;
    auto w = *sudoku::NewAEADConn(Writer(pipe, form, ascii), "bench seed", "chacha20-poly1305");
    auto r = *sudoku::NewAEADConn(Reader(pipe, form, ascii), "bench seed", "chacha20-poly1305");
    const bool ok = net::testing::RunCo(io, [&]() -> asio::awaitable<bool> {
      for (size_t off = 0; off < payload.size(); off += 32768) {
        if (!co_await w->Write(std::span(payload).subspan(off, 32768))) co_return false;
        if (!co_await net::io::ReadFull(*r, std::span(back).subspan(off, 32768))) co_return false;
      }
      co_return true;
    }());
    if (!ok || back != payload) {
      state.SkipWithError("round trip lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
  state.counters["expansion"] = double(pipe->wire) / double(payload.size());
}

BENCHMARK_CAPTURE(RoundTrip, aead_records_alone, Form::kRecords, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, pure_ascii, Form::kPure, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, pure_entropy, Form::kPure, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, packed_ascii, Form::kPacked, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, packed_entropy, Form::kPacked, false)->Unit(benchmark::kMillisecond);

// The pure form's bulk encoder or decoder alone (entropy layout, padding
// rate 0.2): 1 MiB in 32 KiB pieces, no records and no connection.
void PureCodecAlone(benchmark::State& state, bool encode) {
  const auto& t = *Table(false);
  Bytes in(1 << 20);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  sudoku::obfs::PadState pad(sudoku::obfs::ConnRand(1), 0.2f, t.PaddingPool);
  Bytes out(sudoku::obfs::PureRoom(32768)), wire;
  for (size_t off = 0; off < in.size(); off += 32768) {
    const size_t n = sudoku::obfs::EncodePure(t, std::span(in).subspan(off, 32768), out.data(), pad);
    wire.insert(wire.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  }
  Bytes back(in.size());
  for (auto _ : state) {
    if (encode) {
      for (size_t off = 0; off < in.size(); off += 32768) {
        benchmark::DoNotOptimize(sudoku::obfs::EncodePure(t, std::span(in).subspan(off, 32768), out.data(), pad));
      }
      continue;
    }
    sudoku::obfs::PureDecodeState st;
    size_t m = 0;
    for (size_t off = 0; off < wire.size(); off += 32768) {
      const ptrdiff_t got = sudoku::obfs::DecodePure(t, wire.data() + off, std::min<size_t>(32768, wire.size() - off),
                                                     back.data() + m, st);
      if (got < 0) {
        state.SkipWithError("decoding failed");
        return;
      }
      m += static_cast<size_t>(got);
    }
    if (m != in.size()) {
      state.SkipWithError("decoding lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

BENCHMARK_CAPTURE(PureCodecAlone, encode, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PureCodecAlone, decode, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
