#include "core/stats/zone.h"

#include <time.h>

#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

namespace quarl::stats {

namespace {

class TzdbZone final : public Zone {
 public:
  explicit TzdbZone(const date::time_zone* zone) : zone_(zone) {}
  std::chrono::seconds OffsetAt(std::chrono::system_clock::time_point t) const override {
    try {
      return zone_->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
    } catch (const std::exception&) {
      return std::chrono::seconds{0};
    }
  }
  std::string Name() const override { return zone_->name(); }

 private:
  const date::time_zone* zone_;  // owned by the database, which lives until exit
};

class Fixed final : public Zone {
 public:
  Fixed(std::string name, int32_t offset) : name_(std::move(name)), offset_(offset) {}
  std::chrono::seconds OffsetAt(std::chrono::system_clock::time_point) const override {
    return offset_;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::chrono::seconds offset_;
};

// The C library's view of the local zone: it parses every TZ form (POSIX
// rules such as "CST-8" included) that the database cannot name.
class CLibraryZone final : public Zone {
 public:
  std::chrono::seconds OffsetAt(std::chrono::system_clock::time_point t) const override {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds{0};
    return std::chrono::seconds{tm.tm_gmtoff};
  }
  std::string Name() const override { return "Local"; }
};

}  // namespace

ZonePtr LocateZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return std::make_shared<TzdbZone>(date::locate_zone(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

ZonePtr FixedZone(std::string name, int32_t offset_seconds) {
  return std::make_shared<Fixed>(std::move(name), offset_seconds);
}

ZonePtr ZoneFromTZ(const std::optional<std::string>& tz) {
  if (!tz) {
    try {
      return std::make_shared<TzdbZone>(date::current_zone());
    } catch (const std::exception&) {
      return std::make_shared<CLibraryZone>();
    }
  }
  std::string_view name = *tz;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty()) return FixedZone("UTC", 0);
  constexpr std::string_view kZoneinfo = "/usr/share/zoneinfo/";
  if (name.starts_with(kZoneinfo)) name.remove_prefix(kZoneinfo.size());
  if (auto z = LocateZone(name)) return z;
  return std::make_shared<CLibraryZone>();
}

ZonePtr LocalZone() {
  const char* tz = std::getenv("TZ");
  return ZoneFromTZ(tz != nullptr ? std::optional<std::string>(tz) : std::nullopt);
}

CivilTime CivilTime::At(std::chrono::system_clock::time_point t, const Zone& zone) {
  using namespace std::chrono;
  auto local = floor<seconds>(t) + zone.OffsetAt(t);
  auto day = floor<days>(local);
  return CivilTime{year_month_day{day}, static_cast<int>(floor<hours>(local - day).count())};
}

std::string CivilTime::DateText() const {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string CivilTime::DateTextDaysBefore(int days) const {
  std::chrono::sys_days d{date};
  return CivilTime{std::chrono::year_month_day{d - std::chrono::days{days}}, 0}.DateText();
}

}  // namespace quarl::stats
