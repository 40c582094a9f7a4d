#!/usr/bin/env bash
# Long AFL++ run over every fuzz target (or those matching REGEX), reporting
# per target the edges found out of the map size, the runs done and the runs
# per second (afl-fuzz's fuzzer_stats), then replaying everything found under
# the asan build like CI does.
#
#   bench/fuzz.sh [SECONDS_PER_TARGET] [REGEX]     # default 60 s, all targets
#   JOBS=4 bench/fuzz.sh 3600 dns                  # an hour on the DNS codec
#
# Outputs stay in build/afl/fuzz-out/<target>/default/ (queue, crashes, hangs)
# until the next run. A crash it reports is a fault to fix; once fixed, keep
# the input as a regression seed:
#   cp build/afl/fuzz-out/<target>/default/crashes/id:... \
#      tests/fuzz/corpus/<target>/crash-<what-it-broke>
# CI's short run then starts from it, and the default suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
filter=${2:-.}

scripts/deps
cmake --preset afl >/dev/null
cmake --build --preset afl -j "$(nproc)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)" --target fuzzers
exec tests/fuzz/afl.sh -t "$seconds" -j "${JOBS:-$(nproc)}" "$filter"
