// Base64 encoding (RFC 4648).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarl::crypto {

// `in` in base64, padded with '='; `url` takes the URL-safe alphabet
// ('-' and '_' for '+' and '/').
inline std::string Base64Encode(std::span<const uint8_t> in, bool url = false) {
  static constexpr char kStd[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alpha = url ? kURL : kStd;
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alpha[(v >> s) & 63]);
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alpha[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace quarl::crypto
