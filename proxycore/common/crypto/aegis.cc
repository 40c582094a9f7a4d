#include "proxycore/common/crypto/aegis.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "proxycore/common/crypto/aegis_impl.h"
#include "proxycore/common/crypto/detached_tag.h"

namespace quarl::crypto {

namespace aegis_impl {
#if defined(__x86_64__)
// aegis_ni.cc
void Crypt128LNI(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                 const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag, size_t tag_len,
                 bool decrypt);
void Crypt256NI(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag, size_t tag_len,
                bool decrypt);
#endif

namespace {

// The AES S-box, built from its definition (inverse in GF(2^8), then the
// affine map) rather than typed in.
constexpr std::array<uint8_t, 256> MakeSBox() {
  std::array<uint8_t, 256> box{};
  uint8_t p = 1, q = 1;
  auto rotl = [](uint8_t x, int s) { return uint8_t(x << s | x >> (8 - s)); };
  do {
    // p runs through the powers of 3, q through those of its inverse.
    p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    q = uint8_t(q ^ (q << 1));
    q = uint8_t(q ^ (q << 2));
    q = uint8_t(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    box[p] = uint8_t(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63);
  } while (p != 1);
  box[0] = 0x63;
  return box;
}
constexpr std::array<uint8_t, 256> kSBox = MakeSBox();
static_assert(kSBox[0x01] == 0x7c && kSBox[0x53] == 0xed && kSBox[0xff] == 0x16);

constexpr uint8_t XTime(uint8_t x) { return uint8_t(x << 1 ^ ((x >> 7) * 0x1b)); }

// The portable round: byte lookups, so its timing may depend on the data
// through the cache; it serves only CPUs without the AES instructions.
struct Portable {
  struct V {
    uint8_t b[16];
  };
  static V Load(const uint8_t* p) {
    V v;
    std::memcpy(v.b, p, 16);
    return v;
  }
  static void Store(uint8_t* p, const V& v) { std::memcpy(p, v.b, 16); }
  static V Xor(const V& a, const V& b) {
    V v;
    for (int i = 0; i < 16; ++i) v.b[i] = a.b[i] ^ b.b[i];
    return v;
  }
  static V And(const V& a, const V& b) {
    V v;
    for (int i = 0; i < 16; ++i) v.b[i] = a.b[i] & b.b[i];
    return v;
  }
  static V Round(const V& in, const V& rk) {
    uint8_t t[16];
    // SubBytes and ShiftRows: row r of column c comes from column c + r.
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = kSBox[in.b[r + 4 * ((c + r) & 3)]];
    }
    V out;
    for (int c = 0; c < 4; ++c) {
      const uint8_t* a = t + 4 * c;
      uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
      for (int r = 0; r < 4; ++r) {
        out.b[4 * c + r] = a[r] ^ all ^ XTime(a[r] ^ a[(r + 1) & 3]) ^ rk.b[4 * c + r];
      }
    }
    return out;
  }
};

}  // namespace
}  // namespace aegis_impl

namespace internal {

bool AegisHardware() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("aes");
  return has;
#else
  return false;
#endif
}

void AegisCrypt(AegisVariant v, bool portable, const uint8_t* key, const uint8_t* nonce,
                std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out,
                uint8_t* tag, size_t tag_len, bool decrypt) {
  using namespace aegis_impl;
  auto crypt = v == AegisVariant::k128L ? Crypt<State128L<Portable>> : Crypt<State256<Portable>>;
#if defined(__x86_64__)
  if (!portable && AegisHardware()) crypt = v == AegisVariant::k128L ? Crypt128LNI : Crypt256NI;
#else
  (void)portable;
#endif
  crypt(key, nonce, ad.data(), ad.size(), in.data(), in.size(), out, tag, tag_len, decrypt);
}

}  // namespace internal

namespace {

class Aegis final : public internal::DetachedTagAEAD {
 public:
  Aegis(internal::AegisVariant v, std::span<const uint8_t> key) : v_(v), size_(key.size()) {
    std::memcpy(key_, key.data(), key.size());
  }
  ~Aegis() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t NonceSize() const override { return size_; }

 protected:
  void Crypt(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
             std::span<const uint8_t> ad, uint8_t* tag, bool decrypt) override {
    internal::AegisCrypt(v_, false, key_, NonceOf(nonce), ad, in, out, tag, 16, decrypt);
  }

 private:
  // A nonce shorter than the cipher's is zero-extended (the framing above
  // always passes the full size).
  const uint8_t* NonceOf(std::span<const uint8_t> nonce) {
    std::memset(nonce_, 0, sizeof nonce_);
    std::memcpy(nonce_, nonce.data(), std::min(nonce.size(), size_));
    return nonce_;
  }
  internal::AegisVariant v_;
  size_t size_;
  uint8_t key_[32];
  uint8_t nonce_[32];
};

}  // namespace

Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key) {
  if (key.size() != 16) return Unexpected(KeySizeError(16));
  return std::make_unique<Aegis>(internal::AegisVariant::k128L, key);
}

Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return std::make_unique<Aegis>(internal::AegisVariant::k256, key);
}

}  // namespace quarl::crypto
