#!/usr/bin/env bash
# Instructions pandro runs per kept-alive request, by road: one connection
# through pandro's mixed port asks nginx for a 1 KiB file COUNT times while
# pandro runs under callgrind (counted from after a warm-up). Unlike
# latency, the count does not move with the load of a shared machine, so it
# shows what a change to the request path saves.
#   bench/instructions.sh [path/to/pandro] [count, default 300]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
count=${2:-300}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need nginx valgrind callgrind_control /usr/bin/python3

head -c 1024 /dev/urandom >"$tmp/kib"; chmod 644 "$tmp/kib"
start_nginx
wait_ports
client="$root/tests/e2e/keepalive_client.py"
echo "instructions in pandro per kept-alive 1 KiB request ($count requests, callgrind)"
for road in socks5 connect forward; do
  mixed=$(port)
  mkdir -p "$tmp/$road"
  printf 'mixed-port: %s\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' "$mixed" \
    >"$tmp/$road/config.yaml"
  start valgrind --tool=callgrind --callgrind-out-file="$tmp/$road/cg.%p" \
    "$pandro" -d "$tmp/$road" -f "$tmp/$road/config.yaml"
  pid=${pids[-1]}
  ports=("$mixed"); wait_ports
  /usr/bin/python3 "$client" "$origin" /kib 50 "w:$road:$mixed" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1 || callgrind_control -z >/dev/null
  # The client warms its connection with 20 requests before the counted ones.
  /usr/bin/python3 "$client" "$origin" /kib "$count" "x:$road:$mixed" >/dev/null
  callgrind_control -d "$pid" >/dev/null 2>&1 || callgrind_control -d >/dev/null
  sleep 1
  ir=$(cat "$tmp/$road"/cg.* | awk '/^(summary|totals):/{if ($2 > m) m = $2} END{print m + 0}')
  printf '  %-8s %8d\n' "$road" $((ir / (count + 20)))
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
done
