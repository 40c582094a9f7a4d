// The figures and stored name sets every screen shares. Pure functions, no
// Qt: the screens reach them through the model adapter.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace quarl::app {

// (number, unit) of a byte count: 1024 steps up to TB, one decimal below 100.
std::pair<std::string, std::string> FormatBytes(int64_t bytes);
// (number, unit) of a rate in bytes per second: B/s, KB/s, MB/s, GB/s.
std::pair<std::string, std::string> FormatSpeed(int64_t rate);

// A set of names kept in one stored text: the names sorted, joined by line feeds.
std::set<std::string> SplitStoredSet(const std::string& stored);
// Removes `name` when present, adds it otherwise; answers the new stored text.
std::string ToggleStoredSet(const std::string& stored, const std::string& name);

}  // namespace quarl::app
