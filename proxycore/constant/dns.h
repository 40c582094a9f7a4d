// The DNS-related enumerations of the profile: how a destination was
// resolved (`DNSMode`, declared with `Metadata`), which answer family is
// preferred (`DNSPrefer`) and how the fake-IP filter list applies
// (`FilterMode`). The profile, JSON and the controller use their text forms:
//
//   constant::DNSMode mode = constant::DNSMode::kNormal;
//   if (auto r = constant::UnmarshalText("Fake-IP", mode); !r) ...   // "invalid mode"
//   constant::MarshalText(mode);                                     // "fake-ip"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/constant/metadata.h"

namespace quarl::constant {

enum class DNSPrefer : int64_t {
  kDualStack = 0,
  kIPv4Only = 1,
  kIPv6Only = 2,
  kIPv4Prefer = 3,
  kIPv6Prefer = 4,
};
// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" for any other.
std::string_view String(DNSPrefer p);

enum class FilterMode : int64_t {
  kBlackList = 0,
  kWhiteList = 1,
  kRule = 2,
};
// "blacklist", "whitelist", "rule"; "unknown" for any other number.
std::string_view String(FilterMode m);

inline const Error ErrInvalidMode = Error::Sentinel("invalid mode");

// The text forms; they never fail.
inline std::string_view MarshalText(DNSMode m) { return String(m); }
inline std::string_view MarshalText(DNSPrefer p) { return String(p); }
inline std::string_view MarshalText(FilterMode m) { return String(m); }

// Texts are compared in lower case. DNSMode accepts "normal", "fake-ip" and
// "redir-host" (not "hosts", which only the resolver sets) and FilterMode its
// three names; anything else fails with ErrInvalidMode. DNSPrefer never fails:
// an unknown text is dual. On failure the target keeps its value.
Result<DNSMode> ParseDNSMode(std::string_view text);
DNSPrefer ParseDNSPrefer(std::string_view text);
Result<FilterMode> ParseFilterMode(std::string_view text);
Result<void> UnmarshalText(std::string_view text, DNSMode& out);
Result<void> UnmarshalText(std::string_view text, DNSPrefer& out);
Result<void> UnmarshalText(std::string_view text, FilterMode& out);

// JSON reads and writes the text forms; reading a bad text throws
// std::invalid_argument (inside a JSON decode, as nlohmann's own errors do).
void to_json(nlohmann::json& j, DNSMode m);
void from_json(const nlohmann::json& j, DNSMode& m);
void to_json(nlohmann::json& j, DNSPrefer p);
void from_json(const nlohmann::json& j, DNSPrefer& p);
void to_json(nlohmann::json& j, FilterMode m);
void from_json(const nlohmann::json& j, FilterMode& m);

// An HTTP version as its ALPN token; the DNS-over-HTTPS client keeps its list
// of allowed versions in it and chooses the other values itself.
using HTTPVersion = std::string;
inline constexpr std::string_view kHTTPVersion3 = "h3";

}  // namespace quarl::constant

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::DNSPrefer)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::FilterMode)
