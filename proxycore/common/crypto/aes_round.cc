#include "proxycore/common/crypto/aes_round.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARL_AESNI 1
#endif

namespace quarl::crypto::internal {
namespace {

// GF(2^8) arithmetic without tables or branches on data, so the fallback
// leaks no timing through cache lines.
inline uint8_t Xtime(uint8_t x) { return uint8_t((x << 1) ^ (0x1b & -(x >> 7))); }

uint8_t GMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= uint8_t(a & -(b & 1));
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}

// The S-box as inversion in GF(2^8) (x^254) followed by the affine map.
uint8_t SubByte(uint8_t x) {
  uint8_t x2 = GMul(x, x), x4 = GMul(x2, x2), x8 = GMul(x4, x4), x16 = GMul(x8, x8),
          x32 = GMul(x16, x16), x64 = GMul(x32, x32), x128 = GMul(x64, x64);
  uint8_t inv = GMul(GMul(GMul(GMul(GMul(GMul(x2, x4), x8), x16), x32), x64), x128);
  auto rotl = [](uint8_t v, int n) { return uint8_t((v << n) | (v >> (8 - n))); };
  return uint8_t(inv ^ rotl(inv, 1) ^ rotl(inv, 2) ^ rotl(inv, 3) ^ rotl(inv, 4) ^ 0x63);
}

void PortableRound(uint8_t* s, const uint8_t* key) {
  uint8_t t[16];
  // SubBytes and ShiftRows: row r of column c comes from column c + r.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = SubByte(s[4 * ((c + r) % 4) + r]);
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = t + 4 * c;
    uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    s[4 * c + 0] = uint8_t(a0 ^ all ^ Xtime(a0 ^ a1) ^ key[4 * c + 0]);
    s[4 * c + 1] = uint8_t(a1 ^ all ^ Xtime(a1 ^ a2) ^ key[4 * c + 1]);
    s[4 * c + 2] = uint8_t(a2 ^ all ^ Xtime(a2 ^ a3) ^ key[4 * c + 2]);
    s[4 * c + 3] = uint8_t(a3 ^ all ^ Xtime(a3 ^ a0) ^ key[4 * c + 3]);
  }
}

#ifdef QUARL_AESNI
__attribute__((target("aes,sse2"))) void NiRounds(uint8_t* state, const Block16* keys, size_t n) {
  __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  for (size_t i = 0; i < n; ++i)
    s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys[i])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s);
}
#endif

}  // namespace

void AESRoundsPortable(uint8_t* state, const Block16* keys, size_t n) {
  for (size_t i = 0; i < n; ++i) PortableRound(state, keys[i]);
}

namespace {
std::atomic<bool> force_portable{false};
}  // namespace

bool HaveAESNI() {
#ifdef QUARL_AESNI
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  return have && !force_portable.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void UsePortableAESForTesting(bool on) { force_portable = on; }

void AESRounds(uint8_t* state, const Block16* keys, size_t n) {
#ifdef QUARL_AESNI
  if (HaveAESNI()) return NiRounds(state, keys, n);
#endif
  AESRoundsPortable(state, keys, n);
}

}  // namespace quarl::crypto::internal
