// The `dns` section: server address grammar, nameserver policy, fake-IP
// filter and pools, fallback filter, and the matcher lists the sniffer reuses.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/rules/common/address.h"
#include "proxycore/rules/parser.h"

namespace quarl::config {
namespace {

using constant::provider::RuleBehavior;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// The part of a "geosite:a,b" / "rule-set:x" entry after its first colon, up
// to a second one.
std::string_view AfterPrefix(std::string_view s) {
  s = s.substr(s.find(':') + 1);
  return s.substr(0, s.find(':'));
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    size_t c = s.find(',', pos);
    out.emplace_back(s.substr(pos, c == std::string_view::npos ? c : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return out;
}

struct Url {
  std::string scheme, userinfo, host, path, query, fragment;  // host keeps its port
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Unexpected(Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3))));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// scheme://[userinfo@]host[:port][/path][?query][#fragment]
Result<Url> ParseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Unexpected(Error("missing protocol scheme"));
  u.scheme = Lower(text.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }
  std::string_view rest = text.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto frag = Unescape(rest.substr(h + 1));
    if (!frag) return Unexpected(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' ||
        c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return Unexpected(Error(fmt::format("invalid character \"{}\" in host name", c)));
    }
  }
  // A port must be digits; an IPv6 literal must be bracketed.
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected(Error("missing ']' in host"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Unexpected(Error(fmt::format("invalid port \"{}\" after host", after)));
      }
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      return Unexpected(Error(fmt::format("invalid port \":{}\" after host", port)));
    }
  }
  u.host = authority;
  return u;
}

// Host and port of "host:port" / "[v6]:port"; the message of a failure
// names what is wrong.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) {
    return Unexpected(Error(fmt::format("address {}: {}", hp, why)));
  };
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    std::string_view after = hp.substr(close + 1);
    if (after.empty()) return err("missing port in address");
    if (after[0] != ':') return err("unexpected ']' in address");
    std::string_view host = hp.substr(1, close - 1);
    return std::pair<std::string, std::string>(host, after.substr(1));
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  if (hp.find(':') != colon) return err("too many colons in address");
  return std::pair<std::string, std::string>(hp.substr(0, colon), hp.substr(colon + 1));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view def) {
  auto hp = SplitHostPort(host);
  if (!hp) {
    if (hp.error().Message().find("missing port in address") == std::string::npos) {
      return Unexpected(hp.error());
    }
    hp = SplitHostPort(fmt::format("{}:{}", host, def));
    if (!hp) return Unexpected(hp.error());
  }
  return JoinHostPort(hp->first, hp->second);
}

std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::Addr::Parse(server)) {
    return ip->Is4() ? fmt::format("udp://{}", server) : fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

constexpr std::string_view kRcodes[] = {"refused",      "success",        "name_error",
                                        "format_error", "server_failure", "not_implemented"};

// A domain matcher over a domain or classical rule provider.
class RuleSetDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit RuleSetDomainMatcher(RuleProviderPtr p) : p_(std::move(p)) {}
  bool MatchDomain(std::string_view domain) const override {
    constant::Metadata m;
    m.Host = std::string(domain);
    return p_->Match(m, constant::RuleMatchHelper{});
  }

 private:
  RuleProviderPtr p_;
};

class RuleSetIpMatcher final : public constant::IpMatcher {
 public:
  explicit RuleSetIpMatcher(RuleProviderPtr p) : p_(std::move(p)) {}
  bool MatchIp(const netip::Addr& ip) const override {
    constant::Metadata m;
    m.DstIP = ip;
    return p_->Match(m, constant::RuleMatchHelper{});
  }

 private:
  RuleProviderPtr p_;
};

class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainSetMatcher(std::unique_ptr<trie::DomainSet> s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view domain) const override { return s_ && s_->Has(domain); }

 private:
  std::unique_ptr<trie::DomainSet> s_;
};

class CidrMatcher final : public constant::IpMatcher {
 public:
  explicit CidrMatcher(std::unique_ptr<cidr::IpCidrSet> s) : s_(std::move(s)) {}
  bool MatchIp(const netip::Addr& ip) const override { return s_->MatchIp(ip); }

