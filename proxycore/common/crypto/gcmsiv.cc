#include "proxycore/common/crypto/gcmsiv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "proxycore/common/crypto/detached_tag.h"

namespace quarl::crypto {

namespace gcmsiv_impl {
#if defined(__x86_64__)
void PolyvalNI(const uint8_t* h, uint8_t* s, const uint8_t* p, size_t blocks);  // gcmsiv_ni.cc
#endif

namespace {

// 128-bit field elements as two little-endian halves: bit i of (lo, hi) is
// the coefficient of x^i.
struct U128 {
  uint64_t lo, hi;
};
U128 Load(const uint8_t* p) {
  U128 v{0, 0};
  for (int i = 7; i >= 0; --i) v.lo = v.lo << 8 | p[i];
  for (int i = 15; i >= 8; --i) v.hi = v.hi << 8 | p[i];
  return v;
}
void Store(uint8_t* p, U128 v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v.lo >> (8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(v.hi >> (8 * i));
}
// The carry-less product of two 32-bit words without data-dependent
// branches or lookups: integer multiplications of the operands with holes
// (every fourth bit), where no column holds more than eight ones, so no
// carry reaches the next kept bit.
uint64_t ClMul32(uint32_t x, uint32_t y) {
  constexpr uint64_t m[4] = {0x1111111111111111ULL, 0x2222222222222222ULL, 0x4444444444444444ULL,
                             0x8888888888888888ULL};
  uint64_t a[4], b[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = x & m[i];
    b[i] = y & m[i];
  }
  uint64_t z = 0;
  for (int k = 0; k < 4; ++k) {
    uint64_t t = 0;
    for (int i = 0; i < 4; ++i) t ^= a[i] * b[(k - i) & 3];
    z |= t & m[k];
  }
  return z;
}

// 64 x 64 -> 128 bits, Karatsuba over 32-bit halves.
U128 ClMul64(uint64_t x, uint64_t y) {
  uint32_t x0 = uint32_t(x), x1 = uint32_t(x >> 32), y0 = uint32_t(y), y1 = uint32_t(y >> 32);
  uint64_t lo = ClMul32(x0, y0), hi = ClMul32(x1, y1);
  uint64_t mid = ClMul32(x0 ^ x1, y0 ^ y1) ^ lo ^ hi;
  return {lo ^ mid << 32, hi ^ mid >> 32};
}

// a * b * x^-128 in POLYVAL's field: the 256-bit product (Karatsuba), then
// two Montgomery folds by x^128 + x^127 + x^126 + x^121 + 1, the same steps
// as the hardware path. A fold multiplies the low word by x^63 + x^62 + x^57.
U128 Dot(U128 a, U128 b) {
  U128 lo = ClMul64(a.lo, b.lo), hi = ClMul64(a.hi, b.hi);
  U128 mid = ClMul64(a.lo ^ a.hi, b.lo ^ b.hi);
  mid.lo ^= lo.lo ^ hi.lo;
  mid.hi ^= lo.hi ^ hi.hi;
  U128 l{lo.lo, lo.hi ^ mid.lo}, h{hi.lo ^ mid.hi, hi.hi};
  for (int i = 0; i < 2; ++i) {
    uint64_t v = l.lo;
    l = {l.hi ^ (v << 63) ^ (v << 62) ^ (v << 57), v ^ (v >> 1) ^ (v >> 2) ^ (v >> 7)};
  }
  return {h.lo ^ l.lo, h.hi ^ l.hi};
}

void PolyvalPortable(const uint8_t* h, uint8_t* s, const uint8_t* p, size_t blocks) {
  U128 hv = Load(h), acc = Load(s);
  for (; blocks; --blocks, p += 16) {
    U128 x = Load(p);
    acc = Dot({acc.lo ^ x.lo, acc.hi ^ x.hi}, hv);
  }
  Store(s, acc);
}

// out = a ^ b, word by word where it can.
void Xor(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

using PolyvalFn = void (*)(const uint8_t*, uint8_t*, const uint8_t*, size_t);

PolyvalFn PickPolyval(bool portable) {
#if defined(__x86_64__)
  if (!portable && internal::PolyvalHardware()) return PolyvalNI;
#else
  (void)portable;
#endif
  return PolyvalPortable;
}

EVP_CIPHER_CTX* NewECB(std::span<const uint8_t> key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* alg = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  if (!c || EVP_EncryptInit_ex(c, alg, nullptr, key.data(), nullptr) != 1) std::abort();
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}
void ECB(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n) {
  int len = 0;
  if (EVP_EncryptUpdate(c, out, &len, in, int(n)) != 1) std::abort();
}

class GcmSiv final : public internal::DetachedTagAEAD {
 public:
  GcmSiv(std::span<const uint8_t> key, bool portable)
      : key_len_(key.size()),
        kgk_(NewECB(key)),
        enc_(NewECB(key)),
        polyval_(PickPolyval(portable)) {}
  ~GcmSiv() override {
    EVP_CIPHER_CTX_free(kgk_);
    EVP_CIPHER_CTX_free(enc_);
  }
  size_t NonceSize() const override { return 12; }

 protected:
  void Crypt(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
             std::span<const uint8_t> ad, uint8_t* tag, bool decrypt) override {
    uint8_t h[16];
    Derive(nonce, h);
    if (decrypt) {
      // The received tag is the counter's start.
      Ctr(tag, in.data(), in.size(), out);
      Tag(h, nonce, ad, {out, in.size()}, tag);
    } else {
      Tag(h, nonce, ad, in, tag);
      Ctr(tag, in.data(), in.size(), out);
    }
    OPENSSL_cleanse(h, sizeof h);
  }

 private:
  // The message keys of this nonce: the POLYVAL key into `h`, the AES key
  // into the message context.
  void Derive(std::span<const uint8_t> nonce, uint8_t* h) {
    uint8_t blocks[6 * 16] = {}, keys[6 * 16];
    size_t count = key_len_ == 16 ? 4 : 6;
    for (size_t i = 0; i < count; ++i) {
      blocks[16 * i] = uint8_t(i);
      std::memcpy(blocks + 16 * i + 4, nonce.data(), std::min<size_t>(nonce.size(), 12));
    }
    ECB(kgk_, keys, blocks, 16 * count);
    uint8_t enc[32];
    std::memcpy(h, keys, 8);
    std::memcpy(h + 8, keys + 16, 8);
    for (size_t i = 2; i < count; ++i) std::memcpy(enc + 8 * (i - 2), keys + 16 * i, 8);
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, enc, nullptr) != 1) std::abort();
    OPENSSL_cleanse(keys, sizeof keys);
    OPENSSL_cleanse(enc, sizeof enc);
  }

  void Tag(const uint8_t* h, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
           std::span<const uint8_t> msg, uint8_t* tag) {
    uint8_t s[16] = {};
    Absorb(h, s, ad);
    Absorb(h, s, msg);
    uint8_t lens[16];
    uint64_t bits[2] = {uint64_t(ad.size()) * 8, uint64_t(msg.size()) * 8};
    for (int i = 0; i < 16; ++i) lens[i] = uint8_t(bits[i / 8] >> (8 * (i % 8)));
    polyval_(h, s, lens, 1);
    for (size_t i = 0; i < 12 && i < nonce.size(); ++i) s[i] ^= nonce[i];
    s[15] &= 0x7f;
    ECB(enc_, tag, s, 16);
  }
  // POLYVAL over `data` zero-padded to whole blocks.
  void Absorb(const uint8_t* h, uint8_t* s, std::span<const uint8_t> data) {
    size_t full = data.size() / 16;
    if (full) polyval_(h, s, data.data(), full);
    if (size_t rest = data.size() % 16) {
      uint8_t last[16] = {};
      std::memcpy(last, data.data() + 16 * full, rest);
      polyval_(h, s, last, 1);
    }
  }

  // AES-CTR from the tag with its top bit set, the first 32 bits a
  // little-endian counter that wraps.
  void Ctr(const uint8_t* tag, const uint8_t* in, size_t n, uint8_t* out) {
    constexpr size_t kBatch = 64;
    uint8_t ctr[kBatch * 16], ks[kBatch * 16];
    uint32_t c =
        uint32_t(tag[0]) | uint32_t(tag[1]) << 8 | uint32_t(tag[2]) << 16 | uint32_t(tag[3]) << 24;
    for (size_t i = 0; i < kBatch; ++i) {
      std::memcpy(ctr + 16 * i, tag, 16);
      ctr[16 * i + 15] |= 0x80;
    }
    for (size_t off = 0; off < n;) {
      size_t blocks = std::min(kBatch, (n - off + 15) / 16);
      for (size_t i = 0; i < blocks; ++i, ++c) {
        for (int j = 0; j < 4; ++j) ctr[16 * i + j] = uint8_t(c >> (8 * j));
      }
      ECB(enc_, ks, ctr, 16 * blocks);
      size_t len = std::min(n - off, 16 * blocks);
      Xor(out + off, in + off, ks, len);
      off += len;
    }
    OPENSSL_cleanse(ks, sizeof ks);
  }

  size_t key_len_;
  EVP_CIPHER_CTX* kgk_;  // the key-generating key
  EVP_CIPHER_CTX* enc_;  // the message key of the last nonce
  PolyvalFn polyval_;
};

Result<AEADPtr> New(std::span<const uint8_t> key, bool portable) {
  if (key.size() != 16 && key.size() != 32) {
    return Unexpected(Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  return std::make_unique<GcmSiv>(key, portable);
}

}  // namespace
}  // namespace gcmsiv_impl

namespace internal {

bool PolyvalHardware() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("pclmul");
  return has;
#else
  return false;
#endif
}

void Polyval(const uint8_t h[16], uint8_t s[16], std::span<const uint8_t> blocks, bool portable) {
  gcmsiv_impl::PickPolyval(portable)(h, s, blocks.data(), blocks.size() / 16);
}

Result<AEADPtr> NewAESGCMSIVPortable(std::span<const uint8_t> key) {
  return gcmsiv_impl::New(key, true);
}

}  // namespace internal

Result<AEADPtr> NewAESGCMSIV(std::span<const uint8_t> key) { return gcmsiv_impl::New(key, false); }

}  // namespace quarl::crypto
