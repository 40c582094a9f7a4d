#include "proxycore/transport/sudoku/obfs/sudoku/codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARL_SUDOKU_AVX2 1
#endif

namespace quarl::sudoku::obfs {

ConnRand NewConnRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t x : b) seed = seed << 8 | x;
  } else {
    seed = std::random_device{}();
    seed = seed << 32 | std::random_device{}();
  }
  return ConnRand(seed);
}

float DrawPaddingRate(ConnRand& rng, int padding_min, int padding_max) {
  float r = static_cast<float>(rng.Float64());
  return static_cast<float>(padding_min) / 100.0f +
         r * static_cast<float>(padding_max - padding_min) / 100.0f;
}

PadGaps::PadGaps(float rate) {
  const double p = static_cast<double>(rate);
  if (!(p > 0)) {
    never_ = true;
    return;
  }
  // At least k + 1 points pass with probability (1 - p)^(k+1): a draw below
  // threshold k passes point k. The thresholds stop at 0 (never reached)
  // or after kMaxThresholds of them, where the rest is the same count again.
  const double q = p >= 1 ? 0.0 : 1.0 - p;
  double x = q;
  while (thresholds_.size() < kMaxThresholds) {
    double t = std::floor(x * 4294967296.0);
    if (t < 1) break;
    thresholds_.push_back(t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t));
    x *= q;
  }
  count_ = static_cast<uint32_t>(thresholds_.size());
  tail_ = count_ == kMaxThresholds;
  // Draws in bucket B lie in [B << 22, (B + 1) << 22): the count is the
  // first threshold at or below the draw, between the first at or below
  // the bucket's top and the first at or below its bottom.
  // Walking down from the top bucket, both only grow.
  uint32_t lo = 0, hi = 0;
  for (uint32_t b = 1024; b-- > 0;) {
    const uint32_t top = b << 22 | 0x3FFFFF, bottom = b << 22;
    while (lo < count_ && thresholds_[lo] > top) ++lo;
    while (hi < count_ && thresholds_[hi] > bottom) ++hi;
    start_[b] = static_cast<uint16_t>(lo | (lo != hi ? 0x8000 : 0));
  }
}

namespace {

constexpr size_t kChunk = 4096;

// The permutations of (0, 1, 2, 3) in lexicographic order: the order in
// which a group's four bytes go out.
constexpr uint8_t kOrders[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
    {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0},
};

// The orders as byte-shuffle controls of a 4-byte lane.
struct OrderMasks {
  alignas(32) uint32_t m[24];
  constexpr OrderMasks() : m() {
    for (int k = 0; k < 24; ++k) {
      m[k] = uint32_t{kOrders[k][0]} | uint32_t{kOrders[k][1]} << 8 | uint32_t{kOrders[k][2]} << 16 |
             uint32_t{kOrders[k][3]} << 24;
    }
  }
};
constexpr OrderMasks kOrderMasks;

// For each 8-bit mask, the indices of its set bits, in order: the byte
// shuffle that packs the kept bytes of 8 to the front.
struct CompactMasks {
  alignas(8) uint8_t m[256][8];
  constexpr CompactMasks() : m() {
    for (int k = 0; k < 256; ++k) {
      int n = 0;
      for (int i = 0; i < 8; ++i) {
        if (k & (1 << i)) m[k][n++] = static_cast<uint8_t>(i);
      }
      while (n < 8) m[k][n++] = 0x80;
    }
  }
};
constexpr CompactMasks kCompact;

std::atomic<bool> g_force_portable{false};

bool HaveAVX2() {
#ifdef QUARL_SUDOKU_AVX2
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return have && !g_force_portable.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// The group of byte value `b` picked by the low 16 bits of `r`, its bytes
// in the order picked by the high 16.
inline uint32_t PickHints(const Table::Prepared& p, uint8_t b, uint32_t r) {
  const uint32_t meta = p.meta[b];
  const uint32_t g = p.groups[(meta & 0xFFFF) + (((r & 0xFFFF) * (meta >> 16)) >> 16)];
  const uint8_t* o = kOrders[((r >> 16) * 24) >> 16];
  return ((g >> (8 * o[0])) & 0xFF) | ((g >> (8 * o[1])) & 0xFF) << 8 | ((g >> (8 * o[2])) & 0xFF) << 16 |
         ((g >> (8 * o[3])) & 0xFF) << 24;
}

inline size_t Popcount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

// One step of the eight generators.
inline uint32_t LaneStep(PadState::Lanes& l, int i) {
  const uint32_t t = l.x[i] ^ (l.x[i] << 11);
  l.x[i] = l.y[i];
  l.y[i] = l.z[i];
  l.z[i] = l.w[i];
  l.w[i] = l.w[i] ^ (l.w[i] >> 19) ^ t ^ (t >> 8);
  return l.w[i];
}

// `steps` steps of draws at `r`: generator i's of step s at r[8s + i].
void LaneDrawsPortable(PadState::Lanes& l, size_t steps, uint32_t* r) {
  for (size_t s = 0; s < steps; ++s) {
    for (int i = 0; i < 8; ++i) r[8 * s + i] = LaneStep(l, i);
  }
}

#ifdef QUARL_SUDOKU_AVX2
struct LaneRegs {
  __m256i x, y, z, w;
};

__attribute__((target("avx2"), always_inline)) inline LaneRegs LoadLanes(const PadState::Lanes& l) {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(l.x)), _mm256_load_si256(reinterpret_cast<const __m256i*>(l.y)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(l.z)), _mm256_load_si256(reinterpret_cast<const __m256i*>(l.w))};
}
__attribute__((target("avx2"), always_inline)) inline void StoreLanes(PadState::Lanes& l, const LaneRegs& v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(l.x), v.x);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l.y), v.y);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l.z), v.z);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l.w), v.w);
}
__attribute__((target("avx2"), always_inline)) inline __m256i StepLanes(LaneRegs& v) {
  const __m256i t = _mm256_xor_si256(v.x, _mm256_slli_epi32(v.x, 11));
  v.x = v.y;
  v.y = v.z;
  v.z = v.w;
  v.w = _mm256_xor_si256(_mm256_xor_si256(v.w, _mm256_srli_epi32(v.w, 19)), _mm256_xor_si256(t, _mm256_srli_epi32(t, 8)));
  return v.w;
}

