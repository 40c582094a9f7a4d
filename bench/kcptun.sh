#!/usr/bin/env bash
# One run of kcptun and ShadowsocksR client throughput and CPU cost, all on
# loopback: a 256 MiB single-stream download from nginx
#   - through pandro (SOCKS5 in, an "ss" proxy with the kcptun plugin out), and
#   - through ss-local → kcptun-client (shadowsocks-libev and Debian's kcptun),
# both to one kcptun-server in front of one ss-server (aes-128-gcm; kcptun
# with its defaults: aes, fast, compression, FEC 10+3, one session), taken in
# turn, median of 3; then ShadowsocksR (auth_chain_a, tls1.2_ticket_auth,
# chacha20-ietf) through pandro to ssr-test-server (there is no reference
# ShadowsocksR client). Prints MiB/s and the client side's CPU seconds
# (utime+stime) per GiB: pandro's against ss-local's plus kcptun-client's.
# Target: pandro never slower (MiB/s ratio >= 1.0) and its CPU per GiB no
# more than the pair's (ratio <= 1.0). The server side (kcptun-server,
# ss-server) is shared and not counted.
#   bench/kcptun.sh [path/to/pandro]     (default: build/default's)
#   SSR_TEST_SERVER=path/to/ssr-test-server picks another server build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
ssrtest=${SSR_TEST_SERVER:-$root/build/default/proxycore/transport/ssr/ssr-test-server}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
[ -x "$ssrtest" ] || { echo "ssr-test-server not found at $ssrtest (build the ssr-test-server target)"; exit 1; }
source "$root/bench/peers.sh"
trap 'exit 143' INT TERM  # the EXIT trap then stops what was started
need curl nginx ss-server ss-local kcptun-server kcptun-client /usr/bin/python3

size=256M
truncate -s "$size" "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
start_nginx
wait_ports
url="http://127.0.0.1:$origin/big"
hz=$(getconf CLK_TCK)

cpu() {  # utime+stime in ticks, summed over the pids given
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done
  echo "$t"
}
# One download through SOCKS5 port $1 with the client processes $2...: "MiB/s CPU-s/GiB".
run() {
  local port=$1 before after speed
  shift
  before=$(cpu "$@")
  speed=$(curl -s -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$port" "$url")
  after=$(cpu "$@")
  awk -v s="$speed" -v b="$before" -v a="$after" -v hz="$hz" \
    'BEGIN{printf "%.0f %.3f\n", s/1048576, (a-b)/hz*4}'  # 256 MiB → per GiB: ×4
}
median() { sort -n | sed -n 2p; }  # of three lines
col() { printf '%s\n' "${@:2}" | awk -v c="$1" '{print $c}' | median; }

# pandro with a SOCKS5 port and the one proxy entry $2 (YAML flow map), in $tmp/$1.
start_pandro_entry() {
  local dir="$tmp/pandro-$1"
  pport=$(port); ports+=("$pport")
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
socks-port: $pport
log-level: warning
proxies:
  - $2
rules:
  - MATCH,bench
YAML
  start "$pandro" -d "$dir" -f "$dir/config.yaml"
  ppid_=${pids[-1]}
}

# The UDP port $1 bound on 127.0.0.1 (kcptun-server listens on UDP only).
wait_udp() {
  local want
  want=$(printf '0100007F:%04X' "$1")
  for _ in $(seq 100); do
    grep -q "$want" /proc/net/udp && return 0
    sleep 0.1
  done
  echo "udp port $1 did not open"; exit 1
}

printf '256 MiB download, one stream, median of 3 taken in turn (MiB/s, client CPU s/GiB)\n'
printf '  load average: %s (%s CPUs)\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
printf '  %-34s %9s %9s %9s %9s %7s %7s\n' setup pandro reference pandroCPU refCPU speed× cpu×

m=aes-128-gcm
key="bench kcp key"
sport=$(port); kport=$(port); cport=$(port); lport=$(port)
ports+=("$sport" "$cport" "$lport")
start ss-server -s 127.0.0.1 -p "$sport" -k benchpw -m "$m"
start kcptun-server -l "127.0.0.1:$kport" -t "127.0.0.1:$sport" --key "$key" --crypt aes \
  --mode fast --quiet
wait_udp "$kport"
start kcptun-client -l "127.0.0.1:$cport" -r "127.0.0.1:$kport" --key "$key" --crypt aes \
  --mode fast --conn 1 --quiet
kpid=${pids[-1]}
start ss-local -s 127.0.0.1 -p "$cport" -l "$lport" -b 127.0.0.1 -k benchpw -m "$m"
lpid=${pids[-1]}
start_pandro_entry kcptun "{name: bench, type: ss, server: 127.0.0.1, port: $kport, cipher: $m, password: benchpw, plugin: kcptun, plugin-opts: {key: '$key', crypt: aes, mode: fast, conn: 1}}"
wait_ports
p=() l=()
for _ in 1 2 3; do
  p+=("$(run "$pport" "$ppid_")")
  l+=("$(run "$lport" "$lpid" "$kpid")")
done
ps=$(col 1 "${p[@]}"); pc=$(col 2 "${p[@]}")
ls_=$(col 1 "${l[@]}"); lc=$(col 2 "${l[@]}")
awk -v m="ss $m + kcptun aes/fast" -v ps="$ps" -v ls="$ls_" -v pc="$pc" -v lc="$lc" 'BEGIN{
  printf "  %-34s %9d %9d %9.2f %9.2f %7.2f %7.2f\n", m, ps, ls, pc, lc,
    (ls>0?ps/ls:0), (lc>0?pc/lc:0)}'
printf '    (reference: ss-local → kcptun-client; both to one kcptun-server → ss-server)\n'

srport=$(port); ports+=("$srport")
start "$ssrtest" -s 127.0.0.1 -p "$srport" -m chacha20-ietf -k benchpw -O auth_chain_a \
  -o tls1.2_ticket_auth
start_pandro_entry ssr "{name: bench, type: ssr, server: 127.0.0.1, port: $srport, cipher: chacha20-ietf, password: benchpw, protocol: auth_chain_a, obfs: tls1.2_ticket_auth}"
wait_ports
p=()
for _ in 1 2 3; do p+=("$(run "$pport" "$ppid_")"); done
ps=$(col 1 "${p[@]}"); pc=$(col 2 "${p[@]}")
awk -v m="ssr auth_chain_a tls1.2_ticket" -v ps="$ps" -v pc="$pc" 'BEGIN{
  printf "  %-34s %9d %9s %9.2f %9s   (to ssr-test-server; no reference client)\n", m, ps, "-", pc, "-"}'
printf '  load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
