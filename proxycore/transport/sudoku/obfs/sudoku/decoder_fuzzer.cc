// Sudoku obfuscated bytes from a peer: the pure decoder (hint groups of four
// bytes) or the packed decoder (6-bit groups), over each layout, in reads of
// a few bytes at a time. Never more bytes come out than the hints carried,
// the vector and portable decoders agree, and what came out re-encodes and
// decodes to itself.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/obfs.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;

namespace {

const sudoku::obfs::TablePtr& TableFor(int which) {
  static const sudoku::obfs::TablePtr tables[3] = {
      *sudoku::obfs::NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *sudoku::obfs::NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *sudoku::obfs::NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv"),
  };
  return tables[which];
}

asio::awaitable<Bytes> Drain(net::Conn& c) {
  Bytes out, buf(64);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = TableFor(data[0] % 3);
  const bool packed = data[0] & 0x80;
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input.assign(data + 1, data + size);
  mem->read_limit = (data[0] >> 2) % 13 + 1;
  size_t hints = 0;
  for (uint8_t b : mem->input) hints += table->layout.isHint(b);

  net::ConnPtr reader;
  if (packed) {
    reader = sudoku::obfs::NewPackedConn(mem, table, 0, 0);
  } else {
    reader = sudoku::obfs::NewConn(mem, table, 0, 0);
  }
  Bytes got = net::testing::RunCo(io, Drain(*reader));
  if (got.size() > (packed ? hints * 6 / 8 : hints / 4)) __builtin_trap();

  // The whole input in one pass, through the vector and the portable
  // decoders: the same bytes, or a map miss from both; without a miss the
  // same bytes as the reads gave.
  auto one_pass = [&](bool portable) {
    sudoku::obfs::CodecForcePortable(portable);
    Bytes plain(mem->input.size() + 1);
    ptrdiff_t m;
    if (packed) {
      sudoku::obfs::PackedDecodeState st;
      m = sudoku::obfs::DecodePacked(*table, mem->input.data(), mem->input.size(), plain.data(), st);
    } else {
      sudoku::obfs::PureDecodeState st;
      m = sudoku::obfs::DecodePure(*table, mem->input.data(), mem->input.size(), plain.data(), st);
    }
    sudoku::obfs::CodecForcePortable(false);
    plain.resize(m < 0 ? 0 : static_cast<size_t>(m));
    return std::pair{m < 0, plain};
  };
  const auto vec = one_pass(false);
  if (vec != one_pass(true)) __builtin_trap();
  if (!vec.first && vec.second != got) __builtin_trap();

  auto out = std::make_shared<MemConn>(io.get_executor());
  net::ConnPtr writer;
  if (packed) {
    writer = sudoku::obfs::NewPackedConn(out, table, 0, 50);
  } else {
    writer = sudoku::newSudokuObfsWriter(out, table, 0, 50);
  }
  if (!got.empty() && !net::testing::RunCo(io, writer->Write(got))) __builtin_trap();
  auto again = std::make_shared<MemConn>(io.get_executor());
  again->input = out->Written();
  net::ConnPtr back;
  if (packed) {
    back = sudoku::obfs::NewPackedConn(again, table, 0, 0);
  } else {
    back = sudoku::obfs::NewConn(again, table, 0, 0);
  }
  if (net::testing::RunCo(io, Drain(*back)) != got) __builtin_trap();
  return 0;
}
