// Lets afl-g++'s classic instrumentation count into afl-fuzz's coverage map
// without starting a fork server of its own.
//
// The classic instrumentation sets itself up on the first instrumented block
// reached: it maps afl-fuzz's shared memory and starts its old-style fork
// server right there. Here that block can run long before main: in a static
// initializer, or in a libstdc++ template instantiated in the executable that
// a shared library's initializer calls (libprotobuf's does, before anything
// of ours runs). That fork server then fights libAFLDriver's persistent,
// shared-memory one and every run times out.
//
// The instrumentation first looks at __afl_global_area_ptr and, when it is
// set, only takes the map from it and caches it per object file. So the
// pointer is set statically, to a buffer of ours, and once constructors run
// afl-fuzz's shared memory is attached over that very buffer: code that ran
// early and cached the buffer counts into afl-fuzz's map from then on too.
// It must not be instrumented itself, so quarl_fuzzer compiles it with the
// plain g++.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace {

// Larger than any map afl-fuzz makes for this instrumentation (64 KiB);
// untouched pages cost nothing.
constexpr size_t kMapCapacity = size_t{1} << 23;
alignas(4096) unsigned char map[kMapCapacity];

}  // namespace

extern "C" {
unsigned char* __afl_global_area_ptr = map;
}

namespace {

// Runs after AFL++'s runtime constructors (priorities 0 to 5), before every
// other static initializer of the executable.
__attribute__((constructor(50))) void AttachCoverageMap() {
  const char* id = std::getenv("__AFL_SHM_ID");
  if (id == nullptr) return;  // not under afl-fuzz: nothing to count into
  int shm = std::atoi(id);
  shmid_ds info{};
  if (shmctl(shm, IPC_STAT, &info) != 0 || info.shm_segsz > kMapCapacity) std::abort();
  if (shmat(shm, map, SHM_REMAP) != map) std::abort();
}

}  // namespace
