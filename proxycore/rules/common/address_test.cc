#include <gtest/gtest.h>

#include "proxycore/rules/common/address.h"

namespace quarl::rules::common {
namespace {

using constant::Metadata;
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// A country database knowing 1.1.1.1 as "au" and 8.8.8.8 as "us"; geodata
// matchers for "us" (and its negation "!us"); ASN 13335 for 1.1.1.1; a GeoSite
// list "google" holding google.com.
class FakeGeodata : public provider::Geodata {
 public:
  bool geodata_mode = false;
  int code_lookups = 0;

  bool GeodataMode() const override { return geodata_mode; }
  Result<void> InitGeoIP() override { return {}; }
  Result<void> InitGeoSite() override { return {}; }
  Result<void> InitASN() override { return {}; }
  std::vector<std::string> LookupCode(const netip::Addr& a) override {
    ++code_lookups;
    if (a == A("1.1.1.1")) return {"au"};
    if (a == A("8.8.8.8")) return {"us"};
    return {};
  }
  std::pair<std::string, std::string> LookupASN(const netip::Addr& a) override {
    if (a == A("1.1.1.1")) return {"13335", "Cloudflare"};
    return {"15169", "Google"};
  }
  Result<std::shared_ptr<const provider::IpMatcher>> LoadGeoIPMatcher(
      std::string_view code) override {
    struct M : provider::IpMatcher {
      bool neg;
      explicit M(bool n) : neg(n) {}
      bool Match(const netip::Addr& a) const override { return (a == A("8.8.8.8")) != neg; }
      int Count() const override { return 7; }
    };
    if (code == "us") return std::make_shared<M>(false);
    if (code == "!us") return std::make_shared<M>(true);
    return Unexpected(Error("no such code"));
  }
  Result<std::shared_ptr<const provider::DomainMatcher>> LoadGeoSiteMatcher(
      std::string_view name) override {
    struct M : provider::DomainMatcher {
      bool ApplyDomain(std::string_view h) const override { return h == "google.com"; }
      int Count() const override { return 1; }
    };
    if (name == "google") return std::make_shared<M>();
    return Unexpected(Error("empty listname in rule: " + std::string(name)));
  }
};

class AddressKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    geo_ = std::make_shared<FakeGeodata>();
    provider::SetGeodata(geo_);
  }
  void TearDown() override { provider::SetGeodata(nullptr); }
  std::shared_ptr<FakeGeodata> geo_;
};

TEST_F(AddressKinds, IPCIDRFlagsAndLazyResolution) {
  int resolves = 0;
  Metadata m;
  m.Host = "a.com";
  m.SrcIP = A("10.1.1.1");
  RuleMatchHelper h{.ResolveIP =
                        [&] {
                          ++resolves;
                          m.DstIP = A("10.9.9.9");
                        },
                    .FindProcess = {}};

  auto nr = NewIPCIDR("10.0.0.0/8", "DIRECT", false, true);
  EXPECT_FALSE((*nr)->Match(m, h).matched);
  EXPECT_EQ(resolves, 0);

  auto src = NewIPCIDR("10.0.0.0/8", "DIRECT", true, true);
  EXPECT_TRUE((*src)->Match(m, h).matched);
  EXPECT_EQ(constant::String((*src)->RuleType()), "SrcIPCIDR");
  EXPECT_EQ(resolves, 0);

  auto lazy = NewIPCIDR("10.0.0.0/8", "DIRECT", false, false);
  EXPECT_TRUE((*lazy)->Match(m, h).matched);
  EXPECT_EQ(resolves, 1);
  EXPECT_EQ((*lazy)->Payload(), "10.0.0.0/8");
  EXPECT_EQ((*NewIPCIDR("10.1.2.3/8", "D", false, false))->Payload(), "10.1.2.3/8");
  EXPECT_FALSE(NewIPCIDR("10.0.0.0", "D", false, false));
}

