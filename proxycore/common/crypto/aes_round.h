// The AES round function on its own, for ciphers built from AES rounds
// rather than from AES: every round is a full one (SubBytes, ShiftRows,
// MixColumns, then the round key added), as the x86 AESENC instruction does
// it. AES-NI is used when the processor has it, table-free portable code
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarl::crypto::internal {

using Block16 = uint8_t[16];

// Runs `n` full rounds over `state` in place, round r keyed by keys[r].
void AESRounds(uint8_t* state, const Block16* keys, size_t n);

// The portable rounds, whatever the processor has (tests compare both).
void AESRoundsPortable(uint8_t* state, const Block16* keys, size_t n);

// True when AESRounds (and the ciphers with AES-NI code of their own) use
// AES-NI.
bool HaveAESNI();

// Makes HaveAESNI false while on, so that tests run the portable code on
// machines with AES-NI too.
void UsePortableAESForTesting(bool on);

}  // namespace quarl::crypto::internal
