#include "proxycore/common/crypto/aez.h"

#include <array>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "proxycore/common/crypto/aes_round.h"

namespace quarl::crypto {
namespace internal {

using Block = std::array<uint8_t, 16>;

namespace {

inline Block operator^(Block a, const Block& b) {
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  return a;
}
inline Block& operator^=(Block& a, const Block& b) {
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  return a;
}
inline Block Load(const uint8_t* p) {
  Block b;
  std::memcpy(b.data(), p, 16);
  return b;
}
// The first n < 16 bytes of p, then 10*.
inline Block Padded(const uint8_t* p, size_t n) {
  Block b{};
  if (n > 0) std::memcpy(b.data(), p, n);  // p may be null when n is 0
  b[n] = 0x80;
  return b;
}

// Doubling in GF(2^128), the block read as a big-endian number.
Block Dbl(const Block& x) {
  Block r;
  for (int i = 0; i < 15; ++i) r[i] = uint8_t(x[i] << 1 | x[i + 1] >> 7);
  r[15] = uint8_t(x[15] << 1 ^ (0x87 & -(x[0] >> 7)));
  return r;
}

// k·x for a small integer k.
Block Mul(unsigned k, const Block& x) {
  Block r{};
  for (int bit = 31; bit >= 0; --bit) {
    r = Dbl(r);
    if (k >> bit & 1) r ^= x;
  }
  return r;
}

}  // namespace

// The AEZ v5 primitives under one extracted key (I, J, L).
class AEZState {
 public:
  explicit AEZState(const uint8_t* key) {
    Block i = Load(key), j = Load(key + 16), l = Load(key + 32);
    i_ = i;
    for (int k = 0; k < 8; ++k) lmul_[k] = Mul(k, l);
    for (int k = 0; k < 3; ++k) jmul_[k] = Mul(k, j);
    const Block* four[4] = {&j, &i, &l, &zero_};
    for (int k = 0; k < 4; ++k) std::memcpy(k4_[k], four[k]->data(), 16);
    const Block* three[3] = {&i, &j, &l};
    for (int k = 0; k < 10; ++k) std::memcpy(k10_[k], three[k % 3]->data(), 16);
    sodium_memzero(i.data(), 16);
    sodium_memzero(j.data(), 16);
    sodium_memzero(l.data(), 16);
  }
  ~AEZState() {
    sodium_memzero(k4_, sizeof k4_);
    sodium_memzero(k10_, sizeof k10_);
    sodium_memzero(lmul_.data(), sizeof lmul_);
    sodium_memzero(jmul_.data(), sizeof jmul_);
    sodium_memzero(i_.data(), 16);
  }

  // The tweak hash of ([tau]_128, strings...).
  Block Hash(unsigned tau_bits, std::span<const std::span<const uint8_t>> strings) const {
    Block tau{};
    for (int k = 0; k < 4; ++k) tau[15 - k] = uint8_t(tau_bits >> (8 * k));
    Block delta = E(3, 1, tau);
    unsigned j = 4;
    for (auto s : strings) {
      Block jj = Mul(j++, jmul_[1]);
      Block ipow = i_;
      size_t b = 1;
      for (; s.size() >= 16; s = s.subspan(16), ++b) {
        if (b % 8 == 1) ipow = Dbl(ipow);
        delta ^= AES4(Load(s.data()) ^ jj ^ ipow ^ lmul_[b % 8]);
      }
      if (!s.empty() || b == 1) delta ^= AES4(Padded(s.data(), s.size()) ^ jj ^ i_);
    }
    return delta;
  }

  void PRF(const Block& delta, uint8_t* out, size_t n) const {
    Block ctr{};
    for (size_t off = 0; off < n; off += 16) {
      Block y = AES10(delta ^ ctr ^ lmul_[3]);
      std::memcpy(out + off, y.data(), std::min<size_t>(16, n - off));
      for (int k = 15; k >= 0 && ++ctr[k] == 0; --k) {
      }
    }
  }

  // Enciphers (or deciphers) n >= 16 bytes in place.
  void Cipher(const Block& delta, uint8_t* buf, size_t n, bool decipher) const {
    if (n < 32) {
      Tiny(delta, buf, n, decipher);
    } else {
      Core(delta, buf, n, decipher);
    }
  }

