#!/usr/bin/env bash
# One run of the stream carriers' throughput on loopback (bench_carriers):
# 64 MiB one way per iteration through a WebSocket pair, the gRPC tunnel
# and the HTTP/2 carrier, against the same pump over the plain TCP pair.
# Target: WebSocket / plain TCP >= 0.8; gun and H2 are printed.
#
# Then the multiplexing sessions (bench_mux) against the Go peer's pair of
# the reference libraries (tests/interop/mux, `bench` mode), per protocol:
# one stream and 16 at once, and streams opened per second (each a count,
# one byte and a one-byte answer, 16 openers), also against plain TCP
# connects per second (medians of three runs each side). Target: ours / Go
# >= 1.0, opens/s >= TCP connects/s.
# Last, through pandro (bench/carriers_pandro.py): 16 downloads over one
# session of each protocol against 16 plain connections, printed.
#   bench/carriers.sh [build dir]   (default: build/default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bench/carriers/bench_carriers
muxbin=$build/bench/carriers/bench_mux
peer=$build/tests/interop/mux/mux_peer
pandro=$build/proxycore/cmd/pandro/pandro
for f in "$bin" "$muxbin" "$peer" "$pandro"; do
  [ -x "$f" ] || { echo "$f not found (build bench_carriers, bench_mux, tests_interop_mux_peer, pandro)"; exit 1; }
done
out=$("$bin" --benchmark_format=csv --benchmark_min_time=2 2>/dev/null)
rate() { echo "$out" | awk -F, -v n="$1/" 'index($1, n) {printf "%.0f", $6/1048576}'; }
tcp=$(rate BM_PlainTCP); ws=$(rate BM_Websocket); gun=$(rate BM_Gun); h2=$(rate BM_H2)
printf 'plain TCP   %6s MiB/s\n' "$tcp"
printf 'WebSocket   %6s MiB/s  ratio %.2f (target >= 0.8)\n' "$ws" "$(awk -v a="$ws" -v b="$tcp" 'BEGIN{print a/b}')"
printf 'gun         %6s MiB/s  ratio %.2f\n' "$gun" "$(awk -v a="$gun" -v b="$tcp" 'BEGIN{print a/b}')"
printf 'HTTP/2      %6s MiB/s  ratio %.2f\n' "$h2" "$(awk -v a="$h2" -v b="$tcp" 'BEGIN{print a/b}')"

echo
# Loopback figures swing with whatever else the machine runs: medians of
# three runs on both sides.
mux=$("$muxbin" --benchmark_format=csv --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null)
# MiB/s or items/s of one bench_mux row (its median).
col() { echo "$mux" | awk -F, -v n="\"$1_median\"" -v c="$2" '$1 == n {printf "%.0f", $c / (c == 6 ? 1048576 : 1)}'; }
# The median of three runs of the Go peer's bench with these arguments.
gopeer() {
  for _ in 1 2 3; do "$peer" bench "$@" | awk '{print $2}'; done | sort -n | sed -n 2p
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
tcpc=$(col BM_TCPConnects/real_time 7)
printf '%-6s %-22s %10s %10s %7s\n' proto row ours 'Go peer' ratio
p=0
for proto in smux yamux h2mux; do
  for n in 1 16; do
    a=$(col "BM_MuxTransfer/$p/$n/real_time" 6)
    g=$(gopeer -protocol $proto -streams $n -bytes $((256 << 20)))
    printf '%-6s %-22s %10s %10s %7s\n' $proto "$n stream(s), MiB/s" "$a" "$g" "$(ratio "$a" "$g")"
  done
  a=$(col "BM_MuxOpens/$p/real_time" 7)
  g=$(gopeer -protocol $proto -opens 20000 -workers 16)
  printf '%-6s %-22s %10s %10s %7s  vs TCP connects/s %s: %s\n' $proto "opens/s" "$a" "$g" \
    "$(ratio "$a" "$g")" "$tcpc" "$(ratio "$a" "$tcpc")"
  p=$((p + 1))
done

echo
python3 "$root/bench/carriers_pandro.py" "$pandro" 64
