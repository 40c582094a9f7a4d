// The reader of the per-day traffic statistics in the core folder's "stats":
// day keys, the folder's upkeep (create, clear, prune to 30 days) and the sum
// of recent days for the statistics screen. Holds no state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/text.h"

namespace quarl::app {

struct StatsBucket {
  int64_t u = 0, d = 0, pu = 0, pd = 0;
  bool operator==(const StatsBucket&) const = default;
};

struct StatsEntry {
  std::string n;
  int64_t c = 0, u = 0, d = 0;
  bool operator==(const StatsEntry&) const = default;
};

struct StatsDay {
  std::string date;
  std::vector<StatsBucket> hours;
  std::optional<std::map<std::string, StatsBucket>> net;
  int64_t conns = 0, rejects = 0;
  std::optional<std::vector<StatsEntry>> domains, apps;
  int64_t updated = 0;
  bool operator==(const StatsDay&) const = default;
};

// A day file's light form: no domain and application lists.
struct DayTotals {
  std::string date;
  std::vector<StatsBucket> hours;
  int64_t conns = 0, rejects = 0, updated = 0;
};

struct StatsSummary {
  std::vector<StatsDay> days;
  StatsBucket total;
  std::map<std::string, StatsBucket> net;
  int64_t conns = 0, rejects = 0;
  std::vector<StatsEntry> domainsByCount, domainsByTraffic, apps;
};

std::optional<StatsDay> DecodeStatsDay(std::string_view text);
std::optional<DayTotals> DecodeDayTotals(std::string_view text);

class TrafficStatsStore {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The day of `t` in the local time zone, "yyyy-MM-dd".
  static std::string StatsDayKey(TimePoint t);
  // CoreDirectory()/stats.
  static std::filesystem::path Directory();
  static void EnsureStatsDirectory();
  static void ClearStats();
  // Keeps the day files of `now`'s day and the 29 days before it.
  static void PruneStats(TimePoint now);
  static StatsSummary LoadStatsSummary(int days, TimePoint now);
  // Today's bytes (u + d of every hour), 0 when the file is missing or foreign.
  static int64_t TodayBytes(TimePoint now);
};

}  // namespace quarl::app
