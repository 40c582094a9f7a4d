#include "proxycore/common/crypto/ascon.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/crypto.h>

#include "proxycore/common/crypto/detached_tag.h"

namespace quarl::crypto {
namespace {

uint64_t LoadBE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}
void StoreBE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
constexpr uint64_t Ror(uint64_t x, int n) { return x >> n | x << (64 - n); }

struct State {
  uint64_t x[5];

  // The last `rounds` of the twelve rounds of the permutation.
  void Permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    for (int r = 12 - rounds; r < 12; ++r) {
      x2 ^= uint64_t(0xf0 - r * 0x10 + r);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= Ror(x0, 19) ^ Ror(x0, 28);
      x1 ^= Ror(x1, 61) ^ Ror(x1, 39);
      x2 ^= Ror(x2, 1) ^ Ror(x2, 6);
      x3 ^= Ror(x3, 10) ^ Ror(x3, 17);
      x4 ^= Ror(x4, 7) ^ Ror(x4, 41);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4;
  }
};

class Ascon final : public internal::DetachedTagAEAD {
 public:
  // rate 8: Ascon-128; rate 16: Ascon-128a.
  Ascon(size_t rate, std::span<const uint8_t> key)
      : rate_(rate), b_(rate == 8 ? 6 : 8), k0_(LoadBE(key.data())), k1_(LoadBE(key.data() + 8)) {}
  ~Ascon() override {
    OPENSSL_cleanse(&k0_, sizeof k0_);
    OPENSSL_cleanse(&k1_, sizeof k1_);
  }
  size_t NonceSize() const override { return 16; }

 protected:
  void Crypt(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
             std::span<const uint8_t> ad, uint8_t* tag, bool decrypt) override {
    State s = Start(nonce, ad);
    Crypt(s, in.data(), in.size(), out, decrypt);
    Finish(s, tag);
  }

 private:
  // The rate words of the state as bytes (big-endian words).
  void Absorb(State& s, const uint8_t* p) const {
    s.x[0] ^= LoadBE(p);
    if (rate_ == 16) s.x[1] ^= LoadBE(p + 8);
  }

  State Start(std::span<const uint8_t> nonce, std::span<const uint8_t> ad) const {
    uint8_t n[16] = {};
    std::memcpy(n, nonce.data(), std::min<size_t>(nonce.size(), 16));
    const uint64_t iv =
        uint64_t(128) << 56 | uint64_t(rate_ * 8) << 48 | uint64_t(12) << 40 | uint64_t(b_) << 32;
    State s{{iv, k0_, k1_, LoadBE(n), LoadBE(n + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    if (!ad.empty()) {
      size_t i = 0;
      for (; i + rate_ <= ad.size(); i += rate_) {
        Absorb(s, ad.data() + i);
        s.Permute(b_);
      }
      // The last block, padded with 0x80 and zeros (a whole padding block
      // when the data filled the last one).
      uint8_t last[16] = {};
      std::memcpy(last, ad.data() + i, ad.size() - i);
      last[ad.size() - i] = 0x80;
      Absorb(s, last);
      s.Permute(b_);
    }
    s.x[4] ^= 1;  // domain separation
    return s;
  }

  void Crypt(State& s, const uint8_t* in, size_t n, uint8_t* out, bool decrypt) const {
    uint8_t rate[16], blk[16];
    size_t i = 0;
    const size_t words = rate_ / 8;
    for (; i + rate_ <= n; i += rate_) {
      // The state's rate becomes the ciphertext.
      for (size_t w = 0; w < words; ++w) {
        uint64_t v = LoadBE(in + i + 8 * w);
        StoreBE(out + i + 8 * w, s.x[w] ^ v);
        s.x[w] = decrypt ? v : s.x[w] ^ v;
      }
      s.Permute(b_);
    }
    // The last, partial (maybe empty) block; an empty message may come with
    // null pointers.
    size_t rest = n - i;
    StoreRate(s, rate);
    uint8_t c[16];
    std::memcpy(c, rate, 16);
    for (size_t j = 0; j < rest; ++j) {
      blk[j] = in[i + j];
      c[j] = blk[j] ^ rate[j];
      out[i + j] = c[j];
    }
    // Sealing XORs the padded plaintext into the rate; opening replaces the
    // first bytes with the ciphertext and XORs the padding after them: the
    // same rate either way.
    if (decrypt) std::memcpy(c, blk, rest);
    c[rest] ^= 0x80;
    LoadRate(s, c);
  }
  void StoreRate(const State& s, uint8_t* p) const {
    StoreBE(p, s.x[0]);
    StoreBE(p + 8, rate_ == 16 ? s.x[1] : 0);
  }
  void LoadRate(State& s, const uint8_t* p) const {
    s.x[0] = LoadBE(p);
    if (rate_ == 16) s.x[1] = LoadBE(p + 8);
  }

  void Finish(State& s, uint8_t* tag) const {
    if (rate_ == 8) {
      s.x[1] ^= k0_;
      s.x[2] ^= k1_;
    } else {
      s.x[2] ^= k0_;
      s.x[3] ^= k1_;
    }
    s.Permute(12);
    StoreBE(tag, s.x[3] ^ k0_);
    StoreBE(tag + 8, s.x[4] ^ k1_);
  }

  size_t rate_;
  int b_;
  uint64_t k0_, k1_;
};

}  // namespace

Result<AEADPtr> NewAscon128(std::span<const uint8_t> key) {
  if (key.size() != 16) return Unexpected(KeySizeError(16));
  return std::make_unique<Ascon>(8, key);
}

Result<AEADPtr> NewAscon128a(std::span<const uint8_t> key) {
  if (key.size() != 16) return Unexpected(KeySizeError(16));
  return std::make_unique<Ascon>(16, key);
}

}  // namespace quarl::crypto