__attribute__((target("avx2"))) void LaneDrawsAVX2(PadState::Lanes& l, size_t steps, uint32_t* r) {
  LaneRegs v = LoadLanes(l);
  for (size_t s = 0; s < steps; ++s) _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + 8 * s), StepLanes(v));
  StoreLanes(l, v);
}
#endif

void HintsPortable(const Table::Prepared& p, const uint8_t* in, size_t m, const uint32_t* r, uint8_t* h) {
  for (size_t i = 0; i < m; ++i) {
    const uint32_t x = PickHints(p, in[i], r[i]);
    std::memcpy(h + 4 * i, &x, 4);
  }
}

#ifdef QUARL_SUDOKU_AVX2
__attribute__((target("avx2"))) void HintsAVX2(const Table::Prepared& p, const uint8_t* in, size_t m,
                                               const uint32_t* r, uint8_t* h) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i lane = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C, 0, 0x04040404, 0x08080808,
                                         0x0C0C0C0C);
  const int* groups = reinterpret_cast<const int*>(p.groups_at.data());
  const __m256i has128 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.has128.data()));
  const __m256i orders0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kOrderMasks.m));
  const __m256i orders1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kOrderMasks.m + 8));
  const __m256i orders2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kOrderMasks.m + 16));
  const __m256i one = _mm256_set1_epi32(1);
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i rv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
    // The group: (low 16 bits * count) >> 16 of the byte's 12 or 128.
    const __m256i word = _mm256_permutevar8x32_epi32(has128, _mm256_srli_epi32(bytes, 5));
    const __m256i many = _mm256_cmpeq_epi32(
        _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(bytes, _mm256_set1_epi32(31))), one), one);
    const __m256i low = _mm256_and_si256(rv, low16);
    const __m256i sel = _mm256_blendv_epi8(_mm256_srli_epi32(_mm256_mullo_epi32(low, _mm256_set1_epi32(12)), 16),
                                           _mm256_srli_epi32(low, 9), many);
    const __m256i g = _mm256_i32gather_epi32(groups, _mm256_add_epi32(_mm256_slli_epi32(bytes, 7), sel), 4);
    // The order: (high 16 bits * 24) >> 16, its shuffle from three rows of 8.
    const __m256i hi = _mm256_srli_epi32(rv, 16);
    const __m256i ord = _mm256_srli_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi, 4), _mm256_slli_epi32(hi, 3)), 16);
    __m256i ctl = _mm256_permutevar8x32_epi32(orders0, ord);
    ctl = _mm256_blendv_epi8(ctl, _mm256_permutevar8x32_epi32(orders1, ord), _mm256_cmpgt_epi32(ord, _mm256_set1_epi32(7)));
    ctl = _mm256_blendv_epi8(ctl, _mm256_permutevar8x32_epi32(orders2, ord), _mm256_cmpgt_epi32(ord, _mm256_set1_epi32(15)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4 * i), _mm256_shuffle_epi8(g, _mm256_add_epi8(ctl, lane)));
  }
  HintsPortable(p, in + i, m - i, r + i, h + 4 * i);
}
#endif

// The points of `blocks` blocks of eight bytes, five steps of the eight
// generators a block (generator i for byte i of the block, step k for
// its point k): a byte's points as bits 0-4 of its entry in `masks`.
void PointsPortable(PadState& pad, size_t blocks, uint8_t* masks) {
  for (size_t b = 0; b < blocks; ++b) {
    PadState::Lanes& l = b % 2 ? pad.odd : pad.lanes;
    uint8_t* m = masks + 8 * b;
    for (int i = 0; i < 8; ++i) m[i] = 0;
    for (int k = 0; k < 5; ++k) {
      for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(m[i] | (LaneStep(l, i) <= pad.point_max) << k);
    }
  }
}

// The write's closing point: generator 0 of one more step.
bool ClosingPoint(PadState& pad) {
  bool take = false;
  for (int i = 0; i < 8; ++i) {
    const bool t = LaneStep(pad.lanes, i) <= pad.point_max;
    if (i == 0) take = t;
  }
  return take;
}

#ifdef QUARL_SUDOKU_AVX2
// A block's five steps: its bytes' masks in the low byte of each lane.
__attribute__((target("avx2"), always_inline)) inline __m256i BlockPoints(LaneRegs& v, __m256i bias, __m256i most) {
  __m256i acc = _mm256_setzero_si256();
  for (int k = 0; k < 5; ++k) {
    const __m256i above = _mm256_cmpgt_epi32(_mm256_xor_si256(StepLanes(v), bias), most);
    acc = _mm256_or_si256(acc, _mm256_andnot_si256(above, _mm256_set1_epi32(1 << k)));
  }
  return acc;
}

