#!/usr/bin/env bash
# One run of sudoku throughput and CPU cost, all on loopback: a 256 MiB
# single-stream download from nginx through a client pandro (SOCKS5 in, one
# "sudoku" entry out) to a server pandro (a "sudoku" listener, DIRECT out),
# in each form: pure downlink, packed downlink, packed downlink behind an
# HTTP request head, and inside the HTTP tunnel (split "stream" sessions and
# "poll" sessions, packed downlink); against the same two pandros relaying plain TCP (the
# client's entry a SOCKS5 proxy to the server's mixed port). Prints MiB/s
# and the CPU seconds (utime+stime) of both pandros per GiB carried.
#   bench/sudoku.sh [path/to/pandro]     (default: build/default's)
# bench_sudoku (Google Benchmark) gives the per-byte cost of each form
# against the AEAD records alone and the wire expansion.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
trap 'exit 143' INT TERM  # the EXIT trap then stops what was started
need curl nginx /usr/bin/python3

size=256M
truncate -s "$size" "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
start_nginx
hz=$(getconf CLK_TCK)
key="bench-sudoku-key"

cpu() {  # utime+stime in ticks, summed over the pids given
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done
  echo "$t"
}

# The server pandro: a mixed port and one sudoku listener per form.
sport=$(port); pure=$(port); packed=$(port); masked=$(port); tunnel=$(port)
ports+=("$sport" "$pure" "$packed" "$masked" "$tunnel")
mkdir -p "$tmp/server"
cat >"$tmp/server/config.yaml" <<YAML
mixed-port: $sport
log-level: warning
listeners:
  - {name: pure, type: sudoku, listen: 127.0.0.1, port: $pure, key: $key}
  - {name: packed, type: sudoku, listen: 127.0.0.1, port: $packed, key: $key, enable-pure-downlink: false}
  - {name: masked, type: sudoku, listen: 127.0.0.1, port: $masked, key: $key, enable-pure-downlink: false}
  - {name: tunnel, type: sudoku, listen: 127.0.0.1, port: $tunnel, key: $key, enable-pure-downlink: false, http-mask-mode: auto}
rules:
  - MATCH,DIRECT
YAML
start "$pandro" -d "$tmp/server" -f "$tmp/server/config.yaml"
server_pid=${pids[-1]}

# A client pandro named $1 with the one entry $2 (YAML flow map).
start_client() {
  local dir="$tmp/client-$1" p
  p=$(port); ports+=("$p")
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
socks-port: $p
log-level: warning
proxies:
  - $2
rules:
  - MATCH,bench
YAML
  start "$pandro" -d "$dir" -f "$dir/config.yaml"
  eval "port_$1=$p pid_$1=${pids[-1]}"
}
start_client tcp "{name: bench, type: socks5, server: 127.0.0.1, port: $sport}"
start_client pure "{name: bench, type: sudoku, server: 127.0.0.1, port: $pure, key: $key}"
start_client packed "{name: bench, type: sudoku, server: 127.0.0.1, port: $packed, key: $key, enable-pure-downlink: false}"
start_client masked "{name: bench, type: sudoku, server: 127.0.0.1, port: $masked, key: $key, enable-pure-downlink: false, http-mask: true}"
start_client stream "{name: bench, type: sudoku, server: 127.0.0.1, port: $tunnel, key: $key, enable-pure-downlink: false, http-mask: true, http-mask-mode: stream}"
start_client poll "{name: bench, type: sudoku, server: 127.0.0.1, port: $tunnel, key: $key, enable-pure-downlink: false, http-mask: true, http-mask-mode: poll}"
wait_ports

url="http://127.0.0.1:$origin/big"
printf '%-8s %10s %14s\n' form MiB/s CPU-s/GiB
for form in tcp pure packed masked stream poll; do
  p=$(eval echo "\$port_$form"); c=$(eval echo "\$pid_$form")
  before=$(cpu "$c" "$server_pid")
  speed=$(curl -s -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$p" "$url")
  after=$(cpu "$c" "$server_pid")
  awk -v f="$form" -v s="$speed" -v b="$before" -v a="$after" -v hz="$hz" \
    'BEGIN{printf "%-8s %10.1f %14.2f\n", f, s/1048576, (a-b)/hz*4}'  # 256 MiB → per GiB: ×4
done

# The per-byte cost of each form against the AEAD records alone (the goal:
# no more than 2x, beyond the form's wire expansion), from bench_sudoku.
bench=$root/build/default/bench/sudoku/bench_sudoku
if [ -x "$bench" ]; then
  echo
  printf '%-22s %10s %10s %10s\n' form ms/MiB x-records expansion
  "$bench" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"RoundTrip\// {
      name=$1; gsub(/"|RoundTrip\//, "", name); cpu=$4; exp_=$NF
      if (name == "aead_records_alone") base=cpu
      printf "%-22s %10.2f %10.2f %10.2f\n", name, cpu, cpu/base, exp_ }'
fi
