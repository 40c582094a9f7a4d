#include "app/qt/display_text.h"

#include <cstdio>

namespace quarl::app {
namespace {

// printf's own rounding (ties to even on the exact double), and a full stop
// whatever the locale: the C locale is the one the process never changes.
std::string Printf(const char* format, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

}  // namespace

std::pair<std::string, std::string> FormatBytes(int64_t n) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  if (n < 1024) return {std::to_string(n), "B"};
  double x = static_cast<double>(n) / 1024;
  int unit = 1;
  while (x >= 1024 && unit < 4) {
    x /= 1024;
    ++unit;
  }
  return {Printf(x >= 100 ? "%.0f" : "%.1f", x), kUnits[unit]};
}

std::pair<std::string, std::string> FormatSpeed(int64_t r) {
  if (r <= 1023) return {std::to_string(r), "B/s"};
  if (r <= 1048575) return {Printf("%.1f", static_cast<double>(r) / 1024), "KB/s"};
  if (r <= 1073741823) return {Printf("%.1f", static_cast<double>(r) / 1048576), "MB/s"};
  return {Printf("%.2f", static_cast<double>(r) / 1073741824), "GB/s"};
}

std::set<std::string> SplitStoredSet(const std::string& stored) {
  std::set<std::string> names;
  size_t start = 0;
  while (start <= stored.size()) {
    size_t end = stored.find('\n', start);
    if (end == std::string::npos) end = stored.size();
    if (end > start) names.insert(stored.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string ToggleStoredSet(const std::string& stored, const std::string& name) {
  auto names = SplitStoredSet(stored);
  if (!names.erase(name)) names.insert(name);
  std::string out;
  for (auto& n : names) {
    if (!out.empty()) out += '\n';
    out += n;
  }
  return out;
}

}  // namespace quarl::app
