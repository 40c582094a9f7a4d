#include "proxycore/common/crypto/rabbit.h"

#include <cstring>

#include <sodium.h>
#include <boost/endian/conversion.hpp>

namespace quarl::crypto {
namespace internal {
namespace {

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
// The g function: the high and low halves of the 64-bit square XORed.
inline uint32_t G(uint32_t u, uint32_t v) {
  uint64_t s = uint32_t(u + v);
  s *= s;
  return uint32_t(s) ^ uint32_t(s >> 32);
}

constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                            0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

}  // namespace

// Key bytes are read little-endian, key[0] the least significant, as the
// RFC's reference code and its test vectors have it.
Rabbit::Rabbit(std::span<const uint8_t, 16> key, std::span<const uint8_t> iv) {
  uint16_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = uint16_t(key[2 * i] | key[2 * i + 1] << 8);
  for (int j = 0; j < 8; ++j) {
    if (j % 2 == 0) {
      x_[j] = uint32_t(k[(j + 1) % 8]) << 16 | k[j];
      c_[j] = uint32_t(k[(j + 4) % 8]) << 16 | k[(j + 5) % 8];
    } else {
      x_[j] = uint32_t(k[(j + 5) % 8]) << 16 | k[(j + 4) % 8];
      c_[j] = uint32_t(k[j]) << 16 | k[(j + 1) % 8];
    }
  }
  sodium_memzero(k, sizeof k);
  for (int i = 0; i < 4; ++i) Next();
  for (int j = 0; j < 8; ++j) c_[j] ^= x_[(j + 4) % 8];
  if (iv.size() == 8) {
    uint32_t i0 = boost::endian::load_little_u32(iv.data()),
             i2 = boost::endian::load_little_u32(iv.data() + 4);
    uint32_t i1 = (i2 & 0xFFFF0000) | (i0 >> 16);
    uint32_t i3 = (i2 << 16) | (i0 & 0x0000FFFF);
    uint32_t w[4] = {i0, i1, i2, i3};
    for (int j = 0; j < 8; ++j) c_[j] ^= w[j % 4];
    for (int i = 0; i < 4; ++i) Next();
  }
}

Rabbit::~Rabbit() {
  sodium_memzero(x_.data(), sizeof x_);
  sodium_memzero(c_.data(), sizeof c_);
  sodium_memzero(block_, sizeof block_);
}

void Rabbit::Next() {
  for (int j = 0; j < 8; ++j) {
    uint64_t t = uint64_t(c_[j]) + kA[j] + carry_;
    carry_ = uint32_t(t >> 32);
    c_[j] = uint32_t(t);
  }
  uint32_t g[8];
  for (int j = 0; j < 8; ++j) g[j] = G(x_[j], c_[j]);
  x_[0] = g[0] + Rotl(g[7], 16) + Rotl(g[6], 16);
  x_[1] = g[1] + Rotl(g[0], 8) + g[7];
  x_[2] = g[2] + Rotl(g[1], 16) + Rotl(g[0], 16);
  x_[3] = g[3] + Rotl(g[2], 8) + g[1];
  x_[4] = g[4] + Rotl(g[3], 16) + Rotl(g[2], 16);
  x_[5] = g[5] + Rotl(g[4], 8) + g[3];
  x_[6] = g[6] + Rotl(g[5], 16) + Rotl(g[4], 16);
  x_[7] = g[7] + Rotl(g[6], 8) + g[5];
}

void Rabbit::Refill() {
  Next();
  boost::endian::store_little_u32(block_, x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16));
  boost::endian::store_little_u32(block_ + 4, x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16));
  boost::endian::store_little_u32(block_ + 8, x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16));
  boost::endian::store_little_u32(block_ + 12, x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16));
  used_ = 0;
}

void Rabbit::XorKeyStream(uint8_t* out, const uint8_t* in, size_t n) {
  size_t i = 0;
  for (; i < n && used_ < 16; ++i) out[i] = in[i] ^ block_[used_++];
  for (; n - i >= 16; i += 16) {
    Refill();
    for (int k = 0; k < 16; ++k) out[i + k] = in[i + k] ^ block_[k];
    used_ = 16;
  }
  for (; i < n; ++i) {
    if (used_ == 16) Refill();
    out[i] = in[i] ^ block_[used_++];
  }
}

}  // namespace internal

namespace {

class RabbitPoly1305 final : public AEAD {
 public:
  explicit RabbitPoly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 16); }
  ~RabbitPoly1305() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 8; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    internal::Rabbit ks(std::span<const uint8_t, 16>(key_, 16), nonce.first(8));
    uint8_t poly_key[32] = {};
    ks.XorKeyStream(poly_key, poly_key, 32);
    ks.XorKeyStream(out, in.data(), in.size());
    internal::Poly1305AEADTag(out + in.size(), poly_key, {out, in.size()}, ad);
    sodium_memzero(poly_key, sizeof poly_key);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    size_t len = in.size() - 16;
    internal::Rabbit ks(std::span<const uint8_t, 16>(key_, 16), nonce.first(8));
    uint8_t poly_key[32] = {};
    ks.XorKeyStream(poly_key, poly_key, 32);
    uint8_t tag[16];
    internal::Poly1305AEADTag(tag, poly_key, in.first(len), ad);
    sodium_memzero(poly_key, sizeof poly_key);
    if (sodium_memcmp(tag, in.data() + len, 16) != 0) return false;
    ks.XorKeyStream(out, in.data(), len);
    return true;
  }

 private:
  uint8_t key_[16];
};

}  // namespace

Result<AEADPtr> NewRabbitPoly1305(std::span<const uint8_t> key) {
  if (key.size() != 16) return Unexpected(KeySizeError(16));
  return std::make_unique<RabbitPoly1305>(key);
}

}  // namespace quarl::crypto
