#!/usr/bin/env bash
# One run of relay throughput and forward-proxy request rate, all on
# loopback: a 1 GiB download directly, through pandro's mixed port (SOCKS5
# and HTTP CONNECT, DIRECT), through microsocks, danted, tinyproxy and squid;
# then HTTP forward-proxy requests per second with wrk (kept-alive
# connections) through pandro, tinyproxy and squid. Prints MiB/s, req/s and the ratios.
#   bench/relay.sh [path/to/pandro]     (default: build/default's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need curl nginx microsocks danted tinyproxy squid wrk /usr/bin/python3

truncate -s 1G "$tmp/big"
printf 'ok\n' >"$tmp/small"
chmod 644 "$tmp/big" "$tmp/small"
start_nginx
start_pandro "$pandro"
start_microsocks
start_danted
start_tinyproxy
start_squid
wait_ports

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

declare -A req
req[pandro]=$(rps "$mixed" small)
req[tinyproxy]=$(rps "$tp" small)
req[squid]=$(rps "$sq" small)
echo "HTTP forward proxy, wrk -t4 -c64 -d5s, Proxy-Connection: keep-alive (req/s; ratio pandro/peer)"
for k in pandro tinyproxy squid; do
  awk -v k="$k" -v v="${req[$k]:-0}" -v p="${req[pandro]:-0}" 'BEGIN{printf "  %-18s %7d  %.2f\n", k, v, (v>0?p/v:0)}'
done
