#include "core/stats/dayfile.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace quarl::stats {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson BucketJSON(const statsBucket& b) {
  return ojson{{"u", b.Up}, {"d", b.Down}, {"pu", b.ProxyUp}, {"pd", b.ProxyDown}};
}

ojson EntriesJSON(const std::vector<statsEntry>& entries) {
  ojson list = ojson::array();
  for (const auto& e : entries) {
    list.push_back(ojson{{"n", e.Name}, {"c", e.Count}, {"u", e.Up}, {"d", e.Down}});
  }
  return list;
}

// Reading: each helper answers false when the value has the wrong type; an
// absent or null member leaves the target as it is.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool ReadInt(const json& object, const char* key, int64_t& out) {
  const json* v = Member(object, key);
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool ReadBucket(const json& v, statsBucket& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return ReadInt(v, "u", out.Up) && ReadInt(v, "d", out.Down) && ReadInt(v, "pu", out.ProxyUp) &&
         ReadInt(v, "pd", out.ProxyDown);
}

bool ReadEntries(const json& object, const char* key, std::vector<statsEntry>& out) {
  const json* list = Member(object, key);
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const auto& v : *list) {
    statsEntry e;
    if (!v.is_null()) {
      if (!v.is_object()) return false;
      if (const json* n = Member(v, "n")) {
        if (!n->is_string()) return false;
        e.Name = n->get<std::string>();
      }
      if (!ReadInt(v, "c", e.Count) || !ReadInt(v, "u", e.Up) || !ReadInt(v, "d", e.Down)) {
        return false;
      }
    }
    out.push_back(std::move(e));
  }
  return true;
}

int64_t Traffic(const statsEntry& e) { return AddCount(e.Up, e.Down); }

}  // namespace

std::string encodeStatsDay(const statsDay& day) {
  ojson j = ojson::object();
  j["date"] = day.Date;
  ojson hours = ojson::array();
  for (const auto& b : day.Hours) hours.push_back(BucketJSON(b));
  j["hours"] = std::move(hours);
  ojson net = ojson::object();
  for (const auto& [name, b] : day.Net) net[name] = BucketJSON(b);
  j["net"] = std::move(net);
  j["conns"] = day.Conns;
  j["rejects"] = day.Rejects;
  j["domains"] = EntriesJSON(day.Domains);
  j["apps"] = EntriesJSON(day.Apps);
  j["updated"] = day.Updated;
  // A process or host name with stray bytes must not stop every later write.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<statsDay> decodeStatsDay(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  statsDay day;
  const json* date = Member(j, "date");
  if (date == nullptr || !date->is_string()) return std::nullopt;
  day.Date = date->get<std::string>();
  if (const json* hours = Member(j, "hours")) {
    if (!hours->is_array()) return std::nullopt;
    for (size_t i = 0; i < hours->size() && i < kHoursPerDay; ++i) {
      if (!ReadBucket((*hours)[i], day.Hours[i])) return std::nullopt;
    }
  }
  if (const json* net = Member(j, "net")) {
    if (!net->is_object()) return std::nullopt;
    for (const auto& [name, v] : net->items()) {
      if (v.is_null()) continue;
      if (!ReadBucket(v, day.Net[name])) return std::nullopt;
    }
  }
  if (!ReadInt(j, "conns", day.Conns) || !ReadInt(j, "rejects", day.Rejects) ||
      !ReadInt(j, "updated", day.Updated) || !ReadEntries(j, "domains", day.Domains) ||
      !ReadEntries(j, "apps", day.Apps)) {
    return std::nullopt;
  }
  return day;
}

std::vector<statsEntry> topUnion(const EntryMap& entries, size_t n) {
  std::vector<const statsEntry*> all;
  all.reserve(entries.size());
  for (const auto& [name, e] : entries) all.push_back(&e);
  auto by_traffic = [](const statsEntry* a, const statsEntry* b) {
    if (Traffic(*a) != Traffic(*b)) return Traffic(*a) > Traffic(*b);
    return a->Name < b->Name;
  };
  std::vector<const statsEntry*> kept;
  if (n >= all.size()) {
    kept = std::move(all);
  } else {
    auto by_count = [](const statsEntry* a, const statsEntry* b) {
      if (a->Count != b->Count) return a->Count > b->Count;
      return a->Name < b->Name;
    };
    // Marking through pointers keeps the two rankings over the same entries.
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), by_count);
    kept.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), by_traffic);
    kept.insert(kept.end(), all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  }
  std::sort(kept.begin(), kept.end(), by_traffic);
  std::vector<statsEntry> out;
  out.reserve(kept.size());
  for (const auto* e : kept) out.push_back(*e);
  return out;
}

}  // namespace quarl::stats
