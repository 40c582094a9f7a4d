// The primitives of the fingerprinting TLS client, over OpenSSL EVP: hashes,
// HKDF and the TLS 1.3 key-schedule labels, the TLS 1.2 PRF, record AEADs,
// key shares and signature schemes.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::crypto {
class VectorGCM;
}

namespace quarl::tls::crypto {

using Bytes = std::vector<uint8_t>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data);
Bytes HMAC(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes HKDFExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes HKDFExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 size_t len);
// HKDF-Expand-Label of TLS 1.3 ("tls13 " is prefixed to `label`).
Bytes ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t len);
// The TLS 1.2 PRF (P_hash of `md`).
Bytes PRF12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t len);
void Random(std::span<uint8_t> out);
// Overwrites secret bytes before they are released.
void Wipe(Bytes& b);

// The provider's implementation of `legacy` (EVP_aes_128_gcm() and the
// like), fetched once per process: a context set up with it skips OpenSSL's
// lookup of the algorithm on every initialisation. Ciphers not kept come
// back as given.
const EVP_CIPHER* Fetched(const EVP_CIPHER* legacy);

// One AEAD cipher suite's record cipher.
enum class Aead { kAES128GCM, kAES256GCM, kChaCha20Poly1305 };
size_t AeadKeyLen(Aead a);

class AeadCipher {
 public:
  AeadCipher(Aead a, std::span<const uint8_t> key);
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;
  bool ok() const { return ctx_ != nullptr || vector_ != nullptr; }
  // Appends ciphertext and the 16-byte tag of `plain` to `out`.
  bool Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> plain, Bytes& out);
  // The same for the plaintext `plain` followed by `more`.
  bool Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> plain, std::span<const uint8_t> more, Bytes& out);
  // Encrypts in place: `data` holds the plaintext followed by 16 bytes that
  // take the tag.
  bool SealInPlace(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                   std::span<uint8_t> data);
  // Bytes of a message sealed in place that are read from elsewhere: the
  // `len` bytes at offset `at` of the plaintext come from `data` (what is
  // in `data`'s place beforehand is overwritten by the ciphertext).
  struct Source {
    size_t at = 0;
    const uint8_t* data = nullptr;
    size_t len = 0;
  };
  // SealInPlace with `sources` (in order of `at`, not overlapping, within
  // the plaintext) read from where they are, never copied in first.
  bool SealInPlace(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                   std::span<uint8_t> data, std::span<const Source> sources);
  // The same into `out`, which has room for plain.size() + more.size() + 16
  // bytes: a caller that keeps its own buffer pays no zero-fill per record.
  bool SealTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> plain, std::span<const uint8_t> more, uint8_t* out);
  // Decrypts `sealed` (ciphertext + tag) into `out`; false on a bad tag.
  bool Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> sealed, Bytes& out);
  // The same into `out`, which has room for sealed.size() - 16 bytes (wiped
  // on a bad tag).
  bool OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, uint8_t* out);
  // The same with the plaintext's first out.size() bytes going to `out` and
  // the rest to `more` (room for sealed.size() - 16 - out.size() bytes).
  bool OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, std::span<uint8_t> out, uint8_t* more);

 private:
  bool Begin(bool encrypt, std::span<const uint8_t> nonce);
  bool OpenVector(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> sealed, std::span<uint8_t> out, uint8_t* more);
  const EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  // AES-GCM on vector instructions where the CPU has them (12-byte
  // nonces); the library's cipher otherwise.
  std::unique_ptr<quarl::crypto::VectorGCM> vector_;
  Bytes key_;
  int mode_ = 0;  // 1 sealing, 2 opening with the key set; 0 not set up
  size_t iv_len_ = 0;
};

// Named groups this client can compute a shared secret for.
inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kSecp521r1 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001d;
inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;  // ML-KEM-768 first, then X25519
inline constexpr uint16_t kX25519Kyber768Draft00 = 0x6399;  // X25519 first, then Kyber-768
// The two hybrids: an X25519 key with a post-quantum key beside it.
inline bool IsHybrid(uint16_t group) {
  return group == kX25519MLKEM768 || group == kX25519Kyber768Draft00;
}
bool GroupSupported(uint16_t group);

// Bytes wiped when released.
struct SecretBytes {
  Bytes b;
  SecretBytes() = default;
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes() { Wipe(b); }
};

// An ephemeral key for one group.
struct KeyShare {
  uint16_t group = 0;
  PKey key;              // the (EC)DH key (X25519 for the hybrids)
  SecretBytes mlkem_dk;  // a hybrid's ML-KEM-768 or Kyber-768 decapsulation key
  Bytes pub;             // the key_exchange bytes sent
};
Result<KeyShare> NewKeyShare(uint16_t group);
// The (EC)DHE shared secret with the peer's key_exchange bytes; fails on a
// malformed or degenerate peer key.
Result<Bytes> SharedSecret(const KeyShare& mine, std::span<const uint8_t> peer);

// Checks `sig` over `data` under signature scheme `scheme` with `key`.
// `tls13` refuses the PKCS#1 v1.5 schemes (allowed only in TLS 1.2).
Result<void> VerifySignature(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> data,
                             std::span<const uint8_t> sig, bool tls13);
// The first of `offered` (the peer's preference order) this key can sign
// with, if any.
std::optional<uint16_t> PickScheme(EVP_PKEY* key, std::span<const uint16_t> offered, bool tls13);
Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> data);

// A server's delegated credential (RFC 9345) checked against its leaf
// certificate: the key and scheme its CertificateVerify must then use.
struct DelegatedKey {
  PKey key;
  uint16_t scheme = 0;
};
Result<DelegatedKey> VerifyDelegatedCredential(X509* leaf, std::span<const uint8_t> dc,
                                               std::span<const uint16_t> allowed,
                                               std::chrono::system_clock::time_point now);

// Certificate compression algorithms (zlib 1, brotli 2, zstd 3): `data`
// inflated to exactly `length` bytes, or an error.
Result<Bytes> Decompress(uint16_t algorithm, std::span<const uint8_t> data, size_t length);

}  // namespace quarl::tls::crypto
