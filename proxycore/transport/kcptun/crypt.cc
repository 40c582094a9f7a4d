#include "proxycore/transport/kcptun/crypt.h"

#include <array>
#include <cstring>
#include <mutex>

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <zlib.h>

namespace quarl::kcptun {

namespace {

constexpr size_t kNonce = 16;
constexpr size_t kCrc = 4;
constexpr size_t kHeader = kNonce + kCrc;
// The salts of the key derivations, assembled at run time.
std::string KeySalt() { return std::string("kcp") + "-go"; }
constexpr char kXorSalt[] = "sH3CIVoF#rWLtJo6";

void RandomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) randombytes_buf(p, n);
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Enciphers one block in place.
class Block {
 public:
  virtual ~Block() = default;
  virtual size_t Size() const = 0;
  virtual void Encrypt(uint8_t* b) = 0;
};

class EvpBlock : public Block {
 public:
  EvpBlock(const EVP_CIPHER* c, std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key.size()));
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr);
    size_ = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx_));
  }
  ~EvpBlock() override { EVP_CIPHER_CTX_free(ctx_); }
  size_t Size() const override { return size_; }
  void Encrypt(uint8_t* b) override {
    int n = 0;
    EVP_EncryptUpdate(ctx_, b, &n, b, static_cast<int>(size_));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  size_t size_ = 16;
};

class TwofishBlock : public Block {
 public:
  explicit TwofishBlock(std::span<const uint8_t> key) {
    gcry_check_version(nullptr);
    gcry_cipher_open(&h_, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(h_, key.data(), key.size());
  }
  ~TwofishBlock() override { gcry_cipher_close(h_); }
  size_t Size() const override { return 16; }
  void Encrypt(uint8_t* b) override { gcry_cipher_encrypt(h_, b, 16, nullptr, 0); }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// TEA with 16 rounds (8 cycles), big-endian words.
class TeaBlock : public Block {
 public:
  explicit TeaBlock(std::span<const uint8_t> key) {
    for (int i = 0; i < 4; ++i) k_[i] = GetBE32(key.data() + 4 * i);
  }
  size_t Size() const override { return 8; }
  void Encrypt(uint8_t* b) override {
    uint32_t v0 = GetBE32(b), v1 = GetBE32(b + 4), sum = 0;
    constexpr uint32_t kDelta = 0x9e3779b9;
    for (int i = 0; i < 16 / 2; ++i) {
      sum += kDelta;
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    PutBE32(b, v0);
    PutBE32(b + 4, v1);
  }

 private:
  uint32_t k_[4];
};

// XTEA with 64 rounds, big-endian words.
class XteaBlock : public Block {
 public:
  explicit XteaBlock(std::span<const uint8_t> key) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = GetBE32(key.data() + 4 * i);
    constexpr uint32_t kDelta = 0x9e3779b9;
    uint32_t sum = 0;
    for (int i = 0; i < 64;) {
      table_[i++] = sum + k[sum & 3];
      sum += kDelta;
      table_[i++] = sum + k[(sum >> 11) & 3];
    }
  }
  size_t Size() const override { return 8; }
  void Encrypt(uint8_t* b) override {
    uint32_t v0 = GetBE32(b), v1 = GetBE32(b + 4);
    for (int i = 0; i < 64;) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table_[i++];
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table_[i++];
    }
    PutBE32(b, v0);
    PutBE32(b + 4, v1);
  }

 private:
  uint32_t table_[64];
};

// nonce | crc | payload, transformed as a whole by Apply/Unapply.
class FramedCrypt : public PacketCrypt {
 public:
  size_t Overhead() const override { return kHeader; }
  std::vector<uint8_t> Seal(std::span<const uint8_t> payload) override {
    std::vector<uint8_t> out(kHeader + payload.size());
    RandomBytes(out.data(), kNonce);
    PutLE32(out.data() + kNonce, Crc32(payload));
    std::memcpy(out.data() + kHeader, payload.data(), payload.size());
    Encrypt(out);
    return out;
  }
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> packet) override {
    if (packet.size() < kHeader) return std::nullopt;
    std::vector<uint8_t> buf(packet.begin(), packet.end());
    Decrypt(buf);
    std::span<const uint8_t> payload(buf.data() + kHeader, buf.size() - kHeader);
    if (GetLE32(buf.data() + kNonce) != Crc32(payload)) return std::nullopt;
    buf.erase(buf.begin(), buf.begin() + kHeader);
    return buf;
  }

