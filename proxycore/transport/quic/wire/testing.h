// Hex helpers for the wire tests and fuzz targets.
#pragma once

#include <string_view>

#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::wire::testing {

inline Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    i += 2;
  }
  return out;
}

}  // namespace quarl::quic::wire::testing
