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
// x^128 = x^127 + x^126 + x^121 + 1: the high half of the low terms.
constexpr uint64_t kPolyHi = 0xc200000000000000ULL;

U128 MulX(U128 v) {
  uint64_t mask = 0 - (v.hi >> 63);
  v.hi = v.hi << 1 | v.lo >> 63;
  v.lo <<= 1;
  v.lo ^= mask & 1;
  v.hi ^= mask & kPolyHi;
  return v;
}
U128 DivX(U128 v) {
  uint64_t bit = v.lo & 1, mask = 0 - bit;
  v.lo ^= mask & 1;
  v.hi ^= mask & kPolyHi;
  v.lo = v.lo >> 1 | v.hi << 63;
  v.hi = v.hi >> 1 | bit << 63;
  return v;
}
// a * b in the field, bit by bit without branches on the data.
U128 Mul(U128 a, U128 b) {
  U128 r{0, 0};
  for (int i = 0; i < 128; ++i) {
    uint64_t bit = (i < 64 ? a.lo >> i : a.hi >> (i - 64)) & 1, mask = 0 - bit;
    r.lo ^= b.lo & mask;
    r.hi ^= b.hi & mask;
    b = MulX(b);
  }
  return r;
}

void PolyvalPortable(const uint8_t* h, uint8_t* s, const uint8_t* p, size_t blocks) {
  // dot(a, H) = a * H * x^-128: fold x^-128 into H once.
  U128 hm = Load(h);
  for (int i = 0; i < 128; ++i) hm = DivX(hm);
  U128 acc = Load(s);
  for (; blocks; --blocks, p += 16) {
    U128 x = Load(p);
    acc = Mul({acc.lo ^ x.lo, acc.hi ^ x.hi}, hm);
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
