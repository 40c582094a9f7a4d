#include "app/qt/display_text.h"

#include <gtest/gtest.h>

namespace quarl::app {
namespace {

TEST(DisplayTextTest, BytesAndSpeedsKeepTheirOwnUnitRules) {
  struct Case {
    bool speed;
    int64_t value;
    const char* number;
    const char* unit;
  } cases[] = {
      {false, 0, "0", "B"},
      {false, -5, "-5", "B"},
      {false, 1023, "1023", "B"},
      {false, 1024, "1.0", "KB"},
      {false, 1280, "1.2", "KB"},  // a tie goes to the even digit
      {false, 1536, "1.5", "KB"},
      {false, 1792, "1.8", "KB"},
      {false, 102297, "99.9", "KB"},
      {false, 102349, "100.0", "KB"},  // decimals chosen before rounding
      {false, 102400, "100", "KB"},
      {false, 1048575, "1024", "KB"},
      {false, 1048576, "1.0", "MB"},
      {false, int64_t{1} << 40, "1.0", "TB"},
      {false, int64_t{1} << 51, "2048", "TB"},  // no unit past TB
      {true, -3, "-3", "B/s"},
      {true, 1023, "1023", "B/s"},
      {true, 1024, "1.0", "KB/s"},
      {true, 1048575, "1024.0", "KB/s"},
      {true, 1048576, "1.0", "MB/s"},
      {true, 1073741823, "1024.0", "MB/s"},
      {true, 1073741824, "1.00", "GB/s"},
      {true, int64_t{5} << 30, "5.00", "GB/s"},
  };
  for (const auto& c : cases) {
    auto [number, unit] = c.speed ? FormatSpeed(c.value) : FormatBytes(c.value);
    EXPECT_EQ(number, c.number) << (c.speed ? "speed " : "bytes ") << c.value;
    EXPECT_EQ(unit, c.unit) << (c.speed ? "speed " : "bytes ") << c.value;
  }
}

TEST(DisplayTextTest, StoredSetsAreSortedWithoutEmptyNames) {
  EXPECT_EQ(SplitStoredSet("b\n\na\n"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitStoredSet("").empty());
  EXPECT_EQ(ToggleStoredSet("b\na", "c"), "a\nb\nc");
  EXPECT_EQ(ToggleStoredSet("b\na", "a"), "b");
  EXPECT_EQ(ToggleStoredSet("", "x"), "x");
}

}  // namespace
}  // namespace quarl::app
