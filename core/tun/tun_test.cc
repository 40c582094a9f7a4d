#include "core/tun/tun.h"

#include <gtest/gtest.h>

namespace quarl::coretun {
namespace {

TEST(CoreTun, Settings) {
  auto t = Settings(7, "GVISOR", "198.18.0.1/30, fdfe:dcba:9876::1/126", "198.18.0.2,fdfe::2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Stack, constant::TUNStack::kGvisor);
  EXPECT_EQ(t->Inet4Address.size(), 1u);
  EXPECT_EQ(t->Inet6Address.size(), 1u);
  EXPECT_EQ(t->DNSHijack, (std::vector<std::string>{"198.18.0.2:53", "[fdfe::2]:53"}));
  EXPECT_TRUE(t->AutoDetectInterface);
  EXPECT_FALSE(t->AutoRoute);
  EXPECT_EQ(t->MTU, 9000u);
  EXPECT_EQ(t->FileDescriptor, 7);
  EXPECT_EQ(Settings(7, "lwip", "", "")->Stack, constant::TUNStack::kSystem);
  EXPECT_FALSE(Settings(7, "system", "198.18.0.1", ""));
}

}  // namespace
}  // namespace quarl::coretun
