#include "proxycore/component/cidr/ipcidr_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::cidr {
namespace {

netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

IpCidrSet Make(const std::vector<std::string>& prefixes) {
  IpCidrSet set;
  for (const auto& p : prefixes) EXPECT_TRUE(set.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(set.Merge());
  return set;
}

std::vector<std::string> Prefixes(const IpCidrSet& set) {
  std::vector<std::string> out;
  set.Foreach([&](const netip::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

TEST(IpCidrSet, MergeAndForeachTable) {
  struct Case {
    std::vector<std::string> added, want;
  } cases[] = {
      {{"10.0.0.0/24", "10.0.1.0/24"}, {"10.0.0.0/23"}},
      {{"10.0.0.5/24"}, {"10.0.0.0/24"}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      // Joined but not alignable as one prefix.
      {{"10.0.1.0/24", "10.0.2.0/24"}, {"10.0.1.0/24", "10.0.2.0/24"}},
      {{"10.0.0.1/32", "10.0.0.2/31"}, {"10.0.0.1/32", "10.0.0.2/31"}},
      // IPv4 first whatever the order added; mapped prefixes are IPv4.
      {{"2001:db8::/32", "192.168.0.0/16", "::ffff:1.2.3.0/120"},
       {"1.2.3.0/24", "192.168.0.0/16", "2001:db8::/32"}},
      {{"0.0.0.0/0", "1.0.0.0/8"}, {"0.0.0.0/0"}},
      {{"::/0", "ffff::/16"}, {"::/0"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254/31"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prefixes(Make(c.added)), c.want) << c.added[0];
  }
}

TEST(IpCidrSet, ContainmentTable) {
  IpCidrSet set = Make({"10.0.0.0/8", "192.168.1.0/24", "fe80::/10", "2001:db8::/32"});
  struct Case {
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.168.1.77", true},
      {"192.168.2.1", false},
      // Mapped addresses are looked up as the IPv4 address they carry.
      {"::ffff:10.0.0.1", true},
      {"::ffff:11.0.0.1", false},
      // Zones are ignored.
      {"fe80::1%eth0", true},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"::a00:1", false},  // 10.0.0.1's bits as plain IPv6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.IsContain(A(c.addr)), c.in) << c.addr;
    EXPECT_EQ(set.IsContainForString(c.addr), c.in) << c.addr;
  }
  EXPECT_FALSE(set.IsContain(netip::Addr()));
  EXPECT_FALSE(set.IsContainForString("not an address"));
  EXPECT_FALSE(IpCidrSet().MatchIp(A("10.0.0.1")));
  EXPECT_TRUE(IpCidrSet().IsEmpty());
}

TEST(IpCidrSet, AddRefusesBadPrefixes) {
  IpCidrSet set;
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "x/8", "fe80::/10%eth0", ""}) {
    EXPECT_FALSE(set.AddIpCidrForString(bad)) << bad;
  }
  auto r = set.AddIpCidr(netip::Prefix());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("not valid ipcidr range: ", 0), 0u);
  EXPECT_TRUE(set.IsEmpty());
}

TEST(IpCidrSet, BinaryRoundTrip) {
  IpCidrSet one = Make({"10.0.0.0/8"});
  std::string bin;
  one.WriteBin(bin);
  ASSERT_EQ(bin.size(), 41u);
  EXPECT_EQ(bin.substr(9, 16), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\0", 16));
  auto in = Bytes(bin);
  auto back = ReadIpCidrSet(in);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(in.empty());
  auto ranges = (*back)->ToIPSet();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_TRUE(ranges[0].from.Is4());
  EXPECT_EQ(ranges[0].to, A("10.255.255.255"));

  IpCidrSet mixed = Make({"2001:db8::/48", "1.2.3.4/32", "8.8.0.0/16"});
  bin.clear();
  mixed.WriteBin(bin);
  in = Bytes(bin);
  back = ReadIpCidrSet(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(Prefixes(**back), Prefixes(mixed));
  EXPECT_TRUE((*back)->IsContain(A("2001:db8::5")));
}

TEST(IpCidrSet, ReaderRefusesBadInput) {
  auto header = [](char version, int64_t n) {
    std::string s(1, version);
    for (int sh = 56; sh >= 0; sh -= 8)
      s.push_back(static_cast<char>(static_cast<uint64_t>(n) >> sh));
    return s;
  };
  struct Case {
    std::string name, bin, err;
  } cases[] = {
      {"empty", "", "EOF"},
      {"version 2", header(2, 1) + std::string(32, '\0'), "version is invalid"},
      {"count 0 (empty set)", header(1, 0), "length is invalid"},
      {"negative count", header(1, -1), "length is invalid"},
      // Counts bigger than the input are refused before anything is read.
      {"count 3, two ranges", header(1, 3) + std::string(64, '\0'), "length is invalid"},
      {"huge count", header(1, int64_t{1} << 62), "length is invalid"},
      {"count cut short", header(1, 1).substr(0, 4), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto in = Bytes(c.bin);
    auto r = ReadIpCidrSet(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
  IpCidrSet empty;
  std::string bin;
  empty.Merge();
  empty.WriteBin(bin);
  EXPECT_EQ(bin, header(1, 0));
}

}  // namespace
}  // namespace quarl::cidr