__attribute__((target("avx2"), always_inline)) inline void StoreMasks(__m256i acc, uint8_t* masks) {
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i packed = _mm256_shuffle_epi8(acc, low_bytes);
  const uint64_t m = static_cast<uint32_t>(_mm256_cvtsi256_si32(packed)) |
                     uint64_t{static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1)))} << 32;
  std::memcpy(masks, &m, 8);
}

__attribute__((target("avx2"))) void PointsAVX2(PadState& pad, size_t blocks, uint8_t* masks) {
  LaneRegs even = LoadLanes(pad.lanes), odd = LoadLanes(pad.odd);
  // Unsigned compare through the signed one, both sides moved by 2^31.
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i most = _mm256_set1_epi32(static_cast<int>(pad.point_max ^ 0x80000000u));
  size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const __m256i a = BlockPoints(even, bias, most);
    const __m256i c = BlockPoints(odd, bias, most);
    StoreMasks(a, masks + 8 * b);
    StoreMasks(c, masks + 8 * b + 8);
  }
  if (b < blocks) StoreMasks(BlockPoints(even, bias, most), masks + 8 * b);
  StoreLanes(pad.lanes, even);
  StoreLanes(pad.odd, odd);
}
#endif

// The padding bytes of `count` points, sixteen from a step: pool entry
// (d * size) >> 16 for each 16-bit half d of the draws, low half first.
void PadsPortable(PadState& pad, size_t count, uint8_t* pads) {
  const uint8_t* pool = pad.pool.data();
  const uint32_t len = static_cast<uint32_t>(pad.pool.size());
  for (size_t k = 0; k < count; k += 16) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t d = LaneStep(pad.lanes, i);
      pads[k + 2 * i] = pool[((d & 0xFFFF) * len) >> 16];
      pads[k + 2 * i + 1] = pool[((d >> 16) * len) >> 16];
    }
  }
}

#ifdef QUARL_SUDOKU_AVX2
// The same, through byte shuffles for pools of up to 32 bytes.
__attribute__((target("avx2"))) void PadsAVX2(PadState& pad, size_t count, uint8_t* pads) {
  const size_t len = pad.pool.size();
  if (len > 32) {
    PadsPortable(pad, count, pads);
    return;
  }
  alignas(16) uint8_t pool[32] = {};
  std::memcpy(pool, pad.pool.data(), len);
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pool)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pool + 16)));
  const __m256i size = _mm256_set1_epi16(static_cast<short>(len));
  const __m256i fifteen = _mm256_set1_epi8(15);
  // The low byte of each 16-bit index, in order, to the lane's first 8.
  const __m256i low_bytes = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 4, 6, 8,
                                             10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  LaneRegs v = LoadLanes(pad.lanes);
  for (size_t k = 0; k < count; k += 16) {
    const __m256i idx = _mm256_shuffle_epi8(_mm256_mulhi_epu16(StepLanes(v), size), low_bytes);
    const __m256i b = _mm256_blendv_epi8(_mm256_shuffle_epi8(lo, idx), _mm256_shuffle_epi8(hi, idx),
                                         _mm256_cmpgt_epi8(idx, fifteen));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pads + k), _mm256_castsi256_si128(b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pads + k + 8), _mm256_extracti128_si256(b, 1));
  }
  StoreLanes(pad.lanes, v);
}
#endif

// A pure byte's five insertion points as bits 0-4 (two before its first
// hint, one before each other): where its four hints and its padding bytes
// go and how many padding bytes it takes. The shuffle's source holds the
// hints in bytes 0-3 and the next padding bytes in bytes 4-7 and 12-15.
struct PureSlots {
  alignas(16) uint8_t ctl[32][16];
  uint8_t pads[32];
  constexpr PureSlots() : ctl(), pads() {
    for (int m = 0; m < 32; ++m) {
      int slot = 0, pad = 0;
      for (int point = 0; point < 5; ++point) {
        if (m & (1 << point)) {
          ctl[m][slot++] = static_cast<uint8_t>(pad < 4 ? 4 + pad : 8 + pad);
          ++pad;
        }
        if (point >= 1) ctl[m][slot++] = static_cast<uint8_t>(point - 1);
      }
      while (slot < 16) ctl[m][slot++] = 0x80;
      pads[m] = static_cast<uint8_t>(pad);
    }
  }
};
constexpr PureSlots kPureSlots;

// The chunk's bytes with their padding: hints `h` (4 a byte), each byte's
// points and the padding bytes in order.
uint8_t* PlacePortable(const uint8_t* h, size_t m, const uint8_t* masks, const uint8_t* pads, uint8_t* o) {
  for (size_t j = 0; j < m; ++j) {
    const uint32_t mask = masks[j];
    const uint8_t* c = kPureSlots.ctl[mask];
    const size_t len = 4 + kPureSlots.pads[mask];
    for (size_t s = 0; s < len; ++s) o[s] = c[s] < 4 ? h[4 * j + c[s]] : pads[c[s] < 8 ? c[s] - 4 : c[s] - 8];
    o += len;
    pads += kPureSlots.pads[mask];
  }
  return o;
}

