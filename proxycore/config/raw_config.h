// The profile as written: every top-level key of config.yaml with its type
// and default, read over the defaults, and its JSON form (which the bridge
// hands to its host).
//
//   auto raw = config::UnmarshalRawConfig(bytes);   // Result<RawConfig>
//   if (!raw) return Unexpected(raw.error());
//   raw->MixedPort;                                  // 0 unless the profile sets it
//   nlohmann::ordered_json j = config::ToJson(*raw); // "rule" holds raw->Rule
//
// Nothing here checks meaning; the parsing pipeline does. Option maps
// (proxies, groups, providers, listeners) stay loosely typed for the
// option-map decoder of each subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/common/structure/netip_codec.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/constant/dns.h"
#include "proxycore/constant/tun.h"
#include "proxycore/log/log.h"

namespace quarl::structure {
// The enumerations the profile names read and write their text forms.
template <>
struct TextCodec<log::LogLevel> {
  static constexpr std::string_view kName = "LogLevel";
  static Result<log::LogLevel> Parse(std::string_view text) { return log::ParseLogLevel(text); }
  static std::string Format(log::LogLevel l) { return std::string(log::String(l)); }
};
template <>
struct TextCodec<constant::DNSMode> {
  static constexpr std::string_view kName = "DNSMode";
  static Result<constant::DNSMode> Parse(std::string_view t) { return constant::ParseDNSMode(t); }
  static std::string Format(constant::DNSMode m) { return std::string(constant::String(m)); }
};
template <>
struct TextCodec<constant::FilterMode> {
  static constexpr std::string_view kName = "FilterMode";
  static Result<constant::FilterMode> Parse(std::string_view t) {
    return constant::ParseFilterMode(t);
  }
  static std::string Format(constant::FilterMode m) { return std::string(constant::String(m)); }
};
template <>
struct TextCodec<constant::TUNStack> {
  static constexpr std::string_view kName = "TUNStack";
  static Result<constant::TUNStack> Parse(std::string_view t) { return constant::ParseTUNStack(t); }
  static std::string Format(constant::TUNStack s) { return std::string(constant::String(s)); }
};
}  // namespace quarl::structure

namespace quarl::config {

using structure::Record;
using structure::Value;
using structure::ValueMap;
using StringList = std::vector<std::string>;

struct RawCors {
  StringList AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  static const Record<RawCors>& Fields();
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int64_t Port = 123;
  int64_t Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
  static const Record<RawNTP>& Fields();
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<StringList> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;           // milliseconds
  int64_t AuthenticationTimeout = 1000;  // milliseconds
  StringList ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  static const Record<RawTuicServer>& Fields();
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  StringList Bypass;
  bool DnsRedirect = true;
  static const Record<RawIPTables>& Fields();
};

struct RawExperimental {
  std::optional<StringList> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
  static const Record<RawExperimental>& Fields();
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  static const Record<RawProfile>& Fields();
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  static const Record<RawGeoXUrl>& Fields();
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<StringList> CustomTrustCert;
  static const Record<RawTLS>& Fields();
};

struct RawQuarlForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  static const Record<RawQuarlForAndroid>& Fields();
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  StringList IPCIDR;
  StringList Domain;
  StringList GeoSite;
  static const Record<RawFallbackFilter>& Fields();
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint64_t IPv6Timeout = 100;  // milliseconds
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  StringList NameServer;
  StringList Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::kMapping;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  StringList FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::kBlackList;
  int64_t FakeIPTTL = 1;
  StringList DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Server keys in the profile's order; values are one address or a list.
  std::optional<ValueMap> NameServerPolicy;
  StringList ProxyServerNameserver;
  StringList DirectNameServer;
  bool DirectFollowPolicy = false;
  static const Record<RawDNS>& Fields();
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;
  StringList DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<netip::Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  std::optional<std::vector<netip::Addr>> LoopbackAddress;
  bool StrictRoute = false;
  std::optional<std::vector<netip::Prefix>> RouteAddress;
  std::optional<StringList> RouteAddressSet;
  std::optional<std::vector<netip::Prefix>> RouteExcludeAddress;
  std::optional<StringList> RouteExcludeAddressSet;
  std::optional<StringList> IncludeInterface;
  std::optional<StringList> ExcludeInterface;
  std::optional<std::vector<uint32_t>> IncludeUID;
  std::optional<StringList> IncludeUIDRange;
  std::optional<std::vector<uint32_t>> ExcludeUID;
  std::optional<StringList> ExcludeUIDRange;
  std::optional<std::vector<uint16_t>> ExcludeSrcPort;
  std::optional<StringList> ExcludeSrcPortRange;
  std::optional<std::vector<uint16_t>> ExcludeDstPort;
  std::optional<StringList> ExcludeDstPortRange;
  std::optional<std::vector<int64_t>> IncludeAndroidUser;
  std::optional<StringList> IncludePackage;
  std::optional<StringList> ExcludePackage;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::optional<std::vector<netip::Prefix>> Inet4RouteAddress;
  std::optional<std::vector<netip::Prefix>> Inet6RouteAddress;
  std::optional<std::vector<netip::Prefix>> Inet4RouteExcludeAddress;
  std::optional<std::vector<netip::Prefix>> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  static const Record<RawTun>& Fields();
};

struct RawSniffingConfig {
  StringList Ports;
  std::optional<bool> OverrideDest;  // absent: the section's override-destination
  static const Record<RawSniffingConfig>& Fields();
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::optional<StringList> Sniffing;
  StringList ForceDomain;
  std::optional<StringList> SkipSrcAddress;
  std::optional<StringList> SkipDstAddress;
  StringList SkipDomain;
  StringList Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::map<std::string, RawSniffingConfig> Sniff;
  static const Record<RawSniffer>& Fields();
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  StringList Authentication;
  std::optional<std::vector<netip::Prefix>> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::optional<std::vector<netip::Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  // Kept as written until the routing engine's mode type is available;
  // the pipeline parses it ("global", "rule", "direct", any case).
  std::string Mode = "rule";
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  // Entries are option maps or one-line texts; the tunnel listener parses them.
  std::optional<std::vector<Value>> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  // Kept as written ("strict", "always", "off", any case); see Mode.
  std::string FindProcessMode = "strict";
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;      // seconds
  int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
  std::optional<std::map<std::string, ValueMap>> ProxyProvider;
  std::optional<std::map<std::string, ValueMap>> RuleProvider;
  std::vector<ValueMap> Proxy;
  std::vector<ValueMap> ProxyGroup;
  StringList Rule;
  std::optional<std::map<std::string, StringList>> SubRules;
  std::optional<std::vector<ValueMap>> Listeners;
  std::map<std::string, Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawQuarlForAndroid QuarlForAndroid;
  static const Record<RawConfig>& Fields();
};

// The process-wide geodata mode that new records start from. The executor
// sets it when it applies a configuration, so a profile that leaves out
// geodata-mode keeps the mode in force.
bool CurrentGeodataMode();
void SetCurrentGeodataMode(bool on);

// A fresh record with every default; lists and maps are the caller's own.
RawConfig DefaultRawConfig();

// Decodes a YAML (or JSON) document over DefaultRawConfig().
Result<RawConfig> UnmarshalRawConfig(std::string_view document);

nlohmann::ordered_json ToJson(const RawConfig& raw);

}  // namespace quarl::config
