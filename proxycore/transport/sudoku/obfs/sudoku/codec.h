// The bulk encoders and decoders of the obfuscated sudoku forms, apart from
// any connection: whole writes and reads at a time, over the prepared
// arrays of a table (Table::Prepared), with an AVX2 path chosen at run time
// and a portable one that gives the same bytes for the same draws.
//
//   obfs::PadState pad(obfs::NewConnRand(), rate, table->PaddingPool);
//   out.resize(obfs::PureRoom(in.size()));
//   out.resize(obfs::EncodePure(*table, in, out.data(), pad));
//
// Padding: every insertion point of a form gets a padding byte with the
// connection's padding rate, independently of the others. Both writers
// draw each point (32 bits, exact to 2^-32) with eight generators side by
// side, and place the padding bytes of several points with one byte
// shuffle. A single point outside a write (PadState::Draw, the packed
// connection's flush) draws how many points pass before the next padding
// byte instead (a geometric count, exact to 2^-32 per point).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <array>
#include <span>
#include <vector>

#include "proxycore/transport/sudoku/obfs/sudoku/table.h"

namespace quarl::sudoku::obfs {

// A connection's own generator for its padding, group and order choices
// (wyrand: one multiply per 64 bits). It need not match any peer.
class ConnRand {
 public:
  explicit ConnRand(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    s_ += 0xa0761d6478bd642fULL;
    __uint128_t t = static_cast<__uint128_t>(s_) * (s_ ^ 0xe7037ed1a0b428dbULL);
    return static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
  }
  // Uniform in [0, 1).
  double Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t s_;
};

// Seeded from 8 bytes of the secure random source (the system's random
// device when that fails).
ConnRand NewConnRand();
// padding minimum/100 + r * (maximum - minimum)/100 for one uniform r, in
// 32-bit floating point.
float DrawPaddingRate(ConnRand& rng, int padding_min, int padding_max);

// How many insertion points pass without padding before one with padding,
// at a fixed rate: P(at least k) = (1 - rate)^k.
class PadGaps {
 public:
  explicit PadGaps(float rate);
  bool Never() const { return never_; }
  // For one uniform 32-bit `u`; a count beyond the prepared thresholds
  // draws on from `rng`.
  uint64_t Next(uint32_t u, ConnRand& rng) const {
    return Gap(start_.data(), thresholds_.data(), count_, tail_, u, rng);
  }
  static constexpr uint32_t kMaxThresholds = 1024;

 private:
  static uint64_t Gap(const uint16_t* start, const uint32_t* thresholds, uint32_t count, bool tail, uint32_t u,
                      ConnRand& rng) {
    uint64_t passed = 0;
    for (;;) {
      const uint16_t e = start[u >> 22];
      uint32_t k = e & 0x7FFF;
      if (e & 0x8000) [[unlikely]] {  // a threshold falls within the draw's bucket
        while (k < count && u < thresholds[k]) ++k;
      }
      if (k < count || !tail) [[likely]] return passed + k;
      passed += k;
      u = static_cast<uint32_t>(rng.Next());
    }
  }

