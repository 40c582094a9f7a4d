#!/usr/bin/env bash
# One run of Shadowsocks client throughput and CPU cost, all on loopback: a
# 1 GiB single-stream download from nginx through pandro (SOCKS5 in, an "ss"
# proxy out) and through ss-local (shadowsocks-libev), both to the same
# ss-server, taken in turn, median of 3, for aes-128-gcm, aes-256-gcm,
# chacha20-ietf-poly1305 and the stream cipher chacha20-ietf (ShadowsocksR's
# usual one); then 2022-blake3-aes-128-gcm through pandro to
# ss-test-server (ss-local has no 2022 methods). Prints MiB/s and the
# client's CPU seconds (utime+stime) per GiB, with pandro/ss-local ratios.
# Target: pandro never slower (MiB/s ratio >= 1.0) and its CPU per GiB no
# more than ss-local's (ratio <= 1.0).
#   bench/ss.sh [path/to/pandro]     (default: build/default's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
sstest=$root/build/default/tests/tools/ss-test-server
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
[ -x "$sstest" ] || { echo "ss-test-server not found at $sstest (build the ss-test-server target)"; exit 1; }
source "$root/bench/peers.sh"
need curl nginx ss-server ss-local /usr/bin/python3

truncate -s 1G "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
start_nginx
wait_ports
url="http://127.0.0.1:$origin/big"
hz=$(getconf CLK_TCK)

cpu() { awk '{print $14+$15}' "/proc/$1/stat"; }  # utime+stime in ticks
# One download through SOCKS5 port $1 with the client process $2: "MiB/s CPU-s/GiB".
run() {
  local before after speed
  before=$(cpu "$2")
  speed=$(curl -s -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$1" "$url")
  after=$(cpu "$2")
  awk -v s="$speed" -v b="$before" -v a="$after" -v hz="$hz" \
    'BEGIN{printf "%.0f %.3f\n", s/1048576, (a-b)/hz}'
}
median() { sort -n | sed -n 2p; }  # of three lines

# pandro with a SOCKS5 port and one ss proxy to 127.0.0.1:$2 with cipher $1.
start_pandro_ss() {
  local dir="$tmp/pandro-$1"
  pport=$(port); ports+=("$pport")
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
socks-port: $pport
log-level: warning
proxies:
  - {name: ss, type: ss, server: 127.0.0.1, port: $2, cipher: $1, password: "$3"}
rules:
  - MATCH,ss
YAML
  start "$pandro" -d "$dir" -f "$dir/config.yaml"
  ppid_=${pids[-1]}
}

printf '1 GiB download, one stream, median of 3 taken in turn (MiB/s, client CPU s/GiB)\n'
printf '  load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-24s %9s %9s %9s %9s %7s %7s\n' cipher pandro ss-local pandroCPU localCPU speed× cpu×
for m in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 chacha20-ietf; do
  sport=$(port); lport=$(port); ports+=("$sport" "$lport")
  start ss-server -s 127.0.0.1 -p "$sport" -k benchpw -m "$m"
  start ss-local -s 127.0.0.1 -p "$sport" -l "$lport" -b 127.0.0.1 -k benchpw -m "$m"
  lpid=${pids[-1]}
  start_pandro_ss "$m" "$sport" benchpw
  wait_ports
  p=() l=()
  for _ in 1 2 3; do
    p+=("$(run "$pport" "$ppid_")")
    l+=("$(run "$lport" "$lpid")")
  done
  ps=$(printf '%s\n' "${p[@]}" | awk '{print $1}' | median)
  pc=$(printf '%s\n' "${p[@]}" | awk '{print $2}' | median)
  ls_=$(printf '%s\n' "${l[@]}" | awk '{print $1}' | median)
  lc=$(printf '%s\n' "${l[@]}" | awk '{print $2}' | median)
  awk -v m="$m" -v ps="$ps" -v ls="$ls_" -v pc="$pc" -v lc="$lc" 'BEGIN{
    printf "  %-24s %9d %9d %9.2f %9.2f %7.2f %7.2f\n", m, ps, ls, pc, lc,
      (ls>0?ps/ls:0), (lc>0?pc/lc:0)}'
done

m=2022-blake3-aes-128-gcm
psk=AAECAwQFBgcICQoLDA0ODw==
sport=$(port); ports+=("$sport")
start "$sstest" -s 127.0.0.1 -p "$sport" -m "$m" -k "$psk"
start_pandro_ss "$m" "$sport" "$psk"
wait_ports
p=()
for _ in 1 2 3; do p+=("$(run "$pport" "$ppid_")"); done
ps=$(printf '%s\n' "${p[@]}" | awk '{print $1}' | median)
pc=$(printf '%s\n' "${p[@]}" | awk '{print $2}' | median)
awk -v m="$m" -v ps="$ps" -v pc="$pc" 'BEGIN{
  printf "  %-24s %9d %9s %9.2f %9s   (to ss-test-server; no ss-local)\n", m, ps, "-", pc, "-"}'
