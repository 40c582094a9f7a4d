#!/usr/bin/env bash
# One run of the protocol servers' throughput and CPU cost, all on loopback:
# a 1 GiB single-stream download from nginx through each protocol, for every
# protocol with a Debian client/server pair, over three pairs taken in turn
# (median of ROUNDS):
#   peer:  the peer's client to the peer's server (the reference);
#   ours:  pandro to pandro (our client, our server; two processes);
#   mixed: the peer's client to our server.
# Protocols: Shadowsocks aes-256-gcm and chacha20-ietf-poly1305 (ss-local,
# ss-server), VMess over TCP (v2ray), VLESS over TLS (v2ray; our server
# serves VLESS only behind TLS, REALITY or its encryption layer, so the peer
# pair uses TLS as well), Trojan over TLS (trojan).
# Prints the harness's ceiling (curl from nginx directly), then MiB/s and
# the client's and the server's CPU seconds (utime+stime)
# per GiB for each pair, then ours/peer and mixed/peer rate ratios and the
# ours/peer ratio of client+server CPU per GiB, and the load average.
# Goals: ours/peer >= 1.5 with less CPU per GiB; mixed/peer >= 1.0.
#   bench/servers.sh [path/to/pandro [path/to/baseline-pandro]]
#   (default: build/default's). With a baseline, a fourth pair (the
#   baseline's client and server) is taken in turn with the others, and
#   ours/base gives the change as measured in this same run.
#   environment: ROUNDS (default 3), ROWS (of: ss-aes ss-chacha vmess vless
#   trojan; default all), SIZE (default 1G), pin (a taskset CPU list for
#   every process started, curl included)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
base=${2:-}
[ -z "$base" ] || [ -x "$base" ] || { echo "baseline pandro not found at $base"; exit 1; }
source "$root/bench/peers.sh"
need curl nginx ss-server ss-local v2ray /usr/bin/python3
have_trojan=0
command -v trojan >/dev/null && have_trojan=1

truncate -s "${SIZE:-1G}" "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
gib=$(stat -c %s "$tmp/big" | awk '{print $1/1073741824}')
start_nginx
wait_ports
url="http://127.0.0.1:$origin/big"
hz=$(getconf CLK_TCK)
rounds=${ROUNDS:-3}
rows=" ${ROWS:-ss-aes ss-chacha vmess vless trojan} "
want() { [[ $rows == *" $1 "* ]]; }

