#!/usr/bin/env bash
# Instructions pandro runs per kept-alive request, by road: one connection
# through pandro's mixed port asks nginx for a 1 KiB file COUNT times while
# pandro runs under callgrind (counted from after a warm-up); and per DNS
# answer from the fake-IP pool (dnsperf asks 1000 names COUNT/30 times
# over, after a warm-up round: the road of bench/dns.sh). Unlike
# latency, the count does not move with the load of a shared machine, so it
# shows what a change to the request path saves.
#   bench/instructions.sh [path/to/pandro] [count, default 300]
#   environment: ROADS (default "socks5 connect forward dns"; a subset runs only those)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
count=${2:-300}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need nginx valgrind callgrind_control /usr/bin/python3 dnsperf

roads=${ROADS:-socks5 connect forward dns}
http_roads=$(echo " $roads " | sed 's/ dns / /g')
if [[ -n ${http_roads// /} ]]; then
  head -c 1024 /dev/urandom >"$tmp/kib"; chmod 644 "$tmp/kib"
  start_nginx
  wait_ports
  echo "instructions in pandro per kept-alive 1 KiB request ($count requests, callgrind)"
fi
client="$root/tests/e2e/keepalive_client.py"
for road in $http_roads; do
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
  ir=$(cat "$tmp/$road"/cg.* | awk '/^(summary|totals):/{if ($2 > m) m = $2} END{printf "%d\n", m}')
  printf '  %-8s %8d\n' "$road" $((ir / (count + 20)))
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
done

# DNS: answers from the fake-IP pool, several queries outstanding.
[[ " $roads " == *" dns "* ]] || exit 0
passes=$(((count + 29) / 30))
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"
dport=$(port)
mkdir -p "$tmp/dns"
printf 'log-level: warning\ndns:\n  enable: true\n  listen: 127.0.0.1:%s\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.0/16\n  nameserver: [127.0.0.1:9]\n' \
  "$dport" >"$tmp/dns/config.yaml"
start valgrind --tool=callgrind --callgrind-out-file="$tmp/dns/cg.%p" \
  "$pandro" -d "$tmp/dns" -f "$tmp/dns/config.yaml"
pid=${pids[-1]}
answered=0
for _ in $(seq 100); do
  if dnsperf -s 127.0.0.1 -p "$dport" -d "$tmp/queries" -n 1 -t 5 2>/dev/null | grep -q 'Queries lost: *0 '; then
    answered=1; break
  fi
  sleep 0.3
done
((answered)) || { echo "pandro's DNS listener does not answer under callgrind"; exit 1; }
callgrind_control -z "$pid" >/dev/null 2>&1 || callgrind_control -z >/dev/null
done_q=$(dnsperf -s 127.0.0.1 -p "$dport" -d "$tmp/queries" -n "$passes" -c 4 -q 20 -t 5 2>/dev/null |
  awk '/Queries completed:/ {print $3}')
callgrind_control -d "$pid" >/dev/null 2>&1 || callgrind_control -d >/dev/null
sleep 1
ir=$(cat "$tmp/dns"/cg.* | awk '/^(summary|totals):/{if ($2 > m) m = $2} END{printf "%d\n", m}')
echo "instructions in pandro per fake-IP DNS answer ($done_q answers, callgrind)"
printf '  %-8s %8d\n' dns $((ir / (done_q > 0 ? done_q : 1)))
kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
