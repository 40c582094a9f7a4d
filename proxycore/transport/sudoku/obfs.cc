#include "proxycore/transport/sudoku/obfs.h"

namespace quarl::sudoku {

namespace {

// The permutations of (0, 1, 2, 3) in lexicographic order: the order in
// which a group's four bytes go out.
constexpr uint8_t kOrders[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
    {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0},
};

}  // namespace

size_t EncodePure(std::span<const uint8_t> in, uint8_t* __restrict o, const obfs::Table& table,
                  obfs::LaggedFibonacci& rng, obfs::PadDecider& pad, const std::vector<uint8_t>& pads);

sudokuObfsWriter::sudokuObfsWriter(net::ConnPtr c, obfs::TablePtr t, int padding_min,
                                   int padding_max)
    : WrapperConn(std::move(c)),
      table(std::move(t)),
      rng(obfs::NewConnRand()),
      paddingRate(obfs::DrawPaddingRate(rng, padding_min, padding_max)),
      pad(paddingRate),
      pads(table->PaddingPool) {}

std::shared_ptr<sudokuObfsWriter> newSudokuObfsWriter(net::ConnPtr c, obfs::TablePtr table,
                                                      int padding_min, int padding_max) {
  return std::make_shared<sudokuObfsWriter>(std::move(c), std::move(table), padding_min,
                                            padding_max);
}

// Per carried byte: one draw picks the hint group (low 32 bits) and the
// order of its four bytes (16 more); padding decisions come five to a draw.
// Apart from the coroutine, and with `o` known not to alias the state, so
// that the state stays in registers.
size_t EncodePure(std::span<const uint8_t> in, uint8_t* __restrict o, const obfs::Table& table,
                  obfs::LaggedFibonacci& rng, obfs::PadDecider& pad, const std::vector<uint8_t>& pads) {
  uint8_t* const start = o;
  const uint32_t padLen = static_cast<uint32_t>(pads.size());
  const uint8_t* pool = pads.data();
  auto padding = [&] {
    if (padLen > 0 && pad.Next(rng)) *o++ = pool[obfs::PickBelow(rng, padLen)];
  };
  for (uint8_t b : in) {
    padding();
    const auto& groups = table.EncodeTable[b];
    const uint64_t r = static_cast<uint64_t>(rng.Int63());
    const obfs::HintGroup& g =
        groups[(static_cast<uint64_t>(static_cast<uint32_t>(r)) * groups.size()) >> 32];
    const uint8_t* order = kOrders[((r >> 32) & 0xFFFF) * 24 >> 16];
    const uint8_t h0 = g[order[0]], h1 = g[order[1]], h2 = g[order[2]], h3 = g[order[3]];
    padding();
    *o++ = h0;
    padding();
    *o++ = h1;
    padding();
    *o++ = h2;
    padding();
    *o++ = h3;
  }
  padding();
  return static_cast<size_t>(o - start);
}

asio::awaitable<Result<size_t>> sudokuObfsWriter::Write(std::span<const uint8_t> in) {
  if (in.empty()) co_return 0;
  outBuf.resize(10 * in.size() + 1);  // 4 hints and at most 5 padding bytes each, one more
  outBuf.resize(EncodePure(in, outBuf.data(), *table, rng, pad, pads));
  auto w = co_await inner_->Write(outBuf);
  if (!w) co_return Unexpected(w.error());
  co_return in.size();
}

Result<void> directionalConn::Close() {
  std::optional<Error> first;
  for (auto& c : closers) {
    if (auto r = c(); !r && !first) first = r.error();
  }
  closers.clear();
  if (auto r = inner_->Close(); !r && !first) first = r.error();
  if (first) return Unexpected(*first);
  return {};
}

net::ConnPtr buildClientObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, obfs::TablePtr table) {
  net::ConnPtr reader;
  if (cfg.EnablePureDownlink) {
    reader = obfs::NewConn(c, table, cfg.PaddingMin, cfg.PaddingMax);
  } else {
    reader = obfs::NewPackedConn(c, table, cfg.PaddingMin, cfg.PaddingMax);
  }
  auto writer = newSudokuObfsWriter(c, table, cfg.PaddingMin, cfg.PaddingMax);
  return std::make_shared<directionalConn>(c, std::move(reader), std::move(writer));
}

// A packed writer holds no payload bits between writes, and closing cannot
// wait for a write: the closing padding byte of the packed form is left out.
net::ConnPtr buildServerObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, obfs::TablePtr table) {
  auto reader = obfs::NewConn(c, table, cfg.PaddingMin, cfg.PaddingMax);
  net::ConnPtr writer;
  if (cfg.EnablePureDownlink) {
    writer = newSudokuObfsWriter(c, table, cfg.PaddingMin, cfg.PaddingMax);
  } else {
    writer = obfs::NewPackedConn(c, table, cfg.PaddingMin, cfg.PaddingMax);
  }
  return std::make_shared<directionalConn>(c, std::move(reader), std::move(writer));
}

}  // namespace quarl::sudoku
