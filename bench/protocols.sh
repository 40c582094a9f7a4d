#!/usr/bin/env bash
# One run of proxy-protocol client throughput, all on loopback: a 1 GiB
# single-stream download from nginx through pandro (SOCKS5 in, the protocol
# out) and through the protocol's own reference client, both to the same
# server, taken in turn, median of 5. Prints MiB/s and the client's CPU
# seconds (utime+stime) per GiB, with pandro/reference ratios, the cores
# each client kept busy over its transfers (median), the server's CPU
# seconds per GiB while it served pandro and while it served the reference
# (a client can be the cheaper one to serve: then the server, not the
# client, may be what sets the speed) and the load average when the row was
# done.
#   VMess (tcp, aes-128-gcm): v2ray's own client against a v2ray server.
#   VLESS (tls): v2ray's own client against a v2ray server.
#   Trojan (tls): the trojan package's own client against its server.
# Target: pandro never slower (MiB/s ratio >= 1.0).
# Then, against the tests' VLESS server (vless-test-server, when built):
# plain VLESS over TLS again, pandro and v2ray's client; and the VLESS
# Vision flow against plain VLESS over TLS, both through pandro,
# downloading over an inner TLS 1.3 connection (an https nginx), which
# Vision copies directly.
#   bench/protocols.sh [path/to/pandro]     (default: build/default's)
#   ROWS="vless" bench/protocols.sh         (only these rows, of: vmess vless
#                                             trojan tests; default all)
#   CPUS=12,13,14 bench/protocols.sh        (three CPUs: the servers run on the
#                                             first, the clients on the second,
#                                             the origin and curl on the third)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
pin_srv= pin_cli= pin_org=
if [ -n "${CPUS:-}" ]; then
  IFS=, read -r pin_srv pin_cli pin_org <<<"$CPUS"
  [ -n "$pin_org" ] || { echo "CPUS wants three CPUs (server,client,origin)"; exit 1; }
fi
on_org() { ${pin_org:+taskset -c "$pin_org"} "$@"; }
need curl nginx v2ray /usr/bin/python3

truncate -s 1G "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
pin=$pin_org start_nginx
wait_ports
url="http://127.0.0.1:$origin/big"
hz=$(getconf CLK_TCK)

rows=" ${ROWS:-vmess vless trojan tests} "
want() { [[ $rows == *" $1 "* ]]; }

cpu() { awk '{print $14+$15}' "/proc/$1/stat"; }  # utime+stime in ticks
# One download through SOCKS5 port $1 with the client process $2, served by
# the process $3: "MiB/s CPU-s/GiB cores server-CPU-s/GiB", cores being the
# client's CPU time over the transfer's time: near 1 for a client that
# relays a stream on one thread and is busy all along, below that for one
# that waits.
run() {
  local before after sbefore safter out
  before=$(cpu "$2")
  sbefore=$(cpu "$3")
  out=$(on_org curl -s -o /dev/null -w '%{speed_download} %{time_total}' --socks5-hostname "127.0.0.1:$1" "$url")
  after=$(cpu "$2")
  safter=$(cpu "$3")
  awk -v s="${out% *}" -v t="${out#* }" -v b="$before" -v a="$after" -v sb="$sbefore" \
    -v sa="$safter" -v hz="$hz" \
    'BEGIN{printf "%.0f %.3f %.2f %.3f\n", s/1048576, (a-b)/hz, (t>0?(a-b)/hz/t:0), (sa-sb)/hz}'
}
median() { sort -n | sed -n 3p; }  # of five lines

# pandro with a SOCKS5 port and the one proxy entry $2 (YAML flow map), in $tmp/$1.
start_pandro_entry() {
  local dir="$tmp/$1"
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
  pin=$pin_cli start "$pandro" -d "$dir" -f "$dir/config.yaml"
  ppid_=${pids[-1]}
}

