// The lattice core under ML-KEM-768 (FIPS 203): its public-key encryption
// scheme K-PKE, which the round-3 Kyber-768 submission shares byte for byte.
// The two KEMs differ only in the hashing around it (kyber.h, mlkem.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "proxycore/component/tls/mlkem.h"

namespace quarl::tls::mlkem::internal {

// The encoded secret vector, the first part of a decapsulation key.
inline constexpr size_t kPKESecretKeySize = 1152;

// K-PKE key generation from the matrix seed rho and the noise seed sigma:
// the encapsulation key (encoded t-hat, then rho) and the encoded s-hat.
void PKEKeyGen(std::span<const uint8_t, 32> rho, std::span<const uint8_t, 32> sigma,
               std::span<uint8_t, kEncapsulationKeySize> ek,
               std::span<uint8_t, kPKESecretKeySize> sk);
// K-PKE encryption of the 32-byte message `m` with the coins `r`.
std::vector<uint8_t> PKEEncrypt(std::span<const uint8_t, kEncapsulationKeySize> ek,
                                std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r);
// K-PKE decryption.
std::array<uint8_t, 32> PKEDecrypt(std::span<const uint8_t, kPKESecretKeySize> sk,
                                   std::span<const uint8_t, kCiphertextSize> ct);
// Whether every 12-bit coefficient of the key is below q (and its size right).
bool EncapsulationKeyValid(std::span<const uint8_t> ek);

}  // namespace quarl::tls::mlkem::internal
