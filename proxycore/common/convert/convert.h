// Share-link subscriptions: turns a list of proxy links (ss://, vmess://,
// vless://, trojan://, ..., often base64-encoded as a whole) into proxy
// entries shaped like the profile's `proxies` items, ready for ParseProxy.
//
//   auto entries = convert::ConvertsV2Ray(body);   // Result<std::vector<Value>>
//   if (!entries) return Unexpected(entries.error());
//   for (const auto& e : *entries) ParseProxy(e.AsMap());
//
// Links that do not convert are skipped with a log line naming their
// scheme (never the link, which carries secrets). Also here: the base64
// helpers and the user-agent and host randomisers of the VLESS outbound.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/structure/value.h"

namespace quarl::convert {

inline const Error ErrFormatInvalid = Error::Sentinel("convert v2ray subscribe error: format invalid");

// Entries in line order; ErrFormatInvalid when no line converted.
Result<std::vector<structure::Value>> ConvertsV2Ray(std::string_view content);

// The decoded content when it is base64 (standard alphabet, padded or not,
// line breaks ignored), else the input unchanged.
std::string DecodeBase64(std::string_view data);
// Standard alphabet unpadded, then padded.
Result<std::string> tryDecodeBase64(std::string_view data);
// By length: standard then URL-safe alphabet, unpadded for lengths that are
// not a multiple of 4, padded otherwise.
Result<std::string> TryDecodeBase64(std::string_view text);

// Refuses a Shadowsocks method name the core does not know, or a 2022
// method whose password is not base64 keys of the method's key size.
Result<void> VerifyMethod(std::string_view method, std::string_view password);

// One of 250 Chrome user-agent texts, uniformly at random.
std::string RandUserAgent();
// Sets "User-Agent" to RandUserAgent() when the header has none.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);
// A random CDN-looking host name.
std::string RandHost();

namespace internal {
// The user-agent and host-suffix lists.
const std::vector<std::string>& UserAgents();
const std::vector<std::string>& HostSuffixes();
// "name", then "name-01", "name-02", ... for repeats.
std::string UniqueName(std::unordered_map<std::string, int>& names, const std::string& name);
}  // namespace internal

}  // namespace quarl::convert