#ifdef QUARL_SUDOKU_AVX2
// The same, a byte at a time through one shuffle: 16 bytes stored, up to 9
// kept.
__attribute__((target("avx2"))) uint8_t* PlaceAVX2(const uint8_t* h, size_t m, const uint8_t* masks,
                                                    const uint8_t* pads, uint8_t* o) {
  for (size_t j = 0; j < m; ++j) {
    const uint32_t mask = masks[j];
    int hw;
    std::memcpy(&hw, h + 4 * j, 4);
    const __m128i x = _mm_unpacklo_epi32(_mm_cvtsi32_si128(hw), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pads)));
    const __m128i ctl = _mm_load_si128(reinterpret_cast<const __m128i*>(kPureSlots.ctl[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(x, ctl));
    o += 4 + kPureSlots.pads[mask];
    pads += kPureSlots.pads[mask];
  }
  return o;
}
#endif

// The packed writer's 6-bit groups of the whole 3-byte runs of s[0, m),
// most significant first, as wire bytes at `h` through `enc`: how many
// bytes of `s` they take.
size_t PackedGroupsPortable(const uint8_t* enc, const uint8_t* s, size_t m, uint8_t* h) {
  size_t i = 0, k = 0;
  for (; i + 3 <= m; i += 3, k += 4) {
    const uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
    const uint32_t x = uint32_t{enc[v >> 18]} | uint32_t{enc[(v >> 12) & 0x3F]} << 8 |
                       uint32_t{enc[(v >> 6) & 0x3F]} << 16 | uint32_t{enc[v & 0x3F]} << 24;
    std::memcpy(h + k, &x, 4);
  }
  return i;
}

#ifdef QUARL_SUDOKU_AVX2
// The same, 24 bytes to 32 groups a step (12 in each 128-bit half), the
// bytes through the affine form of the layout.
__attribute__((target("avx2"))) size_t PackedGroupsAVX2(const Table& t, const uint8_t* s, size_t m, uint8_t* h) {
  const Table::Prepared& p = t.prepared();
  // Each 3 bytes s0 s1 s2 as the 32-bit lane s1 s0 s2 s1: the 16-bit
  // halves s0s1 and s1s2 hold groups 0-1 and 2-3.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.enc_lo.data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.enc_hi.data())));
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i top = _mm256_set1_epi8(0x3F);
  const __m256i top_byte = _mm256_set1_epi8(static_cast<char>(t.layout.group_to_byte[0x3F]));
  size_t i = 0, k = 0;
  for (; i + 28 <= m; i += 24, k += 32) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12)), 1);
    v = _mm256_shuffle_epi8(v, spread);
    // Groups 0 and 2 shifted down to their bytes, 1 and 3 up to theirs.
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i g = _mm256_or_si256(a, b);
    __m256i x = _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(g, nib)),
                                 _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(g, 4), nib)));
    if (p.newline) x = _mm256_blendv_epi8(x, top_byte, _mm256_cmpeq_epi8(g, top));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + k), x);
  }
  return i + PackedGroupsPortable(t.layout.group_to_byte.data(), s + i, m - i, h + k);
}
#endif

// The packed writer's points, `blocks` blocks of eight: one step of the
// eight generators a block (generator i for its point i), even blocks from
// `pad.lanes` and odd ones from `pad.odd`; point q takes a padding byte
// when bit q % 8 of masks[q / 8] is set.
void PackedPointsPortable(PadState& pad, size_t blocks, uint8_t* masks) {
  for (size_t b = 0; b < blocks; ++b) {
    PadState::Lanes& l = b % 2 ? pad.odd : pad.lanes;
    uint32_t m = 0;
    for (int i = 0; i < 8; ++i) m |= uint32_t{LaneStep(l, i) <= pad.point_max} << i;
    masks[b] = static_cast<uint8_t>(m);
  }
}

#ifdef QUARL_SUDOKU_AVX2
__attribute__((target("avx2"), always_inline)) inline uint8_t PackedBlock(LaneRegs& v, __m256i bias, __m256i most) {
  const __m256i above = _mm256_cmpgt_epi32(_mm256_xor_si256(StepLanes(v), bias), most);
  return static_cast<uint8_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(above)));
}

__attribute__((target("avx2"))) void PackedPointsAVX2(PadState& pad, size_t blocks, uint8_t* masks) {
  LaneRegs even = LoadLanes(pad.lanes), odd = LoadLanes(pad.odd);
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i most = _mm256_set1_epi32(static_cast<int>(pad.point_max ^ 0x80000000u));
  size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    masks[b] = PackedBlock(even, bias, most);
    masks[b + 1] = PackedBlock(odd, bias, most);
  }
  if (b < blocks) masks[b] = PackedBlock(even, bias, most);
  StoreLanes(pad.lanes, even);
  StoreLanes(pad.odd, odd);
}
#endif

// The groups h[0, groups) with the padding bytes at the points [from,
// points): point q before group q, point `groups` after the write's last
// group and the bytes after it (h[groups, hl): the marker).
uint8_t* PlacePacked(const uint8_t* h, size_t from, size_t groups, size_t hl, size_t points, const uint8_t* masks,
                     const uint8_t* pads, uint8_t* o) {
  for (size_t q = from; q < points; ++q) {
    if ((masks[q / 8] >> (q % 8)) & 1) *o++ = *pads++;
    if (q < groups) *o++ = h[q];
    if (q + 1 == groups) {
      for (size_t j = groups; j < hl; ++j) *o++ = h[j];
    }
  }
  return o;
}

