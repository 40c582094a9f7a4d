#include "proxycore/common/crypto/chacha.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <sodium.h>

namespace quarl::crypto {
namespace {

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d ^= a;
  d = Rotl(d, 16);
  c += d;
  b ^= c;
  b = Rotl(b, 12);
  a += b;
  d ^= a;
  d = Rotl(d, 8);
  c += d;
  b ^= c;
  b = Rotl(b, 7);
}
void Rounds(std::array<uint32_t, 16>& x, int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
}
void InitState(std::array<uint32_t, 16>& s, const uint8_t* key) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
}

}  // namespace

std::array<uint8_t, 32> HChaCha(int rounds, std::span<const uint8_t, 32> key,
                                std::span<const uint8_t, 16> input) {
  std::array<uint32_t, 16> x;
  InitState(x, key.data());
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(input.data() + 4 * i);
  Rounds(x, rounds);
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  sodium_memzero(x.data(), sizeof(x));
  return out;
}

ChaCha::ChaCha(int rounds, std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce,
               uint64_t counter, Impl impl)
    : rounds_(rounds), long_counter_(nonce.size() == 8) {
  if (nonce.size() == 24) {
    auto sub = HChaCha(rounds, key, std::span<const uint8_t, 16>(nonce.data(), 16));
    InitState(state_, sub.data());
    sodium_memzero(sub.data(), sub.size());
    state_[12] = uint32_t(counter);
    state_[13] = 0;
    state_[14] = Load32(nonce.data() + 16);
    state_[15] = Load32(nonce.data() + 20);
  } else {
    InitState(state_, key.data());
    if (long_counter_) {
      state_[12] = uint32_t(counter);
      state_[13] = uint32_t(counter >> 32);
      state_[14] = Load32(nonce.data());
      state_[15] = Load32(nonce.data() + 4);
    } else {
      state_[12] = uint32_t(counter);
      state_[13] = Load32(nonce.data());
      state_[14] = Load32(nonce.data() + 4);
      state_[15] = Load32(nonce.data() + 8);
    }
  }
  if (rounds == 20 && impl == Impl::kAuto) {
    evp_ = EVP_CIPHER_CTX_new();
    if (evp_) StartEvp();
  }
}

ChaCha::~ChaCha() {
  EVP_CIPHER_CTX_free(evp_);  // cleanses its key
  sodium_memzero(state_.data(), sizeof(state_));
  sodium_memzero(block_.data(), block_.size());
}

// Keys OpenSSL's ChaCha20 with the state's key and its 16-byte block
// counter + nonce words, as they stand.
void ChaCha::StartEvp() {
  uint8_t key[32], iv[16];
  for (int i = 0; i < 8; ++i) Store32(key + 4 * i, state_[4 + i]);
  for (int i = 0; i < 4; ++i) Store32(iv + 4 * i, state_[12 + i]);
  // Fetched once: an implicit fetch on every start is a provider lookup.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (!cipher || EVP_EncryptInit_ex(evp_, cipher, nullptr, key, iv) != 1) {
    EVP_CIPHER_CTX_free(evp_);  // the portable code carries on
    evp_ = nullptr;
  }
  sodium_memzero(key, sizeof(key));
  // OpenSSL carries a block-counter overflow into the next word: right for
  // the 64-bit counter; a 32-bit one wraps to 0 instead.
  until_wrap_ = long_counter_ ? UINT64_MAX : ((uint64_t{1} << 32) - state_[12]) * 64;
}

void ChaCha::XorEvp(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0) {
    size_t take = std::min<uint64_t>({n, until_wrap_, size_t{1} << 30});
    int out = 0;
    EVP_EncryptUpdate(evp_, dst, &out, src, static_cast<int>(take));
    dst += take;
    src += take;
    n -= take;
    until_wrap_ -= take;
    if (until_wrap_ == 0) {
      state_[12] = 0;
      StartEvp();
      if (!evp_) {  // the portable code takes over at block 0
        used_ = 64;
        XorKeyStream({dst, n}, {src, n});
        return;
      }
    }
  }
}

void ChaCha::Refill() {
  std::array<uint32_t, 16> x = state_;
  Rounds(x, rounds_);
  for (int i = 0; i < 16; ++i) Store32(block_.data() + 4 * i, x[i] + state_[i]);
  if (++state_[12] == 0 && long_counter_) ++state_[13];
  used_ = 0;
}

void ChaCha::XorKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (evp_) {
    XorEvp(dst.data(), src.data(), src.size());
    return;
  }
  size_t i = 0;
  while (i < src.size()) {
    if (used_ == 64) Refill();
    // A run without a branch per byte, which the compiler vectorises.
    size_t take = std::min<size_t>(64 - used_, src.size() - i);
    const uint8_t* ks = block_.data() + used_;
    for (size_t k = 0; k < take; ++k) dst[i + k] = src[i + k] ^ ks[k];
    used_ += take;
    i += take;
  }
}

}  // namespace quarl::crypto
