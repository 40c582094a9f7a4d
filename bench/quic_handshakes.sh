#!/usr/bin/env bash
# Full QUIC handshakes per second, our client dialling one at a time,
# against our server (quic_peer server) and against gtlsserver (ngtcp2 with
# GnuTLS), both with the same ECDSA P-256 certificate, in interleaved
# rounds: each round runs both servers once, and they take turns going
# first, so a busy minute on a shared machine hits both alike. Prints each
# round's rates and load average, then the medians, our rate over
# gtlsserver's, and each server's CPU time per handshake (utime+stime).
#   bench/quic_handshakes.sh [build dir] [ROUNDS (default 7)] [SECONDS a run (default 3)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
rounds=${2:-7}
secs=${3:-3}
peer=$build/tests/tools/quic_peer
[ -x "$peer" ] || { echo "missing $peer (build quic_peer)"; exit 1; }
source "$root/bench/peers.sh"
trap 'exit 143' INT TERM
need gtlsserver openssl /usr/bin/python3

mkdir -p "$tmp/htdocs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
udp_port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu() { awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)

ours=$(udp_port)
setsid "$peer" server "$ours" "$tmp/cert.pem" "$tmp/key.pem" >/dev/null 2>&1 & pids+=($!); ours_pid=$!
ng=$(udp_port)
setsid gtlsserver -q -d "$tmp/htdocs" 127.0.0.1 "$ng" "$tmp/key.pem" "$tmp/cert.pem" >/dev/null 2>&1 & pids+=($!); ng_pid=$!
sleep 0.5

# One run against a server: "rate cpu-ms-per-handshake" into $tmp/values.
run() {  # name port alpn pid
  local c0 c1 out
  c0=$(cpu "$4")
  out=$("$peer" handshakes "$2" "$3" "$tmp/cert.pem" "$secs") || { echo "$1: no handshake"; exit 1; }
  c1=$(cpu "$4")
  echo "$1 ${out%% *} $c0 $c1" >>"$tmp/values"
}
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    run ours "$ours" bench "$ours_pid"; run gtlsserver "$ng" h3 "$ng_pid"
  else
    run gtlsserver "$ng" h3 "$ng_pid"; run ours "$ours" bench "$ours_pid"
  fi
  printf 'round %s: %s  %s\n' "$r" "$(tail -2 "$tmp/values" | awk '{printf "%s %s/s  ", $1, $2}')" \
    "$(uptime | sed 's/.*load/load/')"
done
python3 - "$tmp/values" "$hz" "$secs" <<'PY'
import statistics, sys
path, hz, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rate, cost = {}, {}
for line in open(path):
    name, r, c0, c1 = line.split()
    rate.setdefault(name, []).append(float(r))
    # CPU the server spent over the handshakes of the run (ms each).
    cost.setdefault(name, []).append((float(c1) - float(c0)) / hz * 1000 / max(float(r) * secs, 1))
m = {k: statistics.median(v) for k, v in rate.items()}
c = {k: statistics.median(v) for k, v in cost.items()}
print("handshakes per second, our client, one at a time (median of %d rounds)" % len(rate["ours"]))
for k in ("ours", "gtlsserver"):
    print(f"  {'our server' if k == 'ours' else k:12} {m[k]:6.0f}/s  server CPU {c[k]:.3f} ms/handshake")
print(f"  ratio ours/gtlsserver {m['ours'] / m['gtlsserver']:.2f}")
PY
