// ML-KEM-768 (FIPS 203), the post-quantum half of the X25519MLKEM768 key
// share: key generation from a 64-byte seed, encapsulation and implicitly
// rejecting decapsulation. Hashes and XOFs come from OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::tls::mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

struct KeyPair {
  std::vector<uint8_t> ek;  // 1184 bytes
  std::vector<uint8_t> dk;  // 2400 bytes (expanded form)
};

// KeyGen_internal(d, z) of a 64-byte seed d || z.
KeyPair KeyGen(std::span<const uint8_t, 64> seed);
// Encaps_internal with the 32-byte message `m`: (shared secret, ciphertext).
// Fails when `ek` has the wrong size or a coefficient not below q.
Result<std::pair<std::array<uint8_t, 32>, std::vector<uint8_t>>> Encaps(
    std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);
// Decaps_internal; a wrong ciphertext gives the implicit-rejection secret.
// Fails only on sizes.
Result<std::array<uint8_t, 32>> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

}  // namespace quarl::tls::mlkem
