#include "proxycore/common/netip/netip.h"

#include <gtest/gtest.h>

namespace quarl::netip {
namespace {

TEST(NetipTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::1", "::1"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out);
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
}

TEST(NetipTest, UnmapAndFamilies) {
  auto m = *Addr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(m.Is6());
  EXPECT_TRUE(m.Is4In6());
  EXPECT_EQ(m.Unmap(), *Addr::Parse("10.0.0.1"));
  EXPECT_NE(m, *Addr::Parse("10.0.0.1"));
  EXPECT_TRUE(Addr::Parse("10.1.1.1")->IsPrivate());
  EXPECT_TRUE(Addr::Parse("fd00::1")->IsPrivate());
  EXPECT_TRUE(Addr::Parse("127.0.0.2")->IsLoopback());
  EXPECT_EQ(Addr::Parse("1.2.3.255")->Next().String(), "1.2.4.0");
  EXPECT_FALSE(Addr::Parse("255.255.255.255")->Next().IsValid());
}

TEST(NetipTest, PrefixContainsAndMask) {
  auto p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(p.Last().String(), "10.255.255.255");
  EXPECT_TRUE(p.Contains(*Addr::Parse("10.200.0.1")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("11.0.0.1")));
  // Mapped addresses are IPv6 until unmapped.
  EXPECT_FALSE(p.Contains(*Addr::Parse("::ffff:10.0.0.1")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(Prefix::Parse("10.0.0.0").has_value());
  EXPECT_TRUE(Prefix::Parse("2001:db8::/32")->Contains(*Addr::Parse("2001:db8:1::5")));
}

TEST(NetipTest, HostPortSplitting) {
  auto hp = SplitHostPort("[::1]:53");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "53");
  EXPECT_FALSE(SplitHostPort("example.org"));
  EXPECT_FALSE(SplitHostPort("::1:53"));
  EXPECT_EQ(SplitHostPort("example.org:abc")->port, "abc");
  EXPECT_EQ(JoinHostPort("fe80::1%en0", "80"), "[fe80::1%en0]:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:80")->String(), "[::1]:80");
  EXPECT_FALSE(AddrPort::Parse("::1:80"));
}

}  // namespace
}  // namespace quarl::netip
