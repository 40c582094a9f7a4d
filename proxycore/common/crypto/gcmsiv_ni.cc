// POLYVAL on the carry-less multiplication instruction. This file alone is
// built with it enabled and shares no code with other files; callers check
// the CPU first.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quarl::crypto::gcmsiv_impl {
namespace {

// Products are summed unreduced (lo, mid, hi) and reduced once: a * b *
// x^-128 in POLYVAL's field by two Montgomery folds with x^128 + x^127 +
// x^126 + x^121 + 1.
struct Wide {
  __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
  void Add(__m128i a, __m128i b) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(
        mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
  }
  __m128i Reduce() const {
    const __m128i poly = _mm_set_epi64x(int64_t(0xc200000000000000ULL), 1);
    __m128i l = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    __m128i h = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    __m128i t = _mm_clmulepi64_si128(l, poly, 0x10);
    l = _mm_xor_si128(_mm_shuffle_epi32(l, 78), t);
    t = _mm_clmulepi64_si128(l, poly, 0x10);
    l = _mm_xor_si128(_mm_shuffle_epi32(l, 78), t);
    return _mm_xor_si128(h, l);
  }
};

inline __m128i Dot(__m128i a, __m128i b) {
  Wide w;
  w.Add(a, b);
  return w.Reduce();
}

}  // namespace

void PolyvalNI(const uint8_t* h, uint8_t* s, const uint8_t* p, size_t blocks) {
  const __m128i hv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if (blocks >= 4) {
    // Four blocks per reduction chain: acc' = (acc+x0)H^4 + x1 H^3 + x2 H^2 + x3 H.
    const __m128i h2 = Dot(hv, hv), h3 = Dot(h2, hv), h4 = Dot(h3, hv);
    for (; blocks >= 4; blocks -= 4, p += 64) {
      auto x = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)); };
      Wide w;
      w.Add(_mm_xor_si128(acc, x(0)), h4);
      w.Add(x(1), h3);
      w.Add(x(2), h2);
      w.Add(x(3), hv);
      acc = w.Reduce();
    }
  }
  for (; blocks; --blocks, p += 16) {
    acc = Dot(_mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), hv);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), acc);
}

}  // namespace quarl::crypto::gcmsiv_impl
