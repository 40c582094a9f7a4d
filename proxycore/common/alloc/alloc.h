// The process's heap allocator, whichever it is: jemalloc where the
// executable links it (pandro, the application), glibc's malloc otherwise
// (a host that loads libquarl.so with its own, tests, sanitizer builds).
// Which one runs is found once, at the first call.
//
//   alloc::Release();                 // free memory back to the system
//   alloc::Heap h = alloc::Read();    // h.live, h.idle, h.resident ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarl::alloc {

enum class Kind { kGlibc, kJemalloc };

Kind Active();

// Hands the memory the allocator holds free back to the system: jemalloc
// purges every arena (after flushing the calling thread's cache), glibc
// trims its arenas.
void Release();

// One kind of allocator memory, as the heap profile lists it.
struct Part {
  std::string name;
  uint64_t objects = 0;
  uint64_t bytes = 0;
};

// Figures in bytes, fresh at each read.
struct Heap {
  // Handed out and not yet freed.
  uint64_t live = 0;
  // Pages holding handed-out blocks (at least `live`).
  uint64_t in_use = 0;
  // Free memory the allocator keeps and has not given back.
  uint64_t idle = 0;
  // What the allocator holds in physical memory; under glibc, which keeps no
  // such figure, the process's resident size.
  uint64_t resident = 0;
  std::vector<Part> parts;
};

Heap Read();

// `Read().resident` alone, cheaply enough to be polled.
uint64_t Resident();

}  // namespace quarl::alloc
