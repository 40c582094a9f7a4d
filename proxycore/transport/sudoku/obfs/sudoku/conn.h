// Obfuscated byte streams over a sudoku table.
//
// `Conn` reads the pure form: every payload byte arrives as a hint group of
// four bytes in any order, with padding anywhere. `PackedConn` reads and
// writes the packed downlink: a most-significant-bit-first stream of 6-bit
// groups, one hint byte each, a partial last group of a write zero-filled and
// followed by the layout's marker. Writes on a `Conn` pass through; the pure
// writer lives with the connection builders.
//
// One task reads and one writes at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/sudoku/obfs/sudoku/table.h"
#include "proxycore/transport/sudoku/pending.h"

namespace quarl::sudoku::obfs {

namespace asio = boost::asio;

// A hint group in no table entry, or a byte that looks like a hint but is none.
inline const Error ErrMapMiss = Error::Sentinel("INVALID_SUDOKU_MAP_MISS");

// A generator of the connection's own (padding, group and order choices),
// seeded from the secure random source; it need not match any peer.
LaggedFibonacci NewConnRand();
// padding minimum/100 + r * (maximum - minimum)/100 for one uniform r.
float DrawPaddingRate(LaggedFibonacci& rng, int padding_min, int padding_max);

class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, TablePtr table, int padding_min, int padding_max);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }

 private:
  TablePtr table;
  std::vector<uint8_t> rawBuf;
  PendingBytes pendingData;
  HintGroup hintBuf{};
  size_t hint_count = 0;
  LaggedFibonacci rng;
  float paddingRate;
};

std::shared_ptr<Conn> NewConn(net::ConnPtr c, TablePtr table, int padding_min, int padding_max);

class PackedConn final : public net::WrapperConn {
 public:
  PackedConn(net::ConnPtr c, TablePtr table, int padding_min, int padding_max);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Ends on a group boundary: nothing of it is held back.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // At most one padding byte: no payload bits are ever held between writes.
  asio::awaitable<Result<void>> Flush();

 private:
  void maybeAddPadding(std::vector<uint8_t>& out);
  void PutGroup(std::vector<uint8_t>& out, uint8_t group) {
    maybeAddPadding(out);
    out.push_back(table->layout.encodeGroup(group));
  }

  TablePtr table;
  std::vector<uint8_t> rawBuf;
  PendingBytes pendingData;
  std::vector<uint8_t> writeBuf;
  uint64_t bitBuf = 0;
  int bitCount = 0;
  uint64_t readBitBuf = 0;
  int readBits = 0;
  LaggedFibonacci rng;
  float paddingRate;
  uint8_t padMarker;
  PadDecider pad;
  std::vector<uint8_t> padPool;
};

std::shared_ptr<PackedConn> NewPackedConn(net::ConnPtr c, TablePtr table, int padding_min,
                                          int padding_max);

}  // namespace quarl::sudoku::obfs
