#include "proxycore/common/crypto/deoxys.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "proxycore/common/crypto/aes_round.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARL_DEOXYS_NI 1
#endif

namespace quarl::crypto {
namespace {

using internal::Block16;

constexpr int kRounds = 16;
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};
// The tweakey byte permutation h: byte i of the next tweakey is byte kH[i].
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

// Tweak prefixes (the high nibble of the first tweak byte).
constexpr uint8_t kPrefixAD = 0x20, kPrefixADLast = 0x60, kPrefixMsg = 0x00, kPrefixMsgLast = 0x40,
                  kPrefixTag = 0x10;

void H(uint8_t* t) {
  uint8_t n[16];
  for (int i = 0; i < 16; ++i) n[i] = t[kH[i]];
  std::memcpy(t, n, 16);
}

class DeoxysII final : public AEAD {
 public:
  explicit DeoxysII(std::span<const uint8_t> key) {
    // The key fills TK3 (first half) and TK2; their share of each round's
    // subtweakey, with the round constant, is fixed per key.
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk3, key.data(), 16);
    std::memcpy(tk2, key.data() + 16, 16);
    for (int r = 0; r <= kRounds; ++r) {
      for (int i = 0; i < 16; ++i) kstk_[r][i] = tk2[i] ^ tk3[i];
      for (int i = 0; i < 4; ++i) kstk_[r][i] ^= uint8_t(1 << i);
      for (int i = 4; i < 8; ++i) kstk_[r][i] ^= kRcon[r];
      for (int i = 0; i < 16; ++i) {
        uint8_t a = tk2[i], b = tk3[i];
        tk2[i] = uint8_t(a << 1 | (((a >> 7) ^ (a >> 5)) & 1));
        tk3[i] = uint8_t(b >> 1 | (((b << 7) ^ (b << 1)) & 0x80));
      }
      H(tk2);
      H(tk3);
    }
    sodium_memzero(tk2, sizeof tk2);
    sodium_memzero(tk3, sizeof tk3);
  }
  ~DeoxysII() override { sodium_memzero(kstk_, sizeof kstk_); }
  size_t NonceSize() const override { return 15; }

  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    uint8_t tag[16];
    Tag(tag, nonce, in, ad);
    Crypt(out, tag, nonce, in);
    std::memcpy(out + in.size(), tag, 16);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    size_t len = in.size() - 16;
    uint8_t tag[16], want[16];
    std::memcpy(tag, in.data() + len, 16);
    Crypt(out, tag, nonce, in.first(len));
    Tag(want, nonce, {out, len}, ad);
    if (sodium_memcmp(tag, want, 16) != 0) {
      sodium_memzero(out, len);
      return false;
    }
    return true;
  }

 private:
  // Deoxys-BC-384 of `in` under this key and `tweak`.
  void Encrypt(uint8_t* out, const uint8_t* tweak, const uint8_t* in) const {
#ifdef QUARL_DEOXYS_NI
    if (internal::HaveAESNI()) return EncryptNi(out, tweak, in);
#endif
    Block16 stk[kRounds + 1];
    uint8_t tk1[16];
    std::memcpy(tk1, tweak, 16);
    for (int r = 0; r <= kRounds; ++r) {
      for (int i = 0; i < 16; ++i) stk[r][i] = kstk_[r][i] ^ tk1[i];
      H(tk1);
    }
    uint8_t s[16];
    for (int i = 0; i < 16; ++i) s[i] = in[i] ^ stk[0][i];
    internal::AESRounds(s, stk + 1, kRounds);
    std::memcpy(out, s, 16);
  }

#ifdef QUARL_DEOXYS_NI
  // The same with the tweak permutation as one byte shuffle.
  __attribute__((target("aes,ssse3"))) void EncryptNi(uint8_t* out, const uint8_t* tweak,
                                                      const uint8_t* in) const {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kH));
    __m128i tk1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak));
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    s = _mm_xor_si128(s, _mm_xor_si128(tk1, Key(0)));
    for (int r = 1; r <= kRounds; ++r) {
      tk1 = _mm_shuffle_epi8(tk1, h);
      s = _mm_aesenc_si128(s, _mm_xor_si128(tk1, Key(r)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
  }
  __attribute__((target("sse2"))) __m128i Key(int r) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kstk_[r]));
  }
#endif

  static void BlockTweak(uint8_t* tweak, uint8_t prefix, uint64_t index) {
    std::memset(tweak, 0, 16);
    tweak[0] = prefix;
    for (int i = 0; i < 8; ++i) tweak[15 - i] = uint8_t(index >> (8 * i));
  }

  // XORs into `sum` the encryption of every block of `data` under its tweak:
  // full blocks with `prefix`, a short last one padded with 10* under
  // `last_prefix`.
  void Absorb(uint8_t* sum, std::span<const uint8_t> data, uint8_t prefix,
              uint8_t last_prefix) const {
    uint8_t tweak[16], block[16];
    uint64_t i = 0;
    for (; data.size() >= 16; ++i, data = data.subspan(16)) {
      BlockTweak(tweak, prefix, i);
      Encrypt(block, tweak, data.data());
      for (int k = 0; k < 16; ++k) sum[k] ^= block[k];
    }
    if (!data.empty()) {
      uint8_t pad[16] = {};
      std::memcpy(pad, data.data(), data.size());
      pad[data.size()] = 0x80;
      BlockTweak(tweak, last_prefix, i);
      Encrypt(block, tweak, pad);
      for (int k = 0; k < 16; ++k) sum[k] ^= block[k];
    }
  }

  void Tag(uint8_t* tag, std::span<const uint8_t> nonce, std::span<const uint8_t> msg,
           std::span<const uint8_t> ad) const {
    uint8_t auth[16] = {};
    Absorb(auth, ad, kPrefixAD, kPrefixADLast);
    Absorb(auth, msg, kPrefixMsg, kPrefixMsgLast);
    uint8_t tweak[16];
    tweak[0] = kPrefixTag;
    std::memcpy(tweak + 1, nonce.data(), 15);
    Encrypt(tag, tweak, auth);
  }

  // The key stream: 0 || nonce enciphered under the tag (top bit set) plus
  // the block counter.
  void Crypt(uint8_t* out, const uint8_t* tag, std::span<const uint8_t> nonce,
             std::span<const uint8_t> in) const {
    uint8_t input[16] = {}, tweak[16], ks[16];
    std::memcpy(input + 1, nonce.data(), 15);
    for (uint64_t j = 0, off = 0; off < in.size(); ++j, off += 16) {
      std::memcpy(tweak, tag, 16);
      tweak[0] |= 0x80;
      for (int i = 0; i < 8; ++i) tweak[15 - i] ^= uint8_t(j >> (8 * i));
      Encrypt(ks, tweak, input);
      size_t n = std::min<size_t>(16, in.size() - off);
      for (size_t k = 0; k < n; ++k) out[off + k] = in[off + k] ^ ks[k];
    }
  }

  Block16 kstk_[kRounds + 1];
};

}  // namespace

Result<AEADPtr> NewDeoxysII256(std::span<const uint8_t> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return std::make_unique<DeoxysII>(key);
}

}  // namespace quarl::crypto
