// Lets afl-g++'s classic instrumentation count into the coverage map that
// AFL++'s runtime (afl-compiler-rt.o) maps, instead of mapping its own and
// starting its own fork server at the first instrumented code it runs.
//
// The classic instrumentation sets itself up on the first instrumented block
// reached; in this code base that is a static initializer, which runs before
// libAFLDriver's main can start the persistent, shared-memory fork server, so
// the two fork servers fight and every run times out. The instrumentation
// first looks at __afl_global_area_ptr and, when it is set, only takes the
// map from it. The runtime maps afl-fuzz's shared memory in constructors of
// priority 0 to 5; this one runs right after, before every static
// initializer of the code under test (protobuf's own run at 101). It must
// not be instrumented itself, so quarl_fuzzer compiles it with the plain g++.
extern "C" {
extern unsigned char* __afl_area_ptr;
unsigned char* __afl_global_area_ptr;
}

__attribute__((constructor(50))) static void ShareCoverageMap() {
  __afl_global_area_ptr = __afl_area_ptr;
}
