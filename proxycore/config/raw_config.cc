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

const Record<RawCors>& RawCors::Fields() {
  static const auto r =
      Record<RawCors>("RawCors")  //
          .Field("AllowOrigins", &RawCors::AllowOrigins, K("allow-origins"))
          .Field("AllowPrivateNetwork", &RawCors::AllowPrivateNetwork, K("allow-private-network"));
  return r;
}

const Record<RawNTP>& RawNTP::Fields() {
  static const auto r = Record<RawNTP>("RawNTP")  //
                            .Field("Enable", &RawNTP::Enable, K("enable"))
                            .Field("Server", &RawNTP::Server, K("server"))
                            .Field("Port", &RawNTP::Port, K("port"))
                            .Field("Interval", &RawNTP::Interval, K("interval"))
                            .Field("DialerProxy", &RawNTP::DialerProxy, K("dialer-proxy"))
                            .Field("WriteToSystem", &RawNTP::WriteToSystem, K("write-to-system"));
  return r;
}

const Record<RawTuicServer>& RawTuicServer::Fields() {
  static const auto r =
      Record<RawTuicServer>("RawTuicServer")  //
          .Field("Enable", &RawTuicServer::Enable, K("enable"))
          .Field("Listen", &RawTuicServer::Listen, K("listen"))
          .Field("Token", &RawTuicServer::Token, K("token"))
          .Field("Users", &RawTuicServer::Users, KOmit("users"))
          .Field("Certificate", &RawTuicServer::Certificate, K("certificate"))
          .Field("PrivateKey", &RawTuicServer::PrivateKey, K("private-key"))
          .Field("CongestionController", &RawTuicServer::CongestionController,
                 KOmit("congestion-controller"))
          .Field("MaxIdleTime", &RawTuicServer::MaxIdleTime, KOmit("max-idle-time"))
          .Field("AuthenticationTimeout", &RawTuicServer::AuthenticationTimeout,
                 KOmit("authentication-timeout"))
          .Field("ALPN", &RawTuicServer::ALPN, KOmit("alpn"))
          .Field("MaxUdpRelayPacketSize", &RawTuicServer::MaxUdpRelayPacketSize,
                 KOmit("max-udp-relay-packet-size"))
          .Field("CWND", &RawTuicServer::CWND, KOmit("cwnd"));
  return r;
}

const Record<RawIPTables>& RawIPTables::Fields() {
  static const auto r =
      Record<RawIPTables>("RawIPTables")  //
          .Field("Enable", &RawIPTables::Enable, K("enable"))
          .Field("InboundInterface", &RawIPTables::InboundInterface, K("inbound-interface"))
          .Field("Bypass", &RawIPTables::Bypass, K("bypass"))
          .Field("DnsRedirect", &RawIPTables::DnsRedirect, K("dns-redirect"));
  return r;
}

const Record<RawExperimental>& RawExperimental::Fields() {
  static const auto r =
      Record<RawExperimental>("RawExperimental")  //
          .Field("Fingerprints", &RawExperimental::Fingerprints, Y("fingerprints"))
          .Field("QUICDisableGSO", &RawExperimental::QUICDisableGSO, Y("quic-disable-gso"))
          .Field("QUICDisableECN", &RawExperimental::QUICDisableECN, Y("quic-disable-ecn"))
          .Field("IP4PEnable", &RawExperimental::IP4PEnable, Y("dialer-ip4p-convert"));
  return r;
}

const Record<RawProfile>& RawProfile::Fields() {
  static const auto r = Record<RawProfile>("RawProfile")  //
                            .Field("StoreSelected", &RawProfile::StoreSelected, K("store-selected"))
                            .Field("StoreFakeIP", &RawProfile::StoreFakeIP, K("store-fake-ip"));
  return r;
}

const Record<RawGeoXUrl>& RawGeoXUrl::Fields() {
  static const auto r = Record<RawGeoXUrl>("RawGeoXUrl")  //
                            .Field("GeoIp", &RawGeoXUrl::GeoIp, K("geoip"))
                            .Field("Mmdb", &RawGeoXUrl::Mmdb, K("mmdb"))
                            .Field("ASN", &RawGeoXUrl::ASN, K("asn"))
                            .Field("GeoSite", &RawGeoXUrl::GeoSite, K("geosite"));
  return r;
}

