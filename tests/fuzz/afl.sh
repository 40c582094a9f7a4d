#!/usr/bin/env bash
# Fuzzes every fuzz target with afl-fuzz for a bounded time, several at once,
# then replays everything it kept (queue, crashes, hangs) under the asan
# build, whose sanitizers catch what the plain instrumented build lets pass.
# Fails, naming the target and the input, on any crash: in afl-fuzz or in the
# replay.
#
#   tests/fuzz/afl.sh [-t SECONDS] [-j JOBS] [REGEX]
#
# Needs both builds of the `fuzzers` target:
#   cmake --preset afl && cmake --build --preset afl
#   cmake --preset asan && cmake --build --preset asan --target fuzzers
# Targets and their seeds come from <build>/fuzz/targets/<name>, written by
# quarl_fuzzer. Outputs go to build/afl/fuzz-out/<target>/ (afl-fuzz's
# default/{queue,crashes,hangs,fuzzer_stats} and afl.log), replaced on the
# next run; a table of edges and runs per target ends the run and is kept in
# build/afl/fuzz-out/summary.txt.
#
# A crash found here becomes a regression seed: fix the fault, then copy the
# input (the printed path) to tests/fuzz/corpus/<target>/crash-<what>, where
# every later run starts from it and the default suite replays it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
lsan_supp=$root/tests/fuzz/lsan.supp

seconds=25
jobs=$(nproc)
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS] [REGEX]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
filter=${1:-.}

afl_build=$root/build/afl
asan_build=$root/build/asan
out=$root/build/afl/fuzz-out

targets=()
for f in "$afl_build"/fuzz/targets/*; do
  [[ -f $f ]] || continue
  t=$(basename "$f")
  [[ $t =~ $filter ]] || continue
  [[ -x $(head -n 1 "$f") ]] || { echo "afl.sh: $t is not built in $afl_build" >&2; exit 1; }
  [[ -x $(head -n 1 "$asan_build/fuzz/targets/$t" 2>/dev/null) ]] ||
    { echo "afl.sh: $t is not built in $asan_build" >&2; exit 1; }
  targets+=("$t")
done
((${#targets[@]})) || { echo "afl.sh: no fuzz target matches '$filter'" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"

# Only what this script started is stopped, by process id: each job's
# subshell and the timeout around its afl-fuzz or replay (which passes the
# signal on).
pids=()
cleanup() {
  for p in "${pids[@]}" $(cat "$out"/*/pid 2>/dev/null); do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Throttles to $jobs background jobs at a time.
throttle() {
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
}

# Seeds are copied flat, named by content, so duplicates fold and names from
# different corpus directories cannot collide.
collect_seeds() {
  local t=$1 dir=$2 seed
  mkdir -p "$dir"
  tail -n +2 "$afl_build/fuzz/targets/$t" | while IFS= read -r seed; do
    [[ -n $seed && -e $seed ]] || continue
    find "$seed" -type f -size +0 ! -name '.*' -print0 |
      while IFS= read -r -d '' f; do cp "$f" "$dir/$(sha1sum "$f" | cut -c1-16)"; done
  done
}

fuzz_one() {
  local t=$1 dir=$out/$1
  local bin
  bin=$(head -n 1 "$afl_build/fuzz/targets/$t")
  collect_seeds "$t" "$dir/in"
  # Files a target writes (temporary data files) stay inside its output.
  mkdir -p "$dir/work"
  cd "$dir/work"
  set +e
  AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
    AFL_FAST_CAL=1 TMPDIR=$dir/work \
    timeout -k 20 $((seconds + 180)) \
    afl-fuzz -i "$dir/in" -o "$dir" -V "$seconds" -t 1000+ -- "$bin" >"$dir/afl.log" 2>&1 &
  echo $! >"$dir/pid"
  wait $!
  echo $? >"$dir/afl.rc"
  rm -f "$dir/pid"
}

replay_one() {
  local t=$1 dir=$out/$1
  local bin
  bin=$(head -n 1 "$asan_build/fuzz/targets/$t")
  local inputs=()
  for d in queue crashes hangs; do
    [[ -d $dir/default/$d ]] && inputs+=("$dir/default/$d")
  done
  ((${#inputs[@]})) || inputs=("$dir/in")
  mkdir -p "$dir/replay"
  cd "$dir/replay"
  set +e
  TMPDIR=$dir/replay UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$lsan_supp \
    timeout -k 20 300 "$bin" "${inputs[@]}" -runs=0 >"$dir/replay.log" 2>&1 &
  echo $! >"$dir/pid"
  wait $!
  echo $? >"$dir/replay.rc"
  rm -f "$dir/pid"
}

echo "afl.sh: fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for t in "${targets[@]}"; do
  throttle
  fuzz_one "$t" &
  pids+=($!)
done
wait
pids=()

echo "afl.sh: replaying what afl-fuzz kept under the asan build"
for t in "${targets[@]}"; do
  throttle
  replay_one "$t" &
  pids+=($!)
done
wait
pids=()

# A job that died before writing its exit status counts as failed.
rc() { cat "$1" 2>/dev/null || echo "no status"; }
field() { sed -n "s/^$1 *: *//p" "$2" 2>/dev/null; }

failed=0
summary=$out/summary.txt
printf '%-52s %13s %12s %9s %7s %7s %5s\n' target edges execs execs/s queue crashes hangs >"$summary"
for t in "${targets[@]}"; do
  dir=$out/$t
  s=$dir/default/fuzzer_stats
  crashes=()
  for c in "$dir"/default/crashes/id:*; do [[ -e $c ]] && crashes+=("$c"); done
  hangs=$(find "$dir/default/hangs" -name 'id:*' 2>/dev/null | wc -l)
  printf '%-52s %13s %12s %9s %7s %7s %5s\n' "$t" \
    "$(field edges_found "$s")/$(field total_edges "$s")" "$(field execs_done "$s")" \
    "$(field execs_per_sec "$s")" "$(field corpus_count "$s")" "${#crashes[@]}" "$hangs" >>"$summary"
  if [[ $(rc "$dir/afl.rc") != 0 || ! -f $s ]]; then
    echo "FAIL $t: afl-fuzz exited with $(rc "$dir/afl.rc"); end of $dir/afl.log:"
    tail -n 20 "$dir/afl.log" 2>/dev/null | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g'
    failed=1
  fi
  for c in "${crashes[@]}"; do
    echo "FAIL $t: afl-fuzz found a crash: $c"
    failed=1
  done
  if [[ $(rc "$dir/replay.rc") != 0 ]]; then
    echo "FAIL $t: the asan replay exited with $(rc "$dir/replay.rc"); end of $dir/replay.log:"
    tail -n 40 "$dir/replay.log" 2>/dev/null
    failed=1
  fi
  # What the driver named is the input to keep once the fault is fixed.
  grep -h '^fuzz: crashed on ' "$dir/replay.log" 2>/dev/null | sed "s|^fuzz: crashed on |FAIL $t: crashing input: |" || true
done
cat "$summary"
# Temporary files of the targets; the queues stay for a look.
rm -rf "$out"/*/work "$out"/*/replay
exit $failed