 private:
  Block AES4(Block x) const {
    AESRounds(x.data(), k4_, 4);
    return x;
  }
  Block AES10(Block x) const {
    AESRounds(x.data(), k10_, 10);
    return x;
  }
  // E^{j,i}: j = -1 is AES10 offset by iL; j >= 0 is AES4 offset by jJ,
  // 2^ceil(i/8) I and (i mod 8) L.
  Block E(int j, unsigned i, const Block& x) const {
    if (j < 0) return AES10(x ^ lmul_[i % 8]);
    Block ipow = i_;
    for (unsigned k = 0; k < (i + 7) / 8; ++k) ipow = Dbl(ipow);
    return AES4(x ^ Mul(unsigned(j), jmul_[1]) ^ ipow ^ lmul_[i % 8]);
  }

  // The Feistel form for inputs under 32 bytes (16 or more here: the tag
  // is never shorter): 8 rounds over the two halves, each n*4 bits, so odd
  // lengths split a byte.
  void Tiny(const Block& delta, uint8_t* buf, size_t n, bool decipher) const {
    size_t half = n * 4;  // bits
    auto bit = [](const uint8_t* p, size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; };
    auto set = [](uint8_t* p, size_t i, int v) {
      p[i / 8] = uint8_t((p[i / 8] & ~(0x80 >> (i % 8))) | (v << (7 - i % 8)));
    };
    Block l{}, r{};
    for (size_t i = 0; i < half; ++i) {
      set(l.data(), i, bit(buf, i));
      set(r.data(), i, bit(buf, half + i));
    }
    Block mask{};  // the first `half` bits set
    for (size_t i = 0; i < half; ++i) set(mask.data(), i, 1);
    const Block off = jmul_[0] ^ Dbl(i_) ^ lmul_[6];  // E^{0,6}
    for (int round = 0; round < 8; ++round) {
      unsigned idx = decipher ? 7 - round : round;
      Block in = r;
      set(in.data(), half, 1);
      in ^= delta;
      in[15] ^= uint8_t(idx);
      Block f = AES4(in ^ off);
      Block next{};
      for (int k = 0; k < 16; ++k) next[k] = uint8_t((l[k] ^ f[k]) & mask[k]);
      l = r;
      r = next;
    }
    for (size_t i = 0; i < half; ++i) {
      set(buf, i, bit(r.data(), i));
      set(buf, half + i, bit(l.data(), i));
    }
  }

  void Core(const Block& delta, uint8_t* buf, size_t n, bool decipher) const {
    const size_t pairs = (n - 32) / 32, d = (n - 32) % 32;
    uint8_t* uv = buf + 32 * pairs;
    uint8_t* x = uv + d;
    uint8_t* y = x + 16;
    const Block e00 = i_;  // the E^{0,0} offset
    Block sum_x{};
    Block ipow = i_;
    for (size_t i = 1; i <= pairs; ++i) {
      if (i % 8 == 1) ipow = Dbl(ipow);
      uint8_t* p = buf + 32 * (i - 1);
      Block w = Load(p) ^ AES4(Load(p + 16) ^ jmul_[1] ^ ipow ^ lmul_[i % 8]);
      Block xi = Load(p + 16) ^ AES4(w ^ e00);
      std::memcpy(p, w.data(), 16);
      std::memcpy(p + 16, xi.data(), 16);
      sum_x ^= xi;
    }
    const Block e04 = Dbl(i_) ^ lmul_[4], e05 = Dbl(i_) ^ lmul_[5];
    if (d > 0 && d < 16) sum_x ^= AES4(Padded(uv, d) ^ e04);
    if (d >= 16) sum_x ^= AES4(Load(uv) ^ e04) ^ AES4(Padded(uv + 16, d - 16) ^ e05);
    // E^{0,1} and E^{-1,1} one way, E^{0,2} and E^{-1,2} the other.
    const unsigned first = decipher ? 2 : 1, second = decipher ? 1 : 2;
    const Block my = Load(y);
    Block sx = Load(x) ^ delta ^ sum_x ^ AES4(my ^ Dbl(i_) ^ lmul_[first]);
    Block sy = my ^ AES10(sx ^ lmul_[first]);
    Block s = sx ^ sy;
    Block sum_y{};
    ipow = i_;
    for (size_t i = 1; i <= pairs; ++i) {
      if (i % 8 == 1) ipow = Dbl(ipow);
      uint8_t* p = buf + 32 * (i - 1);
      const Block e1 = jmul_[1] ^ ipow ^ lmul_[i % 8];
      Block sp = AES4(s ^ jmul_[2] ^ ipow ^ lmul_[i % 8]);
      Block yi = Load(p) ^ sp;
      Block zi = Load(p + 16) ^ sp;
      Block cp = yi ^ AES4(zi ^ e00);
      Block c = zi ^ AES4(cp ^ e1);
      std::memcpy(p, c.data(), 16);
      std::memcpy(p + 16, cp.data(), 16);
      sum_y ^= yi;
    }
    if (d > 0) {
      Block pad = AES10(s ^ lmul_[4]);
      size_t nu = d < 16 ? d : 16;
      for (size_t k = 0; k < nu; ++k) uv[k] ^= pad[k];
      sum_y ^= d < 16 ? AES4(Padded(uv, d) ^ e04) : AES4(Load(uv) ^ e04);
    }
    if (d >= 16) {
      Block pad = AES10(s ^ lmul_[5]);
      for (size_t k = 0; k < d - 16; ++k) uv[16 + k] ^= pad[k];
      sum_y ^= AES4(Padded(uv + 16, d - 16) ^ e05);
    }
    Block cy = sx ^ AES10(sy ^ lmul_[second]);
    Block cx = sy ^ delta ^ sum_y ^ AES4(cy ^ Dbl(i_) ^ lmul_[second]);
    std::memcpy(x, cx.data(), 16);
    std::memcpy(y, cy.data(), 16);
  }

