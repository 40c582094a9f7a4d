// TUN, sniffer and authentication settings.

#include <cctype>

#include <fmt/format.h>

#include "proxycore/common/utils/ranges.h"
#include "proxycore/config/config.h"
#include "proxycore/log/log.h"

namespace quarl::config {
namespace {

Result<sniffer::PortRanges> ParsePorts(const StringList& ports) {
  std::vector<std::string_view> items(ports.begin(), ports.end());
  return utils::internal::ParseItems<uint16_t>(items);
}

std::optional<constant::sniffer::Type> SnifferType(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto t : {constant::sniffer::Type::kTLS, constant::sniffer::Type::kHTTP,
                 constant::sniffer::Type::kQUIC}) {
    if (upper == constant::sniffer::String(t)) return t;
  }
  return std::nullopt;
}

}  // namespace

void ParseTun(const RawTun& raw, General& general, const config::DNS* dns) {
  netip::Prefix range = *netip::Prefix::Parse("198.18.0.1/16");
  if (dns && dns->FakeIPRange && dns->FakeIPRange->IsValid()) range = *dns->FakeIPRange;
  Tun tun;
  static_cast<RawTun&>(tun) = raw;
  tun.Inet4Address = {netip::Prefix(range.addr(), 30)};
  general.Tun = std::move(tun);
}

Result<std::shared_ptr<sniffer::Config>> ParseSniffer(const RawSniffer& raw,
                                                      const RuleProviderMap& providers) {
  auto out = std::make_shared<sniffer::Config>();
  out->Enable = raw.Enable;
  out->ForceDnsMapping = raw.ForceDnsMapping;
  out->ParsePureIp = raw.ParsePureIp;
  auto not_found = [](std::string_view name) {
    return Unexpected(Error(fmt::format("not find the sniffer[{}]", name)));
  };
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = ParsePorts(entry.Ports);
      if (!ports) return Unexpected(ports.error());
      auto t = SnifferType(name);
      if (!t) return not_found(name);
      out->Sniffers[*t] = {.OverrideDest = entry.OverrideDest.value_or(raw.OverrideDest),
                           .Ports = std::move(*ports)};
    }
  } else {
    if (raw.Enable && raw.Sniffing && !raw.Sniffing->empty()) {
      log::Warnln("Deprecated: Use Sniff instead");
    }
    auto ports = ParsePorts(raw.Ports);
    if (!ports) return Unexpected(ports.error());
    for (const std::string& name : raw.Sniffing.value_or(StringList{})) {
      auto t = SnifferType(name);
      if (!t) return not_found(name);
      out->Sniffers[*t] = {.OverrideDest = raw.OverrideDest, .Ports = *ports};
    }
  }
  auto wrap = [](std::string_view key, const Error& e) {
    return Unexpected(Error(fmt::format("error in {}, error:{}", key, e.Message()), e));
  };
  auto force = ParseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", providers);
  if (!force) return wrap("force-domain", force.error());
  out->ForceDomain = std::move(*force);
  auto src =
      ParseIPCIDR(raw.SkipSrcAddress.value_or(StringList{}), "sniffer.skip-src-address", providers);
  if (!src) return wrap("skip-src-address", src.error());
  out->SkipSrcAddress = std::move(*src);
  auto dst =
      ParseIPCIDR(raw.SkipDstAddress.value_or(StringList{}), "sniffer.skip-dst-address", providers);
  if (!dst) return wrap("skip-dst-address", dst.error());
  out->SkipDstAddress = std::move(*dst);
  auto skip = ParseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", providers);
  if (!skip) return wrap("skip-domain", skip.error());
  out->SkipDomain = std::move(*skip);
  return out;
}

std::vector<AuthUser> ParseAuthentication(const StringList& entries) {
  std::vector<AuthUser> out;
  for (const std::string& e : entries) {
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    out.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return out;
}

}  // namespace quarl::config
