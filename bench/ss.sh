#!/usr/bin/env bash
# One run of Shadowsocks client throughput and CPU cost, all on loopback: a
# 1 GiB single-stream download from nginx through pandro (SOCKS5 in, an "ss"
# proxy out) and through ss-local (shadowsocks-libev), both to the same
# ss-server, taken in turn, median of 3, for aes-128-gcm, aes-256-gcm,
# chacha20-ietf-poly1305 and the stream cipher chacha20-ietf (ShadowsocksR's
# usual one); then 2022-blake3-aes-128-gcm through pandro to
# ss-test-server (ss-local has no 2022 methods), in turn with aes-128-gcm to
# the same ss-test-server as its like-for-like reference. Prints MiB/s and
# the client's CPU seconds (utime+stime) per GiB, with pandro/ss-local
# ratios, the server's CPU seconds per GiB (median over the row's runs,
# apart for pandro's and ss-local's in the classic rows:
# a server near one core's worth per transfer second is what caps the
# speed, as ss-server's own AES-128-GCM does) and the load average.
# Target: pandro never slower (MiB/s ratio >= 1.0) and its CPU per GiB no
# more than ss-local's (ratio <= 1.0).
#   bench/ss.sh [path/to/pandro]     (default: build/default's)
#   environment: ROUNDS (default 3, taken in turn), METHODS (the classic
#   rows, default all four), NO22 (set: skip the 2022 rows), pin (a taskset
#   CPU list for every process started, curl included)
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
# One download through SOCKS5 port $1 with the client process $2 and the
# server process $3: "MiB/s client-CPU-s/GiB server-CPU-s/GiB".
run() {
  local before after sbefore safter speed
  before=$(cpu "$2")
  sbefore=$(cpu "$3")
  speed=$(${pin:+taskset -c "$pin"} curl -s -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$1" "$url")
  after=$(cpu "$2")
  safter=$(cpu "$3")
  awk -v s="$speed" -v b="$before" -v a="$after" -v sb="$sbefore" -v sa="$safter" -v hz="$hz" \
    'BEGIN{printf "%.0f %.3f %.3f\n", s/1048576, (a-b)/hz, (sa-sb)/hz}'
}
median() { sort -n | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
col() { printf '%s\n' "${@:2}" | awk -v c="$1" '{print $c}' | median; }
load() { cut -d' ' -f1 /proc/loadavg; }

# pandro with a SOCKS5 port and one ss proxy to 127.0.0.1:$2 with cipher $1.
start_pandro_ss() {
  local dir="$tmp/pandro-$1-$2"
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

printf '1 GiB download, one stream, median of 3 taken in turn (MiB/s, CPU s/GiB)\n'
printf '  %-24s %7s %8s %9s %8s %7s %6s %7s %7s %5s\n' cipher pandro ss-local pandroCPU localCPU \
  speed× cpu× srvCPU-p srvCPU-l load
rounds=${ROUNDS:-3}
for m in ${METHODS:-aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 chacha20-ietf}; do
  sport=$(port); lport=$(port); ports+=("$sport" "$lport")
  start ss-server -s 127.0.0.1 -p "$sport" -k benchpw -m "$m"
  spid=${pids[-1]}
  start ss-local -s 127.0.0.1 -p "$sport" -l "$lport" -b 127.0.0.1 -k benchpw -m "$m"
  lpid=${pids[-1]}
  start_pandro_ss "$m" "$sport" benchpw
  wait_ports
  p=() l=()
  for _ in $(seq "$rounds"); do
    p+=("$(run "$pport" "$ppid_" "$spid")")
    l+=("$(run "$lport" "$lpid" "$spid")")
  done
  awk -v m="$m" -v ps="$(col 1 "${p[@]}")" -v ls="$(col 1 "${l[@]}")" -v pc="$(col 2 "${p[@]}")" \
    -v lc="$(col 2 "${l[@]}")" -v sp="$(col 3 "${p[@]}")" -v sl="$(col 3 "${l[@]}")" \
    -v ld="$(load)" 'BEGIN{
    printf "  %-24s %7d %8d %9.2f %8.2f %7.2f %6.2f %7.2f %7.2f %5.1f\n", m, ps, ls, pc, lc,
      (ls>0?ps/ls:0), (lc>0?pc/lc:0), sp, sl, ld}'
done

[ -n "${NO22:-}" ] && exit 0
# The 2022 method and its classic counterpart, both through pandro to
# ss-test-server, taken in turn: the 2022 row's ratios are to aes-128-gcm.
psk=AAECAwQFBgcICQoLDA0ODw==
s22=$(port); sref=$(port); ports+=("$s22" "$sref")
start "$sstest" -s 127.0.0.1 -p "$s22" -m 2022-blake3-aes-128-gcm -k "$psk"
s22pid=${pids[-1]}
start "$sstest" -s 127.0.0.1 -p "$sref" -m aes-128-gcm -k benchpw
srefpid=${pids[-1]}
start_pandro_ss 2022-blake3-aes-128-gcm "$s22" "$psk"
p22=$pport p22pid=$ppid_
start_pandro_ss aes-128-gcm "$sref" benchpw
pref=$pport prefpid=$ppid_
wait_ports
a=() r=()
for _ in $(seq "$rounds"); do
  a+=("$(run "$p22" "$p22pid" "$s22pid")")
  r+=("$(run "$pref" "$prefpid" "$srefpid")")
done
printf '  to ss-test-server (no ss-local; ratios of the 2022 row are to the aes-128-gcm row):\n'
awk -v ps="$(col 1 "${r[@]}")" -v pc="$(col 2 "${r[@]}")" -v sc="$(col 3 "${r[@]}")" \
  -v ld="$(load)" 'BEGIN{
  printf "  %-24s %7d %8s %9.2f %8s %7s %6s %7.2f %5.1f\n", "aes-128-gcm", ps, "-", pc, "-", "-",
    "-", sc, ld}'
awk -v ps="$(col 1 "${a[@]}")" -v pc="$(col 2 "${a[@]}")" -v rs="$(col 1 "${r[@]}")" \
  -v rc="$(col 2 "${r[@]}")" -v sc="$(col 3 "${a[@]}")" -v ld="$(load)" 'BEGIN{
  printf "  %-24s %7d %8s %9.2f %8s %7.2f %6.2f %7.2f %5.1f\n", "2022-blake3-aes-128-gcm", ps,
    "-", pc, "-", (rs>0?ps/rs:0), (rc>0?pc/rc:0), sc, ld}'
