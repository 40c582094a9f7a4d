#include "proxycore/common/xsync/map.h"

#include <sched.h>

#include <fmt/format.h>

namespace quarl::xsync {

namespace {
int Parallelism() {
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  int usable = cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) usable = CPU_COUNT(&set);
  if (cpus <= 0) cpus = 1;
  return std::max(1, std::min(usable, cpus));
}
}  // namespace

int ResizeHelperLimitFor(int parallelism) { return std::min(std::max(parallelism - 1, 1), 31); }

int ResizeHelperLimit() {
  static const int limit = ResizeHelperLimitFor(Parallelism());
  return limit;
}

std::string MapStats::ToString() const {
  std::string s = "MapStats{\n";
  s += fmt::format("RootBuckets:  {}\n", RootBuckets);
  s += fmt::format("TotalBuckets: {}\n", TotalBuckets);
  s += fmt::format("EmptyBuckets: {}\n", EmptyBuckets);
  s += fmt::format("Capacity:     {}\n", Capacity);
  s += fmt::format("Size:         {}\n", Size);
  s += fmt::format("Counter:      {}\n", Counter);
  s += fmt::format("CounterLen:   {}\n", CounterLen);
  s += fmt::format("MinEntries:   {}\n", MinEntries);
  s += fmt::format("MaxEntries:   {}\n", MaxEntries);
  s += fmt::format("TotalGrowths: {}\n", TotalGrowths);
  s += fmt::format("TotalShrinks: {}\n", TotalShrinks);
  s += "}\n";
  return s;
}

}  // namespace quarl::xsync
