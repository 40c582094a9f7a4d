#!/usr/bin/env bash
# iperf3 through pandro's WireGuard outbound against iperf3 through
# wireguard-go on both ends, in two network namespaces joined by a veth pair
# (root). The server namespace runs wireguard-go with an iperf3 server on its
# tunnel address; in the client namespace the baseline is a second
# wireguard-go, and ours is pandro with a "wireguard" entry to the same peer,
# reached through a pandro tunnel listener (iperf3 speaks no SOCKS). One
# stream, upload and download, median of 3 runs each, with the CPU the
# client's tunnel process (wireguard-go or pandro) and the server's
# wireguard-go used meanwhile (percent of one core, medians too), and the
# datagrams dropped for a full socket buffer in each namespace (a tunnel
# process that does not keep up with its peer). With
# WORKERS=n a third row goes through a second outbound of the same pandro
# with `workers: n` (its own key and tunnel address on the server). With
# BEFORE=path/to/another/pandro a row goes through that build too (its own
# key and address), for before/after figures in the same rounds.
#
# Every tunnel process gets the same UDP socket buffers: SOCKBUF bytes
# (default 8 MiB, what our endpoint asks for) of receive and send buffer,
# set on both wireguard-go processes' sockets from outside
# (bench/wireguard_sockbuf.py; Debian's wireguard-go keeps the kernel's
# 208 KiB default, and its server side, shared by every row, then drops
# thousands of datagrams a run for a full buffer whichever client sends).
# SOCKBUF=0 leaves wireguard-go at the kernel's default.
#   [ROUNDS=3] [WORKERS=n] [BEFORE=pandro] [SOCKBUF=bytes] bench/wireguard.sh [path/to/pandro] [seconds per run, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
secs=${2:-5}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
before=${BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "BEFORE=$before is not a program"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (namespaces)"; exit 1; }
for t in iperf3 wireguard-go wg ip python3; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/deps installs it)"; exit 1; }
done
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1

