#!/usr/bin/env bash
# One run of QUIC transfer rates and CPU cost on loopback: a 1 GiB download
# over one stream by each client/server pair, in separate processes:
#   - ours:   quic_peer get  <- quic_peer server
#   - ngtcp2: gtlsclient     <- gtlsserver (HTTP/3, the body a file)
#   - quic-go: the Go test peer's get <- its server
#   - ours against gtlsserver (quic_peer h3get, HTTP/3)
# then full handshakes one after another (our client) against our server
# and against gtlsserver in interleaved rounds (bench/quic_handshakes.sh),
# and the heap per idle connection
# (bench_quic). Prints MiB/s, CPU seconds
# (utime+stime of client and server) per GiB and what our clients received. Goal: ours at least 2x the faster peer pair and less CPU
# per GiB than each.
# With LOSS set (root only), the same runs happen inside a network namespace
# of their own whose loopback drops that percentage of UDP datagrams at
# random (nftables, on the input hook, so both ways), with a smaller body.
# Goal there: ours at least the faster peer pair's rate.
#   bench/quic.sh [build dir]     (default: build/default)
#   environment: LOSS (percent), SIZE_MIB (default 1024, 256 with LOSS),
#   ROUNDS (default 5): the downloads run in interleaved rounds and the
#   medians are what counts (other work on the machine moves single runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
if [[ -n ${LOSS:-} && -z ${QUIC_BENCH_NS:-} ]]; then
  ((EUID == 0)) || { echo "LOSS needs root (a network namespace and nftables)"; exit 1; }
  ns=quicloss$$
  ip netns add "$ns"
  rc=0
  {
    ip -n "$ns" link set lo up &&
      ip netns exec "$ns" nft -f - <<NFT &&
table inet quic_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < $LOSS drop
  }
}
NFT
      echo "loopback of a namespace of its own, $LOSS % of UDP dropped both ways" &&
      QUIC_BENCH_NS=$ns SIZE_MIB=${SIZE_MIB:-256} ROUNDS=${ROUNDS:-5} ip netns exec "$ns" "$0" "$build"
  } || rc=$?
  ip netns del "$ns"
  exit "$rc"
fi
peer=$build/tests/tools/quic_peer
gopeer=$build/tests/interop/quic/quic_peer
bench=$build/bench/quic/bench_quic
for b in "$peer" "$gopeer" "$bench"; do
  [ -x "$b" ] || { echo "missing $b (build quic_peer, tests_interop_quic_peer and bench_quic)"; exit 1; }
done
source "$root/bench/peers.sh"
trap 'exit 143' INT TERM
need gtlsserver gtlsclient openssl /usr/bin/python3

size=$((${SIZE_MIB:-1024} << 20))
mkdir -p "$tmp/htdocs"
truncate -s "$size" "$tmp/htdocs/big"  # sparse: no disk used
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
hz=$(getconf CLK_TCK)
cpu() {  # utime+stime ticks of a pid (0 once gone)
  awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
# Runs a client command (its CPU counted with the server's $srv): prints
# "MiB/s CPU-s/GiB bytes-received".
measure() {
  local srv=$1; shift
  local s0 t0 t1 c
  s0=$(cpu "$srv")
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$tmp/time" "$@" >"$tmp/out" 2>&1 || true
  t1=$(date +%s.%N)
  c=$(awk '{print $1+$2}' "$tmp/time" | tail -1)
  local s1; s1=$(cpu "$srv")
  local got; got=$(grep -o '[0-9]* bytes' "$tmp/out" | tail -1 | cut -d' ' -f1 || true)
  python3 - "$t0" "$t1" "$c" "$s0" "$s1" "$hz" "$size" "${got:-0}" <<'PY'
import sys
t0, t1, c, s0, s1, hz, size, got = map(float, sys.argv[1:])
secs = t1 - t0
cpu = c + (s1 - s0) / hz
gib = size / (1 << 30)
print(f"{size / (1 << 20) / secs:.1f} {cpu / gib:.2f} {int(got)}")
PY
}
udp_port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

ours=$(udp_port)
setsid "$peer" server "$ours" "$tmp/cert.pem" "$tmp/key.pem" >/dev/null 2>&1 & pids+=($!); ours_pid=$!
ng=$(udp_port)
setsid gtlsserver -q -d "$tmp/htdocs" 127.0.0.1 "$ng" "$tmp/key.pem" "$tmp/cert.pem" >/dev/null 2>&1 & pids+=($!); ng_pid=$!
setsid "$gopeer" server "$tmp/cert.pem" "$tmp/key.pem" "$tmp/goport" >/dev/null 2>&1 & pids+=($!); go_pid=$!
for _ in $(seq 100); do [ -s "$tmp/goport" ] && break; sleep 0.05; done
sleep 0.3

names=(ours ngtcp2 quic-go ours-gtlsserver)
run_pair() {
  case $1 in
    ours) measure "$ours_pid" "$peer" get "$ours" "$size" "$tmp/cert.pem" ;;
    ngtcp2) measure "$ng_pid" gtlsclient -q --no-http-dump --exit-on-all-streams-close 127.0.0.1 "$ng" \
      "https://localhost:$ng/big" ;;
    quic-go) measure "$go_pid" "$gopeer" get "$(cat "$tmp/goport")" "$tmp/cert.pem" "$size" ;;
    ours-gtlsserver) measure "$ng_pid" "$peer" h3get "$ng" /big "$tmp/cert.pem" ;;
  esac
}
rounds=${ROUNDS:-5}
echo "$((size >> 20)) MiB download, one stream, loopback, $rounds interleaved rounds" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg) at the start)"
for ((r = 0; r < rounds; r++)); do
  # Each round starts with another pair, so none always runs first.
  for ((k = 0; k < ${#names[@]}; k++)); do
    n=${names[(k + r) % ${#names[@]}]}
    read -r rate cpus got < <(run_pair "$n")
    printf '  round %d %-16s %8s MiB/s %6s CPU-s/GiB %12s bytes\n' "$((r + 1))" "$n" "$rate" "$cpus" "$got"
    echo "$r $n $rate $cpus" >>"$tmp/rounds"
  done
done
echo "medians (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
python3 - "$tmp/rounds" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for r, n, rate, cpu in rows:
    by.setdefault(n, []).append((int(r), float(rate), float(cpu)))
for n in ("ours", "ngtcp2", "quic-go", "ours-gtlsserver"):
    v = by.get(n, [])
    if v:
        print(f"  {n:16s} {statistics.median(x[1] for x in v):8.1f} MiB/s "
              f"{statistics.median(x[2] for x in v):6.2f} CPU-s/GiB")
# Ours against the faster peer pair of the same round, then the median.
ratios = []
for r in sorted({x[0] for x in by.get("ours", [])}):
    rate = {n: x[1] for n in by for x in by[n] if x[0] == r}
    best = max(rate.get("ngtcp2", 0), rate.get("quic-go", 0))
    if best > 0:
        ratios.append(rate["ours"] / best)
if ratios:
    print(f"  ours / faster peer pair, median of rounds: {statistics.median(ratios):.2f}x "
          f"(rounds: {' '.join(f'{x:.2f}' for x in ratios)})")
PY

[[ -n ${LOSS:-} ]] && exit 0
# Interleaved rounds against servers of its own (medians, their ratio).
"$root/bench/quic_handshakes.sh" "$build" 5 3 | grep -v '^round'

echo "heap per idle connection"
"$bench" --benchmark_filter=Idle 2>/dev/null | awk '/bytes_per_connection/ {print "  " $NF}'
