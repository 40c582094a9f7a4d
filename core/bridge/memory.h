// The memory controls of the exports and actions, mapped onto the process's
// heap allocator (jemalloc or glibc, proxycore/common/alloc): a collection
// hands the allocator's free memory back to the system, and the soft limit
// has that done whenever the allocator holds more than the limit in
// physical memory. glibc and jemalloc have no collector to steer, so the
// growth target is only kept (and reported).
#pragma once

#include <cstdint>

namespace quarl::bridge {

// Logs "[APP] request force GC" and returns freed memory to the system.
void ForceGC();
// Returns freed memory to the system, without a log line.
void ReclaimMemory();
// Collections run so far (ForceGC, ReclaimMemory and those of the soft
// limit), and the processor time they took.
int64_t Collections();
int64_t CollectionNanos();
// The soft limit in bytes; a negative value leaves it as it is. While the
// allocator's resident memory is above it, freed memory is returned to the
// system, checked every 250 ms and at once when the limit is set, by a
// thread that runs while there is a limit. No limit (the start) is
// INT64_MAX.
void SetMemoryLimit(int64_t bytes);
int64_t MemoryLimit();
// Stores `percent`; answers the previous value (100 at start).
int32_t SetGCPercent(int32_t percent);

}  // namespace quarl::bridge
