// The traffic and expiry figures a subscription server reports in its
// "subscription-userinfo" response header, as the provider listing shows them.
//
//   auto info = provider::NewSubscriptionInfo("upload=1; download=2; total=3; expire=4");
//   info.Total;                     // 3
//   nlohmann::json j = info;        // {"Upload":1,"Download":2,"Total":3,"Expire":4}
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"

namespace quarl::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;  // as the server writes it

  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: a value that does not parse is logged and left at 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// A decimal integer, or a number with fraction or exponent truncated toward
// zero; else "failed to parse value '<text>'".
Result<int64_t> ParseSubscriptionValue(std::string_view text);

void to_json(nlohmann::json& j, const SubscriptionInfo& info);
void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& info);

}  // namespace quarl::provider