const Record<RawTLS>& RawTLS::Fields() {
  static const auto r =
      Record<RawTLS>("RawTLS")  //
          .Field("Certificate", &RawTLS::Certificate, K("certificate"))
          .Field("PrivateKey", &RawTLS::PrivateKey, K("private-key"))
          .Field("ClientAuthType", &RawTLS::ClientAuthType, K("client-auth-type"))
          .Field("ClientAuthCert", &RawTLS::ClientAuthCert, K("client-auth-cert"))
          .Field("EchKey", &RawTLS::EchKey, K("ech-key"))
          // The key is spelt this way in every profile that uses it.
          .Field("CustomTrustCert", &RawTLS::CustomTrustCert, K("custom-certifactes"));
  return r;
}

const Record<RawQuarlForAndroid>& RawQuarlForAndroid::Fields() {
  static const auto r =
      Record<RawQuarlForAndroid>("RawQuarlForAndroid")  //
          .Field("AppendSystemDNS", &RawQuarlForAndroid::AppendSystemDNS, K("append-system-dns"))
          .Field("UiSubtitlePattern", &RawQuarlForAndroid::UiSubtitlePattern,
                 K("ui-subtitle-pattern"));
  return r;
}

const Record<RawFallbackFilter>& RawFallbackFilter::Fields() {
  static const auto r = Record<RawFallbackFilter>("RawFallbackFilter")  //
                            .Field("GeoIP", &RawFallbackFilter::GeoIP, K("geoip"))
                            .Field("GeoIPCode", &RawFallbackFilter::GeoIPCode, K("geoip-code"))
                            .Field("IPCIDR", &RawFallbackFilter::IPCIDR, K("ipcidr"))
                            .Field("Domain", &RawFallbackFilter::Domain, K("domain"))
                            .Field("GeoSite", &RawFallbackFilter::GeoSite, K("geosite"));
  return r;
}

const Record<RawDNS>& RawDNS::Fields() {
  static const auto r =
      Record<RawDNS>("RawDNS")  //
          .Field("Enable", &RawDNS::Enable, K("enable"))
          .Field("PreferH3", &RawDNS::PreferH3, K("prefer-h3"))
          .Field("IPv6", &RawDNS::IPv6, K("ipv6"))
          .Field("IPv6Timeout", &RawDNS::IPv6Timeout, K("ipv6-timeout"))
          .Field("UseHosts", &RawDNS::UseHosts, K("use-hosts"))
          .Field("UseSystemHosts", &RawDNS::UseSystemHosts, K("use-system-hosts"))
          .Field("RespectRules", &RawDNS::RespectRules, K("respect-rules"))
          .Field("NameServer", &RawDNS::NameServer, K("nameserver"))
          .Field("Fallback", &RawDNS::Fallback, K("fallback"))
          .Field("FallbackFilter", &RawDNS::FallbackFilter, K("fallback-filter"))
          .Field("Listen", &RawDNS::Listen, K("listen"))
          .Field("EnhancedMode", &RawDNS::EnhancedMode, K("enhanced-mode"))
          .Field("FakeIPRange", &RawDNS::FakeIPRange, K("fake-ip-range"))
          .Field("FakeIPRange6", &RawDNS::FakeIPRange6, K("fake-ip-range6"))
          .Field("FakeIPFilter", &RawDNS::FakeIPFilter, K("fake-ip-filter"))
          .Field("FakeIPFilterMode", &RawDNS::FakeIPFilterMode, K("fake-ip-filter-mode"))
          .Field("FakeIPTTL", &RawDNS::FakeIPTTL, K("fake-ip-ttl"))
          .Field("DefaultNameserver", &RawDNS::DefaultNameserver, K("default-nameserver"))
          .Field("CacheAlgorithm", &RawDNS::CacheAlgorithm, K("cache-algorithm"))
          .Field("CacheMaxSize", &RawDNS::CacheMaxSize, K("cache-max-size"))
          .Field("NameServerPolicy", &RawDNS::NameServerPolicy, K("nameserver-policy"))
          .Field("ProxyServerNameserver", &RawDNS::ProxyServerNameserver,
                 K("proxy-server-nameserver"))
          .Field("DirectNameServer", &RawDNS::DirectNameServer, K("direct-nameserver"))
          .Field("DirectFollowPolicy", &RawDNS::DirectFollowPolicy,
                 K("direct-nameserver-follow-policy"));
  return r;
}