  static constexpr Block zero_{};
  Block i_;
  std::array<Block, 8> lmul_;
  std::array<Block, 3> jmul_;
  Block16 k4_[4];
  Block16 k10_[10];
};

std::vector<uint8_t> AEZSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const std::span<const uint8_t>> ad,
                             std::span<const uint8_t> msg) {
  AEZState st(key.data());
  std::vector<std::span<const uint8_t>> t{nonce};
  t.insert(t.end(), ad.begin(), ad.end());
  Block delta = st.Hash(8 * kAEZTag, t);
  std::vector<uint8_t> out(msg.size() + kAEZTag);
  if (msg.empty()) {
    st.PRF(delta, out.data(), out.size());
  } else {
    std::memcpy(out.data(), msg.data(), msg.size());
    st.Cipher(delta, out.data(), out.size(), false);
  }
  return out;
}

}  // namespace internal

namespace {

class AEZ final : public AEAD {
 public:
  explicit AEZ(std::span<const uint8_t> key) : st_(key.data()) {}
  size_t NonceSize() const override { return kNonce; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    auto delta = Delta(nonce, ad);
    size_t n = in.size();
    if (n == 0) return st_.PRF(delta, out, internal::kAEZTag);
    std::memmove(out, in.data(), n);
    std::memset(out + n, 0, internal::kAEZTag);
    st_.Cipher(delta, out, n + internal::kAEZTag, false);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < internal::kAEZTag) return false;
    auto delta = Delta(nonce, ad);
    size_t n = in.size() - internal::kAEZTag;
    if (n == 0) {
      uint8_t want[internal::kAEZTag];
      st_.PRF(delta, want, sizeof want);
      return sodium_memcmp(want, in.data(), sizeof want) == 0;
    }
    // The whole input deciphers as one: the zero block that stood for the
    // tag comes out at the end, past what `out` holds.
    buf_.assign(in.begin(), in.end());
    st_.Cipher(delta, buf_.data(), buf_.size(), true);
    bool ok = sodium_is_zero(buf_.data() + n, internal::kAEZTag) == 1;
    if (ok) std::memcpy(out, buf_.data(), n);
    sodium_memzero(buf_.data(), buf_.size());
    return ok;
  }

 private:
  // The submission's AEAD interface: a 12-byte nonce, and the AD always
  // one string of the tweak, empty or not.
  static constexpr size_t kNonce = 12;
  internal::Block Delta(std::span<const uint8_t> nonce, std::span<const uint8_t> ad) const {
    std::span<const uint8_t> t[2] = {nonce.first(kNonce), ad};
    return st_.Hash(8 * internal::kAEZTag, t);
  }
  internal::AEZState st_;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<AEADPtr> NewAEZ(std::span<const uint8_t> key) {
  if (key.size() != 48) return Unexpected(KeySizeError(48));
  return std::make_unique<AEZ>(key);
}

}  // namespace quarl::crypto
