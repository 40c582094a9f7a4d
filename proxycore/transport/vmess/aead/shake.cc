#include "proxycore/transport/vmess/aead/shake.h"

#include <cstring>

namespace quarl::vmess {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void Shake128Stream::Permute() {
  auto& a = st_;
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      uint64_t tmp = a[j];
      a[j] = Rotl(t, kRotations[i]);
      t = tmp;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
}

Shake128Stream::Shake128Stream(std::span<const uint8_t> seed) {
  uint8_t buf[kRate];
  while (seed.size() >= kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) st_[i] ^= Load64(seed.data() + 8 * i);
    Permute();
    seed = seed.subspan(kRate);
  }
  std::memset(buf, 0, sizeof buf);
  std::memcpy(buf, seed.data(), seed.size());
  buf[seed.size()] ^= 0x1f;
  buf[kRate - 1] ^= 0x80;
  for (size_t i = 0; i < kRate / 8; ++i) st_[i] ^= Load64(buf + 8 * i);
}

void Shake128Stream::Read(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (pos_ == kRate) {
      Permute();
      for (size_t i = 0; i < kRate / 8; ++i) Store64(block_.data() + 8 * i, st_[i]);
      pos_ = 0;
    }
    size_t n = std::min(out.size(), kRate - pos_);
    std::memcpy(out.data(), block_.data() + pos_, n);
    pos_ += n;
    out = out.subspan(n);
  }
}

}  // namespace quarl::vmess
