#include "proxycore/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace quarl::utils {
namespace {

using R16 = IntRanges<uint16_t>;

TEST(IntRangesTest, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<R16> want;  // nullopt: "intRanges error"
  } cases[] = {
      {"", R16{}},
      {"   ", R16{}},
      {" * ", R16{}},
      {"443,80-90", R16{{443, 443}, {80, 90}}},
      {"90-80", R16{{80, 90}}},
      {"[ 80 - 90 ]", R16{{80, 90}}},
      {"1,,2", R16{{1, 1}, {2, 2}}},
      {"1/2,3", R16{{1, 1}, {2, 2}, {3, 3}}},
      {"007", R16{{7, 7}}},
      {"65535", R16{{65535, 65535}}},
      {"65536", R16{{0, 0}}},
      {"70000", R16{{4464, 4464}}},
      {"1-2-3", std::nullopt},
      {"a", std::nullopt},
      {"-5", std::nullopt},
      {"5-", std::nullopt},
      {"80\t90", std::nullopt},
      {"+5", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    auto got = NewUnsignedRanges<uint16_t>(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), "intRanges error") << c.text;
    }
  }
  auto byte = NewUnsignedRanges<uint8_t>("256,255");
  ASSERT_TRUE(byte.has_value());
  EXPECT_EQ(*byte, (IntRanges<uint8_t>{{0, 0}, {255, 255}}));
}

TEST(IntRangesTest, ItemLimit) {
  std::string items28, items29;
  for (int i = 0; i < 28; ++i) items28 += (i ? "," : "") + std::to_string(i);
  items29 = items28 + ",28";
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>(items28).has_value());
  for (const std::string& text : {items29, std::string("1") + std::string(28, ',')}) {
    auto got = NewUnsignedRanges<uint16_t>(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "intRanges error, too many ranges to use, maximum support 28 ranges");
    EXPECT_TRUE(got.error().Is(ErrIntRanges));
  }
  // A list has no limit, and "*" is no number there.
  std::vector<std::string> many(40, "5");
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(many)->size(), 40u);
  EXPECT_FALSE(NewUnsignedRangesFromList<uint16_t>({"*"}).has_value());
  EXPECT_EQ(*NewUnsignedRangesFromList<uint16_t>({"", "9-8"}), (R16{{8, 9}}));
}

TEST(IntRangesTest, CheckMergeRangeString) {
  R16 empty;
  EXPECT_TRUE(empty.Check(0));
  EXPECT_TRUE(empty.Check(65535));
  EXPECT_EQ(empty.String(), "*");

  R16 r{{80, 80}, {1000, 2000}};
  EXPECT_EQ(r.String(), "80/1000-2000");
  EXPECT_EQ(*NewUnsignedRanges<uint16_t>(r.String()), r);  // round trip
  EXPECT_TRUE(r.Check(1500));
  EXPECT_FALSE(r.Check(81));

  struct MergeCase {
    R16 in, want;
  } merges[] = {
      {R16{{5, 10}, {1, 3}, {4, 4}}, R16{{1, 10}}},
      {R16{{1, 2}, {4, 5}}, R16{{1, 2}, {4, 5}}},
      {R16{{0, 65535}, {7, 9}}, R16{{0, 65535}}},
      {R16{{65535, 65535}, {0, 65535}, {65535, 65535}}, R16{{0, 65535}}},
      {R16{}, R16{}},
  };
  for (auto& m : merges) EXPECT_EQ(m.in.Merge(), m.want) << m.want.String();

  std::vector<uint16_t> seen;
  R16{{65534, 65535}, {1, 2}}.Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535, 1, 2}));  // no wrap to 0
  seen.clear();
  R16{{1, 5}, {7, 8}}.Range([&](uint16_t v) {
    seen.push_back(v);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{1}));

  Range<uint16_t> ten(20, 10);
  EXPECT_TRUE(ten.Contains(10) && ten.Contains(20));
  EXPECT_FALSE(ten.LeftContains(20));
  EXPECT_FALSE(ten.RightContains(10));
  EXPECT_TRUE(ten.LeftContains(10) && ten.RightContains(20));
}

}  // namespace
}  // namespace quarl::utils
