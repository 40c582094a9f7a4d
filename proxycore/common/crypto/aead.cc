#include "proxycore/common/crypto/aead.h"

#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "proxycore/common/crypto/chacha.h"

namespace quarl::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const EVP_CIPHER* AESCipher(size_t n, bool ccm) {
  switch (n) {
    case 16:
      return ccm ? EVP_aes_128_ccm() : EVP_aes_128_gcm();
    case 24:
      return ccm ? EVP_aes_192_ccm() : EVP_aes_192_gcm();
    case 32:
      return ccm ? EVP_aes_256_ccm() : EVP_aes_256_gcm();
  }
  return nullptr;
}

// AES-GCM and ChaCha20-Poly1305 through OpenSSL: the key is set once, each
// operation only sets the nonce.
class EvpAEAD final : public AEAD {
 public:
  EvpAEAD(const EVP_CIPHER* c, std::span<const uint8_t> key) : key_(key.begin(), key.end()) {
    enc_.reset(EVP_CIPHER_CTX_new());
    dec_.reset(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(enc_.get(), c, nullptr, key_.data(), nullptr);
    EVP_DecryptInit_ex(dec_.get(), c, nullptr, key_.data(), nullptr);
  }
  ~EvpAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    int n = 0;
    EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, nullptr, nonce.data());
    if (!ad.empty()) EVP_EncryptUpdate(enc_.get(), nullptr, &n, ad.data(), int(ad.size()));
    EVP_EncryptUpdate(enc_.get(), out, &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(enc_.get(), out + in.size(), &n);
    EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + in.size());
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    size_t len = in.size() - 16;
    uint8_t tag[16];
    std::memcpy(tag, in.data() + len, 16);
    int n = 0;
    EVP_DecryptInit_ex(dec_.get(), nullptr, nullptr, nullptr, nonce.data());
    if (!ad.empty()) EVP_DecryptUpdate(dec_.get(), nullptr, &n, ad.data(), int(ad.size()));
    EVP_DecryptUpdate(dec_.get(), out, &n, in.data(), int(len));
    EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(dec_.get(), out + len, &n) == 1;
  }

 private:
  std::vector<uint8_t> key_;
  Ctx enc_, dec_;
};

// CCM needs the tag and nonce sizes and the total length before each
// message, so every operation starts from the cipher again.
class CcmAEAD final : public AEAD {
 public:
  CcmAEAD(const EVP_CIPHER* c, std::span<const uint8_t> key)
      : cipher_(c), key_(key.begin(), key.end()), ctx_(EVP_CIPHER_CTX_new()) {}
  ~CcmAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    auto* c = ctx_.get();
    int n = 0;
    EVP_EncryptInit_ex(c, cipher_, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), nonce.data());
    EVP_EncryptUpdate(c, nullptr, &n, nullptr, int(in.size()));
    if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
    EVP_EncryptUpdate(c, out, &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(c, out + in.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + in.size());
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    size_t len = in.size() - 16;
    uint8_t tag[16];
    std::memcpy(tag, in.data() + len, 16);
    auto* c = ctx_.get();
    int n = 0;
    EVP_DecryptInit_ex(c, cipher_, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), nonce.data());
    EVP_DecryptUpdate(c, nullptr, &n, nullptr, int(len));
    if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
    return EVP_DecryptUpdate(c, out, &n, in.data(), int(len)) == 1;
  }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  Ctx ctx_;
};

class XChaCha20Poly1305 final : public AEAD {
 public:
  explicit XChaCha20Poly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~XChaCha20Poly1305() override { sodium_memzero(key_, 32); }
  size_t NonceSize() const override { return 24; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, in.data(), in.size(), ad.data(),
                                               ad.size(), nullptr, nonce.data(), key_);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in.data(), in.size(),
                                                      ad.data(), ad.size(), nonce.data(),
                                                      key_) == 0;
  }

 private:
  uint8_t key_[32];
};

