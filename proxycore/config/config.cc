// The pipeline: sections parsed in dependency order, general, controller
// and hosts settings, and the IPv6 gate.

#include "proxycore/config/config.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "proxycore/common/path/path.h"
#include "proxycore/component/iface/iface.h"
#include "proxycore/log/log.h"

namespace quarl::config {
namespace {

std::mutex temporary_update_mu;
TemporaryUpdate& TemporaryUpdateFn() {
  static TemporaryUpdate fn;
  return fn;
}

Result<std::vector<netip::Prefix>> SystemAddresses() {
  auto ifs = iface::ReadSystemInterfaces();
  if (!ifs) return Unexpected(ifs.error());
  std::vector<netip::Prefix> out;
  for (const auto& i : *ifs) {
    for (const auto& [addr, bits] : i.addrs) {
      out.emplace_back(addr, bits < 0 ? addr.BitLen() : bits);
    }
  }
  return out;
}

bool IsLocalName(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  std::string clean = constant::internal::Clean(name);
  return clean != ".." && !clean.starts_with("../");
}

// A text for messages: the value as the profile wrote it.
std::string ValueText(const Value& v) {
  if (v.IsString()) return v.AsString();
  return structure::ToJson(v).dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace);
}

// Restores the engine's general settings on every way out of a parse.
class RestoreGuard {
 public:
  explicit RestoreGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~RestoreGuard() {
    if (fn_) fn_();
  }
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;

 private:
  std::function<void()> fn_;
};

Result<std::string> OneOf(std::string_view text, std::initializer_list<std::string_view> words,
                          const char* message) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : words) {
    if (lower == w) return lower;
  }
  return Unexpected(Error(message));
}

}  // namespace

void SetTemporaryUpdateGeneral(TemporaryUpdate fn) {
  std::lock_guard lock(temporary_update_mu);
  TemporaryUpdateFn() = std::move(fn);
}

General ParseGeneral(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes.value_or(std::vector<netip::Prefix>{});
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs.value_or(std::vector<netip::Prefix>{});
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = raw.GeoXUrl;
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

namespace {

nlohmann::ordered_json PrefixList(const std::vector<netip::Prefix>& list) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const netip::Prefix& p : list) j.push_back(p.String());
  return j;
}

nlohmann::ordered_json TunJson(const Tun& tun) {
  // Keys that stand before inet4-address in the record; the device address
  // the pipeline derives follows them.
  static const std::set<std::string> kBefore = {"enable",     "device",     "stack",
                                                "dns-hijack", "auto-route", "AutoDetectInterface",
                                                "mtu",        "gso",        "gso-max-size"};
  nlohmann::ordered_json raw = structure::ToJsonValue(static_cast<const RawTun&>(tun));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  bool placed = tun.Inet4Address.empty();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (!placed && !kBefore.contains(it.key())) {
      out["inet4-address"] = PrefixList(tun.Inet4Address);
      placed = true;
    }
    out[it.key()] = it.value();
  }
  if (!placed) out["inet4-address"] = PrefixList(tun.Inet4Address);
  return out;
}

nlohmann::ordered_json TuicJson(const TuicServer& t) {
  RawTuicServer r;
  r.Enable = t.Enable;
  r.Listen = t.Listen;
  r.Token = t.Token;
  r.Users = t.Users;
  r.Certificate = t.Certificate;
  r.PrivateKey = t.PrivateKey;
  r.CongestionController = t.CongestionController;
  r.MaxIdleTime = t.MaxIdleTime;
  r.AuthenticationTimeout = t.AuthenticationTimeout;
  r.ALPN = t.ALPN;
  r.MaxUdpRelayPacketSize = t.MaxUdpRelayPacketSize;
  r.CWND = t.CWND;
  return structure::ToJsonValue(r);
}

}  // namespace

nlohmann::ordered_json ToJson(const General& g) {
  nlohmann::ordered_json j;
  j["port"] = g.Port;
  j["socks-port"] = g.SocksPort;
  j["redir-port"] = g.RedirPort;
  j["tproxy-port"] = g.TProxyPort;
  j["mixed-port"] = g.MixedPort;
  j["tun"] = TunJson(g.Tun);
  j["tuic-server"] = TuicJson(g.TuicServer);
  j["ss-config"] = g.ShadowSocksConfig;
  j["vmess-config"] = g.VmessConfig;
  j["authentication"] = g.Authentication;
  j["skip-auth-prefixes"] = PrefixList(g.SkipAuthPrefixes);
  j["lan-allowed-ips"] = PrefixList(g.LanAllowedIPs);
  j["lan-disallowed-ips"] = PrefixList(g.LanDisAllowedIPs);
  j["allow-lan"] = g.AllowLan;
  j["bind-address"] = g.BindAddress;
  j["inbound-tfo"] = g.InboundTfo;
  j["inbound-mptcp"] = g.InboundMPTCP;
  j["mode"] = g.Mode;
  j["unified-delay"] = g.UnifiedDelay;
  j["log-level"] = std::string(log::String(g.LogLevel));
  j["ipv6"] = g.IPv6;
  j["interface-name"] = g.Interface;
  j["routing-mark"] = g.RoutingMark;
  j["geox-url"] = {{"geo-ip", g.GeoXUrl.GeoIp},
                   {"mmdb", g.GeoXUrl.Mmdb},
                   {"asn", g.GeoXUrl.ASN},
                   {"geo-site", g.GeoXUrl.GeoSite}};
  j["geo-auto-update"] = g.GeoAutoUpdate;
  j["geo-update-interval"] = g.GeoUpdateInterval;
  j["geodata-mode"] = g.GeodataMode;
  j["geodata-loader"] = g.GeodataLoader;
  j["geosite-matcher"] = g.GeositeMatcher;
  j["tcp-concurrent"] = g.TCPConcurrent;
  j["find-process-mode"] = g.FindProcessMode;
  j["sniffing"] = g.Sniffing;
  j["global-client-fingerprint"] = g.GlobalClientFingerprint;
  j["global-ua"] = g.GlobalUA;
  j["etag-support"] = g.ETagSupport;
  j["keep-alive-idle"] = g.KeepAliveIdle;
  j["keep-alive-interval"] = g.KeepAliveInterval;
  j["disable-keep-alive"] = g.DisableKeepAlive;
  return j;
}

