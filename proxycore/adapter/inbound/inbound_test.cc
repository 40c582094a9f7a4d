#include "proxycore/adapter/inbound/inbound.h"

#include <gtest/gtest.h>

namespace quarl::inbound {
namespace {

std::vector<netip::Prefix> P(std::initializer_list<const char*> l) {
  std::vector<netip::Prefix> out;
  for (auto* s : l) out.push_back(*netip::Prefix::Parse(s));
  return out;
}

net::Socksaddr A(const char* hostport) { return *net::Socksaddr::Parse(hostport); }

TEST(InboundTest, SocksAddressIntoRecord) {
  constant::Metadata m;
  ParseSocksAddr(*socks5::ParseAddr("example.com..:443"), m);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 443);

  std::string long_name(253, 'a');
  constant::Metadata l;
  ParseSocksAddr(*socks5::ParseAddr(long_name + ":8080"), l);
  EXPECT_EQ(l.Host, long_name);
  EXPECT_EQ(l.DstPort, 8080);

  constant::Metadata v6;
  ParseSocksAddr(socks5::Addr{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80},
                 v6);
  EXPECT_EQ(v6.DstIP.String(), "10.0.0.1");

  constant::Metadata h;
  ASSERT_TRUE(ParseHTTPAddr("[2001:db8::1]", h));
  EXPECT_EQ(h.DstIP.String(), "2001:db8::1");
  EXPECT_EQ(h.DstPort, 80);
}

TEST(InboundTest, AccessGate) {
  SetAllowedIPs(P({"0.0.0.0/0", "::/0"}));
  SetDisAllowedIPs(P({"192.168.1.0/24"}));
  struct Case {
    const char* addr;
    bool admitted;
  } cases[] = {
      {"192.168.1.7:1", false},
      {"10.0.0.2:1", true},
      {"[::1]:1", true},
      {"[::ffff:192.168.1.7]:1", false},
      {"example.com:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRemoteAddrDisAllowed(A(c.addr)), c.admitted) << c.addr;
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(A("10.0.0.2:1")));
  SetDisAllowedIPs({});

  SetSkipAuthPrefixes(P({"127.0.0.0/8", "fe80::/10"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(A("[::ffff:127.0.0.1]:5")));
  EXPECT_TRUE(SkipAuthRemoteAddr(A("[fe80::1%eth0]:5")));
  EXPECT_FALSE(SkipAuthRemoteAddr(A("10.0.0.1:5")));
  SetSkipAuthPrefixes({});
}

TEST(InboundTest, PreResolve) {
  struct Case {
    const char* network;
    const char* addr;
    const char* want;  // nullptr: error
  } cases[] = {
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"udp", ":7890", ":7890"},
      {"tcp", "10.0.0.1:1", "10.0.0.1:1"},
      {"tcp", "myhost:7890", nullptr},
      {"unix", "myhost:7890", "myhost:7890"},
  };
  for (const auto& c : cases) {
    auto r = PreResolve(c.network, c.addr);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), std::string("invalid network address: ") + c.addr);
    } else {
      ASSERT_TRUE(r) << c.addr;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace quarl::inbound
