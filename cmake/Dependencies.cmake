# Third-party libraries, all from Debian 12 packages (scripts/deps installs them).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
# Time zones: date::date-tz reads the system's zoneinfo (USE_OS_TZDB).
find_package(date CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# The heap allocator of the executables that run the core (pandro, the
# application): jemalloc in place of glibc's malloc (docs/ARCHITECTURE.md says
# why). Linked into executables only, never into libquarl.so, so that a host
# process keeps its own allocator. Sanitizer builds keep the sanitizer's.
add_library(quarl_malloc INTERFACE)
if(NOT QUARL_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(quarl_malloc INTERFACE PkgConfig::JEMALLOC)
endif()
if(QUARL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is used header-only, with its own definitions everywhere so that every
# translation unit agrees on them. The recycling cache size shapes Asio's
# per-thread memory cache, so a target built with another value would break the
# one-definition rule. Asio keeps 2 freed blocks per purpose (coroutine frames,
# handlers, ...) by default; with 8 a forwarded request with "Connection: close"
# makes about 122 heap allocations in place of 154.
add_library(quarl_asio INTERFACE)
target_link_libraries(quarl_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quarl_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