#ifdef QUARL_SUDOKU_AVX2
// For each mask of eight points, the shuffle that places the next padding
// bytes (source bytes 8-15) before the groups (0-7) whose points take one,
// and how many it takes.
struct PackedSlots {
  alignas(16) uint8_t ctl[256][16];
  uint8_t pads[256];
  constexpr PackedSlots() : ctl(), pads() {
    for (int m = 0; m < 256; ++m) {
      int slot = 0, pad = 0;
      for (int i = 0; i < 8; ++i) {
        if (m & (1 << i)) ctl[m][slot++] = static_cast<uint8_t>(8 + pad++);
        ctl[m][slot++] = static_cast<uint8_t>(i);
      }
      while (slot < 16) ctl[m][slot++] = 0x80;
      pads[m] = static_cast<uint8_t>(pad);
    }
  }
};
constexpr PackedSlots kPackedSlots;

// The same, eight groups a shuffle while no marker follows within them.
__attribute__((target("avx2"))) uint8_t* PlacePackedAVX2(const uint8_t* h, size_t groups, size_t hl, size_t points,
                                                          const uint8_t* masks, const uint8_t* pads, uint8_t* o) {
  const size_t blocks = (hl > groups ? groups - 1 : groups) / 8;
  for (size_t b = 0; b < blocks; ++b) {
    const uint32_t mask = masks[b];
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + 8 * b)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pads)));
    const __m128i ctl = _mm_load_si128(reinterpret_cast<const __m128i*>(kPackedSlots.ctl[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(x, ctl));
    o += 8 + kPackedSlots.pads[mask];
    pads += kPackedSlots.pads[mask];
  }
  return PlacePacked(h, 8 * blocks, groups, hl, points, masks, pads, o);
}

// Whole runs of 32 packed groups from a byte boundary, none a marker, as
// 24 bytes each at `o`: how many groups were taken.
__attribute__((target("avx2"))) size_t UnpackGroupsAVX2(const uint8_t* g, size_t k, uint8_t*& o) {
  const __m256i to_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                            10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  uint8_t* w = o;
  for (; i + 32 <= k; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + i));
    if (_mm256_movemask_epi8(_mm256_slli_epi16(v, 1)) != 0) break;  // a marker (0x40)
    // g0 << 6 | g1 and g2 << 6 | g3, then the 24 bits of four groups.
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i bits = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i b = _mm256_shuffle_epi8(bits, to_bytes);
    const __m128i b0 = _mm256_castsi256_si128(b), b1 = _mm256_extracti128_si256(b, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), b0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w + 12), b1);
    const int rest = _mm_extract_epi32(b1, 2);
    std::memcpy(w + 20, &rest, 4);
    w += 24;
  }
  o = w;
  return i;
}
#endif

}  // namespace

bool CodecUsesAVX2() { return HaveAVX2(); }
void CodecForcePortable(bool portable) { g_force_portable.store(portable, std::memory_order_relaxed); }

size_t EncodePure(const Table& t, std::span<const uint8_t> in, uint8_t* out, PadState& pad) {
  const Table::Prepared& p = t.prepared();
  alignas(32) uint8_t h[kChunk * 4 + 32];
  alignas(32) uint32_t r[kChunk + 2];
  // Each byte's five points; after the write's last byte one more.
  alignas(32) uint8_t masks[kChunk + 8];
  alignas(32) uint8_t pads[5 * kChunk + 1 + 16];
  const bool avx2 = HaveAVX2();
  uint8_t* o = out;
  const size_t n = in.size();
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t m = std::min(kChunk, n - base);
#ifdef QUARL_SUDOKU_AVX2
    if (avx2) {
      LaneDrawsAVX2(pad.lanes, (m + 7) / 8, r);
    } else {
      LaneDrawsPortable(pad.lanes, (m + 7) / 8, r);
    }
#else
    LaneDrawsPortable(pad.lanes, (m + 7) / 8, r);
#endif
#ifdef QUARL_SUDOKU_AVX2
    if (avx2) {
      HintsAVX2(p, in.data() + base, m, r, h);
    } else {
      HintsPortable(p, in.data() + base, m, r, h);
    }
#else
    HintsPortable(p, in.data() + base, m, r, h);
#endif
    const bool last = base + m == n;
    size_t count = 0;
    bool closing = false;
    if (pad.Never()) {
      std::memset(masks, 0, m);
    } else {
      const size_t blocks = (m + 7) / 8;
#ifdef QUARL_SUDOKU_AVX2
      if (avx2) {
        PointsAVX2(pad, blocks, masks);
      } else {
        PointsPortable(pad, blocks, masks);
      }
#else
      PointsPortable(pad, blocks, masks);
#endif
      std::memset(masks + m, 0, 8 * blocks - m);  // bytes past the chunk's
      if (last) closing = ClosingPoint(pad);
      for (size_t i = 0; i < blocks; ++i) {
        uint64_t w;
        std::memcpy(&w, masks + 8 * i, 8);
        count += Popcount(w);
      }
      count += closing;
#ifdef QUARL_SUDOKU_AVX2
      if (avx2) {
        PadsAVX2(pad, count, pads);
      } else {
        PadsPortable(pad, count, pads);
      }
#else
      PadsPortable(pad, count, pads);
#endif
    }
#ifdef QUARL_SUDOKU_AVX2
    o = avx2 ? PlaceAVX2(h, m, masks, pads, o) : PlacePortable(h, m, masks, pads, o);
#else
    (void)avx2;
    o = PlacePortable(h, m, masks, pads, o);
#endif
    if (closing) *o++ = pads[count - 1];
  }
  return static_cast<size_t>(o - out);
}

