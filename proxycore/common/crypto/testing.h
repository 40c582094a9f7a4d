// Helpers of the cipher tests: hex in and out, both AES implementations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/crypto/aes_round.h"

namespace quarl::crypto::testing {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Hex digits to bytes; spaces are skipped, case does not matter.
inline Bytes Unhex(std::string_view h) {
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  Bytes out;
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = val(c);
    } else {
      out.push_back(uint8_t(hi << 4 | val(c)));
      hi = -1;
    }
  }
  return out;
}

// Runs `f` with the AES-NI code (where the processor has it), then with
// the portable code.
template <class F>
void WithBothAESImplementations(F f) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable AES rounds" : "native AES rounds");
    internal::UsePortableAESForTesting(portable);
    f();
  }
  internal::UsePortableAESForTesting(false);
}

}  // namespace quarl::crypto::testing
