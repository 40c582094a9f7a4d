// ChaCha key streams with any round count (8 and 20 are used), HChaCha for
// the extended-nonce forms, and the ChaCha8-Poly1305 AEADs that libraries
// do not offer.
//
//   crypto::ChaCha ks(20, key, nonce12);      // RFC 8439 layout, counter 0
//   ks.XorKeyStream(out, in);                 // continues across calls
//
// A key stream keeps producing bytes past a block-counter overflow: the
// counter wraps (8-byte nonces carry a 64-bit counter, 12-byte ones 32 bits).
//
// 20 rounds run on OpenSSL's ChaCha20 (vectorised); other round counts, and
// `Impl::kPortable`, on the portable code here. Both give the same stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quarl::crypto {

class ChaCha {
 public:
  enum class Impl { kAuto, kPortable };

  // `nonce` is 8 bytes (original layout, 64-bit counter), 12 bytes (RFC 8439)
  // or 24 bytes (XChaCha: HChaCha of the first 16 makes the key, the last 8
  // follow four zero bytes as an RFC 8439 nonce).
  ChaCha(int rounds, std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce,
         uint64_t counter = 0, Impl impl = Impl::kAuto);
  ~ChaCha();
  ChaCha(const ChaCha&) = delete;
  ChaCha& operator=(const ChaCha&) = delete;

  // dst may equal src; both of the same length.
  void XorKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src);

 private:
  void Refill();
  void StartEvp();
  void XorEvp(uint8_t* dst, const uint8_t* src, size_t n);

  int rounds_;
  bool long_counter_;
  std::array<uint32_t, 16> state_{};
  std::array<uint8_t, 64> block_{};
  size_t used_ = 64;
  // The OpenSSL form: its counter carries into the next word, so a 32-bit
  // counter is restarted at its wrap by hand (`until_wrap_` bytes away).
  EVP_CIPHER_CTX* evp_ = nullptr;
  uint64_t until_wrap_ = 0;
};

// HChaCha (rounds as given) of a 32-byte key and a 16-byte input.
std::array<uint8_t, 32> HChaCha(int rounds, std::span<const uint8_t, 32> key,
                                std::span<const uint8_t, 16> input);

}  // namespace quarl::crypto