size_t EncodePacked(const Table& t, std::span<const uint8_t> in, uint8_t* out, PadState& pad) {
  const byteLayout& layout = t.layout;
  const uint8_t* enc = layout.group_to_byte.data();
  [[maybe_unused]] const bool avx2 = HaveAVX2() && t.prepared().affine;
  constexpr size_t kBlock = kChunk / 4 * 3;  // bytes whose groups fill one chunk
  alignas(32) uint8_t h[kChunk + 4 + 32];
  // One bit a point; the padding bytes in order (drawn 16 at a time, and
  // read 8 past the last).
  alignas(32) uint8_t masks[kChunk / 8 + 16];
  alignas(32) uint8_t pads[kChunk + 1 + 32];
  uint8_t* o = out;
  const size_t n = in.size();
  for (size_t base = 0; base < n; base += kBlock) {
    const size_t m = std::min(kBlock, n - base);
    const uint8_t* s = in.data() + base;
#ifdef QUARL_SUDOKU_AVX2
    size_t i = avx2 ? PackedGroupsAVX2(t, s, m, h) : PackedGroupsPortable(enc, s, m, h);
#else
    size_t i = PackedGroupsPortable(enc, s, m, h);
#endif
    size_t k = i / 3 * 4;
    size_t groups = k;
    if (i < m) {  // the write's last 1 or 2 bytes: the last group zero-filled, then the marker
      const uint32_t a = s[i], b = i + 1 < m ? s[i + 1] : 0;
      h[k++] = enc[a >> 2];
      h[k++] = enc[((a & 3) << 4) | (b >> 4)];
      if (i + 1 < m) h[k++] = enc[(b & 0x0F) << 2];
      groups = k;
      h[k++] = layout.padMarker;
    }
    const size_t hl = k;
    if (pad.Never()) {
      std::memcpy(o, h, hl);
      o += hl;
      continue;
    }
    // A point before each group; after the write's end (and marker) one more.
    const size_t points = groups + (base + m == n ? 1 : 0);
    const size_t blocks = (points + 7) / 8;
#ifdef QUARL_SUDOKU_AVX2
    if (avx2) {
      PackedPointsAVX2(pad, blocks, masks);
    } else {
      PackedPointsPortable(pad, blocks, masks);
    }
#else
    PackedPointsPortable(pad, blocks, masks);
#endif
    if (points % 8) masks[blocks - 1] &= static_cast<uint8_t>((1u << (points % 8)) - 1);
    std::memset(masks + blocks, 0, 8);
    size_t count = 0;
    for (size_t b = 0; b < blocks; b += 8) {
      uint64_t w;
      std::memcpy(&w, masks + b, 8);
      count += Popcount(w);
    }
#ifdef QUARL_SUDOKU_AVX2
    if (avx2) {
      PadsAVX2(pad, count, pads);
      o = PlacePackedAVX2(h, groups, hl, points, masks, pads, o);
    } else {
      PadsPortable(pad, count, pads);
      o = PlacePacked(h, 0, groups, hl, points, masks, pads, o);
    }
#else
    PadsPortable(pad, count, pads);
    o = PlacePacked(h, 0, groups, hl, points, masks, pads, o);
#endif
  }
  return static_cast<size_t>(o - out);
}

namespace {

// The hint bytes of raw[0, n) in the pure reader's form (pure = true) or
// as 6-bit groups, appended at g: their count. A byte that is no hint is
// left out; with `marker` >= 0, that byte (no hint) is kept as 0x40.
size_t GroupsPortable(const Table& t, const uint8_t* raw, size_t n, uint8_t* g, int marker, bool pure) {
  const byteLayout& layout = t.layout;
  const int16_t* pure_of = t.prepared().pure_of_byte.data();
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = raw[i];
    if (layout.is_hint[b]) {
      g[k++] = static_cast<uint8_t>(pure ? pure_of[b] : layout.byte_to_group[b]);
    } else if (b == marker) {
      g[k++] = 0x40;
    }
  }
  return k;
}

ptrdiff_t LookupPortable(const Table& t, const uint8_t* g, size_t groups, uint8_t* out) {
  for (size_t j = 0; j < groups; ++j) {
    uint32_t w;
    std::memcpy(&w, g + 4 * j, 4);
    const int v = t.LookupDirect(Table::DirectIndex(w));
    if (v < 0) return -1;
    out[j] = static_cast<uint8_t>(v);
  }
  return static_cast<ptrdiff_t>(groups);
}

#ifdef QUARL_SUDOKU_AVX2
__attribute__((target("avx2,popcnt"))) inline uint8_t* Compact8(__m128i x, uint32_t keep, int half, uint8_t* g) {
  __m128i ctl = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompact.m[keep]));
  ctl = _mm_add_epi8(ctl, _mm_set1_epi8(static_cast<char>(half)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(g), _mm_shuffle_epi8(x, ctl));
  return g + __builtin_popcount(keep);
}

