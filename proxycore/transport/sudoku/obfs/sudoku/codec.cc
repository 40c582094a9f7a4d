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

// 32 random bits per byte of the chunk.
void FillDraws(uint32_t* r, size_t m, ConnRand& rng) {
  for (size_t i = 0; i < m; i += 2) {
    const uint64_t w = rng.Next();
    r[i] = static_cast<uint32_t>(w);
    r[i + 1] = static_cast<uint32_t>(w >> 32);
  }
}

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
  const int* meta = reinterpret_cast<const int*>(p.meta.data());
  const int* groups = reinterpret_cast<const int*>(p.groups.data());
  const int* orders = reinterpret_cast<const int*>(kOrderMasks.m);
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i md = _mm256_i32gather_epi32(meta, bytes, 4);
    const __m256i rv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
    const __m256i sel = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(rv, low16), _mm256_srli_epi32(md, 16)), 16);
    const __m256i idx = _mm256_add_epi32(_mm256_and_si256(md, low16), sel);
    const __m256i g = _mm256_i32gather_epi32(groups, idx, 4);
    const __m256i hi = _mm256_srli_epi32(rv, 16);
    const __m256i ord = _mm256_srli_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi, 4), _mm256_slli_epi32(hi, 3)), 16);
    const __m256i ctl = _mm256_add_epi8(_mm256_i32gather_epi32(orders, ord, 4), lane);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4 * i), _mm256_shuffle_epi8(g, ctl));
  }
  HintsPortable(p, in + i, m - i, r + i, h + 4 * i);
}
#endif

// `len` bytes from `s` to `o` in 16-byte pieces: up to 15 bytes beyond
// either end are touched, which the buffers leave room for. (Runs are a
// few bytes long: a call of memcpy, or the string copy a compiler makes of
// a copying loop, costs more than the run.)
inline void Copy16(uint8_t* o, const uint8_t* s) {
#ifdef QUARL_SUDOKU_AVX2
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
#else
  uint64_t a, b;
  std::memcpy(&a, s, 8);
  std::memcpy(&b, s + 8, 8);
  std::memcpy(o, &a, 8);
  std::memcpy(o + 8, &b, 8);
#endif
}
inline void CopyRun(uint8_t* o, const uint8_t* s, size_t len) {
  Copy16(o, s);
  if (len > 16) [[unlikely]] {
    if (len > 64) {
      std::memcpy(o, s, len);
      return;
    }
    Copy16(o + 16, s + 16);
    Copy16(o + 32, s + 32);
    Copy16(o + 48, s + 48);
  }
}

// Writes `h` (hl bytes) with padding bytes at the insertion points
// [0, limit): a point's place in `h` is `at(q)`. The count before the next
// padding byte carries over in `pad`.
template <typename At>
uint8_t* Interleave(const uint8_t* h, size_t hl, uint64_t limit, At at, uint8_t* o, PadState& pad) {
  if (pad.Never()) {
    std::memcpy(o, h, hl);
    return o + hl;
  }
  // The state in locals, apart from the buffers: registers for the loop.
  ConnRand rng = pad.rng;
  const PadGaps& gaps = pad.gaps;
  const uint8_t* pool = pad.pool.data();
  const uint64_t pool_len = pad.pool.size();
  uint64_t q = pad.next;
  size_t cur = 0;
  while (q < limit) {
    const size_t pos = at(q);
    CopyRun(o, h + cur, pos - cur);
    o += pos - cur;
    cur = pos;
    const uint64_t r = rng.Next();
    *o++ = pool[(((r >> 32) & 0xFFFF) * pool_len) >> 16];
    q += 1 + gaps.Next(static_cast<uint32_t>(r), rng);
  }
  std::memcpy(o, h + cur, hl - cur);
  pad.rng = rng;
  pad.next = q - limit;
  return o + (hl - cur);
}

}  // namespace

bool CodecUsesAVX2() { return HaveAVX2(); }
void CodecForcePortable(bool portable) { g_force_portable.store(portable, std::memory_order_relaxed); }

