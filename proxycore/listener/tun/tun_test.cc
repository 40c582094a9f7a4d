#include "proxycore/listener/tun/tun.h"

#include <gtest/gtest.h>

namespace quarl::tuninbound {
namespace {

netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

TEST(TunName, CheckAndChoice) {
  for (auto [name, ok] : {std::pair{"utun0", true}, {"utun32767", true}, {"utun-3", true},
                          {"utun", false}, {"tun0", false}, {"utun32768", false}, {"utunx", false}}) {
    EXPECT_EQ(CheckTunName(name), ok) << name;
  }
  EXPECT_TRUE(CalculateInterfaceName().starts_with("utun"));
}

TEST(TunRange, Parse) {
  auto r = ParseRange32({{5, 5}}, {"0x10:0x20", "0o7:0b11", "1_000:010"});
  ASSERT_TRUE(r);
  std::vector<Range<uint32_t>> want = {{5, 5}, {16, 32}, {7, 3}, {1000, 8}};
  EXPECT_EQ(*r, want);
  auto p = ParseRange16({}, {"1:70000"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at(0).End, 4464) << "16-bit ranges keep the low 16 bits";
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {{"1000:", "missing range end: 1000:"},
             {":5", "missing range start: :5"},
             {"15", "missing ':' in range: 15"},
             {"x:5", "parse range start"},
             {"5:4294967296", "parse range end"}};
  for (const auto& b : bad) {
    auto e = ParseRange32({}, {b.text});
    ASSERT_FALSE(e) << b.text;
    EXPECT_TRUE(e.error().Message().starts_with(b.want)) << e.error().Message();
  }
}

TEST(TunDNSHijack, ParseAndMatch) {
  auto h = ParseDNSHijack({"any:53", "udp://any:53", "tcp://any:53"});
  ASSERT_TRUE(h);
  for (const auto& a : *h) EXPECT_EQ(a, AP("0.0.0.0:53"));
  auto bad = ParseDNSHijack({"1.1.1.1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse dns-hijack url error: "));

  struct Case {
    std::vector<const char*> hijack;
    const char* dst;
    bool want;
  } cases[] = {
      {{}, "127.0.0.1:53", true},
      {{"0.0.0.0:53"}, "192.0.2.53:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"192.0.2.53:53"}, "192.0.2.53:53", true},
      {{"192.0.2.53:53"}, "192.0.2.54:53", false},
      {{"0.0.0.0:5353"}, "192.0.2.1:53", true},
      {{"0.0.0.0:5353"}, "192.0.2.1:5353", false},
  };
  for (const auto& c : cases) {
    std::vector<netip::AddrPort> list;
    for (auto s : c.hijack) list.push_back(AP(s));
    EXPECT_EQ(ShouldHijackDns(list, AP(c.dst)), c.want) << c.dst;
  }
}

TEST(TunOptions, SortAndEqual) {
  listener::Tun a;
  a.Enable = true;
  a.DNSHijack = {"udp://any:53", "any:53"};
  a.Inet4Address = {P("172.19.0.1/30"), P("10.0.0.1/8")};
  a.RouteAddress = {P("2000::/3"), P("10.0.0.0/8"), P("10.0.0.0/16"), P("1.0.0.0/16")};
  a.LoopbackAddress = {*netip::Addr::Parse("10.7.0.2"), *netip::Addr::Parse("10.7.0.1")};
  a.ExcludeSrcPort = {9, 3};
  listener::Tun b = a;
  b.DNSHijack = {"any:53", "udp://any:53"};
  b.Inet4Address = {P("10.0.0.1/8"), P("172.19.0.1/30")};
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.Inet4Address.front(), P("10.0.0.1/8")) << "shorter prefix first";
  std::vector<netip::Prefix> routes = {P("10.0.0.0/8"), P("1.0.0.0/16"), P("10.0.0.0/16"), P("2000::/3")};
  EXPECT_EQ(a.RouteAddress, routes) << "family, length, address";
  EXPECT_EQ(a.LoopbackAddress.front(), *netip::Addr::Parse("10.7.0.2")) << "left in order";
  EXPECT_EQ(a.ExcludeSrcPort, (std::vector<uint16_t>{9, 3})) << "left in order";

  struct Change {
    const char* what;
    std::function<void(listener::Tun&)> f;
    bool equal;
  } changes[] = {
      {"exclude-src-port", [](listener::Tun& t) { t.ExcludeSrcPort = {1}; }, true},
      {"exclude-dst-port-range", [](listener::Tun& t) { t.ExcludeDstPortRange = {"1:2"}; }, true},
      {"exclude-src-port-range", [](listener::Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; }, true},
      {"exclude-dst-port", [](listener::Tun& t) { t.ExcludeDstPort = {7}; }, true},
      {"loopback-address", [](listener::Tun& t) { t.LoopbackAddress.clear(); }, false},
      {"stack", [](listener::Tun& t) { t.Stack = constant::TUNStack::kMixed; }, false},
      {"enable", [](listener::Tun& t) { t.Enable = false; }, false},
      {"mtu", [](listener::Tun& t) { t.MTU = 1500; }, false},
      {"include-uid", [](listener::Tun& t) { t.IncludeUID = {1}; }, false},
  };
  for (const auto& c : changes) {
    listener::Tun x = a;
    c.f(x);
    EXPECT_EQ(x.Equal(a), c.equal) << c.what;
  }
}

TEST(TunListener, RefusesBadSettingsWithoutLeaving) {
  listener::Tun t;
  t.Enable = true;
  t.Inet4Address = {P("172.19.0.1/30")};
  auto big = t;
  big.MTU = 70000;
  EXPECT_FALSE(New(nullptr, {}, big));
  auto range = t;
  range.IncludeUIDRange = {"1000:"};
  auto r = New(nullptr, {}, range);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse include_uid_range: missing range end: 1000:");
  auto hijack = t;
  hijack.DNSHijack = {"1.1.1.1"};
  EXPECT_FALSE(New(nullptr, {}, hijack));
}

}  // namespace
}  // namespace quarl::tuninbound
