# Helpers shared by every component's CMakeLists.txt.
#
#   quarl_library(proxycore_common_error
#     SOURCES error.cc
#     DEPS fmt::fmt)
#   quarl_test(proxycore_common_error_test
#     SOURCES error_test.cc
#     DEPS proxycore_common_error)
#
# Library targets are static, expose the repository root as their include
# directory (headers are included as "proxycore/common/error/error.h") and
# link their DEPS publicly, so dependencies flow downwards by themselves.

function(quarl_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# A GoogleTest executable registered with CTest. LABELS lets slow or
# privileged suites be filtered (ctest -L netns / -LE slow).
function(quarl_test name)
  if(NOT QUARL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# A Google Benchmark program under bench/.
function(quarl_bench name)
  if(NOT QUARL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# The afl preset compiles with afl-g++ (AFL++'s classic instrumentation; its
# GCC plugin refuses Debian's g++). afl-g++ drops afl-compiler-rt.o from a link
# line and does not add it in that mode, so executables are linked by the
# plain g++ it wraps.
option(QUARL_AFL "Build fuzz targets for afl-fuzz (compile with afl-g++)" OFF)
set(QUARL_AFL_LIB_DIR /usr/lib/afl CACHE PATH "Where AFL++ keeps libAFLDriver.a and afl-compiler-rt.o")
if(QUARL_AFL)
  find_program(QUARL_AFL_REAL_CXX NAMES g++ REQUIRED)
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${QUARL_AFL_REAL_CXX} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
  # Hands the runtime's coverage map to the classic instrumentation; see the
  # file for why it must stay uninstrumented.
  set(QUARL_AFL_MAP_OBJECT ${CMAKE_BINARY_DIR}/fuzz/afl_map.o)
  add_custom_command(
    OUTPUT ${QUARL_AFL_MAP_OBJECT}
    COMMAND ${QUARL_AFL_REAL_CXX} -O2 -Wno-prio-ctor-dtor -c ${PROJECT_SOURCE_DIR}/tests/fuzz/afl_map.cc
            -o ${QUARL_AFL_MAP_OBJECT}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/afl_map.cc)
  add_custom_target(quarl_afl_map DEPENDS ${QUARL_AFL_MAP_OBJECT})
endif()

# A fuzz target: a source defining LLVMFuzzerTestOneInput, seeded from
# tests/fuzz/corpus/<name>/ (required) and any further CORPUS files or
# directories.
#   - default builds link our own bounded mutation driver (tests/fuzz/driver.cc)
#     and register a CTest test labelled "fuzz" that mutates the seeds for a few
#     seconds; the same binaries replay inputs (-runs=0) under the asan preset;
#   - the afl preset (-DQUARL_AFL=ON, sources compiled by afl-g++) links
#     AFL++'s persistent-mode driver instead, for afl-fuzz;
#   - -DQUARL_FUZZ=ON (clang) links libFuzzer.
# Every build writes fuzz/targets/<name> into its build tree (binary path, then
# one seed path per line), so tests/fuzz/afl.sh finds each target and its
# seeds by itself: adding a quarl_fuzzer is all a new target needs.
function(quarl_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 5)
  endif()
  set(seeds ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seeds: add a few small valid "
                        "inputs under tests/fuzz/corpus/${name}/")
  endif()
  set(corpus ${seeds})
  foreach(c ${ARG_CORPUS})
    if(IS_ABSOLUTE ${c})
      list(APPEND corpus ${c})
    else()
      list(APPEND corpus ${CMAKE_CURRENT_SOURCE_DIR}/${c})
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(QUARL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(QUARL_AFL)
    add_dependencies(${name} quarl_afl_map)
    target_link_libraries(${name} PRIVATE ${QUARL_AFL_MAP_OBJECT} ${QUARL_AFL_LIB_DIR}/libAFLDriver.a
                          ${QUARL_AFL_LIB_DIR}/afl-compiler-rt.o)
  else()
    target_link_libraries(${name} PRIVATE quarl_fuzz_driver)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARL_FUZZERS ${name})
  list(JOIN corpus "\n" corpus_lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets/${name}
       CONTENT "$<TARGET_FILE:${name}>\n${corpus_lines}\n")
  if(QUARL_BUILD_TESTS AND NOT QUARL_AFL)
    add_test(NAME fuzz.${name}
             COMMAND ${name} ${corpus} -max_total_time=${ARG_SECONDS} -runs=100000000)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()

function(quarl_add_component_dirs)
  foreach(top ${ARGN})
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${top})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${top}/*CMakeLists.txt)
    list(SORT lists)
    foreach(file ${lists})
      get_filename_component(dir ${file} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()