size_t EncodePure(const Table& t, std::span<const uint8_t> in, uint8_t* out, PadState& pad) {
  const Table::Prepared& p = t.prepared();
  alignas(32) uint8_t h[kChunk * 4 + 32];
  alignas(32) uint32_t r[kChunk + 2];
  const bool avx2 = HaveAVX2();
  uint8_t* o = out;
  const size_t n = in.size();
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t m = std::min(kChunk, n - base);
    FillDraws(r, m, pad.rng);
#ifdef QUARL_SUDOKU_AVX2
    if (avx2) {
      HintsAVX2(p, in.data() + base, m, r, h);
    } else {
      HintsPortable(p, in.data() + base, m, r, h);
    }
#else
    (void)avx2;
    HintsPortable(p, in.data() + base, m, r, h);
#endif
    // Five points a byte: before it, and before each of its four hints;
    // after the write's last byte one more, at the end.
    const uint64_t limit = 5 * m + (base + m == n ? 1 : 0);
    o = Interleave(h, 4 * m, limit,
                   [](uint64_t q) {
                     const uint64_t j = q / 5, k = q - 5 * j;
                     return static_cast<size_t>(4 * j + k - (k != 0));
                   },
                   o, pad);
  }
  return static_cast<size_t>(o - out);
}

size_t EncodePacked(const Table& t, std::span<const uint8_t> in, uint8_t* out, PadState& pad) {
  const byteLayout& layout = t.layout;
  const uint8_t* enc = layout.group_to_byte.data();
  constexpr size_t kBlock = kChunk / 4 * 3;  // bytes whose groups fill one chunk
  alignas(32) uint8_t h[kChunk + 32];
  uint8_t* o = out;
  const size_t n = in.size();
  for (size_t base = 0; base < n; base += kBlock) {
    const size_t m = std::min(kBlock, n - base);
    const uint8_t* s = in.data() + base;
    size_t k = 0, i = 0;
    for (; i + 3 <= m; i += 3, k += 4) {
      const uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
      const uint32_t x = uint32_t{enc[v >> 18]} | uint32_t{enc[(v >> 12) & 0x3F]} << 8 |
                         uint32_t{enc[(v >> 6) & 0x3F]} << 16 | uint32_t{enc[v & 0x3F]} << 24;
      std::memcpy(h + k, &x, 4);
    }
    size_t groups = k;
    if (i < m) {  // the write's last 1 or 2 bytes: the last group zero-filled, then the marker
      const uint32_t a = s[i], b = i + 1 < m ? s[i + 1] : 0;
      h[k++] = enc[a >> 2];
      h[k++] = enc[((a & 3) << 4) | (b >> 4)];
      if (i + 1 < m) h[k++] = enc[(b & 0x0F) << 2];
      groups = k;
      h[k++] = layout.padMarker;
    }
    const bool last = base + m == n;
    const size_t hl = k;
    // A point before each group; after the write's end (and marker) one more.
    o = Interleave(h, hl, groups + (last ? 1 : 0),
                   [groups, hl](uint64_t q) { return q < groups ? static_cast<size_t>(q) : hl; }, o, pad);
  }
  return static_cast<size_t>(o - out);
}

namespace {

// Sorted key of four 6-bit groups.
inline uint32_t GroupKey4(const uint8_t* g) {
  uint32_t a = g[0], b = g[1], c = g[2], d = g[3];
  auto order = [](uint32_t& x, uint32_t& y) {
    const uint32_t lo = std::min(x, y), hi = std::max(x, y);
    x = lo;
    y = hi;
  };
  order(a, b);
  order(c, d);
  order(a, c);
  order(b, d);
  order(b, c);
  return a << 18 | b << 12 | c << 6 | d;
}

// The hint bytes of raw[0, n) as 6-bit groups, appended at g: their count.
// A byte that is no hint is left out; with `marker` >= 0, that byte (no
// hint) is kept as 0x40.
size_t GroupsPortable(const Table& t, const uint8_t* raw, size_t n, uint8_t* g, int marker) {
  const byteLayout& layout = t.layout;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = raw[i];
    const int16_t v = layout.byte_to_group[b];
    if (layout.is_hint[b]) {
      g[k++] = static_cast<uint8_t>(v);
    } else if (b == marker) {
      g[k++] = 0x40;
    }
  }
  return k;
}

