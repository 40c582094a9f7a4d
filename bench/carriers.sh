#!/usr/bin/env bash
# One run of the stream carriers' throughput on loopback (bench_carriers):
# 64 MiB one way per iteration through a WebSocket pair, the gRPC tunnel
# and the HTTP/2 carrier, against the same pump over the plain TCP pair.
# Target: WebSocket / plain TCP >= 0.8; gun and H2 are printed.
#   bench/carriers.sh [path/to/bench_carriers]   (default: build/default's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/default/bench/carriers/bench_carriers}
[ -x "$bin" ] || { echo "bench_carriers not found at $bin (build the bench_carriers target)"; exit 1; }
out=$("$bin" --benchmark_format=csv --benchmark_min_time=2 2>/dev/null)
rate() { echo "$out" | awk -F, -v n="$1/" 'index($1, n) {printf "%.0f", $6/1048576}'; }
tcp=$(rate BM_PlainTCP); ws=$(rate BM_Websocket); gun=$(rate BM_Gun); h2=$(rate BM_H2)
printf 'plain TCP   %6s MiB/s\n' "$tcp"
printf 'WebSocket   %6s MiB/s  ratio %.2f (target >= 0.8)\n' "$ws" "$(awk -v a="$ws" -v b="$tcp" 'BEGIN{print a/b}')"
printf 'gun         %6s MiB/s  ratio %.2f\n' "$gun" "$(awk -v a="$gun" -v b="$tcp" 'BEGIN{print a/b}')"
printf 'HTTP/2      %6s MiB/s  ratio %.2f\n' "$h2" "$(awk -v a="$h2" -v b="$tcp" 'BEGIN{print a/b}')"
