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
#include "proxycore/transport/sudoku/obfs/sudoku/codec.h"
#include "proxycore/transport/sudoku/obfs/sudoku/table.h"
#include "proxycore/transport/sudoku/pending.h"

namespace quarl::sudoku::obfs {

namespace asio = boost::asio;

// A hint group in no table entry, or a byte that looks like a hint but is none.
inline const Error ErrMapMiss = Error::Sentinel("INVALID_SUDOKU_MAP_MISS");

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
  PureDecodeState hintBuf;  // the group being collected
  ConnRand rng;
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
  // One insertion point outside a write: whether it takes a padding byte
  // (then in `out`).
  bool maybeAddPadding(uint8_t& out);

  TablePtr table;
  std::vector<uint8_t> rawBuf;
  PendingBytes pendingData;
  std::vector<uint8_t> writeBuf;
  PackedDecodeState readBits;  // the bits of a partial byte read
  uint8_t padMarker;
  std::vector<uint8_t> padPool;
  PadState pad;  // the generator, the padding rate's gaps and padPool
};

std::shared_ptr<PackedConn> NewPackedConn(net::ConnPtr c, TablePtr table, int padding_min,
                                          int padding_max);

}  // namespace quarl::sudoku::obfs
