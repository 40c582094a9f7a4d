// Sudoku tables: every byte value is carried as four clues ("hints") of one
// of the 288 valid 4x4 sudoku grids. A table assigns grids to byte values by
// a shuffle seeded from the key text, so both peers must build it from the
// same key, layout mode and custom pattern, bit for bit.
//
//   auto t = sudoku::obfs::NewTableWithCustom(key, "prefer_entropy", "");
//   const auto& groups = (*t)->EncodeTable[b];   // 12 or 128 hint groups for byte b
//   (*t)->DecodeMap.at(sudoku::obfs::packHintsToKey(group));  // == b
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::sudoku::obfs {

// The cells of a 4x4 grid in row-major order, digits 1 to 4.
using Grid = std::array<uint8_t, 16>;
// Four hint bytes of one grid.
using HintGroup = std::array<uint8_t, 4>;

// The 288 valid grids in ascending lexicographic order of their digits.
const std::vector<Grid>& GenerateAllGrids();

// How a hint (cell position 0-15, value = digit - 1 in 0-3) is written as one
// wire byte, which bytes are padding, and how a 6-bit group (value in bits
// 5-4, position in bits 3-0) is written by the packed downlink. Every layout
// writes a hint and the group of the same bits as the same byte, so both go
// through one 64-entry table.
struct byteLayout {
  std::string name;
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;

  uint8_t encodeHint(uint8_t value, uint8_t position) const {
    return group_to_byte[((value & 3) << 4) | (position & 0x0F)];
  }
  uint8_t encodeGroup(uint8_t group) const { return group_to_byte[group & 0x3F]; }
  // The 6-bit group of `b`; false when `b` carries none.
  bool decodeGroup(uint8_t b, uint8_t& group) const {
    int16_t g = byte_to_group[b];
    if (g < 0) return false;
    group = static_cast<uint8_t>(g);
    return true;
  }
  bool isHint(uint8_t b) const { return is_hint[b]; }

  // Filled by the layout constructors from the layout's rules.
  std::array<uint8_t, 64> group_to_byte{};
  std::array<int16_t, 256> byte_to_group{};
  std::array<bool, 256> is_hint{};
};

byteLayout newASCIILayout();
byteLayout newEntropyLayout();
// Pattern of 8 symbols, two 'x', two 'p', four 'v' (blanks ignored, case
// folded), naming bits 7 down to 0.
Result<byteLayout> newCustomLayout(std::string_view pattern);
// "ascii"/"prefer_ascii", "entropy"/"prefer_entropy"/"" (custom when a
// pattern is given); "invalid ascii mode: <mode>" otherwise.
Result<byteLayout> resolveLayout(std::string_view mode, std::string_view custom_pattern);

// Sorts four values ascending (a sorting network: no branches on the data).
template <typename T>
inline void sort4(T (&s)[4]) {
  auto order = [&](int a, int b) {
    const T lo = std::min(s[a], s[b]), hi = std::max(s[a], s[b]);
    s[a] = lo;
    s[b] = hi;
  };
  order(0, 1);
  order(2, 3);
  order(0, 2);
  order(1, 3);
  order(1, 2);
}

// The four bytes sorted ascending and packed big-endian: the lookup key of a
// hint group whatever order its bytes arrived in.
inline uint32_t packHintsToKey(HintGroup g) {
  uint8_t h[4] = {g[0], g[1], g[2], g[3]};
  sort4(h);
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
}

struct Table {
  std::array<std::vector<HintGroup>, 256> EncodeTable;
  std::unordered_map<uint32_t, uint8_t> DecodeMap;
  std::vector<uint8_t> PaddingPool;
  byteLayout layout;

  // The byte value of a DecodeMap key, or -1 (through the prepared array).
  int Decode(uint32_t key) const {
    HintGroup h = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                   static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    return DecodeGroup(h);
  }
  // The same for four hint bytes in any order.
  int DecodeGroup(const HintGroup& h) const;

  // What the bulk codec (codec.h) works from, derived from the fields above
  // when the table is built.
  struct Prepared {
    // Every group of EncodeTable, its four bytes little-endian, byte value
    // after byte value; `meta[b]` = index of b's first group | count << 16.
    std::vector<uint32_t> groups;
    std::array<uint32_t, 256> meta{};
    // The same groups at fixed places: byte value b's at b * 128 on, and
    // bit b of `has128` set when b has 128 of them (else 12).
    std::vector<uint32_t> groups_at;
    std::array<uint32_t, 8> has128{};
    // A hint byte's 6-bit group is an affine function of its bits in every
    // layout: dec_lo[b & 15] ^ dec_hi[b >> 4]; and a group's byte is
    // enc_lo[g & 15] ^ enc_hi[g >> 4]. `newline` marks the ASCII layout,
    // where 0x0A is a hint of group 0x3F and group 0x3F travels as 0x0A.
    std::array<uint8_t, 16> dec_lo{}, dec_hi{}, enc_lo{}, enc_hi{};
    bool affine = false;
    bool newline = false;
    // The pure reader's form of a hint: its cell << 2 | its digit (value),
    // so that four hints sorted as bytes are sorted by cell; from a byte,
    // -1 for a byte that is no hint (`pure_lo`/`pure_hi`: the affine form).
    std::array<int16_t, 256> pure_of_byte{};
    std::array<uint8_t, 16> pure_lo{}, pure_hi{};
    // Four hints in that form, sorted, with four distinct cells c0 < c1 <
    // c2 < c3 and digits d0..d3, have the index (C(c0,1) + C(c1,2) +
    // C(c2,3) + C(c3,4)) << 8 | d3 d2 d1 d0 (two bits each): the rank of
    // the cells among the 1820 sets of four, and the digits in cell order.
    // Relabelling digits maps grids to grids, so the digits are looked up
    // as a pattern (their labels in order of first appearance, the missing
    // one last; fewer than three digits single out no grid) and the
    // permutation that gives them back; the one grid of all 288 that shows
    // the pattern on those cells, if any, comes from a table shared by all
    // keys, and `byte_of_grid[grid * 24 + permutation]` is the byte value
    // of that grid with its digits permuted, or 256 for none (the row of
    // grid 288 included, for no grid).
    std::vector<uint16_t> byte_of_grid;
    // The shared tables: by the digits, `digit_key` = pattern (7 for none)
    // | permutation << 3; `set_grid[rank_row[rank] | pattern]` = the grid
    // * 24 (grid 288 for none).
    const uint8_t* digit_key = nullptr;
    const uint16_t* rank_row = nullptr;
    const uint16_t* set_grid = nullptr;
  };
  const Prepared& prepared() const { return prep; }
  // Fills `prep` from EncodeTable, the layout and `order`, the key's grid
  // order (byte value b has grid b, the last 32 none).
  void Prepare(const std::vector<Grid>& order);

  static constexpr uint32_t kDirectSize = 1820 << 8;
  // The direct index of four pure-form hints (bytes of `w`, any order),
  // or kDirectSize when a cell repeats or a byte is no hint.
  static uint32_t DirectIndex(uint32_t w);
  // The byte value of a direct index, or -1.
  int LookupDirect(uint32_t idx) const;

 private:
  Prepared prep;
};
// Immutable once built and read by any number of connections at once.
using TablePtr = std::shared_ptr<const Table>;

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode,
                                    std::string_view custom_pattern);

// The seeded additive lagged Fibonacci generator (lags 607 and 273) whose
// exact output decides the table shuffle.
class LaggedFibonacci {
 public:
  explicit LaggedFibonacci(int64_t seed) { Seed(seed); }
  void Seed(int64_t seed);
  // 63 random bits.
  int64_t Int63() {
    if (--tap_ < 0) tap_ += 607;
    if (--feed_ < 0) feed_ += 607;
    uint64_t x = static_cast<uint64_t>(vec_[feed_]) + static_cast<uint64_t>(vec_[tap_]);
    vec_[feed_] = static_cast<int64_t>(x);
    return static_cast<int64_t>(x & ((uint64_t{1} << 63) - 1));
  }
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }
  // Uniform in [0, n), n > 0 (and below 2^31).
  int32_t Int31n(int32_t n);
  // Uniform in [0, 1).
  double Float64();
  // Shuffles `n` elements through `swap(i, j)`.
  template <typename Swap>
  void Shuffle(int n, Swap swap) {
    for (int i = n - 1; i > 0; --i) swap(i, Int31n(i + 1));
  }

 private:
  std::array<int64_t, 607> vec_{};
  int tap_ = 0;
  int feed_ = 0;
};

}  // namespace quarl::sudoku::obfs
