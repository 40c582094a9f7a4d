#include "proxycore/constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace quarl::constant::sniffer {
namespace {

TEST(SnifferType, DisplayNames) {
  EXPECT_EQ(String(Type::kTLS), "TLS");
  EXPECT_EQ(String(Type::kHTTP), "HTTP");
  EXPECT_EQ(String(Type::kQUIC), "QUIC");
  EXPECT_EQ(String(static_cast<Type>(3)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(-1)), "Unknown");
  EXPECT_EQ(fmt::format("{}", Type::kQUIC), "QUIC");
}

}  // namespace
}  // namespace quarl::constant::sniffer