const Record<RawTun>& RawTun::Fields() {
  static const auto r =
      Record<RawTun>("RawTun")  //
          .Field("Enable", &RawTun::Enable, K("enable"))
          .Field("Device", &RawTun::Device, K("device"))
          .Field("Stack", &RawTun::Stack, K("stack"))
          .Field("DNSHijack", &RawTun::DNSHijack, K("dns-hijack"))
          .Field("AutoRoute", &RawTun::AutoRoute, K("auto-route"))
          .Field("AutoDetectInterface", &RawTun::AutoDetectInterface, Y("auto-detect-interface"))
          .Field("MTU", &RawTun::MTU, KOmit("mtu"))
          .Field("GSO", &RawTun::GSO, KOmit("gso"))
          .Field("GSOMaxSize", &RawTun::GSOMaxSize, KOmit("gso-max-size"))
          .Field("Inet6Address", &RawTun::Inet6Address, KOmit("inet6-address"))
          .Field("IPRoute2TableIndex", &RawTun::IPRoute2TableIndex, KOmit("iproute2-table-index"))
          .Field("IPRoute2RuleIndex", &RawTun::IPRoute2RuleIndex, KOmit("iproute2-rule-index"))
          .Field("AutoRedirect", &RawTun::AutoRedirect, KOmit("auto-redirect"))
          .Field("AutoRedirectInputMark", &RawTun::AutoRedirectInputMark,
                 KOmit("auto-redirect-input-mark"))
          .Field("AutoRedirectOutputMark", &RawTun::AutoRedirectOutputMark,
                 KOmit("auto-redirect-output-mark"))
          .Field("LoopbackAddress", &RawTun::LoopbackAddress, KOmit("loopback-address"))
          .Field("StrictRoute", &RawTun::StrictRoute, KOmit("strict-route"))
          .Field("RouteAddress", &RawTun::RouteAddress, KOmit("route-address"))
          .Field("RouteAddressSet", &RawTun::RouteAddressSet, KOmit("route-address-set"))
          .Field("RouteExcludeAddress", &RawTun::RouteExcludeAddress,
                 KOmit("route-exclude-address"))
          .Field("RouteExcludeAddressSet", &RawTun::RouteExcludeAddressSet,
                 KOmit("route-exclude-address-set"))
          .Field("IncludeInterface", &RawTun::IncludeInterface, KOmit("include-interface"))
          .Field("ExcludeInterface", &RawTun::ExcludeInterface, KOmit("exclude-interface"))
          .Field("IncludeUID", &RawTun::IncludeUID, KOmit("include-uid"))
          .Field("IncludeUIDRange", &RawTun::IncludeUIDRange, KOmit("include-uid-range"))
          .Field("ExcludeUID", &RawTun::ExcludeUID, KOmit("exclude-uid"))
          .Field("ExcludeUIDRange", &RawTun::ExcludeUIDRange, KOmit("exclude-uid-range"))
          .Field("ExcludeSrcPort", &RawTun::ExcludeSrcPort, KOmit("exclude-src-port"))
          .Field("ExcludeSrcPortRange", &RawTun::ExcludeSrcPortRange,
                 KOmit("exclude-src-port-range"))
          .Field("ExcludeDstPort", &RawTun::ExcludeDstPort, KOmit("exclude-dst-port"))
          .Field("ExcludeDstPortRange", &RawTun::ExcludeDstPortRange,
                 KOmit("exclude-dst-port-range"))
          .Field("IncludeAndroidUser", &RawTun::IncludeAndroidUser, KOmit("include-android-user"))
          .Field("IncludePackage", &RawTun::IncludePackage, KOmit("include-package"))
          .Field("ExcludePackage", &RawTun::ExcludePackage, KOmit("exclude-package"))
          .Field("EndpointIndependentNat", &RawTun::EndpointIndependentNat,
                 KOmit("endpoint-independent-nat"))
          .Field("UDPTimeout", &RawTun::UDPTimeout, KOmit("udp-timeout"))
          .Field("DisableICMPForwarding", &RawTun::DisableICMPForwarding,
                 KOmit("disable-icmp-forwarding"))
          .Field("FileDescriptor", &RawTun::FileDescriptor, K("file-descriptor"))
          .Field("Inet4RouteAddress", &RawTun::Inet4RouteAddress, KOmit("inet4-route-address"))
          .Field("Inet6RouteAddress", &RawTun::Inet6RouteAddress, KOmit("inet6-route-address"))
          .Field("Inet4RouteExcludeAddress", &RawTun::Inet4RouteExcludeAddress,
                 KOmit("inet4-route-exclude-address"))
          .Field("Inet6RouteExcludeAddress", &RawTun::Inet6RouteExcludeAddress,
                 KOmit("inet6-route-exclude-address"))
          .Field("RecvMsgX", &RawTun::RecvMsgX, KOmit("recvmsgx"))
          .Field("SendMsgX", &RawTun::SendMsgX, KOmit("sendmsgx"));
  return r;
}

