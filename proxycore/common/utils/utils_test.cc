#include "proxycore/common/utils/utils.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include "proxycore/common/utils/uuid.h"

namespace quarl::utils {
namespace {

TEST(HashTypeTest, TextAndBinaryForms) {
  HashType h = MakeHash(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());

  HashType u;
  ASSERT_TRUE(u.UnmarshalText("900150983CD24FB0D6963F7D28E17F72").has_value());
  EXPECT_TRUE(u.Equal(h));
  EXPECT_EQ(u.MarshalText(), "900150983cd24fb0d6963f7d28e17f72");  // always lower case

  struct Bad {
    std::string text;
    std::string err;
  } bad[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {std::string(33, 'a'), "encoding/hex: odd length hex string"},
      {std::string(31, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& b : bad) {
    auto r = u.UnmarshalText(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().Message(), b.err);
    EXPECT_TRUE(u.Equal(h));  // unchanged
  }
  uint8_t fifteen[15] = {};
  EXPECT_EQ(u.UnmarshalBinary(fifteen).error().Message(), "invalid hash length");
  auto bin = h.MarshalBinary();
  HashType v;
  ASSERT_TRUE(v.UnmarshalBinary(bin).has_value());
  EXPECT_EQ(v, h);
}

TEST(UtilsTest, MapHashIsStableWithinTheProcess) {
  EXPECT_EQ(MapHash("proxy-a"), MapHash("proxy-a"));
  EXPECT_NE(MapHash("proxy-a"), MapHash("proxy-b"));
  EXPECT_NE(MapHash(""), MapHash(std::string_view("\0", 1)));
}

TEST(UtilsTest, ToStringSlice) {
  EXPECT_EQ(*ToStringSlice(nlohmann::json::parse(R"([1, "a", true])")),
            (std::vector<std::string>{"1", "a", "true"}));
  EXPECT_EQ(*ToStringSlice(nlohmann::json("x")), (std::vector<std::string>{"x"}));
  for (const char* bad : {"1", "{}", "null"}) {
    auto r = ToStringSlice(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
  }
  EXPECT_EQ(*ToStringSlice(YAML::Load("[1, a, true]")),
            (std::vector<std::string>{"1", "a", "true"}));
  EXPECT_EQ(*ToStringSlice(YAML::Load("x")), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(ToStringSlice(YAML::Load("{a: 1}")).has_value());
  EXPECT_FALSE(ToStringSlice(YAML::Load("~")).has_value());
}

TEST(UtilsTest, ReverseKeepsCharacters) {
  EXPECT_EQ(Reverse("abc"), "cba");
  EXPECT_EQ(Reverse("a\xc3\xa9\xe4\xb8\xad"), "\xe4\xb8\xad\xc3\xa9" "a");  // aé中 -> 中éa
  EXPECT_EQ(Reverse("a\xff"), "\xef\xbf\xbd" "a");
  EXPECT_EQ(Reverse(""), "");
}

TEST(UtilsTest, UnsafeRandReadFillsEveryByte) {
  std::vector<uint8_t> buf(37, 0);
  EXPECT_EQ(UnsafeRandRead(buf), 37u);
  int zeros = 0;
  for (uint8_t b : buf) zeros += b == 0;
  EXPECT_LT(zeros, 5);  // the tail chunk is filled too
}

}  // namespace
}  // namespace quarl::utils
