// The AEGIS algorithms on the AES instructions. This file alone is built with
// them enabled and includes nothing that other files share code with, so no
// instruction the CPU may lack leaks into common code; callers check the CPU
// first.
#include <immintrin.h>

#include "proxycore/common/crypto/aegis_impl.h"

namespace quarl::crypto::aegis_impl {
namespace {

struct NI {
  using V = __m128i;
  static V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Round(V in, V rk) { return _mm_aesenc_si128(in, rk); }
};

}  // namespace

void Crypt128LNI(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                 const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag, size_t tag_len,
                 bool decrypt) {
  Crypt<State128L<NI>>(key, nonce, ad, ad_len, in, n, out, tag, tag_len, decrypt);
}

void Crypt256NI(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag, size_t tag_len,
                bool decrypt) {
  Crypt<State256<NI>>(key, nonce, ad, ad_len, in, n, out, tag, tag_len, decrypt);
}

}  // namespace quarl::crypto::aegis_impl