 protected:
  virtual void Encrypt(std::span<uint8_t> b) = 0;
  virtual void Decrypt(std::span<uint8_t> b) = 0;
};

class CfbCrypt : public FramedCrypt {
 public:
  explicit CfbCrypt(std::unique_ptr<Block> b) : block_(std::move(b)) {}

 protected:
  void Encrypt(std::span<uint8_t> b) override {
    const size_t bs = block_->Size();
    std::array<uint8_t, 16> ks{};  // IV: zeros
    size_t i = 0;
    for (; i + bs <= b.size(); i += bs) {
      block_->Encrypt(ks.data());
      for (size_t j = 0; j < bs; ++j) ks[j] = b[i + j] ^= ks[j];
    }
    if (i < b.size()) {
      block_->Encrypt(ks.data());
      for (size_t j = 0; i + j < b.size(); ++j) b[i + j] ^= ks[j];
    }
  }
  void Decrypt(std::span<uint8_t> b) override {
    const size_t bs = block_->Size();
    std::array<uint8_t, 16> ks{}, next{};
    size_t i = 0;
    for (; i + bs <= b.size(); i += bs) {
      block_->Encrypt(ks.data());
      std::memcpy(next.data(), b.data() + i, bs);
      for (size_t j = 0; j < bs; ++j) b[i + j] ^= ks[j];
      ks = next;
    }
    if (i < b.size()) {
      block_->Encrypt(ks.data());
      for (size_t j = 0; i + j < b.size(); ++j) b[i + j] ^= ks[j];
    }
  }

 private:
  std::unique_ptr<Block> block_;
};

class NoneCrypt : public FramedCrypt {
 protected:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

class Salsa20Crypt : public FramedCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }

 protected:
  void Encrypt(std::span<uint8_t> b) override {
    if (b.size() <= 8) return;
    crypto_stream_salsa20_xor(b.data() + 8, b.data() + 8, b.size() - 8, b.data(), key_);
  }
  void Decrypt(std::span<uint8_t> b) override { Encrypt(b); }

 private:
  uint8_t key_[32];
};

class XorCrypt : public FramedCrypt {
 public:
  explicit XorCrypt(std::span<const uint8_t> key) : table_(1500) {
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                           reinterpret_cast<const uint8_t*>(kXorSalt), sizeof(kXorSalt) - 1, 32,
                           static_cast<int>(table_.size()), table_.data());
  }

 protected:
  void Encrypt(std::span<uint8_t> b) override {
    for (size_t i = 0; i < b.size() && i < table_.size(); ++i) b[i] ^= table_[i];
  }
  void Decrypt(std::span<uint8_t> b) override { Encrypt(b); }

 private:
  std::vector<uint8_t> table_;
};

class NullCrypt : public PacketCrypt {
 public:
  size_t Overhead() const override { return 0; }
  std::vector<uint8_t> Seal(std::span<const uint8_t> p) override { return {p.begin(), p.end()}; }
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> p) override {
    return std::vector<uint8_t>(p.begin(), p.end());
  }
};

