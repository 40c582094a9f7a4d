// The parsing pipeline: a profile (YAML or JSON) becomes a `Config`, the
// parsed, validated and ready-to-apply configuration, or the first error that
// makes the profile unusable.
//
//   auto cfg = config::Parse(bytes);            // Result<std::unique_ptr<Config>>
//   if (!cfg) log::Errorln("{}", cfg.error().Message());
//   (*cfg)->Proxies.at("DIRECT");  (*cfg)->Rules.size();
//
// Outbounds, groups, proxy providers, rule providers and listeners are built
// by their own subsystems. They plug their constructors into `Constructors()`
// once at start-up; until one is installed, entries of that kind fail with a
// "... not supported yet" error naming the entry, and the built-in outbounds,
// the provider "default" and the group GLOBAL are name-only placeholders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/fakeip/pool.h"
#include "proxycore/component/resolver/hosts.h"
#include "proxycore/component/sniffer/dispatcher.h"
#include "proxycore/component/trie/domain_trie.h"
#include "proxycore/config/raw_config.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/provider/provider.h"
#include "proxycore/constant/rule.h"
#include "proxycore/rules/common/base.h"

namespace quarl::config {

using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;
using ProxyMap = std::map<std::string, ProxyPtr>;
using ProviderMap = std::map<std::string, ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, RuleProviderPtr>;

// A named listener of the `listeners` section; the listener subsystem
// derives its listener objects from this.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Name() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// The constructors the sections call. Each is empty until its subsystem
// installs it.
struct Constructors {
  // A `proxies` entry to a wrapped outbound.
  std::function<Result<ProxyPtr>(const ValueMap& option)> proxy;
  // A `proxy-groups` entry; `proxies` holds the built-ins, every proxy and
  // every group built before this one. The name lists are sorted.
  std::function<Result<ProxyPtr>(
      const ValueMap& option, const ProxyMap& proxies, const ProviderMap& providers,
      const std::vector<std::string>& proxy_names, const std::vector<std::string>& provider_names)>
      group;
  // One built-in outbound (DIRECT, REJECT, REJECT-DROP, COMPATIBLE, PASS).
  std::function<ProxyPtr(const std::string& name, constant::AdapterType type)> builtin;
  // A `proxy-providers` entry.
  std::function<Result<ProxyProviderPtr>(const std::string& name, const ValueMap& option)>
      proxy_provider;
  // The provider "default": a compatible provider over `proxies`, health
  // check without test URL, 5000 ms time-out, no interval, lazy.
  std::function<Result<ProxyProviderPtr>(const std::vector<ProxyPtr>& proxies)> default_provider;
  // The group GLOBAL when the profile has none: a selector whose one
  // provider is "default".
  std::function<Result<ProxyPtr>(const ProxyProviderPtr& default_provider)> global_group;
  // Hands the routing engine to the rule-provider side before the rule
  // providers are built (their updates and rule-set lookups go through it).
  std::function<void()> rule_provider_tunnel;
  // A `rule-providers` entry; `parse_rule` reads its payload lines.
  std::function<Result<RuleProviderPtr>(const std::string& name, const ValueMap& option,
                                        const rules::ParseRuleFunc& parse_rule)>
      rule_provider;
  // The store of a fake-IP pool when `store-fake-ip` is on (the cache file).
  std::function<std::shared_ptr<fakeip::Store>(const netip::Prefix& range)> fakeip_store;
  // A `listeners` entry.
  std::function<Result<InboundListenerPtr>(const ValueMap& option)> listener;
};
// The process-wide table; set it up before the first parse.
Constructors& Installed();

// ---- proxy-name list ----

// "DIRECT", "REJECT", the profile's proxies, then its groups, as last parsed.
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();
void SetProxyNameList(std::vector<std::string> names);

// ---- records ----

struct Tun : RawTun {
  std::vector<netip::Prefix> Inet4Address;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<StringList> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  StringList ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t CWND = 0;
};

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  StringList Authentication;
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct General : Inbound {
  std::string Mode;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  RawGeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  std::string FindProcessMode;
  bool Sniffing = false;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  RawCors Cors;
};

struct AuthUser {
  std::string User;
  std::string Pass;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// One upstream DNS server as written in the profile.
struct NameServer {
  std::string Net;   // "" (UDP), "tcp", "tcp-tls", "https", "quic", "dhcp", "system", "rcode"
  std::string Addr;  // host:port, URL, interface name or response-code name
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;
  bool Equal(const NameServer& o) const {
    return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && Params == o.Params &&
           PreferH3 == o.PreferH3;
  }
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct Policy {
  std::string Domain;        // a domain pattern, unless Matcher is set
  DomainMatcherPtr Matcher;  // GeoSite or rule set
  std::vector<NameServer> NameServers;
};

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint64_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<config::NameServer> NameServer;
  std::vector<config::NameServer> Fallback;
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::kNormal;
  std::vector<config::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::optional<netip::Prefix> FakeIPRange;
  std::shared_ptr<fakeip::Pool> FakeIPPool;
  std::optional<netip::Prefix> FakeIPRange6;
  std::shared_ptr<fakeip::Pool> FakeIPPool6;
  std::shared_ptr<fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<Policy> NameServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver;
  std::vector<config::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

struct Experimental {
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct Config {
  std::shared_ptr<config::General> General;
  std::shared_ptr<config::Controller> Controller;
  std::shared_ptr<config::Experimental> Experimental;
  std::shared_ptr<RawIPTables> IPTables;
  std::shared_ptr<RawNTP> NTP;
  std::shared_ptr<config::DNS> DNS;
  std::shared_ptr<trie::DomainTrie<resolver::HostValue>> Hosts;
  std::shared_ptr<RawProfile> Profile;
  std::vector<constant::RulePtr> Rules;       // each a RuleWrapper
  std::shared_ptr<rules::SubRules> SubRules;  // never null in a parsed Config
  std::vector<AuthUser> Users;
  ProxyMap Proxies;
  std::map<std::string, InboundListenerPtr> Listeners;
  ProviderMap Providers;
  RuleProviderMap RuleProviders;
  std::vector<Value> Tunnels;
  std::shared_ptr<sniffer::Config> Sniffer;
  std::shared_ptr<RawTLS> TLS;
};

// ---- pipeline ----

Result<std::unique_ptr<Config>> Parse(std::string_view document);
// Clears `raw`'s fake-ip-range6 and tun inet6-address when IPv6 is off.
Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig& raw);

// Pushes a parse's general settings into the engine and returns the restore
// function; installed by the executor. Without one nothing is pushed.
using TemporaryUpdate = std::function<std::function<void()>(const General&)>;
void SetTemporaryUpdateGeneral(TemporaryUpdate fn);

// ---- sections (also used by the executor, the controller and the bridge) ----

General ParseGeneral(const RawConfig& raw);
// The controller's body for the current settings: the inbound fields at the
// top level, then the rest, each under its fixed key.
nlohmann::ordered_json ToJson(const General& general);
Result<config::Controller> ParseController(const RawConfig& raw);
// `lan_addresses` lists this machine's interface addresses (tests pass their own).
using AddressSource = std::function<Result<std::vector<netip::Prefix>>()>;
Result<std::shared_ptr<trie::DomainTrie<resolver::HostValue>>> ParseHosts(
    const RawConfig& raw, const AddressSource& addresses = {});
bool VerifyIP6(const AddressSource& addresses = {});

struct ProxiesResult {
  ProxyMap Proxies;
  ProviderMap Providers;
};
Result<ProxiesResult> ParseProxies(const RawConfig& raw);
Result<void> ProxyGroupsDagSort(std::vector<ValueMap>& groups);

Result<std::map<std::string, InboundListenerPtr>> ParseListeners(const RawConfig& raw);
Result<RuleProviderMap> ParseRuleProviders(const RawConfig& raw);
// Rules that jump into sub-rules keep the table's address: keep it alive
// and in place as long as they are used.
Result<std::shared_ptr<rules::SubRules>> ParseSubRules(const RawConfig& raw,
                                                       const ProxyMap& proxies,
                                                       const RuleProviderMap& providers);
Result<std::vector<constant::RulePtr>> ParseRules(const StringList& lines, const ProxyMap& proxies,
                                                  const RuleProviderMap& providers,
                                                  const rules::SubRules& sub_rules,
                                                  std::string_view list_name);

Result<std::vector<NameServer>> ParseNameServer(const StringList& servers, bool respect_rules,
                                                bool prefer_h3);
Result<std::shared_ptr<config::DNS>> ParseDNS(const RawConfig& raw,
                                              const RuleProviderMap& providers);
Result<std::vector<DomainMatcherPtr>> ParseDomain(const StringList& entries,
                                                  std::shared_ptr<trie::DomainTrie<bool>> hosts,
                                                  std::string_view setting,
                                                  const RuleProviderMap& providers);
Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const StringList& entries, std::string_view setting,
                                              const RuleProviderMap& providers);

void ParseTun(const RawTun& raw, General& general, const config::DNS* dns);
Result<std::shared_ptr<sniffer::Config>> ParseSniffer(const RawSniffer& raw,
                                                      const RuleProviderMap& providers);
std::vector<AuthUser> ParseAuthentication(const StringList& entries);

}  // namespace quarl::config