TEST_F(AddressKinds, IPCIDRAddressTable) {
  struct Case {
    const char *prefix, *addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.2.3.4", true},        {"10.0.0.0/8", "11.2.3.4", false},
      {"10.0.0.0/8", "::ffff:10.2.3.4", true},  // mapped addresses are IPv4, as in CIDR sets
      {"::ffff:0:0/96", "10.2.3.4", false},     // an IPv6 prefix never holds IPv4
      {"fe80::/10", "fe80::1%eth0", true},      // zones do not matter
      {"2001:db8::/32", "10.2.3.4", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.DstIP = A(c.addr);
    EXPECT_EQ((*NewIPCIDR(c.prefix, "D", false, true))->Match(m, {}).matched, c.want)
        << c.prefix << " " << c.addr;
  }
  Metadata none;
  EXPECT_FALSE((*NewIPCIDR("0.0.0.0/0", "D", false, true))->Match(none, {}).matched);
}

TEST_F(AddressKinds, IPSuffixTable) {
  struct Case {
    const char *payload, *addr;
    bool want;
  } cases[] = {
      {"10.0.0.7/32", "10.0.0.7", true},
      {"10.0.0.7/32", "10.0.0.8", false},
      {"10.0.0.7/32", "::ffff:10.0.0.7", false},  // 16 bytes against 4
      {"0.0.0.5/8", "192.168.3.5", true},
      {"0.0.0.5/8", "192.168.3.6", false},
      {"0.0.1.5/12", "7.7.17.5", true},  // low 4 bits of the third byte: 1 == 17 & 15
      {"0.0.1.5/12", "7.7.18.5", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"::1:2/32", "2001:db8::1:2", true},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.DstIP = A(c.addr);
    auto r = NewIPSuffix(c.payload, "D", false, true);
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ((*r)->Match(m, {}).matched, c.want) << c.payload << " " << c.addr;
  }
  EXPECT_EQ((*NewIPSuffix("0.0.0.5/8", "D", false, false))->Payload(), "0.0.0.5/8");
  EXPECT_FALSE(NewIPSuffix("5", "D", false, false));
}

TEST_F(AddressKinds, GeoIPLanNeedsNoDatabase) {
  provider::SetGeodata(nullptr);
  auto lan = NewGEOIP("LAN", "DIRECT", false, true);
  ASSERT_TRUE(lan);
  for (const char* a : {"192.168.1.1", "127.0.0.1", "fe80::1", "0.0.0.0", "fd00::1", "224.0.0.1"}) {
    Metadata m;
    m.DstIP = A(a);
    EXPECT_TRUE((*lan)->Match(m, {}).matched) << a;
  }
  Metadata m;
  m.DstIP = A("198.18.255.255");
  EXPECT_FALSE((*lan)->Match(m, {}).matched);
  SetFakeIPBroadcastTest([](const netip::Addr& a) { return a == A("198.18.255.255"); });
  EXPECT_TRUE((*lan)->Match(m, {}).matched) << "the fake-IP pool's broadcast address is local";
  SetFakeIPBroadcastTest(nullptr);
  EXPECT_FALSE((*lan)->Match(m, {}).matched);
  EXPECT_EQ((*lan)->GetRecodeSize(), 0);
  // Without geodata, anything but "lan" cannot be built.
  EXPECT_FALSE(NewGEOIP("us", "D", false, false));
  EXPECT_FALSE(NewGEOSITE("google", "D"));
  EXPECT_FALSE(NewIPASN("13335", "D", false, false));
}

TEST_F(AddressKinds, GeoIPCountryDatabaseLooksUpOncePerConnection) {
  auto us = *NewGEOIP("US", "P1", false, true);
  auto au = *NewGEOIP("au", "P2", false, true);
  Metadata m;
  m.DstIP = A("9.9.9.9");  // no country
  EXPECT_FALSE(us->Match(m, {}).matched);
  EXPECT_FALSE(au->Match(m, {}).matched);
  EXPECT_EQ(geo_->code_lookups, 1);
  ASSERT_TRUE(m.DstGeoIP);
  EXPECT_TRUE(m.DstGeoIP->empty());

  Metadata n;
  n.DstIP = A("1.1.1.1");
  EXPECT_FALSE(us->Match(n, {}).matched);
  auto hit = au->Match(n, {});
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "P2");
  EXPECT_EQ(geo_->code_lookups, 2);

  // A negated code is compared as written with the looked-up codes.
  Metadata o;
  o.DstIP = A("1.1.1.1");
  EXPECT_FALSE((*NewGEOIP("!us", "P", false, true))->Match(o, {}).matched);

  // The source form reads and fills the source list.
  Metadata s;
  s.SrcIP = A("8.8.8.8");
  auto src = *NewGEOIP("us", "P", true, true);
  EXPECT_TRUE(src->Match(s, {}).matched);
  EXPECT_TRUE(s.SrcGeoIP && !s.DstGeoIP);
  EXPECT_EQ(constant::String(src->RuleType()), "SrcGeoIP");
}

