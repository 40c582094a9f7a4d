// ChaCha key streams with any round count (8 and 20 are used), HChaCha for
// the extended-nonce forms, and the ChaCha8-Poly1305 AEADs that libraries
// do not offer.
//
//   crypto::ChaCha ks(20, key, nonce12);      // RFC 8439 layout, counter 0
//   ks.XorKeyStream(out, in);                 // continues across calls
//
// A key stream keeps producing bytes past a block-counter overflow: the
// counter wraps (8-byte nonces carry a 64-bit counter, 12-byte ones 32 bits).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarl::crypto {

class ChaCha {
 public:
  // `nonce` is 8 bytes (original layout, 64-bit counter), 12 bytes (RFC 8439)
  // or 24 bytes (XChaCha: HChaCha of the first 16 makes the key, the last 8
  // follow four zero bytes as an RFC 8439 nonce).
  ChaCha(int rounds, std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce,
         uint64_t counter = 0);
  ~ChaCha();

  // dst may equal src; both of the same length.
  void XorKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src);

 private:
  void Refill();

  int rounds_;
  bool long_counter_;
  std::array<uint32_t, 16> state_{};
  std::array<uint8_t, 64> block_{};
  size_t used_ = 64;
};

// HChaCha (rounds as given) of a 32-byte key and a 16-byte input.
std::array<uint8_t, 32> HChaCha(int rounds, std::span<const uint8_t, 32> key,
                                std::span<const uint8_t, 16> input);

}  // namespace quarl::crypto
