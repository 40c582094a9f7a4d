#include "app/services/stats_reader.h"

#include <algorithm>
#include <ctime>

#include "app/services/applog.h"
#include "app/services/text.h"

namespace quarl::app {

namespace {

namespace fs = std::filesystem;

bool Counter(const Json& obj, const char* key, int64_t& out) {
  const Json* v = Find(obj, key);
  if (!v || !v->is_number()) return false;
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = v->get<int64_t>();
  return true;
}

std::optional<StatsBucket> Bucket(const Json& j) {
  StatsBucket b;
  if (!j.is_object() || !Counter(j, "u", b.u) || !Counter(j, "d", b.d) || !Counter(j, "pu", b.pu) ||
      !Counter(j, "pd", b.pd))
    return std::nullopt;
  return b;
}

std::optional<StatsEntry> Entry(const Json& j) {
  StatsEntry e;
  auto n = TextAt(j, "n");
  if (!n || !Counter(j, "c", e.c) || !Counter(j, "u", e.u) || !Counter(j, "d", e.d)) return std::nullopt;
  e.n = *n;
  return e;
}

// Reads an optional list of entries: absent or null is nullopt, a bad one fails.
bool Entries(const Json& obj, const char* key, std::optional<std::vector<StatsEntry>>& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<StatsEntry> list;
  for (const auto& x : *v) {
    auto e = Entry(x);
    if (!e) return false;
    list.push_back(std::move(*e));
  }
  out = std::move(list);
  return true;
}

template <typename Day>
bool Common(const Json& j, Day& day, std::optional<std::map<std::string, StatsBucket>>* net) {
  auto date = TextAt(j, "date");
  const Json* hours = Find(j, "hours");
  if (!date || !hours || !hours->is_array()) return false;
  day.date = *date;
  for (const auto& h : *hours) {
    auto b = Bucket(h);
    if (!b) return false;
    day.hours.push_back(*b);
  }
  if (!Counter(j, "conns", day.conns) || !Counter(j, "rejects", day.rejects) || !Counter(j, "updated", day.updated))
    return false;
  const Json* n = Find(j, "net");
  if (n && !n->is_null()) {
    if (!n->is_object()) return false;
    std::map<std::string, StatsBucket> m;
    for (const auto& [k, v] : n->items()) {
      auto b = Bucket(v);
      if (!b) return false;
      m[k] = *b;
    }
    if (net) *net = std::move(m);
  }
  return true;
}

TrafficStatsStore::TimePoint DaysBefore(TrafficStatsStore::TimePoint t, int days) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // noon: a daylight-saving change cannot move the day
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

void Add(StatsBucket& a, const StatsBucket& b) {
  a.u += b.u, a.d += b.d, a.pu += b.pu, a.pd += b.pd;
}

}  // namespace

std::optional<StatsDay> DecodeStatsDay(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  StatsDay day;
  if (!Common(*j, day, &day.net) || !Entries(*j, "domains", day.domains) || !Entries(*j, "apps", day.apps))
    return std::nullopt;
  return day;
}

std::optional<DayTotals> DecodeDayTotals(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  DayTotals day;
  if (!Common(*j, day, nullptr)) return std::nullopt;
  return day;
}

std::string TrafficStatsStore::StatsDayKey(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

fs::path TrafficStatsStore::Directory() { return CoreDirectory() / "stats"; }

void TrafficStatsStore::EnsureStatsDirectory() {
  std::error_code ec;
  fs::create_directories(Directory(), ec);
}

void TrafficStatsStore::ClearStats() {
  std::error_code ec;
  for (fs::directory_iterator it(Directory(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".json")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

void TrafficStatsStore::PruneStats(TimePoint now) {
  std::string cutoff = StatsDayKey(DaysBefore(now, 29));
  std::error_code ec;
  for (fs::directory_iterator it(Directory(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == 15 && name.ends_with(".json") && name.substr(0, 10) < cutoff) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

StatsSummary TrafficStatsStore::LoadStatsSummary(int days, TimePoint now) {
  StatsSummary s;
  std::map<std::string, StatsEntry> domains, apps;
  fs::path dir = Directory();
  for (int offset = days - 1; offset >= 0; --offset) {
    std::string key = StatsDayKey(DaysBefore(now, offset));
    auto day = DecodeStatsDay(ReadFileBytes(dir / (key + ".json")).value_or(""));
    if (!day || day->date != key) {
      day = StatsDay{};
      day->date = key;
      day->hours.assign(24, StatsBucket{});
    }
    for (const auto& h : day->hours) Add(s.total, h);
    if (day->net)
      for (const auto& [k, b] : *day->net) Add(s.net[k], b);
    s.conns += day->conns;
    s.rejects += day->rejects;
    auto merge = [](std::map<std::string, StatsEntry>& into, const std::optional<std::vector<StatsEntry>>& list) {
      if (!list) return;
      for (const auto& e : *list) {
        auto [it, fresh] = into.emplace(e.n, e);
        if (!fresh) it->second.c += e.c, it->second.u += e.u, it->second.d += e.d;
      }
    };
    merge(domains, day->domains);
    merge(apps, day->apps);
    s.days.push_back(std::move(*day));
  }
  auto sorted = [](const std::map<std::string, StatsEntry>& m, bool by_count) {
    std::vector<StatsEntry> out;
    for (const auto& [k, e] : m) out.push_back(e);
    std::stable_sort(out.begin(), out.end(), [by_count](const StatsEntry& a, const StatsEntry& b) {
      int64_t ka = by_count ? a.c : a.u + a.d, kb = by_count ? b.c : b.u + b.d;
      if (ka != kb) return ka > kb;
      return a.n < b.n;
    });
    return out;
  };
  s.domainsByCount = sorted(domains, true);
  s.domainsByTraffic = sorted(domains, false);
  s.apps = sorted(apps, false);
  return s;
}

int64_t TrafficStatsStore::TodayBytes(TimePoint now) {
  EnsureStatsDirectory();
  std::string key = StatsDayKey(now);
  auto day = DecodeDayTotals(ReadFileBytes(Directory() / (key + ".json")).value_or(""));
  if (!day || day->date != key) return 0;
  int64_t total = 0;
  for (const auto& h : day->hours) total += h.u + h.d;
  return total;
}

}  // namespace quarl::app
