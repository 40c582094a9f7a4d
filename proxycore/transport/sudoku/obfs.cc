#include "proxycore/transport/sudoku/obfs.h"

namespace quarl::sudoku {

namespace {

obfs::PadState WriterPad(const obfs::Table& table, int padding_min, int padding_max) {
  obfs::ConnRand rng = obfs::NewConnRand();
  const float rate = obfs::DrawPaddingRate(rng, padding_min, padding_max);
  return obfs::PadState(rng, rate, table.PaddingPool);
}

}  // namespace

sudokuObfsWriter::sudokuObfsWriter(net::ConnPtr c, obfs::TablePtr t, int padding_min,
                                   int padding_max)
    : WrapperConn(std::move(c)), table(std::move(t)), pad(WriterPad(*table, padding_min, padding_max)) {}

std::shared_ptr<sudokuObfsWriter> newSudokuObfsWriter(net::ConnPtr c, obfs::TablePtr table,
                                                      int padding_min, int padding_max) {
  return std::make_shared<sudokuObfsWriter>(std::move(c), std::move(table), padding_min,
                                            padding_max);
}

asio::awaitable<Result<size_t>> sudokuObfsWriter::Write(std::span<const uint8_t> in) {
  if (in.empty()) co_return 0;
  // Grown when too small, never shrunk: no bytes are cleared per write.
  if (outBuf.size() < obfs::PureRoom(in.size())) outBuf.resize(obfs::PureRoom(in.size()));
  const size_t len = obfs::EncodePure(*table, in, outBuf.data(), pad);
  auto w = co_await inner_->Write(std::span<const uint8_t>(outBuf.data(), len));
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