TEST_F(AddressKinds, GeoIPGeodataModeAndMatchers) {
  geo_->geodata_mode = true;
  auto us = *NewGEOIP("us", "P", false, true);
  auto not_us = *NewGEOIP("!us", "P", false, true);
  EXPECT_EQ(us->GetRecodeSize(), 7);
  Metadata m;
  m.DstIP = A("8.8.8.8");
  EXPECT_TRUE(us->Match(m, {}).matched);
  ASSERT_TRUE(m.DstGeoIP);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"us"});
  EXPECT_FALSE(not_us->Match(m, {}).matched);
  Metadata n;
  n.DstIP = A("1.1.1.1");
  EXPECT_TRUE(not_us->Match(n, {}).matched);
  EXPECT_FALSE(NewGEOIP("zz", "P", false, true));
  EXPECT_EQ(geo_->code_lookups, 0);
}

TEST_F(AddressKinds, GeoIPAsAddressMatcherAndFallbackFilter) {
  auto cn = *NewGEOIP("au", "dns.fallback-filter.geoip", false, true);
  EXPECT_TRUE(cn->MatchIp(A("1.1.1.1")));
  EXPECT_FALSE(cn->MatchIp(A("8.8.8.8")));
  EXPECT_FALSE(cn->FallbackFilterMatch(A("10.1.2.3")));  // local
  EXPECT_TRUE(cn->FallbackFilterMatch(A("8.8.8.8")));    // another country
  EXPECT_FALSE(cn->FallbackFilterMatch(A("1.1.1.1")));   // this country
  EXPECT_FALSE(cn->FallbackFilterMatch(netip::Addr()));
  auto lan = *NewGEOIP("lan", "x", false, true);
  EXPECT_TRUE(lan->FallbackFilterMatch(A("8.8.8.8")));

  auto filter = cn->DnsFallbackFilter();
  EXPECT_TRUE(filter->MatchIp(A("8.8.8.8")));
  EXPECT_FALSE(filter->MatchIp(A("10.1.2.3")));
  auto m = cn->GetIPMatcher();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "not geodata mode");
  EXPECT_EQ(cn->GetRecodeSize(), 0);

  // In geodata mode the filter inverts the matcher.
  geo_->geodata_mode = true;
  auto us = *NewGEOIP("us", "x", false, true);
  EXPECT_FALSE(us->DnsFallbackFilter()->MatchIp(A("8.8.8.8")));
  EXPECT_TRUE(us->DnsFallbackFilter()->MatchIp(A("1.1.1.1")));
  EXPECT_TRUE(us->GetIPMatcher());
}

TEST_F(AddressKinds, ASNRecordsTheLookupEvenWithoutMatch) {
  auto r = *NewIPASN("13335", "P", false, false);
  Metadata m;
  m.DstIP = A("8.8.8.8");
  EXPECT_FALSE(r->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "15169 Google");
  m.DstIP = A("1.1.1.1");
  EXPECT_TRUE(r->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "13335 Cloudflare");
}

TEST_F(AddressKinds, GeoSiteNeedsAHostName) {
  auto r = NewGEOSITE("google", "P");
  ASSERT_TRUE(r);
  Metadata m;
  m.DstIP = A("8.8.8.8");
  EXPECT_FALSE((*r)->Match(m, {}).matched);
  m.SniffHost = "google.com";
  EXPECT_TRUE((*r)->Match(m, {}).matched);
  auto site = std::static_pointer_cast<const GEOSITE>(*r);
  EXPECT_EQ(site->GetRecodeSize(), 1);
  EXPECT_TRUE(site->MatchDomain("google.com"));
  EXPECT_FALSE(site->MatchDomain(""));
  auto bad = NewGEOSITE("", "P");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("load GeoSite data error, ", 0), 0u);
}

}  // namespace
}  // namespace quarl::rules::common
