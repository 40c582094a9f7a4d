// The TUN stack kinds, read from the profile's TUN `stack` key.
//
//   constant::TUNStack s;
//   if (auto r = constant::UnmarshalText("GVISOR", s); r) String(s);   // "gVisor"
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/constant/metadata.h"

namespace quarl::constant {

enum class TUNStack : int64_t {
  kGvisor = 0,  // the userspace packet stack
  kSystem = 1,
  kMixed = 2,
};
// "gVisor", "System", "Mixed"; "unknown" for any other number.
std::string_view String(TUNStack s);
inline std::string_view MarshalText(TUNStack s) { return String(s); }

inline const Error ErrInvalidTUNStack = Error::Sentinel("invalid tun stack");

// "gvisor", "system" or "mixed" in any letter case; else ErrInvalidTUNStack,
// leaving the target unchanged.
Result<TUNStack> ParseTUNStack(std::string_view text);
Result<void> UnmarshalText(std::string_view text, TUNStack& out);

void to_json(nlohmann::json& j, TUNStack s);
void from_json(const nlohmann::json& j, TUNStack& s);  // throws std::invalid_argument

}  // namespace quarl::constant

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::TUNStack)
