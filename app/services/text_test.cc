// Text and JSON helpers, the shell's text functions and the device name.
#include "app/services/text.h"

#include <gtest/gtest.h>

#include "app/services/device.h"
#include "app/services/errors.h"
#include "app/services/shell_text.h"
#include "app/services/testing/helpers.h"

namespace quarl::app {
namespace {

TEST(TextTest, LenientReadersAndEncoders) {
  EXPECT_EQ(Utf8String("ok \xC3\xA9 \xFF\xFE end \xE2\x82"), "ok \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
  EXPECT_EQ(JsonString(Json{{"b", 1}, {"a", "x"}}), R"({"b":1,"a":"x"})");
  EXPECT_EQ(JsonString(Json{{"bad", "\xFF"}}), "{}");
  EXPECT_EQ(PercentEncodedPathComponent("Main"), "Main");
  EXPECT_EQ(PercentEncodedPathComponent("HK/01 节点"), "HK%2F01%20%E8%8A%82%E7%82%B9");
  EXPECT_EQ(PercentEncodedQuery("http://a.example/x?y=1"), "http://a.example/x?y=1");

  struct IntCase {
    Json value;
    std::optional<int64_t> json_int;
    int64_t int64;
  };
  for (const auto& c : std::vector<IntCase>{
           {Json("45"), 45, 45},
           {Json(45.9), 45, 45},
           {Json(-45.9), -45, -45},
           {Json(true), 1, 0},
           {Json("4 5"), std::nullopt, 0},
           {Json("+7"), 7, 7},
           {Json("-5"), -5, -5},
           {Json("12x"), std::nullopt, 0},
           {Json("99999999999999999999"), std::nullopt, 0},
           {Json(nullptr), std::nullopt, 0},
       }) {
    EXPECT_EQ(JsonInt(&c.value), c.json_int) << c.value.dump();
    EXPECT_EQ(Int64Value(&c.value), c.int64) << c.value.dump();
  }
  EXPECT_EQ(JsonInt(nullptr), std::nullopt);

  EXPECT_EQ(CompactBody("  \n\t "), "empty response");
  EXPECT_EQ(CompactBody(" a \n\n b\tc "), "a b c");
  // 120 user-perceived characters: an accent written as a combining mark counts once.
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(CompactBody(accented), accented.substr(0, 120 * 3));
  auto id = NewUuid();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
}

TEST(TextTest, ShellTextsAndErrors) {
  struct Case {
    const char* language;
    const char* lang;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"", "en_US.UTF-8", "en"},
                                         {"zh_CN:en", "en_US.UTF-8", "zh"},
                                         {"", "C", "zh"},
                                         {"", "", "zh"},
                                         {"en_GB:de", "zh_CN.UTF-8", "en"}}) {
    testing::ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", ""), m("LC_MESSAGES", ""), l("LANG", c.lang);
    EXPECT_EQ(SystemLanguage(), c.want) << c.language << " " << c.lang;
  }
  EXPECT_EQ(DisconnectedMessage("boom", false), "Disconnected: boom");
  EXPECT_EQ(DisconnectedMessage("boom", true), "连接已断开：boom");
  EXPECT_EQ(BypassOverlapMessage("10.0.0.0/8", false),
            "Overlaps 10.0.0.0/8 in your bypass list; choose another range");
  EXPECT_EQ(BypassOverlapMessage("10.0.0.0/8", true), "与「自定义绕过」里的 10.0.0.0/8 重叠，请换一个网段");
  EXPECT_EQ((ApiError{"m", std::nullopt, false, ""}.Describe()), "m");
  EXPECT_EQ(DescribeUrlError({UrlCode::kTimedOut, "", {}}), "URLError -1001");
  EXPECT_EQ(DescribeUrlError({UrlCode::kBadServerResponse, "", 204}), "HTTP 204");
  EXPECT_TRUE(IsFailoverError(UrlCode::kTimedOut));
  EXPECT_FALSE(IsFailoverErrorStrict(UrlCode::kTimedOut));
  EXPECT_FALSE(IsFailoverError(UrlCode::kNotConnectedToInternet));
  EXPECT_FALSE(IsFailoverError(UrlCode::kCancelled));
}

TEST(TextTest, DeviceNameAndAccountKey) {
  EXPECT_EQ(DeviceIdentity::DeviceNameFrom("PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "ada-pc"),
            "Linux · Ada's Laptop");
  EXPECT_EQ(DeviceIdentity::DeviceNameFrom("", "ada-pc"), "Linux · ada-pc");
  std::string name = DeviceIdentity::DeviceNameFrom("", std::string(70, 'n'));
  EXPECT_EQ(name, "Linux · " + std::string(56, 'n'));
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{std::string(64, 'a'), true},
                                                                 {std::string(64, 'A'), false},
                                                                 {std::string(63, 'a'), false},
                                                                 {std::string(65, 'a'), false}})
    EXPECT_EQ(DeviceIdentity::IsValidDeviceId(id), ok);
}

}  // namespace
}  // namespace quarl::app
