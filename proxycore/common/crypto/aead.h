// Authenticated ciphers behind one small interface, 16-byte tags, no
// associated data beyond what the caller passes:
//
//   auto a = crypto::NewAESGCM(key);              // Result<AEADPtr>
//   a.value()->Seal(out, nonce, plaintext);        // out: plaintext.size() + 16 bytes
//   bool ok = a.value()->Open(out, nonce, sealed); // out: sealed.size() - 16 bytes
//
// Sealing and opening may work in place (out and in starting at the same
// byte). An AEAD object holds a cipher context: one task uses it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "proxycore/common/error/error.h"

namespace quarl::crypto {

class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return 16; }
  // Writes in.size() + 16 bytes to out.
  virtual void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                    std::span<const uint8_t> ad = {}) = 0;
  // Writes in.size() - 16 bytes to out; false when the tag does not match
  // (out then holds nothing usable).
  virtual bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                    std::span<const uint8_t> ad = {}) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

// The message of an authentication failure, and the error callers return
// for it.
inline constexpr const char* kOpenFailed = "cipher: message authentication failed";
inline const Error ErrOpenFailed = Error::Sentinel(kOpenFailed);

// "crypto/aes: invalid key size N" unless the key has 16, 24 or 32 bytes.
Result<AEADPtr> NewAESGCM(std::span<const uint8_t> key);
Result<AEADPtr> NewAESCCM(std::span<const uint8_t> key);  // 12-byte nonce
// "key size error: need 32 bytes" unless the key has 32 bytes.
Result<AEADPtr> NewChaCha20Poly1305(std::span<const uint8_t> key);
Result<AEADPtr> NewXChaCha20Poly1305(std::span<const uint8_t> key);
Result<AEADPtr> NewChaCha8Poly1305(std::span<const uint8_t> key);
Result<AEADPtr> NewXChaCha8Poly1305(std::span<const uint8_t> key);

// "key size error: need N bytes".
Error KeySizeError(size_t need);

// AES on single 16-byte blocks (the separate headers of newer protocols).
class AESBlock {
 public:
  static Result<AESBlock> New(std::span<const uint8_t> key);
  AESBlock(AESBlock&&) noexcept;
  AESBlock& operator=(AESBlock&&) noexcept;
  ~AESBlock();
  void Encrypt(uint8_t* out, const uint8_t* in) const;
  void Decrypt(uint8_t* out, const uint8_t* in) const;

 private:
  AESBlock() = default;
  void* enc_ = nullptr;
  void* dec_ = nullptr;
};

namespace internal {
// The ChaCha-Poly1305 construction with any round count (20 matches the
// standard ciphers, which is how it is checked).
AEADPtr NewChaChaPoly1305(int rounds, std::span<const uint8_t> key, bool extended);
// The RFC 8439 Poly1305 tag over `ad` and `ct` (each padded to 16 bytes,
// then both lengths) under the 32-byte one-time key.
void Poly1305AEADTag(uint8_t* tag, const uint8_t* poly_key, std::span<const uint8_t> ct,
                     std::span<const uint8_t> ad);
}  // namespace internal

// Fills `out` from the system's secure random source.
void RandomBytes(std::span<uint8_t> out);

}  // namespace quarl::crypto
