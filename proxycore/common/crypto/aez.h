// AEZ v5 (the CAESAR submission) as an AEAD the way the submission's AEAD
// interface has it: a 48-byte key, a 12-byte nonce, a 16-byte tag, the
// associated data always one string of the tweak (an empty one too).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {

// "key size error: need 48 bytes" unless the key has 48 bytes.
Result<AEADPtr> NewAEZ(std::span<const uint8_t> key);

namespace internal {

inline constexpr size_t kAEZTag = 16;

// AEZ encryption with a tweak of several AD strings, as the published
// vectors have it: msg.size() + 16 bytes.
std::vector<uint8_t> AEZSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const std::span<const uint8_t>> ad,
                             std::span<const uint8_t> msg);

}  // namespace internal

}  // namespace quarl::crypto
