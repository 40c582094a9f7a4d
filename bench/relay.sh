#!/usr/bin/env bash
# One run of relay throughput and forward-proxy request rate, all on
# loopback: a 1 GiB download directly, through pandro's mixed port (SOCKS5
# and HTTP CONNECT, DIRECT), through microsocks, danted, tinyproxy and squid;
# then HTTP forward-proxy requests per second with wrk through pandro,
# tinyproxy and squid. Prints MiB/s, req/s and the ratios.
#   bench/relay.sh [path/to/pandro]     (default: build/default's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
for t in curl nginx microsocks danted tinyproxy squid wrk /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/deps installs it)"; exit 1; }
done

. "$root/bench/lib.sh"
bench_init relay

truncate -s 1G "$tmp/big"
printf 'ok\n' >"$tmp/small"

origin=$(port)
start_nginx "$origin"

mixed=$(port)
cat >"$tmp/config.yaml" <<YAML
mixed-port: $mixed
log-level: warning
rules:
  - MATCH,DIRECT
YAML
start "$pandro" -d "$tmp" -f "$tmp/config.yaml"

ms=$(port); start microsocks -i 127.0.0.1 -p "$ms"

dante=$(port)
cat >"$tmp/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $dante
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
start danted -f "$tmp/danted.conf" -p "$tmp/danted.pid"

tp=$(port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nMaxClients 1000\nConnectPort %s\n' "$tp" "$origin" >"$tmp/tinyproxy.conf"
start tinyproxy -d -c "$tmp/tinyproxy.conf"

sq=$(port)
chmod 777 "$tmp"
cat >"$tmp/squid.conf" <<CONF
http_port 127.0.0.1:$sq
http_access allow all
cache deny all
access_log none
cache_log /dev/null
pid_filename $tmp/squid.pid
coredump_dir $tmp
shutdown_lifetime 0 seconds
CONF
start squid -N -f "$tmp/squid.conf"

for p in "$origin" "$mixed" "$ms" "$dante" "$tp" "$sq"; do wait_port "$p"; done

url="http://127.0.0.1:$origin/big"
speed() {  # MiB/s of one download: the best of three, as other load on the host is noise
  for _ in 1 2 3; do
    curl -s -o /dev/null -w '%{speed_download}\n' "$@" "$url"
  done | awk '$1>m{m=$1} END{printf "%.0f", m/1048576}'
}
declare -A mib
mib[direct]=$(speed)
mib[pandro-socks5]=$(speed --socks5-hostname "127.0.0.1:$mixed")
mib[pandro-connect]=$(speed -p -x "http://127.0.0.1:$mixed")
mib[microsocks]=$(speed --socks5-hostname "127.0.0.1:$ms")
mib[danted]=$(speed --socks5 "127.0.0.1:$dante")
mib[tinyproxy-connect]=$(speed -p -x "http://127.0.0.1:$tp")
mib[squid-connect]=$(speed -p -x "http://127.0.0.1:$sq")

echo "1 GiB download, one stream, best of 3 (MiB/s; ratio to direct)"
for k in direct pandro-socks5 pandro-connect microsocks danted tinyproxy-connect squid-connect; do
  awk -v k="$k" -v v="${mib[$k]}" -v d="${mib[direct]}" 'BEGIN{printf "  %-18s %7d  %.2f\n", k, v, (d>0?v/d:0)}'
done

cat >"$tmp/fwd.lua" <<LUA
request = function() return wrk.format("GET", "http://127.0.0.1:$origin/small") end
LUA
rps() {  # requests per second of forward-proxy GETs through 127.0.0.1:$1
  wrk -t2 -c32 -d5s -s "$tmp/fwd.lua" "http://127.0.0.1:$1/" 2>/dev/null |
    awk '/Requests\/sec/{printf "%.0f", $2}'
}
declare -A req
req[pandro]=$(rps "$mixed")
req[tinyproxy]=$(rps "$tp")
req[squid]=$(rps "$sq")
echo "HTTP forward proxy, wrk -t2 -c32 -d5s (req/s; ratio pandro/peer)"
for k in pandro tinyproxy squid; do
  awk -v k="$k" -v v="${req[$k]:-0}" -v p="${req[pandro]:-0}" 'BEGIN{printf "  %-18s %7d  %.2f\n", k, v, (v>0?p/v:0)}'
done
