// Kyber-768 as submitted to the third round of the NIST competition
// (version 3.02): the post-quantum half of the X25519Kyber768Draft00 key
// share (0x6399) of Chrome 115-130. Keys, ciphertexts and the lattice core
// are those of ML-KEM-768; the hashing around them differs: no domain byte
// in key generation, the encapsulation coins hashed before use, and the
// shared secret taken through SHAKE256 together with the ciphertext's hash.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/tls/mlkem.h"

namespace quarl::tls::kyber {

inline constexpr size_t kPublicKeySize = 1184;
inline constexpr size_t kSecretKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

using KeyPair = mlkem::KeyPair;

// Key generation from 64 random bytes: the 32 key-generation coins, then
// the 32-byte secret used on a failed decapsulation.
KeyPair KeyGen(std::span<const uint8_t, 64> coins);
// Encapsulation with 32 random bytes: (shared secret, ciphertext). Fails on
// a public key of the wrong size or with a coefficient not below q.
Result<std::pair<std::array<uint8_t, 32>, std::vector<uint8_t>>> Encaps(
    std::span<const uint8_t> pk, std::span<const uint8_t, 32> coins);
// Decapsulation; a wrong ciphertext gives the implicit-rejection secret.
// Fails only on sizes.
Result<std::array<uint8_t, 32>> Decaps(std::span<const uint8_t> sk, std::span<const uint8_t> ct);

}  // namespace quarl::tls::kyber
