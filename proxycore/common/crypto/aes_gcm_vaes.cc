#include "proxycore/common/crypto/aes_gcm_vaes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarl::crypto {

#if defined(__x86_64__)

namespace {

#define QUARL_GCM_TARGET __attribute__((target("avx2,aes,pclmul,vaes,vpclmulqdq,sse4.1")))

// Field elements are kept byte-reversed, so that carry-less products of
// them are GHASH's bit-reflected products shifted right by one bit.
QUARL_GCM_TARGET inline __m128i Reverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

QUARL_GCM_TARGET inline __m256i Reverse2(__m256i x) {
  const __m256i m = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2,
                                    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_shuffle_epi8(x, m);
}

// The 256-bit carry-less product lo ‖ hi of two elements, before the
// one-bit shift and the reduction (both linear, so sums of products are
// reduced once).
struct Wide {
  __m128i lo, mid, hi;
};

QUARL_GCM_TARGET inline void Accumulate(Wide& w, __m128i a, __m128i b) {
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
  w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01),
                                             _mm_clmulepi64_si128(a, b, 0x10)));
}

QUARL_GCM_TARGET inline __m128i Reduce(const Wide& w) {
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  // Shift the 256-bit product left by one bit.
  __m128i c_lo = _mm_srli_epi32(lo, 31);
  __m128i c_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  __m128i cross = _mm_srli_si128(c_lo, 12);
  c_hi = _mm_slli_si128(c_hi, 4);
  c_lo = _mm_slli_si128(c_lo, 4);
  lo = _mm_or_si128(lo, c_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, c_hi), cross);
  // Reduce modulo x^128 + x^7 + x^2 + x + 1.
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                            _mm_slli_epi32(lo, 25));
  __m128i carry = _mm_srli_si128(a, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)),
                            _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, carry);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

QUARL_GCM_TARGET inline __m128i Mul(__m128i a, __m128i b) {
  Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  Accumulate(w, a, b);
  return Reduce(w);
}

// R rounds: 10 for AES-128, 14 for AES-256.
template <int R>
class FastGCM final : public VectorGCM {
 public:
  QUARL_GCM_TARGET explicit FastGCM(const uint8_t* key) {
    if constexpr (R == 10) {
      ExpandKey128(key);
    } else {
      ExpandKey256(key);
    }
    Init();
  }

  QUARL_GCM_TARGET void ExpandKey128(const uint8_t* key) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk_[0] = k;
#define QUARL_GCM_EXPAND(i, rcon)                                                   \
  {                                                                                 \
    __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), 0xff);        \
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));                                     \
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));                                     \
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));                                     \
    k = _mm_xor_si128(k, t);                                                        \
    rk_[i] = k;                                                                     \
  }
    QUARL_GCM_EXPAND(1, 0x01)
    QUARL_GCM_EXPAND(2, 0x02)
    QUARL_GCM_EXPAND(3, 0x04)
    QUARL_GCM_EXPAND(4, 0x08)
    QUARL_GCM_EXPAND(5, 0x10)
    QUARL_GCM_EXPAND(6, 0x20)
    QUARL_GCM_EXPAND(7, 0x40)
    QUARL_GCM_EXPAND(8, 0x80)
    QUARL_GCM_EXPAND(9, 0x1b)
    QUARL_GCM_EXPAND(10, 0x36)
#undef QUARL_GCM_EXPAND
  }

  // Two 128-bit halves in turn: the first takes the rotated, substituted
  // last word and the round constant, the second the substituted one.
  QUARL_GCM_TARGET void ExpandKey256(const uint8_t* key) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    rk_[0] = a;
    rk_[1] = b;
#define QUARL_GCM_EXPAND256(i, rcon)                                                         \
  {                                                                                          \
    a = _mm_xor_si128(spread(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xff)); \
    rk_[i] = a;                                                                              \
    if ((i) + 1 <= R) {                                                                      \
      b = _mm_xor_si128(spread(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa)); \
      rk_[(i) + 1 <= R ? (i) + 1 : R] = b;                                                   \
    }                                                                                        \
  }
    QUARL_GCM_EXPAND256(2, 0x01)
    QUARL_GCM_EXPAND256(4, 0x02)
    QUARL_GCM_EXPAND256(6, 0x04)
    QUARL_GCM_EXPAND256(8, 0x08)
    QUARL_GCM_EXPAND256(10, 0x10)
    QUARL_GCM_EXPAND256(12, 0x20)
    QUARL_GCM_EXPAND256(14, 0x40)