 private:
  std::unique_ptr<cidr::IpCidrSet> s_;
};

Result<DomainMatcherPtr> ParseDomainRuleSet(std::string_view name, std::string_view setting,
                                            const RuleProviderMap& providers) {
  auto it = providers.find(std::string(name));
  if (it == providers.end()) return Unexpected(Error(fmt::format("not found rule-set: {}", name)));
  RuleBehavior b = it->second->Behavior();
  if (b == RuleBehavior::kIPCIDR) {
    return Unexpected(
        Error(fmt::format("rule provider type error, except domain,actual {}", String(b))));
  }
  if (b == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain domain rule", name, String(b));
  }
  (void)setting;
  return std::make_shared<RuleSetDomainMatcher>(it->second);
}

Result<IpMatcherPtr> ParseIPRuleSet(std::string_view name, const RuleProviderMap& providers) {
  auto it = providers.find(std::string(name));
  if (it == providers.end()) return Unexpected(Error(fmt::format("not found rule-set: {}", name)));
  RuleBehavior b = it->second->Behavior();
  if (b == RuleBehavior::kDomain) {
    return Unexpected(
        Error(fmt::format("rule provider type error, except ipcidr,actual {}", String(b))));
  }
  if (b == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain ip rule", name, String(b));
  }
  return std::make_shared<RuleSetIpMatcher>(it->second);
}

Result<DomainMatcherPtr> GeoSiteMatcher(std::string_view name) {
  auto r = rules::common::NewGEOSITE(name, "");
  if (!r) return Unexpected(r.error());
  auto g = std::dynamic_pointer_cast<rules::common::GEOSITE>(*r);
  if (!g) return Unexpected(Error("geosite matcher unavailable"));
  return DomainMatcherPtr(g);
}

Error PrefixError(std::string_view text) {
  return Error(fmt::format("netip.ParsePrefix(\"{}\"): invalid prefix", text));
}

