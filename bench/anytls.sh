#!/usr/bin/env bash
# AnyTLS against plain TLS through two pandro on loopback, same TLS engine
# (OpenSSL) on both sides. A client pandro has two mixed ports: one routes
# through an `anytls` entry, the other through an `http` entry with TLS; a
# server pandro serves the matching `anytls` and TLS `http` listeners and
# sends everything DIRECT to nginx. Per round, in turn:
#   - one 1 GiB download (MiB/s),
#   - 16 parallel downloads of 64 MiB (aggregate MiB/s),
#   - new connections per second: 16 workers each opening a SOCKS5
#     connection, fetching 1 byte and closing, for 5 s (a new AnyTLS stream
#     on a pooled session against a new TLS connection each time).
# Prints each round and the medians of the AnyTLS/TLS ratios.
# Target: one-stream ratio >= 0.9.
#   bench/anytls.sh [path/to/pandro]    (default: build/default's)
#   environment: ROUNDS (default 5), PIN (taskset list, default 0-11)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
rounds=${ROUNDS:-5}
pin=${PIN:-0-11}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
trap 'exit 143' INT TERM  # the EXIT trap then stops what was started
need curl nginx openssl /usr/bin/python3

truncate -s 1G "$tmp/big"     # sparse: no disk used
truncate -s 64M "$tmp/part"
printf x >"$tmp/small"
chmod 644 "$tmp/big" "$tmp/part" "$tmp/small"
start_nginx 8192

password=bench-anytls-password
srv_at=$(port); srv_tls=$(port); mix_at=$(port); mix_tls=$(port)
ports+=("$srv_at" "$srv_tls" "$mix_at" "$mix_tls")
mkdir -p "$tmp/server" "$tmp/client"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$tmp/server/key.pem" -out "$tmp/server/cert.pem" 2>/dev/null
cat >"$tmp/server/config.yaml" <<YAML
log-level: warning
listeners:
  - {name: at-in, type: anytls, listen: 127.0.0.1, port: $srv_at,
     users: {u: $password}, certificate: cert.pem, private-key: key.pem}
  - {name: tls-in, type: http, listen: 127.0.0.1, port: $srv_tls,
     certificate: cert.pem, private-key: key.pem}
rules:
  - MATCH,DIRECT
YAML
cat >"$tmp/client/config.yaml" <<YAML
log-level: warning
listeners:
  - {name: via-at, type: mixed, listen: 127.0.0.1, port: $mix_at, proxy: at}
  - {name: via-tls, type: mixed, listen: 127.0.0.1, port: $mix_tls, proxy: tls}
proxies:
  - {name: at, type: anytls, server: 127.0.0.1, port: $srv_at, password: $password,
     skip-cert-verify: true}
  - {name: tls, type: http, server: 127.0.0.1, port: $srv_tls, tls: true, skip-cert-verify: true}
rules:
  - MATCH,DIRECT
YAML
start "$pandro" -d "$tmp/server"
start "$pandro" -d "$tmp/client"
wait_ports

url=http://127.0.0.1:$origin
# MiB/s of one download of $2 through mixed port $1.
one() {
  taskset -c "$pin" curl -s -o /dev/null -m 300 -w '%{speed_download}' \
    -x "socks5h://127.0.0.1:$1" "$url/$2" | awk '{printf "%.1f", $1 / 1048576}'
}
# Aggregate MiB/s of 16 downloads of 64 MiB at once through port $1.
sixteen() {
  local t0 t1
  t0=$(date +%s.%N)
  for _ in $(seq 16); do
    taskset -c "$pin" curl -s -o /dev/null -m 300 -x "socks5h://127.0.0.1:$1" "$url/part" &
  done
  wait
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", 16 * 64 / (b - a) }'
}
# Connections per second through port $1: 16 workers, 5 s.
rate() {
  taskset -c "$pin" /usr/bin/python3 - "$1" "$origin" <<'PY'
import socket, sys, threading, time
port, origin = int(sys.argv[1]), int(sys.argv[2])
secs, workers = 5.0, 16
counts = [0] * workers
def recv_n(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise OSError("closed")
        b += c
    return b
def work(i):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"\x05\x01\x00")
            recv_n(s, 2)
            s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + origin.to_bytes(2, "big"))
            recv_n(s, 10)
            s.sendall(b"GET /small HTTP/1.0\r\n\r\n")
            while s.recv(4096):
                pass
            s.close()
            counts[i] += 1
        except OSError:
            pass
threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
t0 = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
print(f"{sum(counts) / (time.monotonic() - t0):.0f}")
PY
}
# Warm-up: the first AnyTLS session and the TLS session caches.
one "$mix_at" small >/dev/null; one "$mix_tls" small >/dev/null

declare -a r1 r16 rr
printf '%-6s %22s %22s %22s\n' round "1 GiB MiB/s at/tls" "16x64M MiB/s at/tls" "conn/s at/tls"
for i in $(seq "$rounds"); do
  # The side that goes first alternates, so drift over time favours neither.
  if ((i % 2)); then a1=$(one "$mix_at" big); t1=$(one "$mix_tls" big)
  else t1=$(one "$mix_tls" big); a1=$(one "$mix_at" big); fi
  if ((i % 2)); then a16=$(sixteen "$mix_at"); t16=$(sixteen "$mix_tls")
  else t16=$(sixteen "$mix_tls"); a16=$(sixteen "$mix_at"); fi
  if ((i % 2)); then ar=$(rate "$mix_at"); tr=$(rate "$mix_tls")
  else tr=$(rate "$mix_tls"); ar=$(rate "$mix_at"); fi
  printf '%-6s %22s %22s %22s\n' "$i" "$a1/$t1" "$a16/$t16" "$ar/$tr"
  r1+=("$(awk -v a="$a1" -v b="$t1" 'BEGIN{print a/b}')")
  r16+=("$(awk -v a="$a16" -v b="$t16" 'BEGIN{print a/b}')")
  rr+=("$(awk -v a="$ar" -v b="$tr" 'BEGIN{print a/b}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print (NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2}'; }
printf 'median ratio AnyTLS/TLS: one stream %.3f (target >= 0.9), 16 streams %.3f, new streams/s vs new TLS connections/s %.3f\n' \
  "$(median "${r1[@]}")" "$(median "${r16[@]}")" "$(median "${rr[@]}")"
