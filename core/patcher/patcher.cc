#include "core/patcher/patcher.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/patcher/landing.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/component/trie/domain.h"

namespace quarl::patcher {

namespace {

// Public resolvers reached by address, so resolving them needs no DNS.
const std::vector<std::string> kPublicDoH = {"https://1.1.1.1/dns-query",
                                             "https://8.8.8.8/dns-query"};
const std::string_view kPublicResolverIPs[] = {"1.1.1.1", "8.8.8.8"};
// Domestic resolvers for direct traffic when the profile names none of its
// own.
const std::vector<std::string> kDomesticDoH = {"https://doh.pub/dns-query",
                                               "https://dns.alidns.com/dns-query"};
// A secure origin under .invalid (RFC 6761): no web page can have it, so no
// page may script the controller.
constexpr std::string_view kNoOrigin = "https://quarl.invalid";

const std::vector<std::string> kLanAllowedIPs = {
    "127.0.0.0/8",    "::1/128",        "10.0.0.0/8", "172.16.0.0/12",
    "192.168.0.0/16", "169.254.0.0/16", "fc00::/7",   "fe80::/10"};
const std::string_view kBypassPrefixes[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                            "169.254.0.0/16", "100.64.0.0/10", "224.0.0.0/4"};

bool IsOneOf(std::string_view s, std::string_view allowed_punct) {
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed_punct.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A value JSON cannot hold (NaN or an infinity), named as the writer's error.
std::optional<std::string> Unwritable(const Value& v) {
  if (v.IsFloat() && !std::isfinite(v.AsFloat())) {
    double f = v.AsFloat();
    return fmt::format("unsupported value: {}", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf");
  }
  if (v.IsList()) {
    for (const Value& e : v.AsList()) {
      if (auto m = Unwritable(e)) return m;
    }
  } else if (v.IsMap()) {
    for (const auto& e : v.AsMap()) {
      if (auto m = Unwritable(e.value)) return m;
    }
  }
  return std::nullopt;
}

// How the DNS section names a server: an IPv6 literal needs brackets before
// a "#" suffix can follow it.
std::string NameServerText(std::string_view server) {
  std::string_view addr = server.substr(0, server.find('%'));
  if (auto a = netip::Addr::Parse(addr); a && a->Is6()) return fmt::format("[{}]", server);
  return std::string(server);
}

void Forced(ValueMap& root, const PatchOptions& opts) {
  for (std::string_view key :
       {"port", "socks-port", "redir-port", "tproxy-port", "tun", "external-ui", "external-ui-url",
        "external-controller-tls", "external-controller-unix", "external-doh-server"}) {
    Remove(root, key);
  }
  root.Set("log-level", "silent");
  for (std::string_view key : {"listeners", "tunnels", "ss-config", "vmess-config", "tuic-server",
                               "authentication", "skip-auth-prefixes"}) {
    Remove(root, key);
  }
  // A subscription must not set the machine's clock.
  if (ValueMap* ntp = MapAt(root, "ntp")) {
    RemoveFolded(*ntp, "write-to-system");
    ntp->Set("write-to-system", false);
  }
  if (opts.FindProcess) root.Set("find-process-mode", "always");
  if (opts.NoHistory) {
    ValueMap profile;
    if (ValueMap* existing = MapAt(root, "profile")) profile = std::move(*existing);
    profile.Set("store-fake-ip", false);
    root.Set("profile", Value(std::move(profile)));
  }
  if (opts.MixedPort >= 1) {
    root.Set("mixed-port", opts.MixedPort);
  } else {
    Remove(root, "mixed-port");
  }
  // The DNS section is decoded ignoring letter case, so every spelling of
  // `listen` goes: no DNS server listens for other machines.
  if (ValueMap* dns = MapAt(root, "dns")) RemoveFolded(*dns, "listen");
  root.Set("ipv6", false);
  if (ValueMap* dns = MapAt(root, "dns")) dns->Set("ipv6", false);
}

void HostChoices(ValueMap& root, const PatchOptions& opts) {
  if (opts.SecureDNS) {
    ApplySecureDNS(root);
    if (ValueMap* dns = MapAt(root, "dns")) dns->Set("ipv6", false);
  }
  std::string_view range = TrimSpace(opts.FakeIPRange);
  if (!range.empty() && netip::Prefix::Parse(range)) {
    if (ValueMap* dns = MapAt(root, "dns")) dns->Set("fake-ip-range", range);
  }
  if (!opts.ExternalController.empty()) root.Set("external-controller", opts.ExternalController);
  if (!opts.Mode.empty()) root.Set("mode", opts.Mode);
  if (opts.Secret) root.Set("secret", *opts.Secret);
  root.Set("allow-lan", opts.AllowLAN);
  if (opts.AllowLAN) {
    root.Set("bind-address", "*");
  } else {
    Remove(root, "bind-address");
  }
  ValueMap cors;
  cors.Append("allow-origins", TextList({std::string(kNoOrigin)}));
  cors.Append("allow-private-network", false);
  root.Set("external-controller-cors", Value(std::move(cors)));
  root.Set("lan-allowed-ips", TextList(kLanAllowedIPs));
  Remove(root, "lan-disallowed-ips");
  if (opts.LowMemory) ApplyLowMemory(root);
}

}  // namespace

void ApplySecureDNS(ValueMap& root) {
  ValueMap dns;
  if (ValueMap* existing = MapAt(root, "dns")) dns = std::move(*existing);

  std::vector<std::string> kept;
  if (const Value::List* ns = ListAt(dns, "nameserver")) {
    for (const Value& s : *ns) {
      if (!s.IsString()) continue;
      bool public_resolver = false;
      for (std::string_view ip : kPublicResolverIPs) {
        public_resolver = public_resolver || s.AsString().find(ip) != std::string::npos;
      }
      if (!public_resolver) kept.push_back(s.AsString());
    }
  }
  if (kept.empty()) kept = kDomesticDoH;

  dns.Set("enable", true);
  if (!dns.Find("enhanced-mode")) dns.Set("enhanced-mode", "fake-ip");
  dns.Set("respect-rules", true);
  dns.Set("nameserver", TextList(kPublicDoH));
  dns.Set("proxy-server-nameserver", TextList(kept));
  dns.Set("direct-nameserver", TextList(kept));

  if (const Value::List* filter = ListAt(dns, "fake-ip-filter"); filter && !filter->empty()) {
    ValueMap policy;
    if (ValueMap* existing = MapAt(dns, "nameserver-policy")) policy = std::move(*existing);
    for (const Value& f : *filter) {
      if (!f.IsString() || f.AsString().empty() || !IsOneOf(f.AsString(), ".-_*+")) continue;
      if (!policy.Find(f.AsString())) policy.Append(f.AsString(), TextList(kept));
    }
    if (!policy.empty()) dns.Set("nameserver-policy", Value(std::move(policy)));
  }
  // Fallback servers would be asked outside the rules; every spelling goes.
  RemoveFolded(dns, "fallback");
  RemoveFolded(dns, "fallback-filter");
  root.Set("dns", Value(std::move(dns)));
}

void ApplyLowMemory(ValueMap& root) {
  if (Value::List* groups = ListAt(root, "proxy-groups")) {
    for (Value& g : *groups) {
      if (!g.IsMap()) continue;
      const std::string* type = TextAt(g.AsMap(), "type");
      if (!type || (*type != "url-test" && *type != "fallback" && *type != "load-balance")) {
        continue;
      }
      g.AsMap().Set("lazy", true);
      const Value* interval = g.AsMap().Find("interval");
      bool integer = interval && (interval->IsInt() || interval->IsUint());
      if (!integer || (interval->IsInt() && interval->AsInt() < 1800)) {
        g.AsMap().Set("interval", int64_t{1800});
      }
    }
  }
  if (Value::List* proxies = ListAt(root, "proxies")) {
    for (Value& p : *proxies) {
      if (!p.IsMap()) continue;
      const std::string* type = TextAt(p.AsMap(), "type");
      if (!type || *type != "anytls") continue;
      p.AsMap().Set("idle-session-check-interval", int64_t{6});
      p.AsMap().Set("idle-session-timeout", int64_t{6});
      p.AsMap().Set("min-idle-session", int64_t{0});
    }
  }
  if (ValueMap* dns = MapAt(root, "dns")) RemoveFolded(*dns, "listen");
  root.Set("tcp-concurrent", false);
  root.Set("disable-keep-alive", true);
}

void ApplyLocalBypass(ValueMap& root, const LocalBypass& bypass) {
  std::vector<std::string> lines;
  if (bypass.Lan) {
    for (std::string_view p : kBypassPrefixes)
      lines.push_back(fmt::format("IP-CIDR,{},DIRECT,no-resolve", p));
  }
  std::vector<std::string> domains;
  for (const std::string& d : bypass.Domains) {
    std::string clean = trie::ToLowerASCII(TrimSpace(d));
    size_t b = clean.find_first_not_of('.');
    clean = b == std::string::npos ? "" : clean.substr(b, clean.find_last_not_of('.') - b + 1);
    if (clean.empty() || !IsOneOf(clean, ".-_")) continue;
    lines.push_back(fmt::format("DOMAIN-SUFFIX,{},DIRECT", clean));
    domains.push_back(std::move(clean));
  }
  if (!lines.empty()) {
    Value::List rules;
    for (auto& l : lines) rules.emplace_back(std::move(l));
    if (Value::List* existing = ListAt(root, "rules")) {
      for (Value& r : *existing) rules.push_back(std::move(r));
    }
    root.Set("rules", Value(std::move(rules)));
  }

  ValueMap* dns = MapAt(root, "dns");
  if (!dns || (domains.empty() && bypass.Servers.empty())) return;
  if (!domains.empty()) {
    Value::List filter;
    if (Value::List* existing = ListAt(*dns, "fake-ip-filter")) filter = std::move(*existing);
    for (const auto& d : domains) filter.emplace_back("+." + d);
    dns->Set("fake-ip-filter", Value(std::move(filter)));
  }
  std::vector<std::string> servers;
  for (const std::string& s : bypass.Servers) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) servers.push_back(NameServerText(t) + "#DIRECT");
  }
  if (servers.empty()) return;
  ValueMap policy;
  if (ValueMap* existing = MapAt(*dns, "nameserver-policy")) policy = std::move(*existing);
  for (const auto& d : domains) policy.Set("+." + d, TextList(servers));
  if (bypass.Lan) {
    std::vector<std::string> zones = {"10.in-addr.arpa", "168.192.in-addr.arpa",
                                      "254.169.in-addr.arpa"};
    for (int n = 16; n <= 31; ++n) zones.push_back(fmt::format("{}.172.in-addr.arpa", n));
    for (const auto& z : zones) policy.Set("+." + z, TextList(servers));
  }
  dns->Set("nameserver-policy", Value(std::move(policy)));
}

std::string PatchConfig(std::string_view profile, std::string_view options) {
  auto opts = ParseOptions(options);
  if (!opts) return "error: bad options: " + opts.error().Message();
  auto doc = yaml::Load(profile);
  if (!doc) return "error: bad yaml: " + doc.error().Message();
  if (!doc->IsMap() || !doc->AsMap().Find("proxies")) {
    return "error: not a quarl config (no proxies)";
  }
  ValueMap& root = doc->AsMap();

  Forced(root, *opts);
  HostChoices(root, *opts);
  auto landing = InjectLandingNodes(root, *opts);
  InjectNodesIntoGroups(root, landing);
  PositionLandingNodes(root, landing, *opts);
  EnsureGlobalGroup(root);
  InjectCustomRules(root, *opts);
  if (opts->LocalBypass) ApplyLocalBypass(root, *opts->LocalBypass);

  if (auto bad = Unwritable(*doc)) return "error: marshal: " + *bad;
  std::string out;
  try {
    out = structure::ToJson(*doc).dump();
  } catch (const nlohmann::json::exception& e) {
    return "error: marshal: " + JsonMessage(e);
  }
  // The host stores the answer as the core's YAML file, so it must read back:
  // the YAML reader refuses keys over 1024 characters once escaped and
  // deeper nesting than any profile needs, both of which JSON allows.
  if (auto back = yaml::Load(out); !back) return "error: marshal: " + back.error().Message();
  return out;
}

}  // namespace quarl::patcher
