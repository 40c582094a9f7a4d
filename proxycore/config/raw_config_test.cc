#include "proxycore/config/raw_config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quarl::config {
namespace {

RawConfig MustParse(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_TRUE(r) << doc << ": " << r.error().Message();
  return r ? *r : RawConfig{};
}

// Regenerate after an intended change of a default with
//   QUARL_UPDATE_GOLDEN=1 proxycore_config_test
TEST(RawConfigTest, EmptyDocumentGivesTheDefaults) {
  const std::string path = std::string(QUARL_CONFIG_FIXTURES) + "/default_raw_config.json";
  std::string got = ToJson(MustParse("")).dump(2) + "\n";
  if (std::getenv("QUARL_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
  // A document holding only comments, or an empty map, is empty too.
  EXPECT_EQ(ToJson(MustParse("# nothing\n")).dump(2) + "\n", want.str());
  EXPECT_EQ(ToJson(MustParse("{}")).dump(2) + "\n", want.str());
}

TEST(RawConfigTest, SectionsKeepDefaultsOfKeysTheyLeaveOut) {
  RawConfig c = MustParse(R"(
mixed-port: 7890
Port: 1            # keys are matched exactly
lan-allowed-ips: [192.168.0.0/16]
log-level: WARNING
ntp: {enable: true}
tuic-server: {enable: true, listen: "0.0.0.0:443"}
hosts: {example.com: 1.2.3.4, multi.example: [1.1.1.1, 2.2.2.2]}
dns: {enable: true, enhanced-mode: FAKE-IP, fallback-filter: {geoip-code: US}, unknown: 1}
sniffer: {sniff: {TLS: {ports: [443, 8443]}}}
experimental: {quic-disable-gso: true}
tun: {stack: system, mtu: 9000, include-uid: [1000]}
rules: ["MATCH,DIRECT"]
)");
  EXPECT_EQ(c.MixedPort, 7890);
  EXPECT_EQ(c.Port, 0);
  ASSERT_EQ(c.LanAllowedIPs.size(), 1u);
  EXPECT_EQ(c.LanAllowedIPs[0].String(), "192.168.0.0/16");
  EXPECT_EQ(c.LogLevel, log::LogLevel::kWarning);
  EXPECT_TRUE(c.NTP.Enable);
  EXPECT_EQ(c.NTP.Port, 123);
  EXPECT_EQ(c.NTP.Interval, 30);
  EXPECT_EQ(c.TuicServer.Listen, "0.0.0.0:443");
  EXPECT_EQ(c.TuicServer.ALPN, StringList{"h3"});
  EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(c.TuicServer.AuthenticationTimeout, 1000);
  EXPECT_EQ(c.Hosts.at("multi.example").AsList().size(), 2u);
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "US");
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_EQ(c.Sniffer.Sniff.at("TLS").Ports, (StringList{"443", "8443"}));
  EXPECT_FALSE(c.Sniffer.Sniff.at("TLS").OverrideDest.has_value());
  EXPECT_EQ(c.Tun.MTU, 9000u);
  EXPECT_EQ(c.Tun.Stack, constant::TUNStack::kSystem);
  EXPECT_EQ(c.Tun.DNSHijack, StringList{"0.0.0.0:53"});
  EXPECT_EQ(c.Rule, StringList{"MATCH,DIRECT"});

  auto j = ToJson(c);
  EXPECT_EQ(j["rule"], nlohmann::ordered_json::array({"MATCH,DIRECT"}));
  EXPECT_FALSE(j.contains("rules"));
  EXPECT_EQ(j["experimental"]["QUICDisableGSO"], true);
  EXPECT_EQ(j["tun"]["mtu"], 9000);
  EXPECT_EQ(j["tun"]["include-uid"], nlohmann::ordered_json::array({1000}));
  EXPECT_EQ(j["log-level"], "warning");
  EXPECT_EQ(j["tun"]["stack"], "System");
  EXPECT_EQ(j["dns"]["enhanced-mode"], "fake-ip");
}

TEST(RawConfigTest, SubscriptionProfileWithAnchorsLosesNothing) {
  RawConfig c = MustParse(R"(
x-common: &common {udp: true, skip-cert-verify: true}
proxies:
  - {name: a, type: ss, server: 1.2.3.4, port: 8388, <<: *common}
  - <<: *common
    name: b
    type: trojan
    udp: false
proxy-groups:
  - &group {name: auto, type: url-test, proxies: [a, b], url: "http://cp.example/204"}
  - {<<: *group, name: fallback, type: fallback}
)");
  ASSERT_EQ(c.Proxy.size(), 2u);
  EXPECT_EQ(*c.Proxy[0].Find("udp"), Value(true));
  EXPECT_EQ(*c.Proxy[1].Find("udp"), Value(false));
  EXPECT_EQ(*c.Proxy[1].Find("skip-cert-verify"), Value(true));
  ASSERT_EQ(c.ProxyGroup.size(), 2u);
  EXPECT_EQ(*c.ProxyGroup[1].Find("name"), Value("fallback"));
  EXPECT_EQ(c.ProxyGroup[1].Find("proxies")->AsList().size(), 2u);
}

TEST(RawConfigTest, GeodataModeDefaultsToTheModeInForce) {
  SetCurrentGeodataMode(true);
  EXPECT_TRUE(MustParse("port: 1").GeodataMode);
  EXPECT_FALSE(MustParse("geodata-mode: false").GeodataMode);
  SetCurrentGeodataMode(false);
  EXPECT_FALSE(MustParse("").GeodataMode);
}

TEST(RawConfigTest, ValuesThatDoNotFitFail) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"log-level: verbose", "invalid log-level"},
      {"lan-allowed-ips: 10.0.0.0/8", "'lan-allowed-ips' is not a slice"},
      {"lan-allowed-ips: [10.0.0/8]", R"(netip.ParsePrefix("10.0.0/8"): invalid prefix)"},
      {"port: [1]", "'port' expected type 'int', got unconvertible type 'slice'"},
      {"port: http",
       R"(cannot parse 'port' as int: strconv.ParseInt: parsing "http": invalid syntax)"},
      {"proxies: [just-a-name]", "'proxies[0]' expected a map, got 'string'"},
      {"rules: MATCH,DIRECT", "'rules' is not a slice"},
      {"ntp: {port: x, interval: y}",
       R"(cannot parse 'ntp.port' as int: strconv.ParseInt: parsing "x": invalid syntax,)"
       R"(cannot parse 'ntp.interval' as int: strconv.ParseInt: parsing "y": invalid syntax)"},
      {"dns: {enhanced-mode: fakeip}", "invalid mode"},
      {"tun: {stack: lwip}", "invalid tun stack"},
      {"- a\n- b", "yaml: cannot unmarshal slice into the profile, a map is expected"},
      {"port: 1\nport: 2", "yaml: line 2: mapping key \"port\" already defined"},
      {"dns: {nameserver: [1.1.1.1}", "yaml: line 1: illegal flow end"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Message(), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace quarl::config