cpu() { awk '{print $14+$15}' "/proc/$1/stat"; }  # utime+stime in ticks
# One download through SOCKS5 port $1, client process $2, server process
# $3: "MiB/s client-CPU-s/GiB server-CPU-s/GiB".
run() {
  local before after sbefore safter speed
  before=$(cpu "$2")
  sbefore=$(cpu "$3")
  speed=$(${pin:+taskset -c "$pin"} curl -s -o /dev/null -w '%{speed_download}' \
    --socks5-hostname "127.0.0.1:$1" "$url")
  after=$(cpu "$2")
  safter=$(cpu "$3")
  awk -v s="$speed" -v b="$before" -v a="$after" -v sb="$sbefore" -v sa="$safter" -v hz="$hz" \
    -v g="$gib" 'BEGIN{printf "%.0f %.3f %.3f\n", s/1048576, (a-b)/hz/g, (sa-sb)/hz/g}'
}
median() { sort -n | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
col() { printf '%s\n' "${@:2}" | awk -v c="$1" '{print $c}' | median; }

uuid=3d7c9f0e-1b2a-4c5d-8e9f-0a1b2c3d4e5f
tjpass=bench-trojan-password
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem" "$tmp/cert.pem"

# Ports: per row, the peer server, our server, the peer client to the peer
# server, the peer client to our server, our client (a SOCKS port of the
# client pandro).
# With a baseline, its server and client take two more.
declare -A p_srv o_srv pc_peer pc_ours oc b_srv bc
for r in ss-aes ss-chacha vmess vless trojan; do
  p_srv[$r]=$(port); o_srv[$r]=$(port); pc_peer[$r]=$(port); pc_ours[$r]=$(port); oc[$r]=$(port)
  if [ -n "$base" ]; then b_srv[$r]=$(port); bc[$r]=$(port); fi
done
declare -A method=([ss-aes]=aes-256-gcm [ss-chacha]=chacha20-ietf-poly1305)

# Our server: one pandro with every protocol's listener, each leaving DIRECT
# ($1: the name of the array of its ports).
server_yaml() {
  local -n sp=$1
  cat <<YAML
log-level: warning
listeners:
  - {name: ss-aes, type: shadowsocks, listen: 127.0.0.1, port: ${sp[ss-aes]}, cipher: aes-256-gcm, password: benchpw, udp: false, proxy: DIRECT}
  - {name: ss-chacha, type: shadowsocks, listen: 127.0.0.1, port: ${sp[ss-chacha]}, cipher: chacha20-ietf-poly1305, password: benchpw, udp: false, proxy: DIRECT}
  - {name: vmess, type: vmess, listen: 127.0.0.1, port: ${sp[vmess]}, users: [{username: b, uuid: $uuid, alterId: 0}], proxy: DIRECT}
  - {name: vless, type: vless, listen: 127.0.0.1, port: ${sp[vless]}, users: [{username: b, uuid: $uuid}], certificate: $cert_json, private-key: $key_json, proxy: DIRECT}
  - {name: trojan, type: trojan, listen: 127.0.0.1, port: ${sp[trojan]}, users: [{username: b, password: $tjpass}], certificate: $cert_json, private-key: $key_json, proxy: DIRECT}
rules:
  - MATCH,DIRECT
YAML
}
# Our client: one pandro with a SOCKS port per row, each through that
# row's proxy to our server ($1: the server's ports, $2: the SOCKS ports).
client_yaml() {
  local -n sp=$1 cp=$2
  echo "log-level: warning"
  echo "proxies:"
  for r in ss-aes ss-chacha; do
    echo "  - {name: $r, type: ss, server: 127.0.0.1, port: ${sp[$r]}, cipher: ${method[$r]}, password: benchpw}"
  done
  echo "  - {name: vmess, type: vmess, server: 127.0.0.1, port: ${sp[vmess]}, uuid: $uuid, alterId: 0, cipher: aes-128-gcm}"
  echo "  - {name: vless, type: vless, server: 127.0.0.1, port: ${sp[vless]}, uuid: $uuid, tls: true, servername: localhost, skip-cert-verify: true}"
  echo "  - {name: trojan, type: trojan, server: 127.0.0.1, port: ${sp[trojan]}, password: $tjpass, sni: localhost, skip-cert-verify: true}"
  echo "listeners:"
  for r in ss-aes ss-chacha vmess vless trojan; do
    echo "  - {name: in-$r, type: socks, listen: 127.0.0.1, port: ${cp[$r]}, udp: false, proxy: $r}"
  done
  echo "rules:"
  echo "  - MATCH,DIRECT"
}
mkdir -p "$tmp/server" "$tmp/client"
cert_json=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$tmp/cert.pem")
key_json=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$tmp/key.pem")
server_yaml o_srv >"$tmp/server/config.yaml"
client_yaml o_srv oc >"$tmp/client/config.yaml"
start "$pandro" -d "$tmp/server" -f "$tmp/server/config.yaml"
osrv=${pids[-1]}
start "$pandro" -d "$tmp/client" -f "$tmp/client/config.yaml"
ocli=${pids[-1]}
if [ -n "$base" ]; then
  mkdir -p "$tmp/base-server" "$tmp/base-client"
  server_yaml b_srv >"$tmp/base-server/config.yaml"
  client_yaml b_srv bc >"$tmp/base-client/config.yaml"
  start "$base" -d "$tmp/base-server" -f "$tmp/base-server/config.yaml"
  bsrv=${pids[-1]}
  start "$base" -d "$tmp/base-client" -f "$tmp/base-client/config.yaml"
  bcli=${pids[-1]}
  ports+=("${b_srv[@]}" "${bc[@]}")
fi
declare -A ppid_srv ppid_peer ppid_ours

# v2ray: a server config ($1: protocol, $2: port, $3: stream settings) and
# a client config ($1, $2 local port, $3 server port, $4 stream settings).
v2ray_server() {
  local clients
  if [ "$1" = vmess ]; then
    clients="\"clients\":[{\"id\":\"$uuid\",\"alterId\":0}]"
  else
    clients="\"clients\":[{\"id\":\"$uuid\"}],\"decryption\":\"none\""
  fi
  cat <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$2,"protocol":"$1","settings":{$clients},
   "streamSettings":$3}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
}
v2ray_client() {
  local user
  if [ "$1" = vmess ]; then
    user="{\"id\":\"$uuid\",\"alterId\":0,\"security\":\"aes-128-gcm\"}"
  else
    user="{\"id\":\"$uuid\",\"encryption\":\"none\"}"
  fi
  cat <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$2,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"$1","settings":{"vnext":[{"address":"127.0.0.1","port":$3,
   "users":[$user]}]},"streamSettings":$4}]}
