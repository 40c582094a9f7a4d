#include "proxycore/common/netip/netip.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
      // Canonical text per RFC 5952: longest zero run (the first of equal
      // runs) shortened, a lone zero group kept, no dotted IPv4-compatible form.
      {"::", "::"},
      {"1::", "1::"},
      {"::a00:1", "::a00:1"},
      {"::10.0.0.1", "::a00:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"ABCD:EF01::", "abcd:ef01::"},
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
  EXPECT_FALSE(Addr::Parse(std::string_view("1.2.3.4\0junk", 12)).has_value());
  EXPECT_FALSE(Addr::Parse(std::string_view("::1\0", 4)).has_value());
}

TEST(NetipTest, SockaddrZones) {
  sockaddr_storage ss;
  // Zones come from outside text; a numeric one too large for an interface
  // index must not throw.
  auto huge = *Addr::Parse("fe80::1%99999999999999999999999");
  ASSERT_EQ(huge.ToSockaddr(80, &ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 0u);
  auto numeric = *Addr::Parse("fe80::1%3");
  numeric.ToSockaddr(80, &ss);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 3u);
  auto lo = *Addr::Parse("fe80::1%lo");
  lo.ToSockaddr(80, &ss);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, if_nametoindex("lo"));
  uint16_t port = 0;
  auto back = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), &port);
  EXPECT_EQ(back.String(), "fe80::1%lo");
  EXPECT_EQ(port, 80);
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
  // Prefix lengths off byte boundaries, the ends of the range, /0 and
  // full-length prefixes, and zones (which membership ignores).
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  };
  for (const Case& c : std::vector<Case>{{"198.18.0.0/15", "198.19.255.255", true},
                                         {"198.18.0.0/15", "198.20.0.0", false},
                                         {"198.18.0.0/15", "198.17.255.255", false},
                                         {"10.0.0.0/12", "10.15.0.1", true},
                                         {"10.0.0.0/12", "10.16.0.1", false},
                                         {"0.0.0.0/0", "203.0.113.9", true},
                                         {"0.0.0.0/0", "::1", false},
                                         {"192.0.2.7/32", "192.0.2.7", true},
                                         {"192.0.2.7/32", "192.0.2.6", false},
                                         {"fc00::/7", "fdff::1", true},
                                         {"fc00::/7", "fe00::1", false},
                                         {"2001:db8::/33", "2001:db8:7fff::1", true},
                                         {"2001:db8::/33", "2001:db8:8000::1", false},
                                         {"::/0", "2001:db8::1", true},
                                         {"::1/128", "::1", true},
                                         {"::1/128", "::2", false},
                                         {"fe80::/64", "fe80::1%eth0", true}}) {
    EXPECT_EQ(Prefix::Parse(c.prefix)->Contains(*Addr::Parse(c.addr)), c.in) << c.prefix << " " << c.addr;
  }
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
