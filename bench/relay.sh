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
for t in curl microsocks danted tinyproxy squid wrk /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/deps installs it)"; exit 1; }
done

tmp=$(mktemp -d /tmp/relay-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
start() { setsid "$@" >/dev/null 2>&1 & pids+=($!); }
wait_port() {
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 did not open"; exit 1
}

truncate -s 1G "$tmp/big"
printf 'ok\n' >"$tmp/small"

# Origin: sendfile for the body so that the origin is not what is measured.
origin=$(port)
cat >"$tmp/origin.py" <<'PY'
import http.server, os, sys
root = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path.split("?")[0]))
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            self.wfile.flush()
            self.connection.sendfile(f)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
start /usr/bin/python3 "$tmp/origin.py" "$origin" "$tmp"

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
speed() {  # MiB/s of one download
  curl -s -o /dev/null -w '%{speed_download}' "$@" "$url" | awk '{printf "%.0f", $1/1048576}'
}
declare -A mib
mib[direct]=$(speed)
mib[pandro-socks5]=$(speed --socks5-hostname "127.0.0.1:$mixed")
mib[pandro-connect]=$(speed -p -x "http://127.0.0.1:$mixed")
mib[microsocks]=$(speed --socks5-hostname "127.0.0.1:$ms")
mib[danted]=$(speed --socks5 "127.0.0.1:$dante")
mib[tinyproxy-connect]=$(speed -p -x "http://127.0.0.1:$tp")
mib[squid-connect]=$(speed -p -x "http://127.0.0.1:$sq")

echo "1 GiB download, one stream (MiB/s; ratio to direct)"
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