Result<config::Controller> ParseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI)) {
    return Unexpected(constant::Path().ErrNotSafePath(raw.ExternalUI));
  }
  if (!raw.ExternalUIName.empty() && !IsLocalName(raw.ExternalUIName)) {
    return Unexpected(Error(fmt::format("external UI name is not local: {}", raw.ExternalUIName)));
  }
  return config::Controller{
      .ExternalController = raw.ExternalController,
      .ExternalControllerTLS = raw.ExternalControllerTLS,
      .ExternalControllerUnix = raw.ExternalControllerUnix,
      .ExternalControllerPipe = raw.ExternalControllerPipe,
      .ExternalUI = raw.ExternalUI,
      .ExternalUIURL = raw.ExternalUIURL,
      .ExternalUIName = raw.ExternalUIName,
      .ExternalDohServer = raw.ExternalDohServer,
      .Secret = raw.Secret,
      .Cors = raw.ExternalControllerCors,
  };
}

Result<std::shared_ptr<trie::DomainTrie<resolver::HostValue>>> ParseHosts(
    const RawConfig& raw, const AddressSource& addresses) {
  auto tree = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  if (auto r = tree->Insert("localhost", *resolver::NewHostValue("127.0.0.1")); !r) {
    log::Errorln("insert localhost to host error: {}", r.error().Message());
  }
  for (const auto& [domain, raw_value] : raw.Hosts) {
    Value value = raw_value;
    std::string shown = ValueText(value);
    if (value.IsString() && value.AsString() == "lan") {
      auto addrs = addresses ? addresses() : SystemAddresses();
      if (!addrs) {
        log::Errorln("insert lan to host error: {}", addrs.error().Message());
      } else {
        Value::List ips;
        std::vector<std::string> texts;
        for (const netip::Prefix& p : *addrs) {
          const netip::Addr& a = p.addr();
          if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
          ips.emplace_back(a.String());
          texts.push_back(a.String());
        }
        value = Value(std::move(ips));
        shown = fmt::format("[{}]", fmt::join(texts, " "));
      }
    }
    Result<resolver::HostValue> hv = Unexpected(Error("invalid value"));
    if (value.IsString()) {
      hv = resolver::NewHostValue(value.AsString());
    } else if (value.IsList()) {
      std::vector<std::string> texts;
      bool texts_only = true;
      for (const Value& v : value.AsList()) {
        if (!v.IsString())
          texts_only = false;
        else
          texts.push_back(v.AsString());
      }
      if (texts_only) hv = resolver::NewHostValue(texts);
    }
    if (!hv) return Unexpected(Error(fmt::format("{} is not a valid value", shown)));
    if (hv->IsDomain) {
      // An alias chain that leads back to this name would never resolve.
      std::string target = hv->Domain;
      for (size_t steps = 0;; ++steps) {
        if (target == domain || steps > 4096) {
          return Unexpected(
              Error(fmt::format("{}, there is a cycle in domain name mapping", domain)));
        }
        const auto* node = tree->Search(target);
        if (!node || !node->Data().IsDomain) break;
        target = node->Data().Domain;
      }
    }
    (void)tree->Insert(domain, std::move(*hv));
  }
  tree->Optimize();
  return tree;
}

bool VerifyIP6(const AddressSource& addresses) {
  if (const char* v = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
      v && constant::internal::ParseBoolEnv(v)) {
    return true;
  }
  auto addrs = addresses ? addresses() : SystemAddresses();
  if (!addrs) return true;
  for (const netip::Prefix& p : *addrs) {
    netip::Addr a = p.addr().Unmap();
    if (a.Is6() && a.IsGlobalUnicast()) return true;
  }
  return false;
}

