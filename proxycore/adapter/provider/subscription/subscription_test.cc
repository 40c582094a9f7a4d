#include "proxycore/adapter/provider/subscription/subscription.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxycore/log/log.h"
#include "proxycore/log/testing.h"

namespace quarl::provider {
namespace {

TEST(SubscriptionInfo, HeaderForms) {
  struct Case {
    const char* header;
    SubscriptionInfo want;
  };
  const Case cases[] = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"Upload = 10;TOTAL=5", {10, 0, 5, 0}},
      {"upload=1.5e9; download=2.9; total=-2.9", {1500000000, 2, -2, 0}},
      {"upload=; download=many; total=7", {0, 0, 7, 0}},
      {"upload=1; upload=9; expire", {9, 0, 0, 0}},
      {"total=+12; download=99999999999999999999; expire=+-1", {0, INT64_MAX, 12, 0}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = NewSubscriptionInfo(c.header);
    EXPECT_EQ(got.Upload, c.want.Upload);
    EXPECT_EQ(got.Download, c.want.Download);
    EXPECT_EQ(got.Total, c.want.Total);
    EXPECT_EQ(got.Expire, c.want.Expire);
  }
}

TEST(SubscriptionInfo, BadValuesWarnOnceEachEvenUnderUnknownKeys) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  auto info = NewSubscriptionInfo("upload=x; other=y; total=3");
  EXPECT_EQ(info.Total, 3);
  int warnings = 0;
  for (const auto& e : log::testing::Drain(*sub)) {
    if (e.level == log::LogLevel::kWarning &&
        e.payload.starts_with("[Provider] get subscription-userinfo: failed to parse value")) {
      ++warnings;
    }
  }
  log::UnSubscribe(*sub);
  EXPECT_EQ(warnings, 2);
}

TEST(SubscriptionInfo, Json) {
  nlohmann::ordered_json j = NewSubscriptionInfo("upload=1;download=2;total=3;expire=4");
  EXPECT_EQ(j.dump(), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
  EXPECT_FALSE(ParseSubscriptionValue("0x10"));
  EXPECT_EQ(ParseSubscriptionValue("'1'").error().Message(), "failed to parse value ''1''");
}

}  // namespace
}  // namespace quarl::provider