class GcmCrypt : public PacketCrypt {
 public:
  static constexpr size_t kNonceSize = 12, kTag = 16;
  explicit GcmCrypt(std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    std::memcpy(key_, key.data(), 16);
  }
  ~GcmCrypt() override { EVP_CIPHER_CTX_free(ctx_); }
  size_t Overhead() const override { return kNonceSize + kTag; }
  std::vector<uint8_t> Seal(std::span<const uint8_t> p) override {
    std::vector<uint8_t> out(kNonceSize + p.size() + kTag);
    RandomBytes(out.data(), kNonceSize);
    int n = 0;
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_, out.data());
    EVP_EncryptUpdate(ctx_, out.data() + kNonceSize, &n, p.data(), static_cast<int>(p.size()));
    EVP_EncryptFinal_ex(ctx_, out.data() + kNonceSize + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonceSize + p.size());
    return out;
  }
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> c) override {
    if (c.size() < kNonceSize + kTag) return std::nullopt;
    const size_t len = c.size() - kNonceSize - kTag;
    std::vector<uint8_t> out(len);
    int n = 0;
    EVP_DecryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_, c.data());
    EVP_DecryptUpdate(ctx_, out.data(), &n, c.data() + kNonceSize, static_cast<int>(len));
    uint8_t tag[kTag];
    std::memcpy(tag, c.data() + kNonceSize + len, kTag);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, tag);
    if (EVP_DecryptFinal_ex(ctx_, out.data() + n, &n) != 1) return std::nullopt;
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  uint8_t key_[16];
};

void LoadLegacy() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
  });
}

std::unique_ptr<PacketCrypt> Cfb(std::unique_ptr<Block> b) {
  return std::make_unique<CfbCrypt>(std::move(b));
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

std::vector<uint8_t> DeriveKey(std::string_view passphrase) {
  std::vector<uint8_t> out(32);
  const std::string salt = KeySalt();
  PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                         reinterpret_cast<const uint8_t*>(salt.data()),
                         static_cast<int>(salt.size()), 4096, 32, out.data());
  return out;
}

bool KnownCrypt(std::string_view n) {
  for (const char* k : {"aes", "aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish",
                        "twofish", "cast5", "3des", "tea", "xtea", "xor", "sm4", "none", "null"}) {
    if (n == k) return true;
  }
  return false;
}

std::unique_ptr<PacketCrypt> NewPacketCrypt(std::string_view name, std::span<const uint8_t> key) {
  if (key.size() < 32) return nullptr;
  if (name == "null") return std::make_unique<NullCrypt>();
  if (name == "none") return std::make_unique<NoneCrypt>();
  if (name == "aes") return Cfb(std::make_unique<EvpBlock>(EVP_aes_256_ecb(), key.first(32)));
  if (name == "aes-128") return Cfb(std::make_unique<EvpBlock>(EVP_aes_128_ecb(), key.first(16)));
  if (name == "aes-192") return Cfb(std::make_unique<EvpBlock>(EVP_aes_192_ecb(), key.first(24)));
  if (name == "aes-128-gcm") return std::make_unique<GcmCrypt>(key.first(16));
  if (name == "sm4") return Cfb(std::make_unique<EvpBlock>(EVP_sm4_ecb(), key.first(16)));
  if (name == "3des") {
    return Cfb(std::make_unique<EvpBlock>(EVP_des_ede3_ecb(), key.first(24)));
  }
  if (name == "blowfish" || name == "cast5") {
    LoadLegacy();
    const bool bf = name == "blowfish";
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, bf ? "BF-ECB" : "CAST5-ECB", nullptr);
    if (!c) return nullptr;
    auto b = std::make_unique<EvpBlock>(c, key.first(bf ? 32 : 16));
    EVP_CIPHER_free(const_cast<EVP_CIPHER*>(c));
    return Cfb(std::move(b));
  }
  if (name == "twofish") return Cfb(std::make_unique<TwofishBlock>(key.first(32)));
  if (name == "tea") return Cfb(std::make_unique<TeaBlock>(key.first(16)));
  if (name == "xtea") return Cfb(std::make_unique<XteaBlock>(key.first(16)));
  if (name == "salsa20") return std::make_unique<Salsa20Crypt>(key.first(32));
  if (name == "xor") return std::make_unique<XorCrypt>(key.first(32));
  return nullptr;
}

}  // namespace quarl::kcptun