ptrdiff_t LookupPortable(const Table& t, const uint8_t* g, size_t groups, uint8_t* out) {
  for (size_t j = 0; j < groups; ++j) {
    const int v = t.Lookup(GroupKey4(g + 4 * j));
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
                                                         int marker) {
  const Table::Prepared& p = t.prepared();
  const __m256i mask = _mm256_set1_epi8(static_cast<char>(t.layout.hintMask));
  const __m256i value = _mm256_set1_epi8(static_cast<char>(t.layout.hintValue));
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.dec_lo.data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.dec_hi.data())));
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i nl = _mm256_set1_epi8(0x0A);
  const __m256i nl_group = _mm256_set1_epi8(0x3F);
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
  return static_cast<size_t>(o - g) + GroupsPortable(t, raw + i, n - i, o, marker);
}

// Four hints' grids: the intersection of the grids each shows. One grid of
// a byte value and nothing else: that byte; anything else is no entry.
__attribute__((target("avx2,bmi"))) ptrdiff_t LookupAVX2(const Table& t, const uint8_t* g, size_t groups, uint8_t* out) {
  const Table::Prepared& p = t.prepared();
  const auto* lo = p.grids_lo.data();
  const uint32_t* hi = p.grids_hi.data();
  const __m256i zero = _mm256_setzero_si256();
  for (size_t j = 0; j < groups; ++j) {
    const uint8_t* c = g + 4 * j;
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo[c[0]].data()));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo[c[1]].data()));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo[c[2]].data()));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo[c[3]].data()));
    const __m256i x = _mm256_and_si256(_mm256_and_si256(r0, r1), _mm256_and_si256(r2, r3));
    const uint32_t y = hi[c[0]] & hi[c[1]] & hi[c[2]] & hi[c[3]];
    const uint32_t nz = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, zero)));
    // Exactly one byte of the 256 bits set, and no grid beyond them.
    if (nz == 0 || (nz & (nz - 1)) != 0 || y != 0) return -1;
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), x);
    const uint32_t at = static_cast<uint32_t>(__builtin_ctz(nz));
    const uint32_t v = bytes[at];
    if ((v & (v - 1)) != 0) return -1;
    out[j] = static_cast<uint8_t>(at * 8 + static_cast<uint32_t>(__builtin_ctz(v)));
  }
  return static_cast<ptrdiff_t>(groups);
}
#endif

}  // namespace

ptrdiff_t DecodePure(const Table& t, const uint8_t* raw, size_t n, uint8_t* out, PureDecodeState& st) {
  const bool avx2 = HaveAVX2() && t.prepared().affine;
  alignas(32) uint8_t g[kChunk + 64];
  ptrdiff_t m = 0;
  if (n == 0) return 0;
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t len = std::min(kChunk, n - base);
    std::memcpy(g, st.held, st.count);
    size_t k = st.count;
#ifdef QUARL_SUDOKU_AVX2
    k += avx2 ? GroupsAVX2(t, raw + base, len, g + k, -1) : GroupsPortable(t, raw + base, len, g + k, -1);
#else
    k += GroupsPortable(t, raw + base, len, g + k, -1);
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
  const bool avx2 = HaveAVX2() && t.prepared().affine;
  alignas(32) uint8_t g[kChunk + 64];
  uint64_t bits = st.bits;
  int count = st.count;
  uint8_t* o = out;
  const int marker = t.layout.padMarker;
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t len = std::min(kChunk, n - base);
#ifdef QUARL_SUDOKU_AVX2
    const size_t k = avx2 ? GroupsAVX2(t, raw + base, len, g, marker) : GroupsPortable(t, raw + base, len, g, marker);
#else
    const size_t k = GroupsPortable(t, raw + base, len, g, marker);
#endif
    size_t i = 0;
    while (i < k) {
      // Four groups from a byte boundary, none a marker: three bytes.
      if (count == 0) {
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
