#include "proxycore/common/crypto/lea.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <sodium.h>
#include <boost/endian/conversion.hpp>

namespace quarl::crypto {
namespace internal {
namespace {

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

inline uint32_t Rol(uint32_t v, int n) {
  n &= 31;
  return n ? (v << n) | (v >> (32 - n)) : v;
}
inline uint32_t Ror(uint32_t v, int n) { return Rol(v, 32 - (n & 31)); }

}  // namespace

LEA::LEA(std::span<const uint8_t> key) {
  uint32_t t[8] = {};
  size_t words = key.size() / 4;
  for (size_t i = 0; i < words; ++i) t[i] = boost::endian::load_little_u32(key.data() + 4 * i);
  if (words == 4) {
    rounds_ = 24;
    for (int i = 0; i < 24; ++i) {
      uint32_t d = kDelta[i % 4];
      t[0] = Rol(t[0] + Rol(d, i), 1);
      t[1] = Rol(t[1] + Rol(d, i + 1), 3);
      t[2] = Rol(t[2] + Rol(d, i + 2), 6);
      t[3] = Rol(t[3] + Rol(d, i + 3), 11);
      uint32_t rk[6] = {t[0], t[1], t[2], t[1], t[3], t[1]};
      std::memcpy(rk_[i], rk, sizeof rk);
    }
  } else if (words == 6) {
    rounds_ = 28;
    static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
    for (int i = 0; i < 28; ++i) {
      uint32_t d = kDelta[i % 6];
      for (int j = 0; j < 6; ++j) rk_[i][j] = t[j] = Rol(t[j] + Rol(d, i + j), kRot[j]);
    }
  } else {
    rounds_ = 32;
    static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
    for (int i = 0; i < 32; ++i) {
      uint32_t d = kDelta[i % 8];
      for (int j = 0; j < 6; ++j) {
        uint32_t& w = t[(6 * i + j) % 8];
        rk_[i][j] = w = Rol(w + Rol(d, i + j), kRot[j]);
      }
    }
  }
  sodium_memzero(t, sizeof t);
}

LEA::~LEA() { sodium_memzero(rk_, sizeof rk_); }

void LEA::Encrypt(uint8_t* out, const uint8_t* in) const {
  uint32_t x0 = boost::endian::load_little_u32(in), x1 = boost::endian::load_little_u32(in + 4),
           x2 = boost::endian::load_little_u32(in + 8),
           x3 = boost::endian::load_little_u32(in + 12);
  for (int i = 0; i < rounds_; ++i) {
    const uint32_t* k = rk_[i];
    uint32_t n0 = Rol((x0 ^ k[0]) + (x1 ^ k[1]), 9);
    uint32_t n1 = Ror((x1 ^ k[2]) + (x2 ^ k[3]), 5);
    uint32_t n2 = Ror((x2 ^ k[4]) + (x3 ^ k[5]), 3);
    x3 = x0;
    x0 = n0;
    x1 = n1;
    x2 = n2;
  }
  boost::endian::store_little_u32(out, x0);
  boost::endian::store_little_u32(out + 4, x1);
  boost::endian::store_little_u32(out + 8, x2);
  boost::endian::store_little_u32(out + 12, x3);
}

}  // namespace internal

namespace {

void EncryptBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
  static_cast<const internal::Block128*>(key)->Encrypt(out, in);
}

// OpenSSL's generic GCM code (its GHASH uses carry-less multiplication
// where the processor has it) over any block cipher.
class GCM final : public AEAD {
 public:
  explicit GCM(std::unique_ptr<const internal::Block128> block)
      : block_(std::move(block)),
        gcm_(CRYPTO_gcm128_new(const_cast<internal::Block128*>(block_.get()), EncryptBlock)) {}
  ~GCM() override { CRYPTO_gcm128_release(gcm_); }
  bool ok() const { return gcm_ != nullptr; }
  size_t NonceSize() const override { return 12; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    Start(nonce, ad);
    CRYPTO_gcm128_encrypt(gcm_, in.data(), out, in.size());
    CRYPTO_gcm128_tag(gcm_, out + in.size(), 16);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    size_t len = in.size() - 16;
    uint8_t tag[16];
    std::memcpy(tag, in.data() + len, 16);
    Start(nonce, ad);
    CRYPTO_gcm128_decrypt(gcm_, in.data(), out, len);
    if (CRYPTO_gcm128_finish(gcm_, tag, 16) != 0) {
      sodium_memzero(out, len);
      return false;
    }
    return true;
  }

 private:
  void Start(std::span<const uint8_t> nonce, std::span<const uint8_t> ad) {
    CRYPTO_gcm128_setiv(gcm_, nonce.data(), 12);
    if (!ad.empty()) CRYPTO_gcm128_aad(gcm_, ad.data(), ad.size());
  }
  std::unique_ptr<const internal::Block128> block_;
  GCM128_CONTEXT* gcm_;
};

}  // namespace

namespace internal {

Result<AEADPtr> NewGCM(std::unique_ptr<const Block128> block) {
  auto a = std::make_unique<GCM>(std::move(block));
  if (!a->ok()) return Unexpected(Error("gcm: out of memory"));
  return AEADPtr(std::move(a));
}

}  // namespace internal

Result<AEADPtr> NewLEAGCM(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Unexpected(Errorf("crypto/lea: invalid key size {}", key.size()));
  }
  return internal::NewGCM(std::make_unique<internal::LEA>(key));
}

}  // namespace quarl::crypto
