#include "proxycore/config/raw_config.h"

#include <atomic>

#include "proxycore/common/yaml/yaml.h"

namespace quarl::config {
namespace {

// Tag text for a key that is the same in YAML and JSON.
std::string K(std::string_view key) { return fmt::format(R"(yaml:"{0}" json:"{0}")", key); }
// Same, left out of the JSON form when empty or zero.
std::string KOmit(std::string_view key) {
  return fmt::format(R"(yaml:"{0}" json:"{0},omitempty")", key);
}
// A YAML key only: the JSON form uses the field name.
std::string Y(std::string_view key) { return fmt::format(R"(yaml:"{}")", key); }

constexpr std::string_view kVersion = "1.10.0";

std::atomic<bool> geodata_mode{false};

}  // namespace

#define QUARL_FIELD(Type, Name, tags) .Field(#Name, &Type::Name, tags)

const Record<RawCors>& RawCors::Fields() {
  static const auto r = Record<RawCors>("RawCors")
      QUARL_FIELD(RawCors, AllowOrigins, K("allow-origins"))
      QUARL_FIELD(RawCors, AllowPrivateNetwork, K("allow-private-network"));
  return r;
}

const Record<RawNTP>& RawNTP::Fields() {
  static const auto r = Record<RawNTP>("RawNTP")
      QUARL_FIELD(RawNTP, Enable, K("enable"))
      QUARL_FIELD(RawNTP, Server, K("server"))
      QUARL_FIELD(RawNTP, Port, K("port"))
      QUARL_FIELD(RawNTP, Interval, K("interval"))
      QUARL_FIELD(RawNTP, DialerProxy, K("dialer-proxy"))
      QUARL_FIELD(RawNTP, WriteToSystem, K("write-to-system"));
  return r;
}

const Record<RawTuicServer>& RawTuicServer::Fields() {
  static const auto r = Record<RawTuicServer>("RawTuicServer")
      QUARL_FIELD(RawTuicServer, Enable, K("enable"))
      QUARL_FIELD(RawTuicServer, Listen, K("listen"))
      QUARL_FIELD(RawTuicServer, Token, K("token"))
      QUARL_FIELD(RawTuicServer, Users, KOmit("users"))
      QUARL_FIELD(RawTuicServer, Certificate, K("certificate"))
      QUARL_FIELD(RawTuicServer, PrivateKey, K("private-key"))
      QUARL_FIELD(RawTuicServer, CongestionController, KOmit("congestion-controller"))
      QUARL_FIELD(RawTuicServer, MaxIdleTime, KOmit("max-idle-time"))
      QUARL_FIELD(RawTuicServer, AuthenticationTimeout, KOmit("authentication-timeout"))
      QUARL_FIELD(RawTuicServer, ALPN, KOmit("alpn"))
      QUARL_FIELD(RawTuicServer, MaxUdpRelayPacketSize, KOmit("max-udp-relay-packet-size"))
      QUARL_FIELD(RawTuicServer, CWND, KOmit("cwnd"));
  return r;
}

const Record<RawIPTables>& RawIPTables::Fields() {
  static const auto r = Record<RawIPTables>("RawIPTables")
      QUARL_FIELD(RawIPTables, Enable, K("enable"))
      QUARL_FIELD(RawIPTables, InboundInterface, K("inbound-interface"))
      QUARL_FIELD(RawIPTables, Bypass, K("bypass"))
      QUARL_FIELD(RawIPTables, DnsRedirect, K("dns-redirect"));
  return r;
}

const Record<RawExperimental>& RawExperimental::Fields() {
  static const auto r = Record<RawExperimental>("RawExperimental")
      QUARL_FIELD(RawExperimental, Fingerprints, Y("fingerprints"))
      QUARL_FIELD(RawExperimental, QUICDisableGSO, Y("quic-disable-gso"))
      QUARL_FIELD(RawExperimental, QUICDisableECN, Y("quic-disable-ecn"))
      QUARL_FIELD(RawExperimental, IP4PEnable, Y("dialer-ip4p-convert"));
  return r;
}

const Record<RawProfile>& RawProfile::Fields() {
  static const auto r = Record<RawProfile>("RawProfile")
      QUARL_FIELD(RawProfile, StoreSelected, K("store-selected"))
      QUARL_FIELD(RawProfile, StoreFakeIP, K("store-fake-ip"));
  return r;
}

const Record<RawGeoXUrl>& RawGeoXUrl::Fields() {
  static const auto r = Record<RawGeoXUrl>("RawGeoXUrl")
      QUARL_FIELD(RawGeoXUrl, GeoIp, K("geoip"))
      QUARL_FIELD(RawGeoXUrl, Mmdb, K("mmdb"))
      QUARL_FIELD(RawGeoXUrl, ASN, K("asn"))
      QUARL_FIELD(RawGeoXUrl, GeoSite, K("geosite"));
  return r;
}

const Record<RawTLS>& RawTLS::Fields() {
  static const auto r = Record<RawTLS>("RawTLS")
      QUARL_FIELD(RawTLS, Certificate, K("certificate"))
      QUARL_FIELD(RawTLS, PrivateKey, K("private-key"))
      QUARL_FIELD(RawTLS, ClientAuthType, K("client-auth-type"))
      QUARL_FIELD(RawTLS, ClientAuthCert, K("client-auth-cert"))
      QUARL_FIELD(RawTLS, EchKey, K("ech-key"))
      // The key is spelt this way in every profile that uses it.
      QUARL_FIELD(RawTLS, CustomTrustCert, K("custom-certifactes"));
  return r;
}

const Record<RawQuarlForAndroid>& RawQuarlForAndroid::Fields() {
  static const auto r = Record<RawQuarlForAndroid>("RawQuarlForAndroid")
      QUARL_FIELD(RawQuarlForAndroid, AppendSystemDNS, K("append-system-dns"))
      QUARL_FIELD(RawQuarlForAndroid, UiSubtitlePattern, K("ui-subtitle-pattern"));
  return r;
}

const Record<RawFallbackFilter>& RawFallbackFilter::Fields() {
  static const auto r = Record<RawFallbackFilter>("RawFallbackFilter")
      QUARL_FIELD(RawFallbackFilter, GeoIP, K("geoip"))
      QUARL_FIELD(RawFallbackFilter, GeoIPCode, K("geoip-code"))
      QUARL_FIELD(RawFallbackFilter, IPCIDR, K("ipcidr"))
      QUARL_FIELD(RawFallbackFilter, Domain, K("domain"))
      QUARL_FIELD(RawFallbackFilter, GeoSite, K("geosite"));
  return r;
}

const Record<RawDNS>& RawDNS::Fields() {
  static const auto r = Record<RawDNS>("RawDNS")
      QUARL_FIELD(RawDNS, Enable, K("enable"))
      QUARL_FIELD(RawDNS, PreferH3, K("prefer-h3"))
      QUARL_FIELD(RawDNS, IPv6, K("ipv6"))
      QUARL_FIELD(RawDNS, IPv6Timeout, K("ipv6-timeout"))
      QUARL_FIELD(RawDNS, UseHosts, K("use-hosts"))
      QUARL_FIELD(RawDNS, UseSystemHosts, K("use-system-hosts"))
      QUARL_FIELD(RawDNS, RespectRules, K("respect-rules"))
      QUARL_FIELD(RawDNS, NameServer, K("nameserver"))
      QUARL_FIELD(RawDNS, Fallback, K("fallback"))
      QUARL_FIELD(RawDNS, FallbackFilter, K("fallback-filter"))
      QUARL_FIELD(RawDNS, Listen, K("listen"))
      QUARL_FIELD(RawDNS, EnhancedMode, K("enhanced-mode"))
      QUARL_FIELD(RawDNS, FakeIPRange, K("fake-ip-range"))
      QUARL_FIELD(RawDNS, FakeIPRange6, K("fake-ip-range6"))
      QUARL_FIELD(RawDNS, FakeIPFilter, K("fake-ip-filter"))
      QUARL_FIELD(RawDNS, FakeIPFilterMode, K("fake-ip-filter-mode"))
      QUARL_FIELD(RawDNS, FakeIPTTL, K("fake-ip-ttl"))
      QUARL_FIELD(RawDNS, DefaultNameserver, K("default-nameserver"))
      QUARL_FIELD(RawDNS, CacheAlgorithm, K("cache-algorithm"))
      QUARL_FIELD(RawDNS, CacheMaxSize, K("cache-max-size"))
      QUARL_FIELD(RawDNS, NameServerPolicy, K("nameserver-policy"))
      QUARL_FIELD(RawDNS, ProxyServerNameserver, K("proxy-server-nameserver"))
      QUARL_FIELD(RawDNS, DirectNameServer, K("direct-nameserver"))
      QUARL_FIELD(RawDNS, DirectFollowPolicy, K("direct-nameserver-follow-policy"));
  return r;
}

const Record<RawTun>& RawTun::Fields() {
  static const auto r = Record<RawTun>("RawTun")
      QUARL_FIELD(RawTun, Enable, K("enable"))
      QUARL_FIELD(RawTun, Device, K("device"))
      QUARL_FIELD(RawTun, Stack, K("stack"))
      QUARL_FIELD(RawTun, DNSHijack, K("dns-hijack"))
      QUARL_FIELD(RawTun, AutoRoute, K("auto-route"))
      QUARL_FIELD(RawTun, AutoDetectInterface, Y("auto-detect-interface"))
      QUARL_FIELD(RawTun, MTU, KOmit("mtu"))
      QUARL_FIELD(RawTun, GSO, KOmit("gso"))
      QUARL_FIELD(RawTun, GSOMaxSize, KOmit("gso-max-size"))
      QUARL_FIELD(RawTun, Inet6Address, KOmit("inet6-address"))
      QUARL_FIELD(RawTun, IPRoute2TableIndex, KOmit("iproute2-table-index"))
      QUARL_FIELD(RawTun, IPRoute2RuleIndex, KOmit("iproute2-rule-index"))
      QUARL_FIELD(RawTun, AutoRedirect, KOmit("auto-redirect"))
      QUARL_FIELD(RawTun, AutoRedirectInputMark, KOmit("auto-redirect-input-mark"))
      QUARL_FIELD(RawTun, AutoRedirectOutputMark, KOmit("auto-redirect-output-mark"))
      QUARL_FIELD(RawTun, LoopbackAddress, KOmit("loopback-address"))
      QUARL_FIELD(RawTun, StrictRoute, KOmit("strict-route"))
      QUARL_FIELD(RawTun, RouteAddress, KOmit("route-address"))
      QUARL_FIELD(RawTun, RouteAddressSet, KOmit("route-address-set"))
      QUARL_FIELD(RawTun, RouteExcludeAddress, KOmit("route-exclude-address"))
      QUARL_FIELD(RawTun, RouteExcludeAddressSet, KOmit("route-exclude-address-set"))
      QUARL_FIELD(RawTun, IncludeInterface, KOmit("include-interface"))
      QUARL_FIELD(RawTun, ExcludeInterface, KOmit("exclude-interface"))
      QUARL_FIELD(RawTun, IncludeUID, KOmit("include-uid"))
      QUARL_FIELD(RawTun, IncludeUIDRange, KOmit("include-uid-range"))
      QUARL_FIELD(RawTun, ExcludeUID, KOmit("exclude-uid"))
      QUARL_FIELD(RawTun, ExcludeUIDRange, KOmit("exclude-uid-range"))
      QUARL_FIELD(RawTun, ExcludeSrcPort, KOmit("exclude-src-port"))
      QUARL_FIELD(RawTun, ExcludeSrcPortRange, KOmit("exclude-src-port-range"))
      QUARL_FIELD(RawTun, ExcludeDstPort, KOmit("exclude-dst-port"))
      QUARL_FIELD(RawTun, ExcludeDstPortRange, KOmit("exclude-dst-port-range"))
      QUARL_FIELD(RawTun, IncludeAndroidUser, KOmit("include-android-user"))
      QUARL_FIELD(RawTun, IncludePackage, KOmit("include-package"))
      QUARL_FIELD(RawTun, ExcludePackage, KOmit("exclude-package"))
      QUARL_FIELD(RawTun, EndpointIndependentNat, KOmit("endpoint-independent-nat"))
      QUARL_FIELD(RawTun, UDPTimeout, KOmit("udp-timeout"))
      QUARL_FIELD(RawTun, DisableICMPForwarding, KOmit("disable-icmp-forwarding"))
      QUARL_FIELD(RawTun, FileDescriptor, K("file-descriptor"))
      QUARL_FIELD(RawTun, Inet4RouteAddress, KOmit("inet4-route-address"))
      QUARL_FIELD(RawTun, Inet6RouteAddress, KOmit("inet6-route-address"))
      QUARL_FIELD(RawTun, Inet4RouteExcludeAddress, KOmit("inet4-route-exclude-address"))
      QUARL_FIELD(RawTun, Inet6RouteExcludeAddress, KOmit("inet6-route-exclude-address"))
      QUARL_FIELD(RawTun, RecvMsgX, KOmit("recvmsgx"))
      QUARL_FIELD(RawTun, SendMsgX, KOmit("sendmsgx"));
  return r;
}

const Record<RawSniffingConfig>& RawSniffingConfig::Fields() {
  static const auto r = Record<RawSniffingConfig>("RawSniffingConfig")
      QUARL_FIELD(RawSniffingConfig, Ports, K("ports"))
      QUARL_FIELD(RawSniffingConfig, OverrideDest, K("override-destination"));
  return r;
}

const Record<RawSniffer>& RawSniffer::Fields() {
  static const auto r = Record<RawSniffer>("RawSniffer")
      QUARL_FIELD(RawSniffer, Enable, K("enable"))
      QUARL_FIELD(RawSniffer, OverrideDest, K("override-destination"))
      QUARL_FIELD(RawSniffer, Sniffing, K("sniffing"))
      QUARL_FIELD(RawSniffer, ForceDomain, K("force-domain"))
      QUARL_FIELD(RawSniffer, SkipSrcAddress, K("skip-src-address"))
      QUARL_FIELD(RawSniffer, SkipDstAddress, K("skip-dst-address"))
      QUARL_FIELD(RawSniffer, SkipDomain, K("skip-domain"))
      QUARL_FIELD(RawSniffer, Ports, K("port-whitelist"))
      QUARL_FIELD(RawSniffer, ForceDnsMapping, K("force-dns-mapping"))
      QUARL_FIELD(RawSniffer, ParsePureIp, K("parse-pure-ip"))
      QUARL_FIELD(RawSniffer, Sniff, K("sniff"));
  return r;
}

const Record<RawConfig>& RawConfig::Fields() {
  static const auto r = Record<RawConfig>("RawConfig")
      QUARL_FIELD(RawConfig, Port, K("port"))
      QUARL_FIELD(RawConfig, SocksPort, K("socks-port"))
      QUARL_FIELD(RawConfig, RedirPort, K("redir-port"))
      QUARL_FIELD(RawConfig, TProxyPort, K("tproxy-port"))
      QUARL_FIELD(RawConfig, MixedPort, K("mixed-port"))
      QUARL_FIELD(RawConfig, ShadowSocksConfig, K("ss-config"))
      QUARL_FIELD(RawConfig, VmessConfig, K("vmess-config"))
      QUARL_FIELD(RawConfig, InboundTfo, K("inbound-tfo"))
      QUARL_FIELD(RawConfig, InboundMPTCP, K("inbound-mptcp"))
      QUARL_FIELD(RawConfig, Authentication, K("authentication"))
      QUARL_FIELD(RawConfig, SkipAuthPrefixes, K("skip-auth-prefixes"))
      QUARL_FIELD(RawConfig, LanAllowedIPs, K("lan-allowed-ips"))
      QUARL_FIELD(RawConfig, LanDisAllowedIPs, K("lan-disallowed-ips"))
      QUARL_FIELD(RawConfig, AllowLan, K("allow-lan"))
      QUARL_FIELD(RawConfig, BindAddress, K("bind-address"))
      QUARL_FIELD(RawConfig, Mode, K("mode"))
      QUARL_FIELD(RawConfig, UnifiedDelay, K("unified-delay"))
      QUARL_FIELD(RawConfig, LogLevel, K("log-level"))
      QUARL_FIELD(RawConfig, IPv6, K("ipv6"))
      QUARL_FIELD(RawConfig, ExternalController, K("external-controller"))
      QUARL_FIELD(RawConfig, ExternalControllerPipe, K("external-controller-pipe"))
      QUARL_FIELD(RawConfig, ExternalControllerUnix, K("external-controller-unix"))
      QUARL_FIELD(RawConfig, ExternalControllerTLS, K("external-controller-tls"))
      QUARL_FIELD(RawConfig, ExternalControllerCors, K("external-controller-cors"))
      QUARL_FIELD(RawConfig, ExternalUI, K("external-ui"))
      QUARL_FIELD(RawConfig, ExternalUIURL, K("external-ui-url"))
      QUARL_FIELD(RawConfig, ExternalUIName, K("external-ui-name"))
      QUARL_FIELD(RawConfig, ExternalDohServer, K("external-doh-server"))
      QUARL_FIELD(RawConfig, Secret, K("secret"))
      QUARL_FIELD(RawConfig, Interface, K("interface-name"))
      QUARL_FIELD(RawConfig, RoutingMark, K("routing-mark"))
      QUARL_FIELD(RawConfig, Tunnels, K("tunnels"))
      QUARL_FIELD(RawConfig, GeoAutoUpdate, K("geo-auto-update"))
      QUARL_FIELD(RawConfig, GeoUpdateInterval, K("geo-update-interval"))
      QUARL_FIELD(RawConfig, GeodataMode, K("geodata-mode"))
      QUARL_FIELD(RawConfig, GeodataLoader, K("geodata-loader"))
      QUARL_FIELD(RawConfig, GeositeMatcher, K("geosite-matcher"))
      QUARL_FIELD(RawConfig, TCPConcurrent, K("tcp-concurrent"))
      QUARL_FIELD(RawConfig, FindProcessMode, K("find-process-mode"))
      QUARL_FIELD(RawConfig, GlobalClientFingerprint, K("global-client-fingerprint"))
      QUARL_FIELD(RawConfig, GlobalUA, K("global-ua"))
      QUARL_FIELD(RawConfig, ETagSupport, K("etag-support"))
      QUARL_FIELD(RawConfig, KeepAliveIdle, K("keep-alive-idle"))
      QUARL_FIELD(RawConfig, KeepAliveInterval, K("keep-alive-interval"))
      QUARL_FIELD(RawConfig, DisableKeepAlive, K("disable-keep-alive"))
      QUARL_FIELD(RawConfig, ProxyProvider, K("proxy-providers"))
      QUARL_FIELD(RawConfig, RuleProvider, K("rule-providers"))
      QUARL_FIELD(RawConfig, Proxy, K("proxies"))
      QUARL_FIELD(RawConfig, ProxyGroup, K("proxy-groups"))
      QUARL_FIELD(RawConfig, Rule, R"(yaml:"rules" json:"rule")")
      QUARL_FIELD(RawConfig, SubRules, K("sub-rules"))
      QUARL_FIELD(RawConfig, Listeners, K("listeners"))
      QUARL_FIELD(RawConfig, Hosts, K("hosts"))
      QUARL_FIELD(RawConfig, DNS, K("dns"))
      QUARL_FIELD(RawConfig, NTP, K("ntp"))
      QUARL_FIELD(RawConfig, Tun, K("tun"))
      QUARL_FIELD(RawConfig, TuicServer, K("tuic-server"))
      QUARL_FIELD(RawConfig, IPTables, K("iptables"))
      QUARL_FIELD(RawConfig, Experimental, K("experimental"))
      QUARL_FIELD(RawConfig, Profile, K("profile"))
      QUARL_FIELD(RawConfig, GeoXUrl, K("geox-url"))
      QUARL_FIELD(RawConfig, Sniffer, K("sniffer"))
      QUARL_FIELD(RawConfig, TLS, K("tls"))
      QUARL_FIELD(RawConfig, QuarlForAndroid, K("quarl-for-android"));
  return r;
}

#undef QUARL_FIELD

bool CurrentGeodataMode() { return geodata_mode.load(std::memory_order_relaxed); }
void SetCurrentGeodataMode(bool on) { geodata_mode.store(on, std::memory_order_relaxed); }

RawConfig DefaultRawConfig() {
  RawConfig c;
  c.LanAllowedIPs = {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")};
  c.ExternalUIURL = "https://github.com/Zephyruso/zashboard/archive/refs/heads/gh-pages.zip";
  c.GeodataMode = CurrentGeodataMode();
  c.GlobalUA = fmt::format("quarl.vell/{}", kVersion);
  c.DNS.NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  c.DNS.FakeIPFilter = {"dns.msftnsci.com", "www.msftnsci.com", "www.msftconnecttest.com"};
  c.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  c.Tun.Inet6Address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
  c.GeoXUrl.GeoIp = "https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.dat";
  c.GeoXUrl.Mmdb = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
  c.GeoXUrl.ASN = "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb";
  c.GeoXUrl.GeoSite =
      "https://github.com/Loyalsoldier/domain-list-custom/releases/latest/download/geosite.dat";
  return c;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  auto doc = yaml::Load(document);
  if (!doc) return Unexpected(doc.error());
  RawConfig raw = DefaultRawConfig();
  if (doc->IsNull()) return raw;
  if (!doc->IsMap()) {
    return Unexpected(Errorf("yaml: cannot unmarshal {} into the profile, a map is expected",
                             doc->KindWord()));
  }
  // Profile keys are matched exactly, as YAML keys are; values convert
  // leniently, and nested sections keep the defaults of the keys they omit.
  const structure::Decoder decoder({.TagFamily = "yaml", .WeakTyping = true, .KeyNormalizer = {}});
  const ValueMap& m = doc->AsMap();
  for (const auto& f : RawConfig::Fields().fields()) {
    auto [key, opts] = structure::internal::SplitTag(
        structure::internal::LookupTag(f.tags, "yaml").value_or(std::string()));
    const Value* v = m.Find(key);
    if (v == nullptr) continue;
    if (auto r = f.decode(decoder, key, *v, raw); !r) {
      // A value an enumeration refuses reports the enumeration's own message.
      const Error* cause = r.error().Cause();
      return Unexpected(cause != nullptr ? *cause : r.error());
    }
  }
  return raw;
}

nlohmann::ordered_json ToJson(const RawConfig& raw) { return structure::ToJsonValue(raw); }

}  // namespace quarl::config
