// The Rabbit stream cipher (RFC 4503: 128-bit key, 64-bit IV) and
// rabbit128-poly1305, Rabbit in the RFC 8439 AEAD construction: the first
// 32 key-stream bytes under the nonce key Poly1305, the data is XORed with
// the key stream that follows, the tag covers AD and ciphertext each padded
// to 16 bytes and then both lengths.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// 16-byte key, 8-byte nonce (Rabbit's IV); "key size error: need 16 bytes".
Result<AEADPtr> NewRabbitPoly1305(std::span<const uint8_t> key);

namespace internal {

class Rabbit {
 public:
  // `iv` is empty (the key-only form) or 8 bytes.
  Rabbit(std::span<const uint8_t, 16> key, std::span<const uint8_t> iv);
  ~Rabbit();
  // XORs the next in.size() key-stream bytes into `in`, giving `out` (may be
  // the same bytes).
  void XorKeyStream(uint8_t* out, const uint8_t* in, size_t n);

 private:
  void Next();
  void Refill();
  std::array<uint32_t, 8> x_{}, c_{};
  uint32_t carry_ = 0;
  uint8_t block_[16] = {};
  size_t used_ = 16;
};

}  // namespace internal
}  // namespace quarl::crypto
