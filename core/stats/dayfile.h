// The day file of the per-day traffic statistics: one compact JSON object per
// calendar day, named "<date>.json", that the statistics store writes and the
// application reads.
//
//   {"date":"2026-03-29","hours":[{"u":0,"d":0,"pu":0,"pd":0}, ... 24 ...],
//    "net":{"wifi":{"u":1,"d":2,"pu":0,"pd":0}},"conns":3,"rejects":1,
//    "domains":[{"n":"example.com","c":2,"u":1,"d":2}],"apps":[...],
//    "updated":1774742400}
//
//   std::string text = stats::encodeStatsDay(day);
//   if (auto back = stats::decodeStatsDay(text)) Use(*back);   // nullopt: damaged
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarl::stats {

// Counters loaded from a file may be anything; sums stop at the int64 range
// instead of overflowing.
inline int64_t AddCount(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Bytes of one hour or one network: all traffic and the part through proxies.
struct statsBucket {
  int64_t Up = 0;         // "u"
  int64_t Down = 0;       // "d"
  int64_t ProxyUp = 0;    // "pu"
  int64_t ProxyDown = 0;  // "pd"

  void Add(const statsBucket& o) {
    Up = AddCount(Up, o.Up);
    Down = AddCount(Down, o.Down);
    ProxyUp = AddCount(ProxyUp, o.ProxyUp);
    ProxyDown = AddCount(ProxyDown, o.ProxyDown);
  }
  friend bool operator==(const statsBucket&, const statsBucket&) = default;
};

// One site or application of a day.
struct statsEntry {
  std::string Name;   // "n"
  int64_t Count = 0;  // "c": connections
  int64_t Up = 0;     // "u"
  int64_t Down = 0;   // "d"

  friend bool operator==(const statsEntry&, const statsEntry&) = default;
};

inline constexpr size_t kHoursPerDay = 24;

struct statsDay {
  std::string Date;                             // "date": "YYYY-MM-DD"
  std::array<statsBucket, kHoursPerDay> Hours;  // "hours": index = local hour
  std::map<std::string, statsBucket> Net;       // "net": network name -> bucket
  int64_t Conns = 0;                            // "conns"
  int64_t Rejects = 0;                          // "rejects"
  std::vector<statsEntry> Domains;              // "domains"
  std::vector<statsEntry> Apps;                 // "apps"
  int64_t Updated = 0;                          // "updated": Unix seconds of the write

  friend bool operator==(const statsDay&, const statsDay&) = default;
};

using EntryMap = std::unordered_map<std::string, statsEntry>;

// Compact JSON, keys in the order above; texts that are not valid UTF-8 are
// written with U+FFFD in place of the bad bytes rather than failing the write.
std::string encodeStatsDay(const statsDay& day);

// Reads a day file. Nullopt when the text is not JSON, not an object, lacks a
// text `date`, or holds a value of the wrong type (a number that is not a
// 64-bit integer included). Unknown keys are ignored, null counts as absent,
// `hours` beyond 24 are ignored and missing ones are zero, null buckets of
// `net` are skipped, and entries of `domains` and `apps` are taken as given.
std::optional<statsDay> decodeStatsDay(std::string_view text);

// The entries among the first `n` by count (ties by name) or the first `n`
// by up plus down (ties by name), in the second order. With n at least the
// number of entries this is every entry ordered by traffic.
std::vector<statsEntry> topUnion(const EntryMap& entries, size_t n);

}  // namespace quarl::stats