// The host name a server is reached at, when it has one: fake addresses
// given to it would make the resolver dial itself.
std::optional<std::string> ServerHostName(const NameServer& ns) {
  std::string host;
  if (ns.Net.empty() || ns.Net == "tcp" || ns.Net == "tcp-tls" || ns.Net == "quic") {
    auto hp = SplitHostPort(ns.Addr);
    if (!hp) return std::nullopt;
    host = hp->first;
  } else if (ns.Net == "https") {
    auto u = ParseUrl(ns.Addr);
    if (!u) return std::nullopt;
    auto hp = SplitHostPort(u->host);
    host = hp ? hp->first : u->host;
  } else {
    return std::nullopt;  // dhcp, system, rcode: no host of their own
  }
  if (host.empty() || netip::Addr::Parse(host)) return std::nullopt;
  return host;
}

Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const StringList& lines,
                                                        const RuleProviderMap& providers) {
  using constant::RuleType;
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto fail = [&](const std::string& what) {
      return Unexpected(Error(fmt::format("dns.fake-ip-filter[{}] [{}] error: {}", i, line, what)));
    };
    auto p = rules::common::ParseRulePayload(line, true);
    std::string action = Lower(p.target);
    if (action != "fake-ip" && action != "real-ip") {
      return fail(fmt::format("invalid action '{}', must be 'fake-ip' or 'real-ip'", action));
    }
    if (p.type == "RULE-SET") {
      auto it = providers.find(p.payload);
      if (it == providers.end()) return fail(fmt::format("rule-set '{}' not found", p.payload));
      RuleBehavior b = it->second->Behavior();
      if (b == RuleBehavior::kIPCIDR) {
        return fail(fmt::format("rule-set behavior is {}, must be domain or classical", String(b)));
      }
      if (b == RuleBehavior::kClassical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", p.payload,
                    String(b));
      }
    }
    auto r = rules::ParseRule(p.type, p.payload, action, p.params, nullptr);
    if (!r) return fail(r.error().Message());
    switch ((*r)->RuleType()) {
      case RuleType::kDomain:
      case RuleType::kDomainSuffix:
      case RuleType::kDomainKeyword:
      case RuleType::kDomainRegex:
      case RuleType::kDomainWildcard:
      case RuleType::kGeoSite:
      case RuleType::kRuleSet:
      case RuleType::kMatch:
        break;
      default:
        return fail(
            fmt::format("rule type '{}' not supported, only domain-based rules allowed", p.type));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<Policy>> ParseNameServerPolicy(const ValueMap& policy,
                                                  const RuleProviderMap& providers,
                                                  bool respect_rules, bool prefer_h3) {
  std::vector<Policy> out;
  for (const auto& [key, value] : policy) {
    StringList servers;
    if (value.IsString()) {
      servers.push_back(value.AsString());
    } else if (value.IsList()) {
      for (const Value& v : value.AsList()) {
        if (!v.IsString()) return Unexpected(Error("value format error, must be string or array"));
        servers.push_back(v.AsString());
      }
    } else {
      return Unexpected(Error("value format error, must be string or array"));
    }
    auto ns = ParseNameServer(servers, respect_rules, prefer_h3);
    if (!ns) return Unexpected(ns.error());

    std::vector<std::string> patterns;
    auto prefix_of = [](std::string_view k) -> std::string {
      if (HasPrefixFold(k, "geosite:")) return "geosite:";
      if (HasPrefixFold(k, "rule-set:")) return "rule-set:";
      return "";
    };
    std::string prefix = prefix_of(key);
    if (key.find(',') != std::string::npos) {
      if (!prefix.empty()) {
        for (const std::string& n : SplitComma(AfterPrefix(key))) patterns.push_back(prefix + n);
      } else {
        patterns = SplitComma(key);
      }
    } else if (!prefix.empty()) {
      patterns.push_back(prefix + key.substr(prefix.size()));
    } else {
      patterns.push_back(key);
    }
    for (const std::string& pat : patterns) {
      Policy p{.Domain = pat, .Matcher = nullptr, .NameServers = *ns};
      if (pat.starts_with("rule-set:")) {
        auto m = ParseDomainRuleSet(pat.substr(9), "dns.nameserver-policy", providers);
        if (!m) return Unexpected(m.error());
        p.Matcher = *m;
        p.Domain.clear();
      } else if (pat.starts_with("geosite:")) {
        auto m = GeoSiteMatcher(pat.substr(8));
        if (!m) return Unexpected(m.error());
        p.Matcher = *m;
        p.Domain.clear();
      } else if (!trie::ValidAndSplitDomain(pat)) {
        return Unexpected(Error(fmt::format("DNS ResoverRule invalid domain: {}", pat)));
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<NameServer>> ParseNameServer(const StringList& servers, bool respect_rules,
                                                bool prefer_h3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto format_error = [i](const Error& e) {
      return Unexpected(
          Error(fmt::format("DNS NameServer[{}] format error: {}", i, e.Message()), e));
    };
    std::string text = ParsePureDNSServer(servers[i]);
    auto u = ParseUrl(text);
    if (!u) return format_error(u.error());
    NameServer ns;
    // The fragment: "&"-separated parameters and the proxy name.
    for (size_t pos = 0; !u->fragment.empty();) {
      size_t amp = u->fragment.find('&', pos);
      std::string part = u->fragment.substr(pos, amp == std::string::npos ? amp : amp - pos);
      if (size_t eq = part.find('='); eq != std::string::npos) {
        ns.Params[part.substr(0, eq)] = part.substr(eq + 1);
      } else if (!part.empty()) {
        ns.ProxyName = part;
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    auto host_port = [&](std::string_view def) -> Result<std::string> {
      auto hp = HostWithDefaultPort(u->host, def);
      if (!hp) return format_error(hp.error());
      return hp;
    };
    const std::string& scheme = u->scheme;
    if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic") {
      auto a = host_port(scheme == "tls" || scheme == "quic" ? "853" : "53");
      if (!a) return Unexpected(a.error());
      ns.Net = scheme == "udp" ? "" : scheme == "tls" ? "tcp-tls" : scheme;
      ns.Addr = *a;
    } else if (scheme == "https" || scheme == "http") {
      auto a = host_port(scheme == "https" ? "443" : "80");
      if (!a) return Unexpected(a.error());
      ns.Net = "https";
      ns.Addr = fmt::format("{}://{}{}{}", scheme, u->userinfo.empty() ? "" : u->userinfo + "@", *a,
                            u->path);
    } else if (scheme == "dhcp") {
      std::string_view rest = std::string_view(text).substr(std::min<size_t>(7, text.size()));
      if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
      if (rest == "system") {
        ns.Net = "system";
      } else if (rest.empty()) {
        return format_error(Error("missing interface name"));
      } else {
        ns.Net = "dhcp";
        ns.Addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      if (std::find(std::begin(kRcodes), std::end(kRcodes), u->host) == std::end(kRcodes)) {
        return format_error(Error(fmt::format("unsupported RCode type: {}", u->host)));
      }
      ns.Net = "rcode";
      ns.Addr = u->host;
    } else {
      return Unexpected(
          Error(fmt::format("DNS NameServer[{}] unsupport scheme: {}", i, u->scheme)));
    }
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = prefer_h3;
    bool seen =
        std::any_of(out.begin(), out.end(), [&](const NameServer& o) { return o.Equal(ns); });
    if (!seen) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<DomainMatcherPtr>> ParseDomain(const StringList& entries,
                                                  std::shared_ptr<trie::DomainTrie<bool>> hosts,
                                                  std::string_view setting,
                                                  const RuleProviderMap& providers) {
  std::vector<DomainMatcherPtr> out;
  for (const std::string& e : entries) {
    if (HasPrefixFold(e, "geosite:")) {
      for (const std::string& n : SplitComma(AfterPrefix(e))) {
        auto m = GeoSiteMatcher(n);
        if (!m) return Unexpected(m.error());
        out.push_back(*m);
      }
    } else if (HasPrefixFold(e, "rule-set:")) {
      for (const std::string& n : SplitComma(AfterPrefix(e))) {
        auto m = ParseDomainRuleSet(n, setting, providers);
        if (!m) return Unexpected(m.error());
        out.push_back(*m);
      }
    } else {
      if (!hosts) hosts = std::make_shared<trie::DomainTrie<bool>>();
      if (auto r = hosts->Insert(e, true); !r) return Unexpected(r.error());
    }
  }
  if (hosts && !hosts->IsEmpty())
    out.push_back(std::make_shared<DomainSetMatcher>(hosts->NewDomainSet()));
  return out;
}

Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const StringList& entries, std::string_view setting,
                                              const RuleProviderMap& providers) {
  (void)setting;
  std::vector<IpMatcherPtr> out;
  std::unique_ptr<cidr::IpCidrSet> set;
  for (const std::string& e : entries) {
    if (HasPrefixFold(e, "geoip:")) {
      for (const std::string& code : SplitComma(AfterPrefix(e))) {
        auto g = rules::common::NewGEOIP(code, "", false, false);
        if (!g) return Unexpected(g.error());
        out.push_back(*g);
      }
    } else if (HasPrefixFold(e, "rule-set:")) {
      for (const std::string& n : SplitComma(AfterPrefix(e))) {
        auto m = ParseIPRuleSet(n, providers);
        if (!m) return Unexpected(m.error());
        out.push_back(*m);
      }
    } else {
      auto p = netip::Prefix::Parse(e);
      if (!p) return Unexpected(PrefixError(e));
      if (!set) set = std::make_unique<cidr::IpCidrSet>();
      if (auto r = set->AddIpCidr(*p); !r) return Unexpected(r.error());
    }
  }
  if (set) {
    if (auto r = set->Merge(); !r) return Unexpected(r.error());
    out.push_back(std::make_shared<CidrMatcher>(std::move(set)));
  }
  return out;
}

Result<std::shared_ptr<config::DNS>> ParseDNS(const RawConfig& raw,
                                              const RuleProviderMap& providers) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty()) {
    return Unexpected(Error("if DNS configuration is turned on, NameServer cannot be empty"));
  }
  if (cfg.RespectRules && cfg.ProxyServerNameserver.empty()) {
    return Unexpected(Error(
        "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
        "empty"));
  }
  auto dns = std::make_shared<config::DNS>();
  dns->Enable = cfg.Enable;
  dns->PreferH3 = cfg.PreferH3;
  dns->IPv6 = cfg.IPv6;
  dns->IPv6Timeout = cfg.IPv6Timeout;
  dns->UseHosts = cfg.UseHosts;
  dns->UseSystemHosts = cfg.UseSystemHosts;
  dns->Listen = cfg.Listen;
  dns->EnhancedMode = cfg.EnhancedMode;
  dns->CacheAlgorithm = cfg.CacheAlgorithm;
  dns->CacheMaxSize = cfg.CacheMaxSize;

  auto assign = [](std::vector<NameServer>& to, Result<std::vector<NameServer>> r) -> Result<void> {
    if (!r) return Unexpected(r.error());
    to = std::move(*r);
    return {};
  };
  if (auto r =
          assign(dns->NameServer, ParseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3));
      !r)
    return Unexpected(r.error());
  if (auto r = assign(dns->Fallback, ParseNameServer(cfg.Fallback, cfg.RespectRules, cfg.PreferH3));
      !r)
    return Unexpected(r.error());
  if (cfg.NameServerPolicy) {
    auto p =
        ParseNameServerPolicy(*cfg.NameServerPolicy, providers, cfg.RespectRules, cfg.PreferH3);
    if (!p) return Unexpected(p.error());
    dns->NameServerPolicy = std::move(*p);
  }
  if (auto r = assign(dns->ProxyServerNameserver,
                      ParseNameServer(cfg.ProxyServerNameserver, false, cfg.PreferH3));
      !r)
    return Unexpected(r.error());
  if (auto r =
          assign(dns->DirectNameServer, ParseNameServer(cfg.DirectNameServer, false, cfg.PreferH3));
      !r)
    return Unexpected(r.error());
  dns->DirectFollowPolicy = cfg.DirectFollowPolicy;

  if (cfg.DefaultNameserver.empty()) {
    return Unexpected(Error("default nameserver should have at least one nameserver"));
  }
  if (auto r = assign(dns->DefaultNameserver,
                      ParseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3));
      !r)
    return Unexpected(r.error());
  for (const NameServer& ns : dns->DefaultNameserver) {
    if (ns.Net == "system") continue;
    auto pure_ip = [](std::string_view hp) {
      if (netip::Addr::Parse(hp)) return true;
      auto split = SplitHostPort(hp);
      return split && netip::Addr::Parse(split->first).has_value();
    };
    if (auto hp = SplitHostPort(ns.Addr); hp && netip::Addr::Parse(hp->first)) continue;
    bool ok = false;
    if (ns.Addr.find("://") != std::string::npos) {
      auto u = ParseUrl(ns.Addr);
      ok = !u || pure_ip(u->host);
    }
    if (!ok) return Unexpected(Error("default nameserver should be pure IP"));
  }

  if (!cfg.FakeIPRange.empty()) {
    auto p = netip::Prefix::Parse(cfg.FakeIPRange);
    if (!p) return Unexpected(PrefixError(cfg.FakeIPRange));
    if (!p->addr().Is4()) return Unexpected(Error("dns.fake-ip-range must be a IPv4 prefix"));
    dns->FakeIPRange = *p;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto p = netip::Prefix::Parse(cfg.FakeIPRange6);
    if (!p) return Unexpected(PrefixError(cfg.FakeIPRange6));
    if (!p->addr().Is6()) return Unexpected(Error("dns.fake-ip-range6 must be a IPv6 prefix"));
    dns->FakeIPRange6 = *p;
  }

  if (cfg.EnhancedMode == constant::DNSMode::kFakeIP) {
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Mode = static_cast<fakeip::FilterMode>(static_cast<int>(cfg.FakeIPFilterMode));
    if (skipper->Mode == fakeip::FilterMode::kRule) {
      auto rs = ParseFakeIPRules(cfg.FakeIPFilter, providers);
      if (!rs) return Unexpected(rs.error());
      for (constant::RulePtr& r : *rs) {
        skipper->Rules.push_back([r](std::string_view host) -> std::optional<std::string> {
          constant::Metadata m;
          m.Host = std::string(host);
          auto res = r->Match(m, constant::RuleMatchHelper{});
          if (!res.matched) return std::nullopt;
          return res.adapter;
        });
      }
    } else {
      // The fallback servers' own host names keep real addresses. Only a
      // blacklist skips what it holds; in a whitelist they would be the
      // names that get fake addresses, so they are left out there.
      std::shared_ptr<trie::DomainTrie<bool>> host;
      if (!dns->Fallback.empty() && skipper->Mode == fakeip::FilterMode::kBlacklist) {
        host = std::make_shared<trie::DomainTrie<bool>>();
        for (const NameServer& ns : dns->Fallback) {
          if (auto name = ServerHostName(ns)) (void)host->Insert(*name, true);
        }
      }
      auto ms = ParseDomain(cfg.FakeIPFilter, host, "dns.fake-ip-filter", providers);
      if (!ms) return Unexpected(ms.error());
      for (DomainMatcherPtr& m : *ms) {
        skipper->Host.push_back([m](std::string_view h) { return m->MatchDomain(h); });
      }
    }
    dns->FakeIPSkipper = skipper;
    dns->FakeIPTTL = cfg.FakeIPTTL;
    auto make_pool = [&](const std::optional<netip::Prefix>& range,
                         std::shared_ptr<fakeip::Pool>& to) -> Result<void> {
      if (!range) return {};
      std::shared_ptr<fakeip::Store> store;
      if (raw.Profile.StoreFakeIP && Installed().fakeip_store)
        store = Installed().fakeip_store(*range);
      auto pool = fakeip::Pool::New(*range, 1000, store);
      if (!pool) return Unexpected(pool.error());
      to = std::move(*pool);
      return {};
    };
    if (auto r = make_pool(dns->FakeIPRange, dns->FakeIPPool); !r) return Unexpected(r.error());
    if (auto r = make_pool(dns->FakeIPRange6, dns->FakeIPPool6); !r) return Unexpected(r.error());
    if (!dns->FakeIPPool && !dns->FakeIPPool6) {
      return Unexpected(
          Error("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
    }
  }

  if (cfg.Fallback.empty()) return dns;
  const RawFallbackFilter& ff = cfg.FallbackFilter;
  if (ff.GeoIP) {
    auto g = rules::common::NewGEOIP(ff.GeoIPCode, "", false, true);
    if (!g) {
      return Unexpected(Error(
          fmt::format("load GeoIP dns fallback filter error, {}", g.error().Message()), g.error()));
    }
    dns->FallbackIPFilter.push_back((*g)->DnsFallbackFilter());
  }
  if (!ff.IPCIDR.empty()) {
    auto set = std::make_unique<cidr::IpCidrSet>();
    for (size_t i = 0; i < ff.IPCIDR.size(); ++i) {
      if (auto r = set->AddIpCidrForString(ff.IPCIDR[i]); !r) {
        return Unexpected(Error(
            fmt::format("DNS FallbackIP[{}] format error: {}", i, r.error().Message()), r.error()));
      }
    }
    if (auto r = set->Merge(); !r) return Unexpected(r.error());
    dns->FallbackIPFilter.push_back(std::make_shared<CidrMatcher>(std::move(set)));
  }
  if (!ff.Domain.empty()) {
    trie::DomainTrie<bool> t;
    for (size_t i = 0; i < ff.Domain.size(); ++i) {
      if (auto r = t.Insert(ff.Domain[i], true); !r) {
        return Unexpected(
            Error(fmt::format("DNS FallbackDomain[{}] format error: {}", i, r.error().Message()),
                  r.error()));
      }
    }
    dns->FallbackDomainFilter.push_back(std::make_shared<DomainSetMatcher>(t.NewDomainSet()));
  }
  if (!ff.GeoSite.empty()) {
    log::Warnln(
        "replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t i = 0; i < ff.GeoSite.size(); ++i) {
      auto m = GeoSiteMatcher(ff.GeoSite[i]);
      if (!m) {
        return Unexpected(
            Error(fmt::format("DNS FallbackGeosite[{}] format error: {}", i, m.error().Message()),
                  m.error()));
      }
      dns->FallbackDomainFilter.push_back(*m);
    }
  }
  return dns;
}

}  // namespace quarl::config
