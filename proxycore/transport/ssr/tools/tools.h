// Small helpers shared by the ShadowsocksR obfuscations and protocols:
// digests and HMACs, the checksums of their frames, the RC4 key stream, the
// xorshift128+ generator whose draws both ends recompute, and the two random
// sources (secure bytes, fast pseudo-random sizes).
//
//   auto mac = tools::HmacMD5(key, frame);          // 16 bytes
//   tools::XorShift128Plus g; g.InitFromBin(hash);  // same draws as the peer
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::ssr::tools {

using Bytes = std::vector<uint8_t>;

Bytes HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes MD5Sum(std::span<const uint8_t> data);
Bytes SHA1Sum(std::span<const uint8_t> data);
uint32_t Crc32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes r(a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

inline void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void PutBE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LE64(const uint8_t* p) { return uint64_t(LE32(p)) | uint64_t(LE32(p + 4)) << 32; }

// Appends n bytes from the system's secure random source.
void PutRandom(Bytes& b, size_t n);
// The process-wide fast pseudo-random source: 64 bits; a number in [0, n).
uint64_t FastRand64();
inline int RandIntn(int n) { return n <= 0 ? 0 : int(FastRand64() % uint64_t(n)); }
// Uniform in [0, 1) with 53 random bits.
double RandFloat();

class XorShift128Plus {
 public:
  uint64_t Next();
  void InitFromBin(std::span<const uint8_t> bin);
  void InitFromBinAndLength(std::span<const uint8_t> bin, int n);
  uint64_t s0 = 0, s1 = 0;
};

// The RC4 key stream of `key`.
class RC4 {
 public:
  explicit RC4(std::span<const uint8_t> key);
  ~RC4();
  RC4(const RC4&) = delete;
  RC4& operator=(const RC4&) = delete;
  void XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarl::ssr::tools
