// Small helpers shared by the core: content hashes, a per-process string hash,
// profile-value conversion and string reversal.
//
//   utils::HashType h = utils::MakeHash(content);   // MD5 of the content
//   if (!h.Equal(previous)) Reload();
//   uint64_t k = utils::MapHash("proxy-a");          // stable within this process
//   auto list = utils::ToStringSlice(node);          // "a" -> {"a"}, [1, b] -> {"1", "b"}
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"

namespace YAML {
class Node;
}

namespace quarl::utils {

inline const Error ErrInvalidHashLength = Error::Sentinel("invalid hash length");
inline const Error ErrValueFormat = Error::Sentinel("value format error, must be string or array");

// The MD5 digest of a resource's content; all zero means "no hash".
class HashType {
 public:
  static constexpr size_t kLen = 16;
  HashType() = default;

  bool Equal(const HashType& o) const { return md5_ == o.md5_; }
  std::array<uint8_t, kLen> Bytes() const { return md5_; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hex digits (either case). A length other than 32 (or 33) gives
  // ErrInvalidHashLength; a bad digit or an odd length another error. The
  // digest is unchanged on failure.
  Result<void> UnmarshalText(std::string_view text);
  std::array<uint8_t, kLen> MarshalBinary() const { return md5_; }
  // Exactly 16 bytes, else ErrInvalidHashLength.
  Result<void> UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr size_t Len() { return kLen; }
  bool IsValid() const;

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  friend HashType MakeHash(std::span<const uint8_t> data);
  std::array<uint8_t, kLen> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

// Lower-case hex MD5 of `data`.
std::string Md5Hex(std::string_view data);

// A 64-bit hash of `s` under a seed drawn once per process.
uint64_t MapHash(std::string_view s);

// A profile value that is one text or a list of values, as texts (numbers in
// decimal, booleans as true/false); anything else, null included, fails with
// ErrValueFormat.
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& v);
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& v);

// The characters (code points) of `s` in reverse order; each invalid UTF-8
// byte counts as one U+FFFD.
std::string Reverse(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string_view TrimSpace(std::string_view s);

}  // namespace quarl::utils