Result<std::unique_ptr<Config>> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Unexpected(raw.error());
  return ParseRawConfig(*raw);
}

Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig& raw) {
  // The profile record keeps these two as written; they are read here as
  // the routing engine's enumerations (any case) and kept in text form.
  auto mode = OneOf(raw.Mode, {"global", "rule", "direct"}, "invalid mode");
  if (!mode) return Unexpected(mode.error());
  auto find_process =
      OneOf(raw.FindProcessMode, {"strict", "always", "off"}, "invalid find process mode");
  if (!find_process) return Unexpected(find_process.error());
  raw.Mode = *mode;
  raw.FindProcessMode = *find_process;

  log::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();
  auto cfg = std::make_unique<Config>();

  cfg->General = std::make_shared<General>(ParseGeneral(raw));
  std::function<void()> restore;
  {
    std::lock_guard lock(temporary_update_mu);
    if (TemporaryUpdateFn()) restore = TemporaryUpdateFn()(*cfg->General);
  }
  RestoreGuard guard(std::move(restore));

  auto controller = ParseController(raw);
  if (!controller) return Unexpected(controller.error());
  cfg->Controller = std::make_shared<config::Controller>(std::move(*controller));

  cfg->Experimental = std::make_shared<config::Experimental>(config::Experimental{
      .QUICDisableGSO = raw.Experimental.QUICDisableGSO,
      .QUICDisableECN = raw.Experimental.QUICDisableECN,
      .IP4PEnable = raw.Experimental.IP4PEnable,
  });
  cfg->IPTables = std::make_shared<RawIPTables>(raw.IPTables);
  cfg->NTP = std::make_shared<RawNTP>(raw.NTP);
  cfg->Profile = std::make_shared<RawProfile>(raw.Profile);
  cfg->TLS = std::make_shared<RawTLS>(raw.TLS);

  auto proxies = ParseProxies(raw);
  if (!proxies) return Unexpected(proxies.error());
  cfg->Proxies = std::move(proxies->Proxies);
  cfg->Providers = std::move(proxies->Providers);

  auto listeners = ParseListeners(raw);
  if (!listeners) return Unexpected(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: {}", cfg->General->GeodataLoader == "memc"
                                             ? std::string("memconservative")
                                             : cfg->General->GeodataLoader);
  log::Infoln("Geosite Matcher implementation: {}", cfg->General->GeositeMatcher.empty()
                                                        ? std::string("succinct")
                                                        : cfg->General->GeositeMatcher);

  auto rule_providers = ParseRuleProviders(raw);
  if (!rule_providers) return Unexpected(rule_providers.error());
  cfg->RuleProviders = std::move(*rule_providers);

  auto sub_rules = ParseSubRules(raw, cfg->Proxies, cfg->RuleProviders);
  if (!sub_rules) return Unexpected(sub_rules.error());
  cfg->SubRules = std::move(*sub_rules);

  auto rules = ParseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, *cfg->SubRules, "rules");
  if (!rules) return Unexpected(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = ParseHosts(raw);
  if (!hosts) return Unexpected(hosts.error());
  cfg->Hosts = std::move(*hosts);

  if (!raw.IPv6 || !VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = ParseDNS(raw, cfg->RuleProviders);
  if (!dns) return Unexpected(dns.error());
  cfg->DNS = std::move(*dns);

  ParseTun(raw.Tun, *cfg->General, cfg->DNS.get());

  const RawTuicServer& ts = raw.TuicServer;
  cfg->General->TuicServer = TuicServer{
      .Enable = ts.Enable,
      .Listen = ts.Listen,
      .Token = ts.Token,
      .Users = ts.Users,
      .Certificate = ts.Certificate,
      .PrivateKey = ts.PrivateKey,
      .CongestionController = ts.CongestionController,
      .MaxIdleTime = ts.MaxIdleTime,
      .AuthenticationTimeout = ts.AuthenticationTimeout,
      .ALPN = ts.ALPN,
      .MaxUdpRelayPacketSize = ts.MaxUdpRelayPacketSize,
      .CWND = ts.CWND,
  };

  cfg->Users = ParseAuthentication(raw.Authentication);

  if (raw.Tunnels) {
    cfg->Tunnels = *raw.Tunnels;
    for (const Value& t : *raw.Tunnels) {
      std::string proxy;
      if (t.IsMap()) {
        if (const Value* p = t.AsMap().Find("proxy"); p && p->IsString()) proxy = p->AsString();
      } else if (t.IsString()) {
        // One-line form: network,address,target[,proxy]
        const std::string& s = t.AsString();
        std::vector<std::string> parts;
        for (size_t pos = 0;;) {
          size_t c = s.find(',', pos);
          parts.push_back(s.substr(pos, c == std::string::npos ? c : c - pos));
          if (c == std::string::npos) break;
          pos = c + 1;
        }
        if (parts.size() >= 4) proxy = parts[3];
      }
      if (!proxy.empty() && !cfg->Proxies.contains(proxy)) {
        return Unexpected(Error(fmt::format("tunnel proxy {} not found", proxy)));
      }
    }
  }

  auto sniffer = ParseSniffer(raw.Sniffer, cfg->RuleProviders);
  if (!sniffer) return Unexpected(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  log::Infoln("Initial configuration complete, total time: {}ms", ms);
  return cfg;
}

}  // namespace quarl::config
