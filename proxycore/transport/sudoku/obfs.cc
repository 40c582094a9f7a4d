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

sudokuObfsWriter::sudokuObfsWriter(net::ConnPtr c, obfs::TablePtr t, int padding_min,
                                   int padding_max)
    : WrapperConn(std::move(c)),
      table(std::move(t)),
      rng(obfs::NewConnRand()),
      paddingRate(obfs::DrawPaddingRate(rng, padding_min, padding_max)),
      pad_threshold(obfs::LaggedFibonacci::Threshold(paddingRate)),
      pads(table->PaddingPool) {}

std::shared_ptr<sudokuObfsWriter> newSudokuObfsWriter(net::ConnPtr c, obfs::TablePtr table,
                                                      int padding_min, int padding_max) {
  return std::make_shared<sudokuObfsWriter>(std::move(c), std::move(table), padding_min,
                                            padding_max);
}

asio::awaitable<Result<size_t>> sudokuObfsWriter::Write(std::span<const uint8_t> in) {
  if (in.empty()) co_return 0;
  const int32_t padLen = static_cast<int32_t>(pads.size());
  auto pad = [&] {
    if (padLen > 0 && rng.Int63() < pad_threshold) {
      outBuf.push_back(pads[rng.Int31n(padLen)]);
    }
  };
  outBuf.clear();
  outBuf.reserve(10 * in.size() + 1);
  for (uint8_t b : in) {
    pad();
    const auto& groups = table->EncodeTable[b];
    const obfs::HintGroup& g = groups[rng.Int31n(static_cast<int32_t>(groups.size()))];
    const uint8_t* order = kOrders[rng.Int31n(24)];
    for (int k = 0; k < 4; ++k) {
      pad();
      outBuf.push_back(g[order[k]]);
    }
  }
  pad();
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
