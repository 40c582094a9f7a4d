// AEGIS-128L and AEGIS-256 with 16-byte tags, behind the AEAD interface of
// aead.h:
//
//   auto a = crypto::NewAEGIS128L(key);   // 16-byte key and nonce
//   auto b = crypto::NewAEGIS256(key);    // 32-byte key and nonce
//
// The AES round runs on the CPU's AES instructions where it has them, on a
// portable table-driven round elsewhere.
#pragma once

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// "key size error: need N bytes" for any other key length.
Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key);
Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key);

namespace internal {
// Both variants with either tag length the construction defines (16 or 32),
// on the portable round when `portable`, else on the best the CPU has:
// `tag` receives tag_len bytes; with `decrypt` the input is ciphertext.
// Exposed so that tests check both rounds and both tag lengths.
enum class AegisVariant { k128L, k256 };
void AegisCrypt(AegisVariant v, bool portable, const uint8_t* key, const uint8_t* nonce,
                std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out,
                uint8_t* tag, size_t tag_len, bool decrypt);
// Whether the CPU's AES instructions are used.
bool AegisHardware();
}  // namespace internal

}  // namespace quarl::crypto
