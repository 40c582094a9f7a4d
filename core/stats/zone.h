// Time zones of the per-day statistics: which calendar day and which hour a
// point in time falls in. A zone is a named zone of the system's time-zone
// database (/usr/share/zoneinfo), a fixed offset east of UTC, or the
// process's local zone (the TZ variable when set, else /etc/localtime).
//
//   auto berlin = stats::LocateZone("Europe/Berlin");       // null when unknown
//   auto east8 = stats::FixedZone("", 8 * 3600);
//   auto local = stats::CivilTime::At(std::chrono::system_clock::now(), *berlin);
//   local.DateText();   // "2026-03-29"
//   local.hour;         // 0..23, in the zone's own clock (DST included)
//
// Zones are immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::stats {

class Zone {
 public:
  virtual ~Zone() = default;
  // Seconds east of UTC in force at `t`.
  virtual std::chrono::seconds OffsetAt(std::chrono::system_clock::time_point t) const = 0;
  virtual std::string Name() const = 0;
};
using ZonePtr = std::shared_ptr<const Zone>;

// The zone of that name in the time-zone database, or null when the database
// does not know it (or is missing).
ZonePtr LocateZone(std::string_view name);
// A zone `offset_seconds` east of UTC all year round.
ZonePtr FixedZone(std::string name, int32_t offset_seconds);
// The zone a TZ value names: nullopt (unset) means /etc/localtime; a leading
// ":" and a path under /usr/share/zoneinfo/ are accepted; "" means UTC; any
// other form the database does not know (such as "CST-8") is left to the C
// library, which reads TZ itself. Exposed for tests; use LocalZone.
ZonePtr ZoneFromTZ(const std::optional<std::string>& tz);
// The process's local zone, honouring TZ (which the date library's own
// current_zone() ignores). Read anew on every call.
ZonePtr LocalZone();

// A calendar day and hour in some zone.
struct CivilTime {
  std::chrono::year_month_day date;
  int hour = 0;

  static CivilTime At(std::chrono::system_clock::time_point t, const Zone& zone);
  // "YYYY-MM-DD".
  std::string DateText() const;
  // The date text `days` calendar days earlier.
  std::string DateTextDaysBefore(int days) const;
};

}  // namespace quarl::stats
