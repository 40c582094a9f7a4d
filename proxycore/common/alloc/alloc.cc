#include "proxycore/common/alloc/alloc.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace quarl::alloc {

namespace {

using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc 5's MALLCTL_ARENAS_ALL: the arena index that names all arenas at
// once (its header is not included, as it redeclares malloc and friends).
constexpr const char* kAllArenas = "4096";

// jemalloc's mallctl when jemalloc is the malloc every caller reaches: found
// in the global scope and living in the same object as that scope's malloc,
// so a jemalloc loaded beside another allocator is left alone.
Mallctl FindMallctl() {
  void* ctl = ::dlsym(RTLD_DEFAULT, "mallctl");
  void* m = ::dlsym(RTLD_DEFAULT, "malloc");
  Dl_info a{}, b{};
  if (ctl == nullptr || m == nullptr || ::dladdr(ctl, &a) == 0 || ::dladdr(m, &b) == 0) return nullptr;
  if (a.dli_fbase != b.dli_fbase) return nullptr;
  auto fn = reinterpret_cast<Mallctl>(ctl);
  // Its statistics must be built in, or every figure would read 0.
  bool stats = false;
  size_t sz = sizeof stats;
  if (fn("config.stats", &stats, &sz, nullptr, 0) != 0 || !stats) return nullptr;
  return fn;
}

Mallctl Ctl() {
  static const Mallctl fn = FindMallctl();
  return fn;
}

size_t ReadSize(Mallctl ctl, const std::string& name) {
  size_t v = 0;
  size_t sz = sizeof v;
  if (ctl(name.c_str(), &v, &sz, nullptr, 0) != 0) return 0;
  return v;
}

uint64_t ResidentBytes() {
  unsigned long long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The statistics are a snapshot taken at each new epoch.
void NewEpoch(Mallctl ctl) {
  uint64_t epoch = 1;
  size_t sz = sizeof epoch;
  ctl("epoch", &epoch, &sz, &epoch, sz);
}

Heap ReadJemalloc(Mallctl ctl) {
  NewEpoch(ctl);
  Heap h;
  const std::string all = std::string("stats.arenas.") + kAllArenas;
  const uint64_t page = ReadSize(ctl, "arenas.page");
  const uint64_t dirty = ReadSize(ctl, all + ".pdirty") * page;
  const uint64_t muzzy = ReadSize(ctl, all + ".pmuzzy") * page;
  h.live = ReadSize(ctl, "stats.allocated");
  h.in_use = std::max<uint64_t>(ReadSize(ctl, "stats.active"), h.live);
  h.idle = dirty + muzzy;
  h.resident = ReadSize(ctl, "stats.resident");
  const uint64_t metadata = ReadSize(ctl, "stats.metadata");
  h.parts = {
      {"jemalloc.allocated", 0, h.live},
      {"jemalloc.active.unused", 0, h.in_use - h.live},
      {"jemalloc.dirty", 0, dirty},
      {"jemalloc.muzzy", 0, muzzy},
      {"jemalloc.metadata", 0, metadata},
  };
  return h;
}

Heap ReadGlibc() {
  struct mallinfo2 mi = ::mallinfo2();
  const uint64_t arena_free = mi.fordblks > mi.fsmblks ? mi.fordblks - mi.fsmblks : 0;
  Heap h;
  // Chunks handed out, by the arenas and mapped on their own; the fast-bin
  // chunks stay with their spans.
  h.live = mi.uordblks + mi.hblkhd;
  h.in_use = mi.uordblks + mi.fsmblks + mi.hblkhd;
  h.idle = arena_free;
  h.resident = ResidentBytes();
  h.parts = {
      {"malloc.arena.inuse", 0, mi.uordblks},
      {"malloc.mmap.inuse", mi.hblks, mi.hblkhd},
      {"malloc.fastbin.free", 0, mi.fsmblks},
      {"malloc.arena.free", mi.ordblks, arena_free},
  };
  return h;
}

}  // namespace

Kind Active() { return Ctl() ? Kind::kJemalloc : Kind::kGlibc; }

void Release() {
  if (Mallctl ctl = Ctl()) {
    // Blocks parked in this thread's cache count as handed out until flushed.
    ctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    ctl((std::string("arena.") + kAllArenas + ".purge").c_str(), nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

Heap Read() {
  if (Mallctl ctl = Ctl()) return ReadJemalloc(ctl);
  return ReadGlibc();
}

uint64_t Resident() {
  if (Mallctl ctl = Ctl()) {
    NewEpoch(ctl);
    return ReadSize(ctl, "stats.resident");
  }
  return ResidentBytes();
}

}  // namespace quarl::alloc