// The RFC 8439 construction over 8-round ChaCha (and its extended-nonce
// form): block 0 keys Poly1305, the data uses blocks from 1.
class ChaCha8Poly1305 final : public AEAD {
 public:
  ChaCha8Poly1305(int rounds, std::span<const uint8_t> key, bool extended)
      : rounds_(rounds), extended_(extended) {
    std::memcpy(key_, key.data(), 32);
  }
  ~ChaCha8Poly1305() override { sodium_memzero(key_, 32); }
  size_t NonceSize() const override { return extended_ ? 24 : 12; }
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    ChaCha ks(rounds_, std::span<const uint8_t, 32>(key_, 32), nonce.first(NonceSize()));
    uint8_t poly_key[64] = {};
    ks.XorKeyStream(poly_key, poly_key);
    ks.XorKeyStream({out, in.size()}, in);
    internal::Poly1305AEADTag(out + in.size(), poly_key, {out, in.size()}, ad);
    sodium_memzero(poly_key, sizeof(poly_key));
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) override {
    if (in.size() < 16) return false;
    size_t len = in.size() - 16;
    ChaCha ks(rounds_, std::span<const uint8_t, 32>(key_, 32), nonce.first(NonceSize()));
    uint8_t poly_key[64] = {};
    ks.XorKeyStream(poly_key, poly_key);
    uint8_t tag[16];
    internal::Poly1305AEADTag(tag, poly_key, in.first(len), ad);
    sodium_memzero(poly_key, sizeof(poly_key));
    if (sodium_memcmp(tag, in.data() + len, 16) != 0) return false;
    ks.XorKeyStream({out, len}, in.first(len));
    return true;
  }

 private:
  int rounds_;
  bool extended_;
  uint8_t key_[32];
};

Error AESKeySizeError(size_t n) { return Errorf("crypto/aes: invalid key size {}", n); }

}  // namespace

namespace internal {

void Poly1305AEADTag(uint8_t* tag, const uint8_t* poly_key, std::span<const uint8_t> ct,
                     std::span<const uint8_t> ad) {
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, poly_key);
  static const uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_update(&st, ad.data(), ad.size());
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, ct.data(), ct.size());
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ct.size() % 16) % 16);
  uint8_t lens[16];
  uint64_t a = ad.size(), c = ct.size();
  for (int i = 0; i < 8; ++i) {
    lens[i] = uint8_t(a >> (8 * i));
    lens[8 + i] = uint8_t(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, tag);
}

}  // namespace internal

Error KeySizeError(size_t need) { return Errorf("key size error: need {} bytes", need); }

Result<AEADPtr> NewAESGCM(std::span<const uint8_t> key) {
  auto* c = AESCipher(key.size(), false);
  if (!c) return Unexpected(AESKeySizeError(key.size()));
  return std::make_unique<EvpAEAD>(c, key);
}

Result<AEADPtr> NewAESCCM(std::span<const uint8_t> key) {
  auto* c = AESCipher(key.size(), true);
  if (!c) return Unexpected(AESKeySizeError(key.size()));
  return std::make_unique<CcmAEAD>(c, key);
}

Result<AEADPtr> NewChaCha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return std::make_unique<EvpAEAD>(EVP_chacha20_poly1305(), key);
}

Result<AEADPtr> NewXChaCha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return std::make_unique<XChaCha20Poly1305>(key);
}

Result<AEADPtr> NewChaCha8Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return std::make_unique<ChaCha8Poly1305>(8, key, false);
}

Result<AEADPtr> NewXChaCha8Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return std::make_unique<ChaCha8Poly1305>(8, key, true);
}

Result<AESBlock> AESBlock::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                        : key.size() == 24 ? EVP_aes_192_ecb()
                        : key.size() == 32 ? EVP_aes_256_ecb()
                                           : nullptr;
  if (!c) return Unexpected(AESKeySizeError(key.size()));
  AESBlock b;
  auto* e = EVP_CIPHER_CTX_new();
  auto* d = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, c, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(d, c, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(e, 0);
  EVP_CIPHER_CTX_set_padding(d, 0);
  b.enc_ = e;
  b.dec_ = d;
  return b;
}

AESBlock::AESBlock(AESBlock&& o) noexcept : enc_(o.enc_), dec_(o.dec_) {
  o.enc_ = o.dec_ = nullptr;
}
AESBlock& AESBlock::operator=(AESBlock&& o) noexcept {
  std::swap(enc_, o.enc_);
  std::swap(dec_, o.dec_);
  return *this;
}
AESBlock::~AESBlock() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}
void AESBlock::Encrypt(uint8_t* out, const uint8_t* in) const {
  int n = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(enc_), out, &n, in, 16);
}
void AESBlock::Decrypt(uint8_t* out, const uint8_t* in) const {
  int n = 0;
  EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(dec_), out, &n, in, 16);
}

AEADPtr internal::NewChaChaPoly1305(int rounds, std::span<const uint8_t> key, bool extended) {
  return std::make_unique<ChaCha8Poly1305>(rounds, key, extended);
}

void RandomBytes(std::span<uint8_t> out) {
  [[maybe_unused]] static const int init = sodium_init();
  randombytes_buf(out.data(), out.size());
}

}  // namespace quarl::crypto