const Record<RawSniffingConfig>& RawSniffingConfig::Fields() {
  static const auto r =
      Record<RawSniffingConfig>("RawSniffingConfig")  //
          .Field("Ports", &RawSniffingConfig::Ports, K("ports"))
          .Field("OverrideDest", &RawSniffingConfig::OverrideDest, K("override-destination"));
  return r;
}

const Record<RawSniffer>& RawSniffer::Fields() {
  static const auto r =
      Record<RawSniffer>("RawSniffer")  //
          .Field("Enable", &RawSniffer::Enable, K("enable"))
          .Field("OverrideDest", &RawSniffer::OverrideDest, K("override-destination"))
          .Field("Sniffing", &RawSniffer::Sniffing, K("sniffing"))
          .Field("ForceDomain", &RawSniffer::ForceDomain, K("force-domain"))
          .Field("SkipSrcAddress", &RawSniffer::SkipSrcAddress, K("skip-src-address"))
          .Field("SkipDstAddress", &RawSniffer::SkipDstAddress, K("skip-dst-address"))
          .Field("SkipDomain", &RawSniffer::SkipDomain, K("skip-domain"))
          .Field("Ports", &RawSniffer::Ports, K("port-whitelist"))
          .Field("ForceDnsMapping", &RawSniffer::ForceDnsMapping, K("force-dns-mapping"))
          .Field("ParsePureIp", &RawSniffer::ParsePureIp, K("parse-pure-ip"))
          .Field("Sniff", &RawSniffer::Sniff, K("sniff"));
  return r;
}