#undef QUARL_GCM_EXPAND256
  }

  // Each word xored with all the words before it.
  QUARL_GCM_TARGET static __m128i spread(__m128i k) {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 4));
  }

  QUARL_GCM_TARGET void Init() {
    const __m128i h = Reverse(Encrypt1(_mm_setzero_si128()));
    __m128i pow[kGroup];  // pow[i] = H^(i+1)
    pow[0] = h;
    for (int i = 1; i < kGroup; ++i) pow[i] = Mul(pow[i - 1], h);
    h1_ = h;
    // Lanes (low, high) of hp_[j] multiply blocks 2j and 2j+1 of a group:
    // H^16, H^15, ..., H^1.
    for (int j = 0; j < kGroup / 2; ++j) {
      hp_[j] = _mm256_set_m128i(pow[kGroup - 2 - 2 * j], pow[kGroup - 1 - 2 * j]);
      // The xor of each power's halves, for Karatsuba's middle product.
      hk_[j] = _mm256_xor_si256(hp_[j], _mm256_shuffle_epi32(hp_[j], 0x4e));
    }
  }
  // The hash key's powers are as secret as the round keys (with them a
  // tag can be forged).
  ~FastGCM() override {
    OPENSSL_cleanse(rk_, sizeof rk_);
    OPENSSL_cleanse(&h1_, sizeof h1_);
    OPENSSL_cleanse(hp_, sizeof hp_);
    OPENSSL_cleanse(hk_, sizeof hk_);
  }

  size_t NonceSize() const override { return 12; }

  QUARL_GCM_TARGET void Seal(uint8_t* out, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> in, std::span<const uint8_t> ad) override {
    const __m128i j0 = J0(nonce);
    Ctr(j0, in.data(), out, in.size());
    __m128i y = _mm_setzero_si128();
    if (!ad.empty()) y = Hash(y, ad.data(), ad.size());
    y = Hash(y, out, in.size());
    Finish(j0, y, ad.size(), in.size(), out + in.size());
  }

  // One pass over whole groups (each hashed as it is deciphered), then the
  // rest; what `out` holds is told only once the tag matched.
  QUARL_GCM_TARGET bool Open(uint8_t* out, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> in, std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    const size_t n = in.size() - 16;
    const __m128i j0 = J0(nonce);
    __m128i y = _mm_setzero_si128();
    if (!ad.empty()) y = Hash(y, ad.data(), ad.size());
    const uint8_t* c = in.data();
    const __m128i swap32 = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i swap32x2 = _mm256_broadcastsi128_si256(swap32);
    const __m128i base = _mm_add_epi32(_mm_shuffle_epi8(j0, swap32), _mm_set_epi32(1, 0, 0, 0));
    __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(base),
                                   _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
    const __m256i two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);
    __m256i rk[R + 1];
    for (int r = 0; r <= R; ++r) rk[r] = _mm256_broadcastsi128_si256(rk_[r]);
    size_t at = 0;
    for (; at + 256 <= n; at += 256) {
      const __m256i* q = reinterpret_cast<const __m256i*>(c + at);
      __m256i x[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        x[j] = _mm256_xor_si256(_mm256_shuffle_epi8(ctr, swap32x2), rk[0]);
        ctr = _mm256_add_epi32(ctr, two);
      }
      y = HashGroup(y, q);
#pragma GCC unroll 13
      for (int r = 1; r < R; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk[r]);
      }
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        x[j] = _mm256_xor_si256(_mm256_aesenclast_epi128(x[j], rk[R]), _mm256_loadu_si256(q + j));
      }
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32 * j), x[j]);
      }
    }
    y = Hash(y, c + at, n - at);
    uint8_t tag[16];
    Finish(j0, y, ad.size(), n, tag);
    if (CRYPTO_memcmp(tag, c + n, 16) != 0) return false;
    Ctr(j0, c + at, out + at, n - at, uint32_t(at / 16));
    return true;
  }

  QUARL_GCM_TARGET void Crypt(std::span<const uint8_t, 12> nonce, size_t offset,
                              const uint8_t* in, uint8_t* out, size_t n) const override {
    if (n == 0) return;
    const __m128i j0 = J0(nonce);
    const size_t skip = offset % 16;
    if (skip != 0) {
      // The rest of a block begun by an earlier call.
      alignas(16) uint8_t k[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(k), Encrypt1(Counter(j0, offset / 16)));
      const size_t m = std::min(n, 16 - skip);
      for (size_t i = 0; i < m; ++i) out[i] = uint8_t(in[i] ^ k[skip + i]);
      OPENSSL_cleanse(k, sizeof k);
      in += m;
      out += m;
      n -= m;
      offset += m;
    }
    if (n != 0) Ctr(j0, in, out, n, uint32_t(offset / 16));
  }

  QUARL_GCM_TARGET void Tag(uint8_t* tag, std::span<const uint8_t, 12> nonce,
                            std::span<const uint8_t> ad,
                            std::span<const uint8_t> ct) const override {
    const __m128i j0 = J0(nonce);
    __m128i y = _mm_setzero_si128();
    if (!ad.empty()) y = Hash(y, ad.data(), ad.size());
    y = Hash(y, ct.data(), ct.size());
    Finish(j0, y, ad.size(), ct.size(), tag);
  }

 private:
  QUARL_GCM_TARGET static __m128i J0(std::span<const uint8_t> nonce) {
    alignas(16) uint8_t b[16] = {};
    std::memcpy(b, nonce.data(), std::min<size_t>(nonce.size(), 12));
    b[15] = 1;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  }

  // Counter block `i` of the message (the one after J0 is block 0).
  QUARL_GCM_TARGET static __m128i Counter(__m128i j0, size_t i) {
    const __m128i swap32 = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i c =
        _mm_add_epi32(_mm_shuffle_epi8(j0, swap32), _mm_set_epi32(int(uint32_t(1 + i)), 0, 0, 0));
    return _mm_shuffle_epi8(c, swap32);
  }

  QUARL_GCM_TARGET __m128i Encrypt1(__m128i x) const {
    x = _mm_xor_si128(x, rk_[0]);
    for (int r = 1; r < R; ++r) x = _mm_aesenc_si128(x, rk_[r]);
    return _mm_aesenclast_si128(x, rk_[R]);
  }

  // Counter mode from the block after J0 (the 32-bit counter in the last
  // four bytes, big-endian). `in` and `out` may be the same.
  QUARL_GCM_TARGET void Ctr(__m128i j0, const uint8_t* in, uint8_t* out, size_t n,
                            uint32_t first = 0) const {
    // Last lane byte-swapped, so that counters add as integers.
    const __m128i swap32 = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i swap32x2 = _mm256_broadcastsi128_si256(swap32);
    const __m128i base =
        _mm_add_epi32(_mm_shuffle_epi8(j0, swap32), _mm_set_epi32(int(1 + first), 0, 0, 0));
    __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(base),
                                   _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
    const __m256i two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);
    __m256i rk[R + 1];
    for (int r = 0; r <= R; ++r) rk[r] = _mm256_broadcastsi128_si256(rk_[r]);
    size_t at = 0;
    // Eight vectors (sixteen blocks) in flight hide the rounds' latency.
    for (; at + 256 <= n; at += 256) {
      __m256i x[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        x[j] = _mm256_xor_si256(_mm256_shuffle_epi8(ctr, swap32x2), rk[0]);
        ctr = _mm256_add_epi32(ctr, two);
      }
#pragma GCC unroll 13
      for (int r = 1; r < R; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk[r]);
      }
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        x[j] = _mm256_aesenclast_epi128(x[j], rk[R]);
        auto* p = reinterpret_cast<const __m256i*>(in + at + 32 * j);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32 * j),
                            _mm256_xor_si256(x[j], _mm256_loadu_si256(p)));
      }
    }
    for (; at + 32 <= n; at += 32) {
      __m256i x = _mm256_xor_si256(_mm256_shuffle_epi8(ctr, swap32x2), rk[0]);
      ctr = _mm256_add_epi32(ctr, two);
#pragma GCC unroll 13
      for (int r = 1; r < R; ++r) x = _mm256_aesenc_epi128(x, rk[r]);
      x = _mm256_aesenclast_epi128(x, rk[R]);
      auto* p = reinterpret_cast<const __m256i*>(in + at);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                          _mm256_xor_si256(x, _mm256_loadu_si256(p)));
    }
    __m128i c = _mm256_castsi256_si128(ctr);
    for (; at < n; at += 16) {
      __m128i k = Encrypt1(_mm_shuffle_epi8(c, swap32));
      c = _mm_add_epi32(c, _mm_set_epi32(1, 0, 0, 0));
      if (n - at >= 16) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_xor_si128(d, k));
      } else {
        alignas(16) uint8_t b[16] = {};
        std::memcpy(b, in + at, n - at);
        __m128i d = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(b)), k);
        _mm_store_si128(reinterpret_cast<__m128i*>(b), d);
        std::memcpy(out + at, b, n - at);
      }
    }
  }

  // GHASH of one group of sixteen blocks after `y`.
  QUARL_GCM_TARGET __m128i HashGroup(__m128i y, const __m256i* q) const {
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    // The first pair, the only one that waits for `y`, goes last: the
    // products of the others run while the previous group reduces.
#pragma GCC unroll 8
    for (int i = 1; i <= kGroup / 2; ++i) {
      const int j = i % (kGroup / 2);
      __m256i x = Reverse2(_mm256_loadu_si256(q + j));
      if (j == 0) x = _mm256_xor_si256(x, _mm256_zextsi128_si256(y));
      const __m256i xk = _mm256_xor_si256(x, _mm256_shuffle_epi32(x, 0x4e));
      lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(x, hp_[j], 0x00));
      hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(x, hp_[j], 0x11));
      mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(xk, hk_[j], 0x00));
    }
    // Karatsuba: the cross terms are the middle product less both others.
    mid = _mm256_xor_si256(mid, _mm256_xor_si256(lo, hi));
    Wide w{_mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
           _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1)),
           _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1))};
    return Reduce(w);
  }

  // GHASH of `p` (zero-padded to whole blocks) after `y`.
  QUARL_GCM_TARGET __m128i Hash(__m128i y, const uint8_t* p, size_t n) const {
    size_t at = 0;
    // Sixteen blocks per reduction.
    for (; at + 16 * kGroup <= n; at += 16 * kGroup) {
      y = HashGroup(y, reinterpret_cast<const __m256i*>(p + at));
    }
    for (; at < n; at += 16) {
      __m128i x;
      if (n - at >= 16) {
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      } else {
        alignas(16) uint8_t b[16] = {};
        std::memcpy(b, p + at, n - at);
        x = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
      }
      y = Mul(_mm_xor_si128(y, Reverse(x)), h1_);
    }
    return y;
  }

  // The tag after GHASH `y` of the additional data and the ciphertext.
  QUARL_GCM_TARGET void Finish(__m128i j0, __m128i y, size_t ad_size, size_t n,
                               uint8_t* tag) const {
    // The lengths in bits, big-endian: the additional data's, then the
    // ciphertext's.
    alignas(16) uint8_t len[16];
    const uint64_t bits[2] = {uint64_t(ad_size) * 8, uint64_t(n) * 8};
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 8; ++i) len[8 * h + i] = uint8_t(bits[h] >> (56 - 8 * i));
    }
    y = Mul(_mm_xor_si128(y, Reverse(_mm_load_si128(reinterpret_cast<const __m128i*>(len)))), h1_);
    __m128i t = _mm_xor_si128(Reverse(y), Encrypt1(j0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), t);
  }

  __m128i rk_[R + 1];
  __m128i h1_;
  static constexpr int kGroup = 16;
  __m256i hp_[kGroup / 2];
  __m256i hk_[kGroup / 2];
};

bool Supported() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("aes") &&
                         __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("vaes") &&
                         __builtin_cpu_supports("vpclmulqdq");
  return ok;
}

}  // namespace

std::unique_ptr<VectorGCM> NewVectorAES128GCM(std::span<const uint8_t, 16> key) {
  if (!Supported()) return nullptr;
  return std::make_unique<FastGCM<10>>(key.data());
}

std::unique_ptr<VectorGCM> NewVectorAES256GCM(std::span<const uint8_t, 32> key) {
  if (!Supported()) return nullptr;
  return std::make_unique<FastGCM<14>>(key.data());
}

#else

std::unique_ptr<VectorGCM> NewVectorAES128GCM(std::span<const uint8_t, 16>) { return nullptr; }
std::unique_ptr<VectorGCM> NewVectorAES256GCM(std::span<const uint8_t, 32>) { return nullptr; }

#endif

}  // namespace quarl::crypto
