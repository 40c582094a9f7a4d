#include "proxycore/adapter/provider/subscription/subscription.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "proxycore/log/log.h"

namespace quarl::provider {

Result<int64_t> ParseSubscriptionValue(std::string_view text) {
  auto fail = [&] { return Unexpected(Errorf("failed to parse value '{}'", text)); };
  if (text.empty()) return fail();
  std::string_view digits = text;
  bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);  // from_chars takes only '-'
  if (!digits.empty() && !(plus && digits.front() == '-')) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size()) return v;
  }
  // Decimal fractions and exponents; hex floats, "inf" and "nan" are not
  // numbers a server writes here.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return fail();
    }
  }
  std::string s(text);
  char* stop = nullptr;
  double d = std::strtod(s.c_str(), &stop);
  if (stop != s.c_str() + s.size() || !std::isfinite(d)) return fail();
  d = std::trunc(d);
  // Out of range saturates rather than wrapping into a nonsense figure.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  text.reserve(header.size());
  for (char c : header) {
    if (c == ' ') continue;
    text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    start = end + 1;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = part.substr(0, eq);
    auto value = ParseSubscriptionValue(part.substr(eq + 1));
    if (!value) {
      log::Warnln("[Provider] get subscription-userinfo: {}", value.error().Message());
      continue;
    }
    if (key == "upload") {
      info.Upload = *value;
    } else if (key == "download") {
      info.Download = *value;
    } else if (key == "total") {
      info.Total = *value;
    } else if (key == "expire") {
      info.Expire = *value;
    }
  }
  return info;
}

template <class J>
static void ToJson(J& j, const SubscriptionInfo& info) {
  j = J{{"Upload", info.Upload},
        {"Download", info.Download},
        {"Total", info.Total},
        {"Expire", info.Expire}};
}
void to_json(nlohmann::json& j, const SubscriptionInfo& info) { ToJson(j, info); }
void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& info) { ToJson(j, info); }

}  // namespace quarl::provider
