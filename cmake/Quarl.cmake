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

# A fuzz target: a source defining LLVMFuzzerTestOneInput. With
# -DQUARL_FUZZ=ON (clang) it links libFuzzer; otherwise it links our own
# bounded mutation driver (tests/fuzz/driver.cc) and runs as a CTest test with
# the label "fuzz" over the CORPUS files or directories for a few seconds. CI
# runs the label under the asan preset.
function(quarl_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 5)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(QUARL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE quarl_fuzz_driver)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARL_FUZZERS ${name})
  if(QUARL_BUILD_TESTS)
    set(corpus "")
    foreach(c ${ARG_CORPUS})
      if(IS_ABSOLUTE ${c})
        list(APPEND corpus ${c})
      else()
        list(APPEND corpus ${CMAKE_CURRENT_SOURCE_DIR}/${c})
      endif()
    endforeach()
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
