// Deoxys-II-256-128 (the CAESAR final portfolio's Deoxys v1.41): the
// Deoxys-BC-384 tweakable block cipher on AES rounds in the Deoxys-II
// nonce-misuse-resistant mode. 32-byte key, 15-byte nonce, 16-byte tag.
#pragma once

#include <cstdint>
#include <span>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// "key size error: need 32 bytes" unless the key has 32 bytes.
Result<AEADPtr> NewDeoxysII256(std::span<const uint8_t> key);

}  // namespace quarl::crypto