const Record<RawConfig>& RawConfig::Fields() {
  static const auto r =
      Record<RawConfig>("RawConfig")  //
          .Field("Port", &RawConfig::Port, K("port"))
          .Field("SocksPort", &RawConfig::SocksPort, K("socks-port"))
          .Field("RedirPort", &RawConfig::RedirPort, K("redir-port"))
          .Field("TProxyPort", &RawConfig::TProxyPort, K("tproxy-port"))
          .Field("MixedPort", &RawConfig::MixedPort, K("mixed-port"))
          .Field("ShadowSocksConfig", &RawConfig::ShadowSocksConfig, K("ss-config"))
          .Field("VmessConfig", &RawConfig::VmessConfig, K("vmess-config"))
          .Field("InboundTfo", &RawConfig::InboundTfo, K("inbound-tfo"))
          .Field("InboundMPTCP", &RawConfig::InboundMPTCP, K("inbound-mptcp"))
          .Field("Authentication", &RawConfig::Authentication, K("authentication"))
          .Field("SkipAuthPrefixes", &RawConfig::SkipAuthPrefixes, K("skip-auth-prefixes"))
          .Field("LanAllowedIPs", &RawConfig::LanAllowedIPs, K("lan-allowed-ips"))
          .Field("LanDisAllowedIPs", &RawConfig::LanDisAllowedIPs, K("lan-disallowed-ips"))
          .Field("AllowLan", &RawConfig::AllowLan, K("allow-lan"))
          .Field("BindAddress", &RawConfig::BindAddress, K("bind-address"))
          .Field("Mode", &RawConfig::Mode, K("mode"))
          .Field("UnifiedDelay", &RawConfig::UnifiedDelay, K("unified-delay"))
          .Field("LogLevel", &RawConfig::LogLevel, K("log-level"))
          .Field("IPv6", &RawConfig::IPv6, K("ipv6"))
          .Field("ExternalController", &RawConfig::ExternalController, K("external-controller"))
          .Field("ExternalControllerPipe", &RawConfig::ExternalControllerPipe,
                 K("external-controller-pipe"))
          .Field("ExternalControllerUnix", &RawConfig::ExternalControllerUnix,
                 K("external-controller-unix"))
          .Field("ExternalControllerTLS", &RawConfig::ExternalControllerTLS,
                 K("external-controller-tls"))
          .Field("ExternalControllerCors", &RawConfig::ExternalControllerCors,
                 K("external-controller-cors"))
          .Field("ExternalUI", &RawConfig::ExternalUI, K("external-ui"))
          .Field("ExternalUIURL", &RawConfig::ExternalUIURL, K("external-ui-url"))
          .Field("ExternalUIName", &RawConfig::ExternalUIName, K("external-ui-name"))
          .Field("ExternalDohServer", &RawConfig::ExternalDohServer, K("external-doh-server"))
          .Field("Secret", &RawConfig::Secret, K("secret"))
          .Field("Interface", &RawConfig::Interface, K("interface-name"))
          .Field("RoutingMark", &RawConfig::RoutingMark, K("routing-mark"))
          .Field("Tunnels", &RawConfig::Tunnels, K("tunnels"))
          .Field("GeoAutoUpdate", &RawConfig::GeoAutoUpdate, K("geo-auto-update"))
          .Field("GeoUpdateInterval", &RawConfig::GeoUpdateInterval, K("geo-update-interval"))
          .Field("GeodataMode", &RawConfig::GeodataMode, K("geodata-mode"))
          .Field("GeodataLoader", &RawConfig::GeodataLoader, K("geodata-loader"))
          .Field("GeositeMatcher", &RawConfig::GeositeMatcher, K("geosite-matcher"))
          .Field("TCPConcurrent", &RawConfig::TCPConcurrent, K("tcp-concurrent"))
          .Field("FindProcessMode", &RawConfig::FindProcessMode, K("find-process-mode"))
          .Field("GlobalClientFingerprint", &RawConfig::GlobalClientFingerprint,
                 K("global-client-fingerprint"))
          .Field("GlobalUA", &RawConfig::GlobalUA, K("global-ua"))
          .Field("ETagSupport", &RawConfig::ETagSupport, K("etag-support"))
          .Field("KeepAliveIdle", &RawConfig::KeepAliveIdle, K("keep-alive-idle"))
          .Field("KeepAliveInterval", &RawConfig::KeepAliveInterval, K("keep-alive-interval"))
          .Field("DisableKeepAlive", &RawConfig::DisableKeepAlive, K("disable-keep-alive"))
          .Field("ProxyProvider", &RawConfig::ProxyProvider, K("proxy-providers"))
          .Field("RuleProvider", &RawConfig::RuleProvider, K("rule-providers"))
          .Field("Proxy", &RawConfig::Proxy, K("proxies"))
          .Field("ProxyGroup", &RawConfig::ProxyGroup, K("proxy-groups"))
          .Field("Rule", &RawConfig::Rule, R"(yaml:"rules" json:"rule")")
          .Field("SubRules", &RawConfig::SubRules, K("sub-rules"))
          .Field("Listeners", &RawConfig::Listeners, K("listeners"))
          .Field("Hosts", &RawConfig::Hosts, K("hosts"))
          .Field("DNS", &RawConfig::DNS, K("dns"))
          .Field("NTP", &RawConfig::NTP, K("ntp"))
          .Field("Tun", &RawConfig::Tun, K("tun"))
          .Field("TuicServer", &RawConfig::TuicServer, K("tuic-server"))
          .Field("IPTables", &RawConfig::IPTables, K("iptables"))
          .Field("Experimental", &RawConfig::Experimental, K("experimental"))
          .Field("Profile", &RawConfig::Profile, K("profile"))
          .Field("GeoXUrl", &RawConfig::GeoXUrl, K("geox-url"))
          .Field("Sniffer", &RawConfig::Sniffer, K("sniffer"))
          .Field("TLS", &RawConfig::TLS, K("tls"))
          .Field("QuarlForAndroid", &RawConfig::QuarlForAndroid, K("quarl-for-android"));
  return r;
}

bool CurrentGeodataMode() { return geodata_mode.load(std::memory_order_relaxed); }
void SetCurrentGeodataMode(bool on) { geodata_mode.store(on, std::memory_order_relaxed); }

RawConfig DefaultRawConfig() {
  RawConfig c;
  c.LanAllowedIPs = {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")};
  c.ExternalUIURL = "https://github.com/quarl-vpn/dashboard/archive/refs/heads/gh-pages.zip";
  c.GeodataMode = CurrentGeodataMode();
  c.GlobalUA = fmt::format("quarl.vell/{}", kVersion);
  c.DNS.NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  c.DNS.FakeIPFilter = {"dns.msftnsci.com", "www.msftnsci.com", "www.msftconnecttest.com"};
  c.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  c.Tun.Inet6Address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
  c.GeoXUrl.GeoIp = "https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.dat";
  c.GeoXUrl.Mmdb = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
  c.GeoXUrl.ASN =
      "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb";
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
    return Unexpected(
        Errorf("yaml: cannot unmarshal {} into the profile, a map is expected", doc->KindWord()));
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
