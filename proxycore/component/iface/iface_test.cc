#include "proxycore/component/iface/iface.h"

#include <net/if.h>

#include <gtest/gtest.h>

namespace quarl::iface {
namespace {

netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

class IfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTest([this] { return now_; });
    SetInterfaceSourceForTest([this]() -> Result<std::vector<SystemInterface>> {
      ++builds_;
      if (fail_) return Unexpected(Error("netlink down"));
      return system_;
    });
    SystemInterface en0{.index = 2, .mtu = 1500, .name = "en0", .flags = IFF_UP};
    en0.addrs = {{A("fe80::1"), 64}, {A("2001:db8::5"), 64}, {A("::ffff:192.168.1.10"), 24}};
    SystemInterface down{.index = 3, .mtu = 1500, .name = "down0", .flags = 0};
    down.addrs = {{A("10.9.0.1"), 16}};
    SystemInterface broken{.index = 4, .name = "broken0", .flags = IFF_UP, .addr_error = true};
    SystemInterface v6only{.index = 5, .name = "v6only", .flags = IFF_UP};
    v6only.addrs = {{A("2001:db8:1::1"), -1}, {A("10.0.0.1"), 40}};
    system_ = {en0, down, broken, v6only};
  }
  void TearDown() override {
    SetInterfaceSourceForTest(nullptr);
    SetClockForTest(nullptr);
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<SystemInterface> system_;
  int builds_ = 0;
  bool fail_ = false;
};

TEST_F(IfaceTest, LookupsByNameAddressAndPrefix) {
  auto en0 = ResolveInterface("en0");
  ASSERT_TRUE(en0);
  EXPECT_EQ((*en0)->MTU, 1500);
  // The mapped IPv4 address with a 4-byte-sized mask is stored as IPv4.
  EXPECT_EQ((*en0)->Addresses.back().String(), "192.168.1.10/24");

  EXPECT_EQ((*ResolveInterfaceByAddr(A("192.168.1.77")))->Name, "en0");  // prefix match
  EXPECT_EQ((*ResolveInterfaceByAddr(A("192.168.1.10")))->Name, "en0");  // exact
  EXPECT_TRUE(*IsLocalIp(A("192.168.1.10")));
  EXPECT_FALSE(*IsLocalIp(A("192.168.1.77")));

  // A down interface keeps its record but is not found by address.
  ASSERT_TRUE(ResolveInterface("down0"));
  EXPECT_FALSE(*IsLocalIp(A("10.9.0.1")));
  EXPECT_TRUE(ResolveInterfaceByAddr(A("10.9.0.1")).error().Is(ErrIfaceNotFound));

  // Unreadable addresses leave the interface out; invalid prefixes are dropped.
  EXPECT_TRUE(ResolveInterface("broken0").error().Is(ErrIfaceNotFound));
  auto v6 = ResolveInterface("v6only");
  ASSERT_EQ((*v6)->Addresses.size(), 1u);
  EXPECT_EQ((*v6)->Addresses[0].String(), "2001:db8:1::1/128");
  EXPECT_EQ(ResolveInterface("nope").error().Message(), "interface not found");
}

TEST_F(IfaceTest, PickAddress) {
  auto en0 = *ResolveInterface("en0");
  EXPECT_EQ(en0->PickIPv6Addr({})->String(), "2001:db8::5/64");
  EXPECT_EQ(en0->PickIPv6Addr(A("fe80::9"))->String(), "fe80::1/64");
  EXPECT_EQ(en0->PickIPv4Addr(A("8.8.8.8"))->String(), "192.168.1.10/24");
  auto v6 = *ResolveInterface("v6only");
  EXPECT_EQ(v6->PickIPv4Addr({}).error().Message(), "addr not found");
}

TEST_F(IfaceTest, TableReusedFor20SecondsAndRebuiltOnFlush) {
  ASSERT_TRUE(ResolveInterface("en0"));
  now_ += std::chrono::seconds(19);
  ASSERT_TRUE(ResolveInterface("en0"));
  EXPECT_EQ(builds_, 1);
  now_ += std::chrono::seconds(2);
  ASSERT_TRUE(ResolveInterface("en0"));
  EXPECT_EQ(builds_, 2);
  FlushCache();
  ASSERT_TRUE(ResolveInterface("en0"));
  EXPECT_EQ(builds_, 3);

  // A build error is remembered like a table until the next rebuild.
  fail_ = true;
  FlushCache();
  EXPECT_EQ(ResolveInterface("en0").error().Message(), "netlink down");
  fail_ = false;
  EXPECT_FALSE(IsLocalIp(A("192.168.1.10")));
  EXPECT_EQ(builds_, 4);
}

TEST(IfaceSystem, LoopbackIsListed) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE(*IsLocalIp(A("127.0.0.1")));
}

}  // namespace
}  // namespace quarl::iface
