# Sourced by the loopback benchmark scripts: starts the origin, pandro and the
# peers on free loopback ports and stops them all on exit.
#   source "$root/bench/peers.sh"; need nginx danted; start_nginx; start_pandro "$pandro"; wait_ports
# Each start_* sets a variable with the port it listens on.

tmp=$(mktemp -d /tmp/quarl-bench.XXXXXX)
pids=()
ports=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

need() {
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "missing $t (scripts/deps installs it)"; exit 1; }
  done
}
port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# With $pin set (a CPU list), what starts runs on those CPUs only.
start() { setsid ${pin:+taskset -c "$pin"} "$@" >/dev/null 2>&1 & pids+=($!); disown; }
wait_ports() {
  for p in "${ports[@]}"; do
    local ok=0
    for _ in $(seq 100); do
      if (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then ok=1; break; fi
      sleep 0.1
    done
    ((ok)) || { echo "port $p did not open"; exit 1; }
  done
}

# Origin: nginx serving $tmp with sendfile and four workers, so that the
# origin is not what caps the request rate: the proxies are what is measured.
# $1: worker connections (default 1024; connection churn wants more).
start_nginx() {
  origin=$(port); ports+=("$origin")
  chmod 755 "$tmp"  # nginx workers run unprivileged
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 4;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections ${1:-1024}; }
http {
  access_log off;
  sendfile on;
  sendfile_max_chunk 0;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$origin backlog=4096;
    root $tmp;
    location / { }
  }
}
CONF
  start nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log"
}

# pandro with one mixed port (SOCKS5, HTTP CONNECT and forwarding), DIRECT.
start_pandro() {
  mixed=$(port); ports+=("$mixed")
  mkdir -p "$tmp/pandro"
  cat >"$tmp/pandro/config.yaml" <<YAML
mixed-port: $mixed
log-level: warning
rules:
  - MATCH,DIRECT
YAML
  start "$1" -d "$tmp/pandro" -f "$tmp/pandro/config.yaml"
}

start_danted() {
  dante=$(port); ports+=("$dante")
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
}

# tinyproxy allowing CONNECT to the origin's port.
start_tinyproxy() {
  tp=$(port); ports+=("$tp")
  printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nMaxClients 2048\nLogLevel Critical\nConnectPort %s\n' \
    "$tp" "$origin" \
    >"$tmp/tinyproxy.conf"
  start tinyproxy -d -c "$tmp/tinyproxy.conf"
}

start_microsocks() {
  ms=$(port); ports+=("$ms")
  start microsocks -i 127.0.0.1 -p "$ms"
}

start_squid() {
  sq=$(port); ports+=("$sq")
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
}

# Forward-proxy requests per second through 127.0.0.1:$1 for the file $2
# under the origin's root, kept alive as a browser asks a proxy to: absolute
# URL, the origin's Host and "Proxy-Connection: keep-alive"; 64 connections.
# A run with non-2xx answers counts nothing: it prints 0 and says why on
# stderr. Socket errors are shown but count: a proxy that closes the client
# connection after each response (tinyproxy) makes wrk report read errors.
rps() {
  cat >"$tmp/fwd.lua" <<LUA
wrk.headers["Host"] = "127.0.0.1:$origin"
wrk.headers["Proxy-Connection"] = "keep-alive"
request = function() return wrk.format("GET", "http://127.0.0.1:$origin/$2") end
LUA
  local out
  out=$(wrk -t4 -c64 -d5s -s "$tmp/fwd.lua" "http://127.0.0.1:$1/" 2>&1)
  if grep -q 'Socket errors' <<<"$out"; then
    echo "port $1: $(grep 'Socket errors' <<<"$out" | tr -s ' ')" >&2
  fi
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "port $1: $(grep 'Non-2xx' <<<"$out" | tr -s ' ') (run not counted)" >&2
    echo 0
    return
  fi
  awk '/Requests\/sec/{printf "%.0f", $2}' <<<"$out"
}