__attribute__((target("avx2,popcnt"))) size_t GroupsAVX2(const Table& t, const uint8_t* raw, size_t n, uint8_t* g,
                                                         int marker, bool pure) {
  const Table::Prepared& p = t.prepared();
  const __m256i mask = _mm256_set1_epi8(static_cast<char>(t.layout.hintMask));
  const __m256i value = _mm256_set1_epi8(static_cast<char>(t.layout.hintValue));
  const uint8_t* lo_table = pure ? p.pure_lo.data() : p.dec_lo.data();
  const uint8_t* hi_table = pure ? p.pure_hi.data() : p.dec_hi.data();
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_table)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_table)));
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i nl = _mm256_set1_epi8(0x0A);
  const __m256i nl_group = _mm256_set1_epi8(0x3F);  // in both forms
  const __m256i mark = _mm256_set1_epi8(static_cast<char>(marker));
  const __m256i mark_sym = _mm256_set1_epi8(0x40);
  uint8_t* o = g;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i));
    __m256i keep = _mm256_cmpeq_epi8(_mm256_and_si256(v, mask), value);
    __m256i x = _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, nib)),
                                 _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib)));
    if (p.newline) {
      const __m256i is_nl = _mm256_cmpeq_epi8(v, nl);
      keep = _mm256_or_si256(keep, is_nl);
      x = _mm256_blendv_epi8(x, nl_group, is_nl);
    }
    if (marker >= 0) {
      const __m256i is_mark = _mm256_andnot_si256(keep, _mm256_cmpeq_epi8(v, mark));
      keep = _mm256_or_si256(keep, is_mark);
      x = _mm256_blendv_epi8(x, mark_sym, is_mark);
    }
    const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(keep));
    if (bits == 0xFFFFFFFFu) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), x);
      o += 32;
      continue;
    }
    if (bits == 0) continue;
    const __m128i x0 = _mm256_castsi256_si128(x), x1 = _mm256_extracti128_si256(x, 1);
    o = Compact8(x0, bits & 0xFF, 0, o);
    o = Compact8(x0, (bits >> 8) & 0xFF, 8, o);
    o = Compact8(x1, (bits >> 16) & 0xFF, 0, o);
    o = Compact8(x1, bits >> 24, 8, o);
  }
  return static_cast<size_t>(o - g) + GroupsPortable(t, raw + i, n - i, o, marker, pure);
}

// C(c, k + 1) as the low and high bytes for byte lookups, k = 2, 3 (below
// 256 for k = 0, 1).
struct ChooseBytes {
  alignas(16) uint8_t lo[4][16];
  alignas(16) uint8_t hi[4][16];
  constexpr ChooseBytes() : lo(), hi() {
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 16; ++c) {
        uint32_t v = 1;
        for (int i = 0; i < k + 1; ++i) v = v * static_cast<uint32_t>(c - i) / static_cast<uint32_t>(i + 1);
        if (c < k + 1) v = 0;
        lo[k][c] = static_cast<uint8_t>(v & 0xFF);
        hi[k][c] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
};
constexpr ChooseBytes kChooseBytes;

#define QUARL_AVX2_FN __attribute__((target("avx2"), always_inline)) inline

QUARL_AVX2_FN __m256i Lanes(uint32_t b) { return _mm256_set1_epi32(static_cast<int>(b)); }

// One compare-exchange of a sorting network within every 32-bit lane:
// each byte meets the byte `partner` names, and keeps the larger where
// `take_high` is set.
QUARL_AVX2_FN __m256i Exchange(__m256i v, uint32_t partner, uint32_t take_high) {
  const __m256i lane = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C, 0, 0x04040404, 0x08080808,
                                         0x0C0C0C0C);
  const __m256i x = _mm256_shuffle_epi8(v, _mm256_add_epi8(Lanes(partner), lane));
  return _mm256_blendv_epi8(_mm256_min_epu8(v, x), _mm256_max_epu8(v, x), Lanes(take_high));
}

// Byte k of each lane of `cells` looked up in `t`, moved to the lane's low byte.
QUARL_AVX2_FN __m256i Choose(const uint8_t* t, __m256i cells, int k) {
  const __m256i tv = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
  return _mm256_and_si256(_mm256_srli_epi32(_mm256_shuffle_epi8(tv, cells), 8 * k), Lanes(0xFF));
}

// Table::DirectIndex for eight groups at once (a 32-bit lane each): the
// four bytes sorted in the lane, then the cells' rank and the digits.
// Lanes whose cells repeat set bits in `*repeats`.
QUARL_AVX2_FN __m256i DirectIndex8(__m256i v, uint32_t* repeats) {
  v = Exchange(v, 0x02030001, 0xFF00FF00);  // (0 1) (2 3)
  v = Exchange(v, 0x01000302, 0xFFFF0000);  // (0 2) (1 3)
  v = Exchange(v, 0x03010200, 0x00FF0000);  // (1 2)
  const __m256i cells = _mm256_and_si256(_mm256_srli_epi16(v, 2), _mm256_set1_epi8(0x0F));
  const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi8(cells, _mm256_srli_epi32(cells, 8)), Lanes(0x00FFFFFF));
  *repeats |= static_cast<uint32_t>(_mm256_movemask_epi8(same));
  __m256i rank = _mm256_add_epi32(Choose(kChooseBytes.lo[0], cells, 0), Choose(kChooseBytes.lo[1], cells, 1));
  rank = _mm256_add_epi32(rank, _mm256_add_epi32(Choose(kChooseBytes.lo[2], cells, 2), Choose(kChooseBytes.lo[3], cells, 3)));
  const __m256i high = _mm256_add_epi32(Choose(kChooseBytes.hi[2], cells, 2), Choose(kChooseBytes.hi[3], cells, 3));
  rank = _mm256_add_epi32(rank, _mm256_slli_epi32(high, 8));
  // d0 + d1 << 2 + d2 << 4 + d3 << 6 at bit 18 of one product.
  const __m256i digits = _mm256_and_si256(
      _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(v, Lanes(0x03030303)), Lanes(0x41041)), 18), Lanes(0xFF));
  return _mm256_or_si256(_mm256_slli_epi32(rank, 8), digits);
}