# Five interleaved runs of pandro (port $pport) and the reference client
# (port $2, pid $3), both served by the process $4; prints the row for
# protocol $1.
compare() {
  local p=() l=()
  for _ in 1 2 3 4 5; do
    p+=("$(run "$pport" "$ppid_" "$4")")
    l+=("$(run "$2" "$3" "$4")")
  done
  local ps pc pu pv ls_ lc lu lv
  ps=$(printf '%s\n' "${p[@]}" | awk '{print $1}' | median)
  pc=$(printf '%s\n' "${p[@]}" | awk '{print $2}' | median)
  pu=$(printf '%s\n' "${p[@]}" | awk '{print $3}' | median)
  ls_=$(printf '%s\n' "${l[@]}" | awk '{print $1}' | median)
  lc=$(printf '%s\n' "${l[@]}" | awk '{print $2}' | median)
  lu=$(printf '%s\n' "${l[@]}" | awk '{print $3}' | median)
  pv=$(printf '%s\n' "${p[@]}" | awk '{print $4}' | median)
  lv=$(printf '%s\n' "${l[@]}" | awk '{print $4}' | median)
  awk -v m="$1" -v ps="$ps" -v ls="$ls_" -v pc="$pc" -v lc="$lc" -v pu="$pu" -v lu="$lu" \
    -v pv="$pv" -v lv="$lv" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN{
    printf "  %-28s %9d %9d %9.2f %9.2f %7.2f %7.2f %6.2f %6.2f %7.2f %7.2f %5s\n", m, ps, ls,
      pc, lc, (ls>0?ps/ls:0), (lc>0?pc/lc:0), pu, lu, pv, lv, load}'
}

printf '1 GiB download, one stream, median of 5 taken in turn (MiB/s, client and server CPU s/GiB)\n'
printf '  load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-28s %9s %9s %9s %9s %7s %7s %6s %6s %7s %7s %5s\n' protocol pandro reference \
  pandroCPU refCPU speed× cpu× pcores rcores srvCPUp srvCPUr load

uuid=3d7c9f0e-1b2a-4c5d-8e9f-0a1b2c3d4e5f
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem" "$tmp/cert.pem"

# ---- VMess over TCP, aes-128-gcm, against v2ray; reference: v2ray's client ----
if want vmess; then
  vport=$(port); vlocal=$(port); ports+=("$vport" "$vlocal")
  cat >"$tmp/v2ray-server.json" <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$vport,"protocol":"vmess",
   "settings":{"clients":[{"id":"$uuid","alterId":0}]},"streamSettings":{"network":"tcp"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  cat >"$tmp/v2ray-client.json" <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$vlocal,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":$vport,
   "users":[{"id":"$uuid","alterId":0,"security":"aes-128-gcm"}]}]},
   "streamSettings":{"network":"tcp"}}]}
JSON
  pin=$pin_srv start v2ray -config "$tmp/v2ray-server.json"
  vspid=${pids[-1]}
  pin=$pin_cli start v2ray -config "$tmp/v2ray-client.json"
  vpid=${pids[-1]}
  start_pandro_entry vmess "{name: bench, type: vmess, server: 127.0.0.1, port: $vport, uuid: $uuid, alterId: 0, cipher: aes-128-gcm}"
  wait_ports
  compare "vmess tcp aes-128-gcm" "$vlocal" "$vpid" "$vspid"
fi

# ---- VLESS over TLS against v2ray; reference: v2ray's client ----
if want vless; then
  vlport=$(port); vllocal=$(port); ports+=("$vlport" "$vllocal")
  cat >"$tmp/v2ray-vless-server.json" <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$vlport,"protocol":"vless",
   "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[
     {"certificateFile":"$tmp/cert.pem","keyFile":"$tmp/key.pem"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  cat >"$tmp/v2ray-vless-client.json" <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$vllocal,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":$vlport,
   "users":[{"id":"$uuid","encryption":"none"}]}]},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}}]}
JSON
  pin=$pin_srv start v2ray -config "$tmp/v2ray-vless-server.json"
  vlspid=${pids[-1]}
  pin=$pin_cli start v2ray -config "$tmp/v2ray-vless-client.json"
  vlpid=${pids[-1]}
  start_pandro_entry vless "{name: bench, type: vless, server: 127.0.0.1, port: $vlport, uuid: $uuid, tls: true, servername: localhost, skip-cert-verify: true}"
  wait_ports
  compare "vless tls" "$vllocal" "$vlpid" "$vlspid"
fi

# ---- Trojan over TLS against trojan's server; reference: trojan's client ----
if ! want trojan; then
  :
elif command -v trojan >/dev/null; then
  tjport=$(port); tjlocal=$(port); ports+=("$tjport" "$tjlocal")
  tjpass=bench-trojan-password
  cat >"$tmp/trojan-server.json" <<JSON
{"run_type":"server","local_addr":"127.0.0.1","local_port":$tjport,
 "remote_addr":"127.0.0.1","remote_port":$origin,"password":["$tjpass"],"log_level":3,
 "ssl":{"cert":"$tmp/cert.pem","key":"$tmp/key.pem","key_password":"","alpn":["http/1.1"]},
 "tcp":{"no_delay":true}}
