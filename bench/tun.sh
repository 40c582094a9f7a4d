#!/usr/bin/env bash
# One run of the TUN inbound's throughput and cost, in two network
# namespaces joined by a veth pair (root): iperf3 with 1 and 8 streams and
# wrk GETs with "Connection: close" to an nginx on the peer, straight and
# through pandro's TUN device (auto-route), one row per TUN set-up in `rows`
# below (each stack: system, mixed, userspace "gvisor"; gso), each
# with pandro's resident memory per idle TCP flow (10,000 flows held open,
# the count shown is what was held);
# `engine_bench rss` (when built) gives the same figure for the engine alone,
# for comparison.
#   bench/tun.sh [path/to/pandro] [seconds per run, default 5]
#   environment: ROWS, a regular expression the labels of the rows to run
#   match (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
secs=${2:-5}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (namespaces, TUN)"; exit 1; }
for t in iperf3 wrk nginx ip /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/deps installs it)"; exit 1; }
done

tag=$$
origin=192.0.2.10
tmp=$(mktemp -d /tmp/quarl-tun-bench.XXXXXX)
pids=()
nss=()
stop_pids() {
  for pid in "$@"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "$@"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
}
cleanup() {
  stop_pids "${pids[@]}"
  for ns in "${nss[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
inc() { ip netns exec "$c" "$@"; }
inp() { ip netns exec "$p" "$@"; }
start() { setsid "$@" >/dev/null 2>&1 & pids+=($!); }

# Every row gets namespaces and servers of its own: the sockets a row's
# connection churn leaves behind (TIME_WAIT on both sides, for a minute)
# slowed the next row's connections to a fraction in reused namespaces.
netns_up() {
c=qtb-c$tag-$1 p=qtb-p$tag-$1
nss+=("$c" "$p")
first_pid=${#pids[@]}
ip netns add "$c"
ip netns add "$p"
ip -n "$c" link set lo up
ip -n "$p" link set lo up
ip -n "$p" link add p0 type veth peer name c0 netns "$c"
ip -n "$p" addr add 10.208.0.1/24 dev p0
ip -n "$p" link set p0 up
ip -n "$p" addr add $origin/32 dev lo
ip -n "$c" addr add 10.208.0.2/24 dev c0
ip -n "$c" link set c0 up
ip -n "$c" route add default via 10.208.0.1
# wrk closes first through the TUN (it has its answer before the proxied
# FIN): without reuse its TIME_WAIT ports, not the core, would cap the rate.
ip netns exec "$c" sysctl -qw net.ipv4.tcp_tw_reuse=1

chmod 755 "$tmp"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen $origin:8080 reuseport backlog=4096; location / { return 200 "ok\n"; } }
}
CONF
start ip netns exec "$p" nginx -c "$tmp/nginx.conf" -p "$tmp/nginx"
start ip netns exec "$p" iperf3 -s -B $origin
start ip netns exec "$p" /usr/bin/python3 -c '
import resource, selectors, socket
h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]; resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))
l = socket.create_server(("192.0.2.10", 9200), backlog=4096)
# Holds each flow until its client ends it: the flows of one row must not
# outlive its core (a dial of a later row from the same port would meet them).
sel = selectors.DefaultSelector()
sel.register(l, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is l:
            c, _ = l.accept()
            sel.register(c, selectors.EVENT_READ)
            continue
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
'
sleep 1
}
netns_down() {
  stop_pids "${pids[@]:$first_pid}"
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$p" 2>/dev/null || true
}

gbits() { inc iperf3 -c $origin -t "$secs" -P "$1" -J | /usr/bin/python3 -c \
  'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'; }
rps() { inc wrk -t 4 -c 64 -d "${secs}s" -H "Connection: close" "http://$origin:8080/" |
  awk '/Requests\/sec/ {print int($2)}'; }

ratio() { /usr/bin/python3 -c "print('%.2f' % ($1 / $2 if $2 else 0))"; }

# Label and the keys of the `tun` section, one row each.
rows=(
  "system mtu 9000 (the default)|stack: system, mtu: 9000"
  "mixed|stack: mixed"
  "gvisor|stack: gvisor"
  "system gso|stack: system, gso: true"
  "mixed gso|stack: mixed, gso: true"
)

