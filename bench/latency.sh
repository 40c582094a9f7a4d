#!/usr/bin/env bash
# Latency of one small request on a kept-alive connection, all on loopback:
# the median and 99th percentile of 200 sequential GETs of a 1 KiB file from
# nginx over one connection, directly, through pandro's mixed port (SOCKS5,
# HTTP CONNECT, HTTP forwarding; DIRECT), through danted (SOCKS5) and
# through tinyproxy (CONNECT, forwarding); then forwarded requests per
# second with wrk (64 kept-alive connections) through pandro and tinyproxy.
#   bench/latency.sh [path/to/pandro]     (default: build/default's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need nginx danted tinyproxy wrk /usr/bin/python3

head -c 1024 /dev/urandom >"$tmp/kib"; chmod 644 "$tmp/kib"
start_nginx
start_pandro "$pandro"
start_danted
start_tinyproxy
wait_ports

declare -A med p99
while read -r name m p; do med[$name]=$m; p99[$name]=$p; done < <(
  /usr/bin/python3 "$root/tests/e2e/keepalive_client.py" "$origin" /kib 200 \
    direct:direct:0 pandro-socks5:socks5:"$mixed" danted-socks5:socks5:"$dante" \
    pandro-connect:connect:"$mixed" tinyproxy-connect:connect:"$tp" \
    pandro-forward:forward:"$mixed" tinyproxy-forward:forward:"$tp")

echo "1 KiB GET on a kept-alive connection, 200 per road taken in turn (µs)"
printf '  %-18s %7s %7s\n' road median p99
for k in direct pandro-socks5 danted-socks5 pandro-connect tinyproxy-connect pandro-forward \
         tinyproxy-forward; do
  printf '  %-18s %7s %7s\n' "$k" "${med[$k]}" "${p99[$k]}"
done
awk -v a="${med[pandro-socks5]}" -v b="${med[danted-socks5]}" -v c="${med[pandro-connect]}" \
    -v d="${med[tinyproxy-connect]}" -v f="${med[pandro-forward]}" 'BEGIN{
  printf "  socks5 pandro/danted %.2f; connect pandro/tinyproxy %.2f; forward/socks5 pandro %.2f\n",
    (b>0?a/b:0), (d>0?c/d:0), (a>0?f/a:0)}'

# The best of three runs each, alternating, as other load on the host is noise.
declare -A req=([pandro]=0 [tinyproxy]=0)
for _ in 1 2 3; do
  for k in pandro tinyproxy; do
    [ $k = pandro ] && p=$mixed || p=$tp
    r=$(rps "$p" kib)
    if ((r > req[$k])); then req[$k]=$r; fi
  done
done
echo "HTTP forward proxy, wrk -t4 -c64 -d5s, Proxy-Connection: keep-alive, best of 3 (req/s; pandro/peer)"
for k in pandro tinyproxy; do
  awk -v k="$k" -v v="${req[$k]:-0}" -v p="${req[pandro]:-0}" 'BEGIN{printf "  %-18s %7d  %.2f\n", k, v, (v>0?p/v:0)}'
done
