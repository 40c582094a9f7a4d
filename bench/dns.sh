#!/usr/bin/env bash
# The DNS server as a user runs it: pandro answering 1000 names from its
# fake-IP pool, against unbound (2 threads) answering the same names from
# local data, both at saturation under dnsperf (16 clients on 4 threads,
# 2000 queries outstanding), all on loopback. The two take turns, ROUNDS
# times (default 5, who goes first alternating); prints each run, the
# medians and the median of the rounds' ratios, the server's CPU seconds
# per million answers (utime+stime) and the queries each lost.
# Target: pandro at least unbound's rate, no query lost.
# dnsperf's sockets get 4 MiB buffers (-b): with the kernel's 208 KiB a
# client thread that falls behind drops answers on its own socket, which
# dnsperf then counts as lost by the server.
# (bench_dns_server measures the same server in-process, and the cache.)
#   bench/dns.sh [path/to/pandro]    (default: build/default's)
#   environment: ROUNDS, SECONDS_EACH (default 5), pin (a taskset CPU list
#   for both servers and dnsperf, e.g. 12-14)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need dnsperf unbound
rounds=${ROUNDS:-5}
secs=${SECONDS_EACH:-5}
on_pin() { ${pin:+taskset -c "$pin"} "$@"; }

for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"

pport=$(port)
mkdir -p "$tmp/pandro"
cat >"$tmp/pandro/config.yaml" <<YAML
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:$pport
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.0/16
  nameserver: [127.0.0.1:9]
YAML
start "$pandro" -d "$tmp/pandro" -f "$tmp/pandro/config.yaml"
ppid_=${pids[-1]}

uport=$(port)
{
  printf 'server:\n  interface: 127.0.0.1@%s\n  do-daemonize: no\n  username: ""\n' "$uport"
  printf '  chroot: ""\n  directory: "%s"\n  pidfile: "%s/unbound.pid"\n' "$tmp" "$tmp"
  printf '  use-syslog: no\n  logfile: ""\n  do-ip6: no\n  verbosity: 0\n  num-threads: 2\n'
  printf '  access-control: 127.0.0.0/8 allow\n  local-zone: "bench.test." static\n'
  for i in $(seq 0 999); do
    printf '  local-data: "host%s.bench.test. 1 IN A 198.18.%s.%s"\n' "$i" $(((i + 1) / 256)) $(((i + 1) % 256))
  done
  printf 'remote-control:\n  control-enable: no\n'
} >"$tmp/unbound.conf"
start unbound -d -c "$tmp/unbound.conf"
upid=${pids[-1]}

# Both answer before the clock starts (each name once).
for p in "$pport" "$uport"; do
  ok=0
  for _ in $(seq 50); do
    if dnsperf -s 127.0.0.1 -p "$p" -d "$tmp/queries" -n 1 -t 1 2>/dev/null |
      grep -q 'Queries lost: *0 '; then ok=1; break; fi
    sleep 0.2
  done
  ((ok)) || { echo "DNS server on port $p does not answer"; exit 1; }
done

cpu() { awk '{print $14+$15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# One run against port $1 served by process $2: "qps lost CPU-s-per-million".
run() {
  local before after out
  before=$(cpu "$2")
  out=$(on_pin dnsperf -s 127.0.0.1 -p "$1" -d "$tmp/queries" -l "$secs" -c 16 -T 4 -q 2000 \
    -t 2 -b 4096 2>&1)
  after=$(cpu "$2")
  awk -v a="$after" -v b="$before" -v hz="$hz" '
    /Queries completed:/ {done = $3}
    /Queries lost:/ {lost = $3}
    /Queries per second:/ {qps = $4}
    END {printf "%.0f %d %.2f\n", qps, lost, (done > 0 ? (a - b) / hz / done * 1e6 : 0)}' <<<"$out"
}
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf 'fake-ip answers at saturation: 1000 names, 16 clients, 2000 outstanding, %s s a run\n' "$secs"
printf '  %-6s %9s %9s %6s %7s %7s %7s %5s\n' round pandro unbound ratio p-lost u-lost p-CPU u-CPU
: >"$tmp/p"
: >"$tmp/u"
: >"$tmp/r"
for i in $(seq "$rounds"); do
  if ((i % 2)); then
    p=$(run "$pport" "$ppid_")
    u=$(run "$uport" "$upid")
  else
    u=$(run "$uport" "$upid")
    p=$(run "$pport" "$ppid_")
  fi
  echo "$p" >>"$tmp/p"
  echo "$u" >>"$tmp/u"
  read -r pq pl pc <<<"$p"
  read -r uq ul uc <<<"$u"
  awk -v p="$pq" -v u="$uq" 'BEGIN{print (u > 0 ? p / u : 0)}' >>"$tmp/r"
  printf '  %-6s %9s %9s %6.2f %7s %7s %7s %5s\n' "$i" "$pq" "$uq" "$(tail -1 "$tmp/r")" "$pl" "$ul" \
    "$pc" "$uc"
done
pm=$(awk '{print $1}' "$tmp/p" | median)
um=$(awk '{print $1}' "$tmp/u" | median)
plost=$(awk '{s += $2} END {print s}' "$tmp/p")
ulost=$(awk '{s += $2} END {print s}' "$tmp/u")
printf '  median %9.0f %9.0f %6.2f  lost in all: pandro %s, unbound %s; CPU-s per million: %s / %s\n' \
  "$pm" "$um" "$(median <"$tmp/r")" "$plost" "$ulost" \
  "$(awk '{print $3}' "$tmp/p" | median)" "$(awk '{print $3}' "$tmp/u" | median)"
echo "  load: $(cut -d' ' -f1-3 /proc/loadavg)"