tag=$$
s=qwbs-$tag
c=qwbc-$tag
tmp=$(mktemp -d /tmp/quarl-wg-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$s" 2>/dev/null || true
  ip netns del "$c" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
# Background programs start with `ip netns exec` itself (not through these
# functions, whose subshell would take the recorded pid).
ins() { ip netns exec "$s" "$@"; }
inc() { ip netns exec "$c" "$@"; }

ip netns add "$s"
ip netns add "$c"
ip link add qwbs$tag type veth peer name qwbc$tag
ip link set qwbs$tag netns "$s"
ip link set qwbc$tag netns "$c"
ins ip addr add 10.201.0.1/24 dev qwbs$tag
inc ip addr add 10.201.0.2/24 dev qwbc$tag
for ns in "$s" "$c"; do ip -n "$ns" link set lo up; done
ins ip link set qwbs$tag up
inc ip link set qwbc$tag up

key() { wg genkey; }
pub() { wg pubkey <<<"$1"; }
ka=$(key); kb=$(key); ko=$(key); kw=$(key); kp=$(key)
port=51820

ip netns exec "$s" wireguard-go -f wga$tag >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$c" wireguard-go -f wgb$tag >/dev/null 2>&1 &
pids+=($!)
wgs_pid=${pids[0]}
wgc_pid=$!
for _ in $(seq 100); do ins wg show wga$tag >/dev/null 2>&1 && inc wg show wgb$tag >/dev/null 2>&1 && break; sleep 0.05; done
echo "$ka" >"$tmp/a"; echo "$kb" >"$tmp/b"
ins wg set wga$tag private-key "$tmp/a" listen-port $port \
  peer "$(pub "$kb")" allowed-ips 10.77.0.3/32 peer "$(pub "$ko")" allowed-ips 10.77.0.2/32 \
  peer "$(pub "$kw")" allowed-ips 10.77.0.4/32 peer "$(pub "$kp")" allowed-ips 10.77.0.5/32
inc wg set wgb$tag private-key "$tmp/b" \
  peer "$(pub "$ka")" endpoint 10.201.0.1:$port allowed-ips 10.77.0.0/24
ins ip addr add 10.77.0.1/24 dev wga$tag
inc ip addr add 10.77.0.3/24 dev wgb$tag
ins ip link set wga$tag up
inc ip link set wgb$tag up
sockbuf=${SOCKBUF:-$((8 << 20))}
if [ "$sockbuf" != 0 ]; then
  for pid in "$wgs_pid" "$wgc_pid"; do "$root/bench/wireguard_sockbuf.py" "$pid" "$sockbuf"; done
else
  echo "wireguard-go with the kernel's default socket buffers"
fi

ip netns exec "$s" iperf3 -s -B 10.77.0.1 >/dev/null 2>&1 &
pids+=($!)

mkdir -p "$tmp/home"
cat >"$tmp/home/config.yaml" <<CONF
log-level: warning
mixed-port: 17890
proxies:
  - {name: wg, type: wireguard, server: 10.201.0.1, port: $port, ip: 10.77.0.2, udp: true,
     private-key: '$ko', public-key: '$(pub "$ka")'}
  - {name: wgw, type: wireguard, server: 10.201.0.1, port: $port, ip: 10.77.0.4, udp: true,
     private-key: '$kw', public-key: '$(pub "$ka")', workers: ${WORKERS:-0}}
tunnels:
  - {network: [tcp], address: '127.0.0.1:15201', target: '10.77.0.1:5201', proxy: wg}
  - {network: [tcp], address: '127.0.0.1:15202', target: '10.77.0.1:5201', proxy: wgw}
rules:
  - MATCH,wg
CONF
ip netns exec "$c" "$pandro" -d "$tmp/home" >"$tmp/pandro.log" 2>&1 &
pids+=($!)
pandro_pid=$!
for _ in $(seq 100); do inc ss -ltn | grep -q 127.0.0.1:15201 && break; sleep 0.1; done
if [ -n "$before" ]; then
  mkdir -p "$tmp/before"
  cat >"$tmp/before/config.yaml" <<CONF
log-level: warning
mixed-port: 17891
proxies:
  - {name: wg, type: wireguard, server: 10.201.0.1, port: $port, ip: 10.77.0.5, udp: true,
     private-key: '$kp', public-key: '$(pub "$ka")'}
tunnels:
  - {network: [tcp], address: '127.0.0.1:15203', target: '10.77.0.1:5201', proxy: wg}
rules:
  - MATCH,wg
CONF
  ip netns exec "$c" "$before" -d "$tmp/before" >"$tmp/before.log" 2>&1 &
  pids+=($!)
  before_pid=$!
  for _ in $(seq 100); do inc ss -ltn | grep -q 127.0.0.1:15203 && break; sleep 0.1; done
fi
sleep 1

# CPU ticks (user + system, all threads) a process has used.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# UDP datagrams a namespace (the server's unless named) dropped for a full
# socket buffer (the tunnel process's, mostly).
rcvbuf_errors() {
  ip netns exec "${1:-$s}" awk '/^Udp:/ && !h {split($0, k); h = 1; next} /^Udp:/ {for (i = 2; i <= NF; i++) if (k[i] == "RcvbufErrors") print $i}' /proc/net/snmp
}
# One iperf3 run: "Gbit/s client-CPU% server-CPU% server-drops
# client-drops" (Gbit/s as the receiver saw them; CPU of the client's tunnel
# process $1 and of the server's wireguard-go over the run's wall time;
# datagrams the two namespaces dropped meanwhile for full socket buffers).
rate() {
  local tp=$1
  shift
  local c0 s0 t0 c1 s1 t1 d0 d1 e0 e1 out
  c0=$(ticks "$tp"); s0=$(ticks "$wgs_pid"); t0=$(date +%s.%N); d0=$(rcvbuf_errors); e0=$(rcvbuf_errors "$c")
  out=$(inc iperf3 -J -t "$secs" "$@")
  c1=$(ticks "$tp"); s1=$(ticks "$wgs_pid"); t1=$(date +%s.%N); d1=$(rcvbuf_errors); e1=$(rcvbuf_errors "$c")
  python3 -c '
import json, sys
e = json.loads(sys.argv[1])["end"]
wall = float(sys.argv[3]) - float(sys.argv[2])
hz = float(sys.argv[4])
c = (float(sys.argv[6]) - float(sys.argv[5])) / hz / wall * 100
s = (float(sys.argv[8]) - float(sys.argv[7])) / hz / wall * 100
print("%.3f %.0f %.0f %d %d" % (e["sum_received"]["bits_per_second"] / 1e9, c, s, int(sys.argv[9]), int(sys.argv[10])))' \
    "$out" "$t0" "$t1" "$hz" "$c0" "$c1" "$s0" "$s1" $((d1 - d0)) $((e1 - e0))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# Rounds interleave the two (wireguard-go, then pandro) so that both see
# the same machine load; medians over the rounds.
rounds=${ROUNDS:-3}
rows=(wireguard-go pandro)
[ -n "$before" ] && rows+=(pandro-before)
[ -n "${WORKERS:-}" ] && rows+=("pandro-workers-$WORKERS")
declare -A res
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for dir in up down; do
  flag=(); [ $dir = down ] && flag=(-R)
  declare -A gb=() cc=() sc=() dr=() cd=()
  for _ in $(seq "$rounds"); do
    for row in "${rows[@]}"; do
      if [ $row = wireguard-go ]; then
        read -r g cpu_c cpu_s drops cdrops < <(rate "$wgc_pid" -c 10.77.0.1 "${flag[@]}")
      elif [ $row = pandro ]; then
        read -r g cpu_c cpu_s drops cdrops < <(rate "$pandro_pid" -c 127.0.0.1 -p 15201 "${flag[@]}")
      elif [ $row = pandro-before ]; then
        read -r g cpu_c cpu_s drops cdrops < <(rate "$before_pid" -c 127.0.0.1 -p 15203 "${flag[@]}")
      else
        read -r g cpu_c cpu_s drops cdrops < <(rate "$pandro_pid" -c 127.0.0.1 -p 15202 "${flag[@]}")
      fi
      gb[$row]+="$g "; cc[$row]+="$cpu_c "; sc[$row]+="$cpu_s "; dr[$row]+="$drops "; cd[$row]+="$cdrops "
    done
  done
  for row in "${rows[@]}"; do
    # shellcheck disable=SC2086
    res[$row-$dir]=$(median ${gb[$row]})
    # shellcheck disable=SC2086
    echo "$row $dir: ${gb[$row]}Gbit/s (median ${res[$row-$dir]}), CPU client $(median ${cc[$row]})%, server wireguard-go $(median ${sc[$row]})%, datagrams dropped there $(median ${dr[$row]}), on the client $(median ${cd[$row]})"
  done
  for row in "${rows[@]:1}"; do
    python3 -c "print('ratio $dir ($row / wireguard-go): %.2fx' % (${res[$row-$dir]} / ${res[wireguard-go-$dir]}))"
  done
  unset gb cc sc dr cd
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
