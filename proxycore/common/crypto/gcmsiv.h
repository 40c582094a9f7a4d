// AES-GCM-SIV (nonce-misuse-resistant AES-GCM): 16- or 32-byte key, 12-byte
// nonce, 16-byte tag, behind the AEAD interface of aead.h.
//
//   auto a = crypto::NewAESGCMSIV(key);
#pragma once

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// "crypto/aes: invalid key size N" unless the key has 16 or 32 bytes.
Result<AEADPtr> NewAESGCMSIV(std::span<const uint8_t> key);

namespace internal {
// POLYVAL of whole 16-byte blocks, continuing from the accumulator `s`;
// `portable` forces the portable multiplication (tests check both).
void Polyval(const uint8_t h[16], uint8_t s[16], std::span<const uint8_t> blocks, bool portable);
// Whether POLYVAL uses the CPU's carry-less multiplication.
bool PolyvalHardware();
// The cipher with POLYVAL forced portable.
Result<AEADPtr> NewAESGCMSIVPortable(std::span<const uint8_t> key);
}  // namespace internal

}  // namespace quarl::crypto