JSON
}
trojan_json() {  # $1 run_type, $2 local port, $3 remote port
  if [ "$1" = server ]; then
    cat <<JSON
{"run_type":"server","local_addr":"127.0.0.1","local_port":$2,
 "remote_addr":"127.0.0.1","remote_port":$origin,"password":["$tjpass"],"log_level":3,
 "ssl":{"cert":"$tmp/cert.pem","key":"$tmp/key.pem","key_password":"","alpn":["http/1.1"]},
 "tcp":{"no_delay":true}}
JSON
  else
    cat <<JSON
{"run_type":"client","local_addr":"127.0.0.1","local_port":$2,
 "remote_addr":"127.0.0.1","remote_port":$3,"password":["$tjpass"],"log_level":3,
 "ssl":{"verify":false,"verify_hostname":false,"sni":"localhost","alpn":["http/1.1"]},
 "tcp":{"no_delay":true}}
JSON
  fi
}

tls_srv="{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$tmp/cert.pem\",\"keyFile\":\"$tmp/key.pem\"}]}}"
tls_cli='{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}'
tcp='{"network":"tcp"}'
ports+=("${o_srv[@]}" "${oc[@]}")
for r in ss-aes ss-chacha vmess vless trojan; do
  want "$r" || continue
  case $r in
    ss-*)
      m=${method[$r]}
      start ss-server -s 127.0.0.1 -p "${p_srv[$r]}" -k benchpw -m "$m"
      ppid_srv[$r]=${pids[-1]}
      start ss-local -s 127.0.0.1 -p "${p_srv[$r]}" -l "${pc_peer[$r]}" -b 127.0.0.1 -k benchpw -m "$m"
      ppid_peer[$r]=${pids[-1]}
      start ss-local -s 127.0.0.1 -p "${o_srv[$r]}" -l "${pc_ours[$r]}" -b 127.0.0.1 -k benchpw -m "$m"
      ppid_ours[$r]=${pids[-1]}
      ;;
    vmess | vless)
      if [ "$r" = vmess ]; then ss=$tcp cs=$tcp; else ss=$tls_srv cs=$tls_cli; fi
      v2ray_server "$r" "${p_srv[$r]}" "$ss" >"$tmp/v2ray-$r-server.json"
      v2ray_client "$r" "${pc_peer[$r]}" "${p_srv[$r]}" "$cs" >"$tmp/v2ray-$r-peer.json"
      v2ray_client "$r" "${pc_ours[$r]}" "${o_srv[$r]}" "$cs" >"$tmp/v2ray-$r-ours.json"
      start v2ray -config "$tmp/v2ray-$r-server.json"
      ppid_srv[$r]=${pids[-1]}
      start v2ray -config "$tmp/v2ray-$r-peer.json"
      ppid_peer[$r]=${pids[-1]}
      start v2ray -config "$tmp/v2ray-$r-ours.json"
      ppid_ours[$r]=${pids[-1]}
      ;;
    trojan)
      ((have_trojan)) || continue
      trojan_json server "${p_srv[$r]}" >"$tmp/trojan-server.json"
      trojan_json client "${pc_peer[$r]}" "${p_srv[$r]}" >"$tmp/trojan-peer.json"
      trojan_json client "${pc_ours[$r]}" "${o_srv[$r]}" >"$tmp/trojan-ours.json"
      start trojan -c "$tmp/trojan-server.json"
      ppid_srv[$r]=${pids[-1]}
      start trojan -c "$tmp/trojan-peer.json"
      ppid_peer[$r]=${pids[-1]}
      start trojan -c "$tmp/trojan-ours.json"
      ppid_ours[$r]=${pids[-1]}
      ;;
  esac
  ports+=("${p_srv[$r]}" "${pc_peer[$r]}" "${pc_ours[$r]}")