echo "load before: $(uptime | sed 's/.*load average/load average/')"

# Each row is compared with a direct run just before it: on a shared machine
# the load moves between rows.
row() {
  local label=$1 keys=$2 home="$tmp/home-${#pids[@]}"
  local d1 d8 dr; d1=$(gbits 1); d8=$(gbits 8); dr=$(rps)
  echo "direct: iperf3 1 stream ${d1} Gbit/s, 8 streams ${d8} Gbit/s; wrk Connection: close, 64 conns ${dr} req/s"
  mkdir -p "$home"
  cat >"$home/config.yaml" <<YAML
log-level: warning
tun: {enable: true, auto-route: true, dns-hijack: [any:53], $keys}
rules:
  - MATCH,DIRECT
YAML
  (ulimit -n "$(ulimit -Hn)"; setsid ip netns exec "$c" "$pandro" -d "$home" >"$home/pandro.log" 2>&1 &
   echo $! >"$home/pandro.pid")
  local leader; leader=$(cat "$home/pandro.pid")
  pids+=("$leader")
  for _ in $(seq 100); do ip -n "$c" link | grep -q utun && break; sleep 0.1; done
  sleep 0.5
  local t1 t8 tr; t1=$(gbits 1); t8=$(gbits 8); tr=$(rps)
  core=$(pgrep -n -f "$pandro -d $home" || true)
  if [ -z "$core" ] || [ ! -e "/proc/$core/status" ]; then
    echo "$label: pandro exited; its log ends:"; tail -5 "$home/pandro.log"; return
  fi
  local before after; before=$(rss)
  hold
  after=$(rss)
  # All held, or as many as were open when the wait ended.
  local flows; flows=$(cat "$tmp/flows" 2>/dev/null || cat "$tmp/flows.part" 2>/dev/null || true)
  flows=${flows:-0}
  kill $holder 2>/dev/null || true
  wait $holder 2>/dev/null || true
  echo "$label: iperf3 1 stream ${t1} Gbit/s ($(ratio "$t1" "$d1")x), 8 streams ${t8} Gbit/s ($(ratio "$t8" "$d8")x);" \
       "wrk close ${tr} req/s ($(ratio "$tr" "$dr")x); RSS per idle TCP flow $(( flows ? (after - before) * 1024 / flows : 0 )) bytes ($flows flows)"
  kill -TERM -- "-$leader" 2>/dev/null || true
  # The next row starts once this core and its device are gone.
  for _ in $(seq 300); do kill -0 "$core" 2>/dev/null || ip -n "$c" link | grep -q utun || break; sleep 0.1; done
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$core/status"; }
hold() {
  rm -f "$tmp/flows" "$tmp/flows.part"
  inc /usr/bin/python3 -c '
import os, resource, socket, time
h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]; resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))
held = []
for i in range(10000):
    try:
        held.append(socket.create_connection(("192.0.2.10", 9200), timeout=10))
    except OSError:
        break  # the figure is per flow actually held
    if i % 500 == 499:
        open("'"$tmp"'/flows.new", "w").write(str(len(held)))
        os.replace("'"$tmp"'/flows.new", "'"$tmp"'/flows.part")
time.sleep(2)
open("'"$tmp"'/flows", "w").write(str(len(held)))
time.sleep(120)
' <&- >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 300); do [ -s "$tmp/flows" ] && break; sleep 0.1; done
}

n=0
for r in "${rows[@]}"; do
  [[ "${r%%|*}" =~ ${ROWS:-.} ]] || continue
  n=$((n + 1))
  netns_up $n
  row "${r%%|*}" "${r#*|}"
  netns_down
done

engine_bench=$root/build/default/bench/engine/engine_bench
if [ -x "$engine_bench" ]; then
  echo "engine_bench rss: $("$engine_bench" rss 9000 | grep -o "engine_per_connection=[0-9.]* KiB")"
fi
echo "load after: $(uptime | sed 's/.*load average/load average/')"
