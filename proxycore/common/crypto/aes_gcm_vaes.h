// AES-128-GCM and AES-256-GCM on 256-bit vectors (VAES and VPCLMULQDQ with AVX2): two
// blocks per instruction for the counter mode and for GHASH, whose
// sixteen-block groups are reduced once each. Where the CPU lacks those
// instructions the factories give nothing and the library's AES-GCM is
// used.
//
//   auto gcm = NewFastAES128GCM(key);   // nullptr: not on this CPU
//   if (!gcm) gcm = std::move(*crypto::NewAESGCM(key));
//
// Beside the AEAD calls, the two halves of GCM are open to callers that
// gather a message from several places (record layers): the counter mode
// from any byte of the message, and the tag over a finished ciphertext.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

class VectorGCM : public AEAD {
 public:
  // n bytes of the message under `nonce` from byte `offset` on, from `in`
  // to `out` (the same or apart, not overlapping otherwise): sealing and
  // opening alike.
  virtual void Crypt(std::span<const uint8_t, 12> nonce, size_t offset, const uint8_t* in,
                     uint8_t* out, size_t n) const = 0;
  // The 16-byte tag of ciphertext `ct` with additional data `ad`.
  virtual void Tag(uint8_t* tag, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
                   std::span<const uint8_t> ct) const = 0;
};

// A 12-byte nonce and 16-byte tag, as the library's; nullptr where this CPU
// lacks the instructions.
std::unique_ptr<VectorGCM> NewVectorAES128GCM(std::span<const uint8_t, 16> key);
std::unique_ptr<VectorGCM> NewVectorAES256GCM(std::span<const uint8_t, 32> key);
inline AEADPtr NewFastAES128GCM(std::span<const uint8_t, 16> key) {
  return NewVectorAES128GCM(key);
}

}  // namespace quarl::crypto
