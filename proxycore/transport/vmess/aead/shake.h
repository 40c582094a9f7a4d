// SHAKE128 as an endless byte stream (FIPS 202): the length masks and
// padding sizes of the VMess body draw from it two bytes at a time, for as
// long as the connection lives.
//
//   vmess::Shake128Stream s(iv);     // absorbs iv once
//   uint16_t m = s.NextU16();         // big-endian pair of the next bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarl::vmess {

class Shake128Stream {
 public:
  explicit Shake128Stream(std::span<const uint8_t> seed);
  void Read(std::span<uint8_t> out);
  uint16_t NextU16() {
    uint8_t b[2];
    Read(b);
    return uint16_t(b[0] << 8 | b[1]);
  }

 private:
  static constexpr size_t kRate = 168;
  void Permute();
  std::array<uint64_t, 25> st_{};
  std::array<uint8_t, kRate> block_{};
  size_t pos_ = kRate;  // bytes of block_ already handed out
};

}  // namespace quarl::vmess