done
wait_ports

printf '%s download, one stream, median of %s taken in turn (MiB/s; client/server CPU s per GiB)\n' \
  "${SIZE:-1G}" "$rounds"
printf '  load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
# The harness's own ceiling: curl straight from nginx, no proxy (a sink
# reading 1 MiB at a time gives the same rates through the pairs, so curl
# is not what limits them).
d=()
for _ in $(seq "$rounds"); do
  d+=("$(${pin:+taskset -c "$pin"} curl -s -o /dev/null -w '%{speed_download}' "$url" |
    awk '{printf "%.0f\n", $1/1048576}')")
done
printf '  curl from nginx without a proxy: %s MiB/s\n' "$(printf '%s\n' "${d[@]}" | median)"
printf '  %-26s %7s %6s %6s  %7s %6s %6s  %7s %6s %6s  %6s %6s %6s %5s\n' protocol \
  peer cli srv ours cli srv mixed cli srv ours× mixed× cpu× load
for r in ss-aes ss-chacha vmess vless trojan; do
  want "$r" || continue
  if [ "$r" = trojan ] && ((!have_trojan)); then
    echo "  (trojan: not installed; skipped)"
    continue
  fi
  a=() b=() c=() e=()
  for _ in $(seq "$rounds"); do
    a+=("$(run "${pc_peer[$r]}" "${ppid_peer[$r]}" "${ppid_srv[$r]}")")
    b+=("$(run "${oc[$r]}" "$ocli" "$osrv")")
    c+=("$(run "${pc_ours[$r]}" "${ppid_ours[$r]}" "$osrv")")
    [ -z "$base" ] || e+=("$(run "${bc[$r]}" "$bcli" "$bsrv")")
  done
  case $r in
    ss-*) name="ss ${method[$r]}" ;;
    vmess) name="vmess tcp aes-128-gcm" ;;
    vless) name="vless tls" ;;
    trojan) name="trojan tls" ;;
  esac
  awk -v m="$name" \
    -v as="$(col 1 "${a[@]}")" -v ac="$(col 2 "${a[@]}")" -v av="$(col 3 "${a[@]}")" \
    -v bs="$(col 1 "${b[@]}")" -v bc="$(col 2 "${b[@]}")" -v bv="$(col 3 "${b[@]}")" \
    -v cs="$(col 1 "${c[@]}")" -v cc="$(col 2 "${c[@]}")" -v cv="$(col 3 "${c[@]}")" \
    -v ld="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN{
    printf "  %-26s %7d %6.2f %6.2f  %7d %6.2f %6.2f  %7d %6.2f %6.2f  %6.2f %6.2f %6.2f %5.1f\n",
      m, as, ac, av, bs, bc, bv, cs, cc, cv, (as>0?bs/as:0), (as>0?cs/as:0),
      (ac+av>0?(bc+bv)/(ac+av):0), ld}'
  [ -z "$base" ] || awk -v bs="$(col 1 "${b[@]}")" -v bc="$(col 2 "${b[@]}")" -v bv="$(col 3 "${b[@]}")" \
    -v es="$(col 1 "${e[@]}")" -v ec="$(col 2 "${e[@]}")" -v ev="$(col 3 "${e[@]}")" \
    -v as="$(col 1 "${a[@]}")" 'BEGIN{
    printf "  %-26s %7d %6.2f %6.2f  base/peer %.2f  ours/base rate %.2f, cpu %.2f\n",
      "  baseline pandro", es, ec, ev, (as>0?es/as:0), (es>0?bs/es:0), (ec+ev>0?(bc+bv)/(ec+ev):0)}'
done