  bool never_ = false;
  bool tail_ = false;
  uint32_t count_ = 0;
  std::vector<uint32_t> thresholds_;  // 2^32 (1 - rate)^(k+1), while above 0
  // By a draw's top 10 bits: the first threshold it can be at or above,
  // flagged (0x8000) when the count also depends on the lower bits.
  std::array<uint16_t, 1024> start_{};
};

// A writer's padding: its generator, the rate's gaps, the pool and how many
// single points (Draw) pass before the next padding byte.
struct PadState {
  PadState(ConnRand r, float rate, std::span<const uint8_t> pool_bytes)
      : rng(r), gaps(pool_bytes.empty() ? 0.0f : rate), pool(pool_bytes) {
    for (int i = 0; i < 8; ++i) {
      const uint64_t a = rng.Next(), b = rng.Next();
      lanes.x[i] = static_cast<uint32_t>(a);
      lanes.y[i] = static_cast<uint32_t>(a >> 32);
      lanes.z[i] = static_cast<uint32_t>(b);
      lanes.w[i] = static_cast<uint32_t>(b >> 32) | 1;  // never all zero
      const uint64_t c = rng.Next(), d = rng.Next();
      odd.x[i] = static_cast<uint32_t>(c);
      odd.y[i] = static_cast<uint32_t>(c >> 32);
      odd.z[i] = static_cast<uint32_t>(d);
      odd.w[i] = static_cast<uint32_t>(d >> 32) | 1;
    }
    if (gaps.Never()) return;
    next = gaps.Next(static_cast<uint32_t>(rng.Next()), rng);
    const double p = static_cast<double>(rate);
    point_max = p >= 1 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::ceil(p * 4294967296.0) - 1);
  }
  bool Never() const { return gaps.Never(); }
  // One insertion point: whether it takes a padding byte.
  bool Draw() {
    if (gaps.Never()) return false;
    if (next > 0) {
      --next;
      return false;
    }
    next = gaps.Next(static_cast<uint32_t>(rng.Next()), rng);
    return true;
  }
  // A uniform pool byte from 16 bits of `r`.
  uint8_t Pick(uint64_t r) const {
    return pool[((r & 0xFFFF) * pool.size()) >> 16];
  }

  ConnRand rng;
  PadGaps gaps;
  std::span<const uint8_t> pool;
  uint64_t next = 0;
  // The writers' draws: eight xorshift128 generators side by side, eight
  // 32-bit draws a step, for the pure writer's groups and orders, the
  // padding bytes and every insertion point, which takes a padding byte
  // when its draw is at most `point_max` (below rate * 2^32).
  struct Lanes {
    alignas(32) uint32_t x[8], y[8], z[8], w[8];
  } lanes{};
  // Eight more for the points of every other block of eight bytes, so that
  // two chains of steps run at once.
  Lanes odd{};
  uint32_t point_max = 0;
};

// Room the encoders may use for `n` payload bytes (their own slack included).
inline size_t PureRoom(size_t n) { return 9 * n + 1 + 64; }
inline size_t PackedRoom(size_t n) { return 3 * n + 64; }

// The pure form of `in`: per byte, an insertion point, then the four hint
// bytes of a uniformly chosen group of the byte in one of the 24 orders,
// each after an insertion point; one more insertion point at the end.
size_t EncodePure(const Table& t, std::span<const uint8_t> in, uint8_t* out, PadState& pad);
// The packed form: 6-bit groups most significant first, an insertion point
// before each; a partial last group zero-filled and followed by the marker;
// one more insertion point at the end. `pad.pool` leaves the marker out.
size_t EncodePacked(const Table& t, std::span<const uint8_t> in, uint8_t* out, PadState& pad);

// A pure reader's partly collected group (6-bit groups) between reads.
struct PureDecodeState {
  uint8_t held[4] = {};
  size_t count = 0;
};
// The bytes the hint groups in `raw` carry, into `out` (room for
// (state.count + n) / 4): their count, or -1 for a group no entry has.
ptrdiff_t DecodePure(const Table& t, const uint8_t* raw, size_t n, uint8_t* out, PureDecodeState& st);

// A packed reader's bits of a partial byte.
struct PackedDecodeState {
  uint64_t bits = 0;
  int count = 0;
};
// The bytes the packed groups in `raw` carry, into `out` (room for n + 1);
// the marker drops the bits of a partial byte.
ptrdiff_t DecodePacked(const Table& t, const uint8_t* raw, size_t n, uint8_t* out, PackedDecodeState& st);

// Whether the AVX2 paths run (tests compare them with the portable ones).
bool CodecUsesAVX2();
void CodecForcePortable(bool portable);

}  // namespace quarl::sudoku::obfs
