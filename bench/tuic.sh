#!/usr/bin/env bash
# TUIC version 5 against our plain QUIC transport on loopback: one 1 GiB
# download each (MiB/s and their ratio; target >= 0.9), then the UDP
# relay's delivered packets per second with native datagrams and with QUIC
# streams. Builds nothing: run `cmake --build build/default --target
# bench_tuic` first.
#   bench/tuic.sh [path/to/bench_tuic]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/default/bench/tuic/bench_tuic}
[ -x "$bin" ] || { echo "bench_tuic not found at $bin (build the bench_tuic target)"; exit 1; }
out=$("$bin" --benchmark_format=json)
python3 - "$out" <<'PY'
import json, sys
r = {b["name"]: b for b in json.loads(sys.argv[1])["benchmarks"]}
def mibs(name):
    b = next(v for k, v in r.items() if k.startswith(name))
    return b["bytes_per_second"] / (1 << 20)
plain, tuic = mibs("BM_PlainQuicDownload"), mibs("BM_TuicV5Download")
print(f"plain QUIC 1 GiB: {plain:.0f} MiB/s")
print(f"TUIC v5    1 GiB: {tuic:.0f} MiB/s  ratio {tuic / plain:.2f}")
for k, b in r.items():
    if k.startswith("BM_TuicUdpRelay"):
        mode = "quic streams" if "quic_streams:1" in k else "native datagrams"
        print(f"UDP relay, {mode}: {b['delivered_pps']:.0f} packets/s ({b['delivered']:.0f} delivered)")
PY
