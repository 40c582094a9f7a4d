#include "proxycore/transport/sudoku/obfs/sudoku/conn.h"

namespace quarl::sudoku::obfs {

namespace {
constexpr size_t kReadSize = 32768;
}  // namespace

Conn::Conn(net::ConnPtr c, TablePtr t, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table(std::move(t)),
      rawBuf(kReadSize),
      rng(NewConnRand()),
      paddingRate(DrawPaddingRate(rng, padding_min, padding_max)) {}

std::shared_ptr<Conn> NewConn(net::ConnPtr c, TablePtr table, int padding_min, int padding_max) {
  return std::make_shared<Conn>(std::move(c), std::move(table), padding_min, padding_max);
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  while (pendingData.empty()) {
    auto n = co_await inner_->Read(rawBuf);
    if (!n) co_return Unexpected(n.error());
    // Every four hints make one byte.
    std::span<uint8_t> out = pendingData.Reset((hintBuf.count + *n) / 4);
    ptrdiff_t m = DecodePure(*table, rawBuf.data(), *n, out.data(), hintBuf);
    if (m < 0) {
      pendingData.clear();
      co_return Unexpected(ErrMapMiss);
    }
    pendingData.Reset(static_cast<size_t>(m));
  }
  co_return pendingData.Deliver(buf);
}

PackedConn::PackedConn(net::ConnPtr c, TablePtr t, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table(std::move(t)),
      rawBuf(kReadSize),
      padMarker(table->layout.padMarker),
      pad(ConnRand(0), 0.0f, {}) {
  for (uint8_t p : table->PaddingPool) {
    if (p != padMarker) padPool.push_back(p);
  }
  ConnRand rng = NewConnRand();
  const float paddingRate = DrawPaddingRate(rng, padding_min, padding_max);
  pad = PadState(rng, paddingRate, padPool);
}

std::shared_ptr<PackedConn> NewPackedConn(net::ConnPtr c, TablePtr table, int padding_min,
                                          int padding_max) {
  return std::make_shared<PackedConn>(std::move(c), std::move(table), padding_min, padding_max);
}

asio::awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> in) {
  if (in.empty()) co_return 0;
  const size_t n = in.size();
  // Grown when too small, never shrunk: no bytes are cleared per write.
  if (writeBuf.size() < PackedRoom(n)) writeBuf.resize(PackedRoom(n));
  const size_t len = EncodePacked(*table, in, writeBuf.data(), pad);
  auto w = co_await inner_->Write(std::span<const uint8_t>(writeBuf.data(), len));
  if (!w) co_return Unexpected(w.error());
  co_return n;
}

bool PackedConn::maybeAddPadding(uint8_t& out) {
  if (!pad.Draw()) return false;
  out = pad.Pick(pad.rng.Next());
  return true;
}

asio::awaitable<Result<void>> PackedConn::Flush() {
  uint8_t one = 0;
  if (!maybeAddPadding(one)) co_return Result<void>{};
  auto w = co_await inner_->Write(std::span<const uint8_t>(&one, 1));
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  while (pendingData.empty()) {
    auto n = co_await inner_->Read(rawBuf);
    if (!n) {
      if (n.error().Is(ErrEOF)) readBits = PackedDecodeState{};
      co_return Unexpected(n.error());
    }
    // At most one byte for each group, and one of bits held.
    std::span<uint8_t> out = pendingData.Reset(*n + 1);
    ptrdiff_t m = DecodePacked(*table, rawBuf.data(), *n, out.data(), readBits);
    if (m < 0) {
      pendingData.clear();
      co_return Unexpected(ErrMapMiss);
    }
    pendingData.Reset(static_cast<size_t>(m));
  }
  co_return pendingData.Deliver(buf);
}

}  // namespace quarl::sudoku::obfs
