#include "core/stats/zone.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarl::stats {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::system_clock;

system_clock::time_point Utc(int y, unsigned m, unsigned d, int h, int min = 0) {
  return sys_days{std::chrono::year{y} / m / d} + hours{h} + minutes{min};
}

// Restores TZ after a test changed it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::optional<std::string>& tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTZ() { Set(old_); }

 private:
  static void Set(const std::optional<std::string>& tz) {
    if (tz) {
      ::setenv("TZ", tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> old_;
};

TEST(ZoneTest, LocalZoneHonoursTZ) {
  struct Case {
    const char* tz;
    system_clock::time_point at;
    int offset_hours;
  };
  const Case cases[] = {
      {"Asia/Shanghai", Utc(2026, 7, 1, 0), 8},
      {":Europe/Berlin", Utc(2026, 1, 15, 0), 1},
      {"Europe/Berlin", Utc(2026, 7, 15, 0), 2},
      {"/usr/share/zoneinfo/Asia/Shanghai", Utc(2026, 1, 1, 0), 8},
      {"", Utc(2026, 1, 1, 0), 0},
      {"UTC", Utc(2026, 1, 1, 0), 0},
      // POSIX rules, which the database has no name for: the C library's.
      {"CST-8", Utc(2026, 1, 1, 0), 8},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2026, 7, 1, 0), -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz{std::string(c.tz)};
    EXPECT_EQ(LocalZone()->OffsetAt(c.at), hours{c.offset_hours});
  }
}

TEST(ZoneTest, LocalZoneWithoutTZFollowsTheSystem) {
  ScopedTZ tz{std::nullopt};
  auto at = Utc(2026, 7, 1, 12);
  time_t secs = system_clock::to_time_t(at);
  struct tm tm {};
  ASSERT_NE(::localtime_r(&secs, &tm), nullptr);
  EXPECT_EQ(LocalZone()->OffsetAt(at).count(), tm.tm_gmtoff);
}

TEST(ZoneTest, UnknownNamesAreNotLocated) {
  EXPECT_EQ(LocateZone(""), nullptr);
  EXPECT_EQ(LocateZone("Mars/Olympus_Mons"), nullptr);
  ASSERT_NE(LocateZone("Asia/Shanghai"), nullptr);
  EXPECT_EQ(LocateZone("Asia/Shanghai")->Name(), "Asia/Shanghai");
}

TEST(ZoneTest, CivilTimeFollowsTheZonesClock) {
  auto shanghai = LocateZone("Asia/Shanghai");
  auto berlin = LocateZone("Europe/Berlin");
  auto east8 = FixedZone("", 28800);
  ASSERT_TRUE(shanghai && berlin);
  struct Case {
    const Zone* zone;
    system_clock::time_point at;
    const char* date;
    int hour;
  };
  const Case cases[] = {
      {shanghai.get(), Utc(2026, 3, 28, 15, 59), "2026-03-28", 23},
      {shanghai.get(), Utc(2026, 3, 28, 16, 0), "2026-03-29", 0},
      {east8.get(), Utc(2026, 12, 31, 16, 0), "2027-01-01", 0},
      // Spring forward at 01:00 UTC: 01:59 CET is followed by 03:00 CEST.
      {berlin.get(), Utc(2026, 3, 28, 23, 0), "2026-03-29", 0},
      {berlin.get(), Utc(2026, 3, 29, 0, 59), "2026-03-29", 1},
      {berlin.get(), Utc(2026, 3, 29, 1, 0), "2026-03-29", 3},
      {berlin.get(), Utc(2026, 3, 29, 21, 59), "2026-03-29", 23},
      {berlin.get(), Utc(2026, 3, 29, 22, 0), "2026-03-30", 0},
      // Fall back at 01:00 UTC: the hour 02 comes twice.
      {berlin.get(), Utc(2026, 10, 25, 0, 30), "2026-10-25", 2},
      {berlin.get(), Utc(2026, 10, 25, 1, 30), "2026-10-25", 2},
      {berlin.get(), Utc(2026, 10, 25, 2, 0), "2026-10-25", 3},
      {berlin.get(), Utc(2026, 10, 25, 23, 0), "2026-10-26", 0},
  };
  for (const auto& c : cases) {
    auto t = CivilTime::At(c.at, *c.zone);
    SCOPED_TRACE(c.date);
    EXPECT_EQ(t.DateText(), c.date);
    EXPECT_EQ(t.hour, c.hour);
  }
}

TEST(ZoneTest, DaysBeforeCountCalendarDays) {
  auto utc = FixedZone("UTC", 0);
  EXPECT_EQ(CivilTime::At(Utc(2026, 3, 31, 12), *utc).DateTextDaysBefore(29), "2026-03-02");
  EXPECT_EQ(CivilTime::At(Utc(2026, 1, 10, 0), *utc).DateTextDaysBefore(29), "2025-12-12");
  EXPECT_EQ(CivilTime::At(Utc(2024, 3, 1, 0), *utc).DateTextDaysBefore(1), "2024-02-29");
}

}  // namespace
}  // namespace quarl::stats
