#!/usr/bin/env bash
# One run of proxy-protocol client throughput, all on loopback: a 1 GiB
# single-stream download from nginx through pandro (SOCKS5 in, one proxy
# out) and through the protocol's reference client to the same server,
# taken in turn, median of 5, with the pandro/reference ratio (target
# >= 1.0). Then the VLESS Vision flow against plain VLESS over TLS, both to
# the tests' VLESS server, downloading over an inner TLS 1.3 connection (an
# https nginx), so that Vision can copy the inner records directly.
#   VLESS (TLS): pandro vs v2ray's client, to a v2ray server.
#   bench/protocols.sh [path/to/pandro]     (default: build/default's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
vlesssrv=$root/build/default/tests/tools/vless-test-server
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
[ -x "$vlesssrv" ] || { echo "vless-test-server not found at $vlesssrv (build its target)"; exit 1; }
source "$root/bench/peers.sh"
need curl nginx v2ray openssl /usr/bin/python3

truncate -s 1G "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
start_nginx
url="http://127.0.0.1:$origin/big"
uuid=b831381d-6324-4d53-ad4f-8cda48b30811
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem" "$tmp/cert.pem"

# The same file over https (TLS 1.3 only) from a second nginx.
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
start nginx -p "$tmp/nginx-tls" -c "$tmp/nginx-tls.conf" -e "$tmp/nginx-tls/error.log"

# One download of $2 through SOCKS5 port $1: MiB/s.
run() {
  curl -s -k -o /dev/null -w '%{speed_download}' --socks5-hostname "127.0.0.1:$1" "$2" |
    awk '{printf "%.0f\n", $1/1048576}'
}
median() { sort -n | sed -n 3p; }  # of five lines

# ---- VLESS over TLS: pandro vs v2ray's client, to a v2ray server ----
vserver=$(port); vclient=$(port); ports+=("$vserver" "$vclient")
cat >"$tmp/v2ray-server.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$vserver,"protocol":"vless",
   "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[
     {"certificateFile":"$tmp/cert.pem","keyFile":"$tmp/key.pem"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
cat >"$tmp/v2ray-client.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$vclient,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":$vserver,
   "users":[{"id":"$uuid","encryption":"none"}]}]},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}}]}
JSON
start v2ray -config "$tmp/v2ray-server.json"
start v2ray -config "$tmp/v2ray-client.json"

# The tests' VLESS server for Vision, and pandro with one SOCKS5 listener
# per proxy.
vision=$(port); ports+=("$vision")
start "$vlesssrv" -p "$vision" -u "$uuid"
p_vless=$(port); p_vision=$(port); p_tls=$(port); mixed=$(port)
ports+=("$p_vless" "$p_vision" "$p_tls" "$mixed")
mkdir -p "$tmp/pandro"
cat >"$tmp/pandro/config.yaml" <<YAML
mixed-port: $mixed
log-level: warning
listeners:
  - {name: a, type: socks, listen: 127.0.0.1, port: $p_vless, udp: false, proxy: vless}
  - {name: b, type: socks, listen: 127.0.0.1, port: $p_vision, udp: false, proxy: vision}
  - {name: c, type: socks, listen: 127.0.0.1, port: $p_tls, udp: false, proxy: vless-tls}
proxies:
  - {name: vless, type: vless, server: 127.0.0.1, port: $vserver, uuid: $uuid, tls: true,
     servername: localhost, skip-cert-verify: true}
  - {name: vision, type: vless, server: 127.0.0.1, port: $vision, uuid: $uuid, tls: true,
     skip-cert-verify: true, flow: xtls-rprx-vision}
  - {name: vless-tls, type: vless, server: 127.0.0.1, port: $vision, uuid: $uuid, tls: true,
     skip-cert-verify: true}
rules:
  - MATCH,REJECT
YAML
start "$pandro" -d "$tmp/pandro" -f "$tmp/pandro/config.yaml"
wait_ports

printf '1 GiB download, one stream, median of 5 taken in turn (MiB/s)\n'
printf '  %-28s %9s %9s %7s\n' protocol pandro reference ratio
p=() r=()
for _ in 1 2 3 4 5; do
  p+=("$(run "$p_vless" "$url")")
  r+=("$(run "$vclient" "$url")")
done
ps=$(printf '%s\n' "${p[@]}" | median)
rs=$(printf '%s\n' "${r[@]}" | median)
awk -v ps="$ps" -v rs="$rs" 'BEGIN{
  printf "  %-28s %9d %9d %7.2f   (reference: v2ray 4.34)\n", "vless (tls)", ps, rs, (rs>0?ps/rs:0)}'

printf '\nInner TLS 1.3 (https origin), one stream, median of 5 taken in turn (MiB/s)\n'
printf '  %-28s %9s %9s %7s\n' "to the tests' vless server" vision vless+tls ratio
https="https://127.0.0.1:$tlsorigin/big"
v=() t=()
for _ in 1 2 3 4 5; do
  v+=("$(run "$p_vision" "$https")")
  t+=("$(run "$p_tls" "$https")")
done
vs=$(printf '%s\n' "${v[@]}" | median)
ts=$(printf '%s\n' "${t[@]}" | median)
awk -v vs="$vs" -v ts="$ts" 'BEGIN{
  printf "  %-28s %9d %9d %7.2f\n", "pandro", vs, ts, (ts>0?vs/ts:0)}'
