// The memory controls of the exports and actions, mapped onto glibc's
// allocator: a collection is malloc_trim(0); the soft limit and the growth
// target are kept (and reported) but glibc has no collector to steer.
#pragma once

#include <cstdint>

namespace quarl::bridge {

// Logs "[APP] request force GC" and returns freed memory to the system.
void ForceGC();
// Returns freed memory to the system, without a log line.
void ReclaimMemory();
// Collections run so far (ForceGC and ReclaimMemory), and the processor time
// they took.
int64_t Collections();
int64_t CollectionNanos();
void SetMemoryLimit(int64_t bytes);
int64_t MemoryLimit();
// Stores `percent`; answers the previous value (100 at start).
int32_t SetGCPercent(int32_t percent);

}  // namespace quarl::bridge