__attribute__((target("avx2"))) ptrdiff_t LookupAVX2(const Table& t, const uint8_t* g, size_t groups, uint8_t* out) {
  const Table::Prepared& p = t.prepared();
  // In locals: the byte stores below could otherwise change them.
  const uint16_t* rank_row = p.rank_row;
  const uint16_t* set_grid = p.set_grid;
  const uint8_t* digit_key = p.digit_key;
  const uint16_t* byte_of_grid = p.byte_of_grid.data();
  size_t j = 0;
  uint32_t repeats = 0, unknown = 0;
  alignas(32) uint32_t idx[8];
  // Repeated cells can give any rank up to C(15,1) + ... + C(15,4) = 1940:
  // clamped into the table, told apart by `repeats`.
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(Table::kDirectSize - 1));
  for (; j + 8 <= groups; j += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + 4 * j));
    const __m256i x = _mm256_min_epu32(DirectIndex8(v, &repeats), limit);
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx), x);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const uint32_t key = digit_key[idx[k] & 0xFF];
      const uint32_t b = byte_of_grid[set_grid[rank_row[idx[k] >> 8] | (key & 7)] + (key >> 3)];
      unknown |= b;
      out[j + k] = static_cast<uint8_t>(b);
    }
  }
  if (repeats != 0 || (unknown & 0x100) != 0) return -1;
  const ptrdiff_t rest = LookupPortable(t, g + 4 * j, groups - j, out + j);
  return rest < 0 ? -1 : static_cast<ptrdiff_t>(groups);
}
#endif

}  // namespace

ptrdiff_t DecodePure(const Table& t, const uint8_t* raw, size_t n, uint8_t* out, PureDecodeState& st) {
  [[maybe_unused]] const bool avx2 = HaveAVX2() && t.prepared().affine;
  alignas(32) uint8_t g[kChunk + 64];
  ptrdiff_t m = 0;
  if (n == 0) return 0;
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t len = std::min(kChunk, n - base);
    std::memcpy(g, st.held, st.count);
    size_t k = st.count;
#ifdef QUARL_SUDOKU_AVX2
    k += avx2 ? GroupsAVX2(t, raw + base, len, g + k, -1, true) : GroupsPortable(t, raw + base, len, g + k, -1, true);
#else
    k += GroupsPortable(t, raw + base, len, g + k, -1, true);
#endif
    const size_t groups = k / 4;
#ifdef QUARL_SUDOKU_AVX2
    const ptrdiff_t got = avx2 ? LookupAVX2(t, g, groups, out + m) : LookupPortable(t, g, groups, out + m);
#else
    const ptrdiff_t got = LookupPortable(t, g, groups, out + m);
#endif
    if (got < 0) return -1;
    m += got;
    st.count = k - 4 * groups;
    std::memcpy(st.held, g + 4 * groups, st.count);
  }
  return m;
}

ptrdiff_t DecodePacked(const Table& t, const uint8_t* raw, size_t n, uint8_t* out, PackedDecodeState& st) {
  [[maybe_unused]] const bool avx2 = HaveAVX2() && t.prepared().affine;
  alignas(32) uint8_t g[kChunk + 64];
  uint64_t bits = st.bits;
  int count = st.count;
  uint8_t* o = out;
  const int marker = t.layout.padMarker;
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t len = std::min(kChunk, n - base);
#ifdef QUARL_SUDOKU_AVX2
    const size_t k = avx2 ? GroupsAVX2(t, raw + base, len, g, marker, false) : GroupsPortable(t, raw + base, len, g, marker, false);
#else
    const size_t k = GroupsPortable(t, raw + base, len, g, marker, false);
#endif
    size_t i = 0;
    while (i < k) {
      // Four groups from a byte boundary, none a marker: three bytes.
      if (count == 0) {
#ifdef QUARL_SUDOKU_AVX2
        if (avx2) i += UnpackGroupsAVX2(g + i, k - i, o);
#endif
        for (; i + 4 <= k; i += 4) {
          uint32_t w;
          std::memcpy(&w, g + i, 4);
          if (w & 0x40404040u) break;
          const uint32_t v = (w & 0x3F) << 18 | ((w >> 8) & 0x3F) << 12 | ((w >> 16) & 0x3F) << 6 | (w >> 24);
          o[0] = static_cast<uint8_t>(v >> 16);
          o[1] = static_cast<uint8_t>(v >> 8);
          o[2] = static_cast<uint8_t>(v);
          o += 3;
        }
        if (i == k) break;
      }
      const uint8_t s = g[i++];
      if (s & 0x40) {  // the zero fill of a write's partial last group
        bits = 0;
        count = 0;
        continue;
      }
      bits = bits << 6 | s;
      count += 6;
      if (count >= 8) {
        count -= 8;
        *o++ = static_cast<uint8_t>(bits >> count);
        bits &= (uint64_t{1} << count) - 1;
      }
    }
  }
  st.bits = bits;
  st.count = count;
  return o - out;
}

}  // namespace quarl::sudoku::obfs
