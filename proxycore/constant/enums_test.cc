#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxycore/constant/adapters.h"
#include "proxycore/constant/dns.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/rule.h"
#include "proxycore/constant/tun.h"

namespace quarl::constant {
namespace {

// Every display name by number, and the fallback just past each end.
TEST(Enumerations, DisplayNames) {
  struct Case {
    const char* enumeration;
    std::vector<std::string_view> names;  // by number from `first`
    int64_t first;
    std::string_view fallback;
    std::function<std::string_view(int64_t)> string;
  };
  auto of = [](auto tag) {
    using E = decltype(tag);
    return [](int64_t v) { return String(static_cast<E>(v)); };
  };
  const Case cases[] = {
      {"NetWork", {"tcp", "udp", "all"}, 0, "invalid", of(NetWork{})},
      {"Type",
       {"HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Vless", "Redir", "TProxy",
        "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "Inner"},
       0,
       "Unknown",
       of(Type{})},
      {"AdapterType",
       {"Direct",       "Reject",   "RejectDrop", "Compatible", "Pass",        "Dns",
        "Relay",        "Selector", "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks",
        "ShadowsocksR", "Snell",    "Socks5",     "Http",       "Vmess",       "Vless",
        "Trojan",       "Hysteria", "Hysteria2",  "WireGuard",  "Tuic",        "Ssh",
        "Mieru",        "AnyTLS",   "Sudoku"},
       0,
       "Unknown",
       of(AdapterType{})},
      {"RuleType",
       {"Domain",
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
        "NOT"},
       0,
       "Unknown",
       of(RuleType{})},
      {"DNSMode", {"normal", "fake-ip", "redir-host", "hosts"}, 0, "unknown", of(DNSMode{})},
      {"DNSPrefer",
       {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"},
       0,
       "dual",
       of(DNSPrefer{})},
      {"FilterMode", {"blacklist", "whitelist", "rule"}, 0, "unknown", of(FilterMode{})},
      {"TUNStack", {"gVisor", "System", "Mixed"}, 0, "unknown", of(TUNStack{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enumeration);
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(c.string(c.first + static_cast<int64_t>(i)), c.names[i]) << "number " << i;
    }
    EXPECT_EQ(c.string(c.first - 1), c.fallback);
    EXPECT_EQ(c.string(c.first + static_cast<int64_t>(c.names.size())), c.fallback);
  }

  // AddrType is numbered like SOCKS5's address types, with gaps.
  EXPECT_EQ(String(AddrType::kIPv4), "IPv4");
  EXPECT_EQ(String(AddrType::kDomainName), "DomainName");
  EXPECT_EQ(String(AddrType::kIPv6), "IPv6");
  for (int v : {0, 2, 5, 255}) EXPECT_EQ(String(static_cast<AddrType>(v)), "Unknown");
}

TEST(Enumerations, ParseType) {
  EXPECT_EQ(ParseType("SOCKS5"), Type::kSocks5);
  EXPECT_EQ(ParseType("SHADOWSOCKS"), Type::kShadowsocks);
  EXPECT_EQ(ParseType("INNER"), Type::kInner);
  for (std::string_view bad : {"socks5", "Socks5", "", "UNKNOWN"}) {
    auto r = ParseType(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("unknown type: {}", bad));
  }
}

TEST(Enumerations, TextParsing) {
  EXPECT_EQ(ParseDNSMode("Fake-IP"), DNSMode::kFakeIP);
  EXPECT_EQ(ParseDNSMode("REDIR-HOST"), DNSMode::kMapping);
  auto hosts = ParseDNSMode("hosts");
  ASSERT_FALSE(hosts.has_value());
  EXPECT_EQ(hosts.error().Message(), "invalid mode");

  EXPECT_EQ(ParseDNSPrefer("IPv6-Prefer"), DNSPrefer::kIPv6Prefer);
  EXPECT_EQ(ParseDNSPrefer("whatever"), DNSPrefer::kDualStack);
  DNSPrefer prefer = DNSPrefer::kIPv4Only;
  EXPECT_TRUE(UnmarshalText("nonsense", prefer).has_value());
  EXPECT_EQ(prefer, DNSPrefer::kDualStack);

  EXPECT_EQ(ParseFilterMode("WhiteList"), FilterMode::kWhiteList);
  EXPECT_TRUE(ParseFilterMode("black").error().Is(ErrInvalidMode));

  auto gvisor = ParseTUNStack("GVISOR");
  ASSERT_TRUE(gvisor.has_value());
  EXPECT_EQ(*gvisor, TUNStack::kGvisor);
  EXPECT_EQ(MarshalText(*gvisor), "gVisor");
  EXPECT_EQ(ParseTUNStack("lwip").error().Message(), "invalid tun stack");

  // A failed parse leaves the target as it was.
  DNSMode mode = DNSMode::kMapping;
  EXPECT_FALSE(UnmarshalText("hosts", mode).has_value());
  EXPECT_EQ(mode, DNSMode::kMapping);
  TUNStack stack = TUNStack::kMixed;
  EXPECT_FALSE(UnmarshalText("", stack).has_value());
  EXPECT_EQ(stack, TUNStack::kMixed);
  FilterMode filter = FilterMode::kRule;
  EXPECT_FALSE(UnmarshalText("x", filter).has_value());
  EXPECT_EQ(filter, FilterMode::kRule);
}

TEST(Enumerations, JSONUsesTextForms) {
  nlohmann::json j = {{"network", NetWork::kUDP},    {"type", Type::kTun},
                      {"mode", DNSMode::kFakeIP},    {"prefer", DNSPrefer::kIPv4Prefer},
                      {"filter", FilterMode::kRule}, {"stack", TUNStack::kSystem},
                      {"bad", static_cast<Type>(99)}};
  EXPECT_EQ(j.dump(), R"({"bad":"Unknown","filter":"rule","mode":"fake-ip","network":"udp",)"
                      R"("prefer":"ipv4-prefer","stack":"System","type":"Tun"})");
  EXPECT_EQ(nlohmann::json("Mixed").get<TUNStack>(), TUNStack::kMixed);
  EXPECT_EQ(nlohmann::json("redir-host").get<DNSMode>(), DNSMode::kMapping);
  EXPECT_THROW(nlohmann::json("hosts").get<DNSMode>(), std::invalid_argument);
}

TEST(Enumerations, FormatInLogLines) {
  EXPECT_EQ(fmt::format("{} {} {}", NetWork::kTCP, RuleType::kGeoIP, AdapterType::kHttp),
            "tcp GeoIP Http");
}

}  // namespace
}  // namespace quarl::constant
