# Start-up helpers shared by the loopback benchmark scripts; sourced, not run.
#   . bench/lib.sh; bench_init NAME      # $tmp, and every started server ends on exit
#   p=$(port); start server --port "$p"; wait_port "$p"
#   start_nginx PORT [worker_connections]  # serves $tmp as its root

bench_init() {  # bench_init NAME
  tmp=$(mktemp -d "/tmp/$1-bench.XXXXXX")
  chmod 755 "$tmp"  # nginx workers run as another user
  pids=()
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
start() { setsid "$@" >/dev/null 2>&1 & pids+=($!); disown; }
wait_port() {
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 did not open"; exit 1
}

# Origin: nginx with sendfile, so that a direct download is the fastest path,
# and with four workers, so that the origin is not what caps the request
# rate: the proxies are what is measured.
start_nginx() {  # start_nginx PORT [worker_connections]
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 4;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections ${2:-1024}; }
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
    listen 127.0.0.1:$1 backlog=4096;
    root $tmp;
    location / { }
  }
}
CONF
  start nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log"
}
