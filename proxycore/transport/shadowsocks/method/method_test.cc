#include "proxycore/transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include "proxycore/transport/shadowsocks/method/ss2022.h"

namespace quarl::shadowsocks {
namespace {

TEST(Method, Names) {
  EXPECT_TRUE(CreateMethod("aes-128-gcm", "x", nullptr));
  EXPECT_EQ(CreateMethod("AES-128-GCM", "x", nullptr).error().Message(),
            "unknown method: AES-128-GCM");
}

}  // namespace
}  // namespace quarl::shadowsocks
