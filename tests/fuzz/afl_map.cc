// Lets afl-g++'s classic instrumentation count into afl-fuzz's coverage map
// without starting a fork server of its own.
//
// The classic instrumentation sets itself up on the first instrumented block
// reached: it maps afl-fuzz's shared memory and starts its old-style fork
// server right there. Here that block can run before main, in a static
// initializer or in a libstdc++ template instantiated in the executable that
// a shared library's initializer calls (libprotobuf does), so that fork
// server starts before libAFLDriver's persistent, shared-memory one and the
// two fight: every run times out. The instrumentation first looks at
// __afl_global_area_ptr and, when it is set, only takes the map from it; so
// this maps the same shared memory before anything else runs (executables'
// .preinit_array runs even before shared libraries' initializers).
// It must not be instrumented itself, so quarl_fuzzer compiles it with the
// plain g++.
#include <sys/shm.h>

#include <cstdlib>

extern "C" {
unsigned char* __afl_global_area_ptr;
extern unsigned char* __afl_area_ptr;  // AFL++'s runtime
}

namespace {

void MapCoverageEarly(int, char**, char**) {
  const char* id = std::getenv("__AFL_SHM_ID");
  if (id == nullptr) return;  // not under afl-fuzz: nothing to count into
  void* map = shmat(std::atoi(id), nullptr, 0);
  if (map != reinterpret_cast<void*>(-1)) __afl_global_area_ptr = static_cast<unsigned char*>(map);
}

__attribute__((section(".preinit_array"), used)) void (*const kMapCoverageEarly)(int, char**,
                                                                                 char**) =
    MapCoverageEarly;

// From here on, code reached for the first time counts into the map of
// AFL++'s runtime, which maps it in constructors of priority 0 to 5.
__attribute__((constructor(50))) void ShareRuntimeMap() {
  __afl_global_area_ptr = __afl_area_ptr;
}

}  // namespace
