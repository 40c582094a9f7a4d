// LEA, the 128-bit block cipher of KS X 3246 / ISO/IEC 29192-2, and LEA in
// GCM (12-byte nonce, 16-byte tag, as AES-GCM).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// "crypto/lea: invalid key size N" unless the key has 16, 24 or 32 bytes.
Result<AEADPtr> NewLEAGCM(std::span<const uint8_t> key);

namespace internal {

// A 128-bit block cipher's encryption direction.
class Block128 {
 public:
  virtual ~Block128() = default;
  virtual void Encrypt(uint8_t* out, const uint8_t* in) const = 0;
};

// GCM with a 12-byte nonce and a 16-byte tag over `block`.
Result<AEADPtr> NewGCM(std::unique_ptr<const Block128> block);

class LEA final : public Block128 {
 public:
  // `key` has 16, 24 or 32 bytes.
  explicit LEA(std::span<const uint8_t> key);
  ~LEA() override;
  void Encrypt(uint8_t* out, const uint8_t* in) const override;

 private:
  uint32_t rk_[32][6];
  int rounds_;
};

}  // namespace internal
}  // namespace quarl::crypto
