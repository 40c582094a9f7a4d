// Helpers of the model's settings actions and statistics commands that hold
// no state: the tunnel's statistics export and the fake-IP range's check
// against the bypass list.
//
//   auto files = ParseStatsExport(reply);           // name -> day file text
//   if (files) WriteStatsExport(dir, *files, true); // drops days it lacks
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::app {

// The tunnel's answer to "stats-export": a JSON object whose members all hold
// texts, else nullopt.
std::optional<std::map<std::string, std::string>> ParseStatsExport(std::string_view reply);

// A member the stats folder may take: a plain file name ending in ".json",
// without "/" or NUL.
bool IsStatsFileName(std::string_view name);

// Writes every member with a stats file name into `dir` (atomically, each
// failure skipped). With `all` and a non-empty export, first deletes the
// ".json" files of `dir` the export does not name.
void WriteStatsExport(const std::filesystem::path& dir, const std::map<std::string, std::string>& files, bool all);

// The first entry of `bypass` (IPv4 addresses or CIDR ranges; others are
// skipped) that overlaps the normalised fake-IP `range`, as written there.
std::optional<std::string> FakeIPRangeOverlap(std::string_view range, const std::vector<std::string>& bypass);

}  // namespace quarl::app
