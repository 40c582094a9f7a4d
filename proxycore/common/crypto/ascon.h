// Ascon-128 and Ascon-128a (Ascon v1.2): 16-byte key, nonce and tag, behind
// the AEAD interface of aead.h.
//
//   auto a = crypto::NewAscon128(key);    // 8-byte rate
//   auto b = crypto::NewAscon128a(key);   // 16-byte rate, more rounds between blocks
#pragma once

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// "key size error: need 16 bytes" for any other key length.
Result<AEADPtr> NewAscon128(std::span<const uint8_t> key);
Result<AEADPtr> NewAscon128a(std::span<const uint8_t> key);

}  // namespace quarl::crypto
