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

# A libFuzzer target; built only with -DQUARL_FUZZ=ON and clang.
function(quarl_fuzzer name)
  if(NOT QUARL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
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