JSON
  cat >"$tmp/trojan-client.json" <<JSON
{"run_type":"client","local_addr":"127.0.0.1","local_port":$tjlocal,
 "remote_addr":"127.0.0.1","remote_port":$tjport,"password":["$tjpass"],"log_level":3,
 "ssl":{"verify":false,"verify_hostname":false,"sni":"localhost","alpn":["http/1.1"]},
 "tcp":{"no_delay":true}}
JSON
  pin=$pin_srv start trojan -c "$tmp/trojan-server.json"
  tjspid=${pids[-1]}
  pin=$pin_cli start trojan -c "$tmp/trojan-client.json"
  tjpid=${pids[-1]}
  start_pandro_entry trojan "{name: bench, type: trojan, server: 127.0.0.1, port: $tjport, password: $tjpass, sni: localhost, skip-cert-verify: true}"
  wait_ports
  compare "trojan tls" "$tjlocal" "$tjpid" "$tjspid"
else
  echo "  (trojan: not installed; skipped)"
fi

# ---- Vision against VLESS over TLS, inner TLS 1.3, to the tests' server ----
vlesssrv=$root/build/default/tests/tools/vless-test-server
want tests || exit 0
if [ ! -x "$vlesssrv" ]; then
  echo "  (vision: vless-test-server not built; skipped)"
  exit 0
fi
tlsorigin=$(port); ports+=("$tlsorigin")
mkdir -p "$tmp/nginx-tls"
cat >"$tmp/nginx-tls.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
pid $tmp/nginx-tls/nginx.pid;
error_log $tmp/nginx-tls/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx-tls/body;
  proxy_temp_path $tmp/nginx-tls/proxy;
  fastcgi_temp_path $tmp/nginx-tls/fastcgi;
  uwsgi_temp_path $tmp/nginx-tls/uwsgi;
  scgi_temp_path $tmp/nginx-tls/scgi;
  server {
    listen 127.0.0.1:$tlsorigin ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.3;
    root $tmp;
    location / { }
  }
}
CONF
pin=$pin_org start nginx -p "$tmp/nginx-tls" -c "$tmp/nginx-tls.conf" -e "$tmp/nginx-tls/error.log"
vsport=$(port); ports+=("$vsport")
pin=$pin_srv start "$vlesssrv" -p "$vsport" -u "$uuid"
vsspid=${pids[-1]}
start_pandro_entry vision "{name: bench, type: vless, server: 127.0.0.1, port: $vsport, uuid: $uuid, tls: true, skip-cert-verify: true, flow: xtls-rprx-vision}"
p_vision=$pport
start_pandro_entry vlesstls "{name: bench, type: vless, server: 127.0.0.1, port: $vsport, uuid: $uuid, tls: true, skip-cert-verify: true}"
p_plain=$pport
# The same plain download as above, from the tests' server, which seals
# records of up to 16 KiB where v2ray's VLESS inbound seals 2 KiB ones: how
# much of a client's cost is the server's record size.
tslocal=$(port); ports+=("$tslocal")
cat >"$tmp/v2ray-vless-tests-client.json" <<JSON
{"log":{"loglevel":"error"},
 "inbounds":[{"listen":"127.0.0.1","port":$tslocal,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":$vsport,
   "users":[{"id":"$uuid","encryption":"none"}]}]},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}}]}
JSON
pin=$pin_cli start v2ray -config "$tmp/v2ray-vless-tests-client.json"
tspid=${pids[-1]}
wait_ports
compare "vless tls, tests' server" "$tslocal" "$tspid" "$vsspid"
https="https://127.0.0.1:$tlsorigin/big"
run_https() {
  on_org curl -s -k -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$1" "$https" |
    awk '{printf "%.0f\n", $1/1048576}'
}
v=() t=()
for _ in 1 2 3 4 5; do
  v+=("$(run_https "$p_vision")")
  t+=("$(run_https "$p_plain")")
done
vs=$(printf '%s\n' "${v[@]}" | median)
ts=$(printf '%s\n' "${t[@]}" | median)
printf '\nInner TLS 1.3 (https origin) through pandro, median of 5 taken in turn (MiB/s)\n'
printf '  %-28s %9s %9s %7s %5s\n' "to the tests' vless server" vision vless+tls speed× load
awk -v vs="$vs" -v ts="$ts" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
  'BEGIN{printf "  %-28s %9d %9d %7.2f %5s\n", "vless", vs, ts, (ts>0?vs/ts:0), load}'
