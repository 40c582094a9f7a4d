#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "proxycore/constant/adapters.h"
#include "proxycore/constant/dns.h"
#include "proxycore/constant/rule.h"
#include "proxycore/constant/tun.h"

namespace quarl::constant {

namespace {

template <typename E, size_t N>
std::string_view Lookup(E v, const std::array<std::string_view, N>& names,
                        std::string_view fallback) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return fallback;
  return names[static_cast<size_t>(i)];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The index of `text` in `names` among the first `accepted` entries, after
// lowering it; -1 when absent.
template <size_t N>
int64_t Find(std::string_view text, const std::array<std::string_view, N>& names,
             size_t accepted = N) {
  std::string lower = Lower(text);
  for (size_t i = 0; i < accepted && i < N; ++i) {
    if (names[i] == lower) return static_cast<int64_t>(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 35> kRuleTypeNames = {
    "Domain",
    "DomainSuffix",
    "DomainKeyword",
    "DomainRegex",
    "DomainWildcard",
    "GeoSite",
    "GeoIP",
    "SrcGeoIP",
    "IPASN",
    "SrcIPASN",
    "IPCIDR",
    "SrcIPCIDR",
    "IPSuffix",
    "SrcIPSuffix",
    "SrcPort",
    "DstPort",
    "InPort",
    "DSCP",
    "InUser",
    "InName",
    "InType",
    "ProcessName",
    "ProcessPath",
    "ProcessNameRegex",
    "ProcessPathRegex",
    "ProcessNameWildcard",
    "ProcessPathWildcard",
    "RuleSet",
    "Network",
    "Uid",
    "SubRules",
    "Match",
    "AND",
    "OR",
    "NOT",
};

constexpr std::array<std::string_view, 27> kAdapterTypeNames = {
    "Direct",       "Reject",   "RejectDrop", "Compatible", "Pass",        "Dns",
    "Relay",        "Selector", "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks",
    "ShadowsocksR", "Snell",    "Socks5",     "Http",       "Vmess",       "Vless",
    "Trojan",       "Hysteria", "Hysteria2",  "WireGuard",  "Tuic",        "Ssh",
    "Mieru",        "AnyTLS",   "Sudoku",
};

constexpr std::array<std::string_view, 4> kDNSModeTexts = {"normal", "fake-ip", "redir-host",
                                                           "hosts"};
// "hosts" is set by the resolver only; a profile cannot ask for it.
constexpr size_t kDNSModeParsable = 3;

constexpr std::array<std::string_view, 5> kDNSPreferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeTexts = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kTUNStackNames = {"gVisor", "System", "Mixed"};
constexpr std::array<std::string_view, 3> kTUNStackTexts = {"gvisor", "system", "mixed"};

template <typename E>
Result<void> Assign(Result<E> parsed, E& out) {
  if (!parsed) return Unexpected(parsed.error());
  out = *parsed;
  return {};
}

template <typename E>
void FromJSON(const nlohmann::json& j, E& out) {
  auto r = UnmarshalText(j.get<std::string>(), out);
  if (!r) throw std::invalid_argument(r.error().Message());
}

}  // namespace

std::string_view String(RuleType t) { return Lookup(t, kRuleTypeNames, "Unknown"); }

std::string_view String(AdapterType t) { return Lookup(t, kAdapterTypeNames, "Unknown"); }

std::string_view String(DNSPrefer p) { return Lookup(p, kDNSPreferTexts, "dual"); }

std::string_view String(FilterMode m) { return Lookup(m, kFilterModeTexts, "unknown"); }

std::string_view String(TUNStack s) { return Lookup(s, kTUNStackNames, "unknown"); }

Result<DNSMode> ParseDNSMode(std::string_view text) {
  auto i = Find(text, kDNSModeTexts, kDNSModeParsable);
  if (i < 0) return Unexpected(ErrInvalidMode);
  return static_cast<DNSMode>(i);
}

DNSPrefer ParseDNSPrefer(std::string_view text) {
  auto i = Find(text, kDNSPreferTexts);
  return i < 0 ? DNSPrefer::kDualStack : static_cast<DNSPrefer>(i);
}

Result<FilterMode> ParseFilterMode(std::string_view text) {
  auto i = Find(text, kFilterModeTexts);
  if (i < 0) return Unexpected(ErrInvalidMode);
  return static_cast<FilterMode>(i);
}

Result<TUNStack> ParseTUNStack(std::string_view text) {
  auto i = Find(text, kTUNStackTexts);
  if (i < 0) return Unexpected(ErrInvalidTUNStack);
  return static_cast<TUNStack>(i);
}

Result<void> UnmarshalText(std::string_view text, DNSMode& out) {
  return Assign(ParseDNSMode(text), out);
}
Result<void> UnmarshalText(std::string_view text, DNSPrefer& out) {
  out = ParseDNSPrefer(text);
  return {};
}
Result<void> UnmarshalText(std::string_view text, FilterMode& out) {
  return Assign(ParseFilterMode(text), out);
}
Result<void> UnmarshalText(std::string_view text, TUNStack& out) {
  return Assign(ParseTUNStack(text), out);
}

void to_json(nlohmann::json& j, DNSMode m) { j = MarshalText(m); }
void from_json(const nlohmann::json& j, DNSMode& m) { FromJSON(j, m); }
void to_json(nlohmann::json& j, DNSPrefer p) { j = MarshalText(p); }
void from_json(const nlohmann::json& j, DNSPrefer& p) { FromJSON(j, p); }
void to_json(nlohmann::json& j, FilterMode m) { j = MarshalText(m); }
void from_json(const nlohmann::json& j, FilterMode& m) { FromJSON(j, m); }
void to_json(nlohmann::json& j, TUNStack s) { j = MarshalText(s); }
void from_json(const nlohmann::json& j, TUNStack& s) { FromJSON(j, s); }

}  // namespace quarl::constant
