#!/usr/bin/env bash
# One run of QUIC transfer rates and CPU cost on loopback: a 1 GiB download
# over one stream by each client/server pair, in separate processes:
#   - ours:   quic_peer get  <- quic_peer server
#   - ngtcp2: gtlsclient     <- gtlsserver (HTTP/3, the body a file)
#   - quic-go: the Go test peer's get <- its server
#   - ours against gtlsserver (quic_peer h3get, HTTP/3)
# then full handshakes one after another (our client) against our server
# and against gtlsserver in interleaved rounds (bench/quic_handshakes.sh),
# and the heap per idle connection (bench_quic). Prints MiB/s, CPU seconds
# (utime+stime of client and server) per GiB, what our clients received
# and the datagrams the kernel dropped for want of socket buffer. Goal:
# ours at least 2x the faster peer pair and less CPU per GiB than each.
#
# Every pair runs alike, so that the figures are steady and fair:
#   - in a network namespace of its own (as root), so that no other
#     traffic shares its loopback and its drop counters are its own;
#   - every server on one CPU and every client on another (taskset), the
#     two idlest over a short sample unless PIN=SERVER_CPU,CLIENT_CPU says
#     (PIN=none: unpinned). Unpinned, a client and its server sharing a CPU
#     now and then moved single runs by 2x;
#   - the same socket buffers: QUIC_BENCH_SOCKBUF bytes (4 MiB, what our
#     endpoint asks for) of receive and send buffer for every UDP socket,
#     preloaded into gtlsserver and gtlsclient (bench_quic_sockbuf) and
#     set by the Go peer itself. With the kernel's 208 KiB default the
#     ngtcp2 client dropped about 1500 datagrams per GiB, each a
#     congestion event, and its rate varied between rounds by 2.5x.
# With LOSS set (root only), the namespace's loopback drops that
# percentage of UDP datagrams at random (nftables, on the input hook, so
# both ways), with a smaller body. Goal there: ours at least the faster
# peer pair's rate.
#   bench/quic.sh [build dir]     (default: build/default)
#   environment: LOSS (percent), SIZE_MIB (default 1024, 256 with LOSS),
#   ROUNDS (default 7): the downloads run in interleaved rounds and the
#   medians are what counts (other work on the machine moves single runs),
#   PIN, QUIC_BENCH_SOCKBUF, BEFORE (another quic_peer binary: its pair
#   runs in the same rounds as "ours-before", for a before/after figure).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
if [[ -n ${LOSS:-} ]] && ((EUID != 0)); then
  echo "LOSS needs root (a network namespace and nftables)"
  exit 1
fi
if ((EUID == 0)) && [[ -z ${QUIC_BENCH_NS:-} ]]; then
  ns=quicbench$$
  ip netns add "$ns"
  rc=0
  {
    ip -n "$ns" link set lo up &&
      if [[ -n ${LOSS:-} ]]; then
        ip netns exec "$ns" nft -f - <<NFT &&
table inet quic_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < $LOSS drop
  }
}
NFT
          echo "loopback of a namespace of its own, $LOSS % of UDP dropped both ways"
      else
        echo "loopback of a namespace of its own"
      fi &&
      QUIC_BENCH_NS=$ns SIZE_MIB=${SIZE_MIB:-$([[ -n ${LOSS:-} ]] && echo 256 || echo 1024)} \
        ip netns exec "$ns" "$0" "$build"
  } || rc=$?
  ip netns del "$ns"
  exit "$rc"
fi
[[ -n ${QUIC_BENCH_NS:-} ]] || echo "not root: on the host's loopback, shared with whatever else runs"
peer=$build/tests/tools/quic_peer
gopeer=$build/tests/interop/quic/quic_peer
bench=$build/bench/quic/bench_quic
shim=$build/bench/quic/libbench_quic_sockbuf.so
for b in "$peer" "$gopeer" "$bench" "$shim"; do
  [ -e "$b" ] || {
    echo "missing $b (build quic_peer, tests_interop_quic_peer, bench_quic and bench_quic_sockbuf)"
    exit 1
  }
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
# "MiB/s CPU-s/GiB bytes-received drops".
measure() {
  local srv=$1; shift
  local s0 t0 t1 c d0 d1
  s0=$(cpu "$srv")
  d0=$(drops)
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$tmp/time" "$@" >"$tmp/out" 2>&1 || true
  t1=$(date +%s.%N)
  d1=$(drops)
  c=$(awk '{print $1+$2}' "$tmp/time" | tail -1)
  local s1; s1=$(cpu "$srv")
  local got; got=$(grep -o '[0-9]* bytes' "$tmp/out" | tail -1 | cut -d' ' -f1 || true)
  python3 - "$t0" "$t1" "$c" "$s0" "$s1" "$hz" "$size" "${got:-0}" "$((d1 - d0))" <<'PY'
import sys
t0, t1, c, s0, s1, hz, size, got, dropped = map(float, sys.argv[1:])
secs = t1 - t0
cpu = c + (s1 - s0) / hz
gib = size / (1 << 30)
print(f"{size / (1 << 20) / secs:.1f} {cpu / gib:.2f} {int(got)} {int(dropped)}")
PY
}
udp_port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# Datagrams the kernel dropped for want of socket buffer (this namespace's).
drops() { awk '$1 == "Udp:" && $2 ~ /^[0-9]/ {print $6 + $7}' /proc/net/snmp; }

# The CPUs: the two idlest over a second unless PIN names them.
pin=${PIN:-$(python3 - <<'PY'
import time
def idle():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            out[f[0][3:]] = int(f[4]) + int(f[5])
    return out
a = idle(); time.sleep(1); b = idle()
best = sorted(b, key=lambda c: b[c] - a[c], reverse=True)[:2]
print(",".join(best) if len(best) == 2 else "none")
PY
)}
if [[ $pin == none ]]; then
  on_server=() on_client=()
  echo "unpinned"
else
  on_server=(taskset -c "${pin%%,*}") on_client=(taskset -c "${pin##*,}")
  echo "servers on CPU ${pin%%,*}, clients on CPU ${pin##*,}"
fi
export QUIC_BENCH_SOCKBUF=${QUIC_BENCH_SOCKBUF:-4194304}
echo "socket buffers $QUIC_BENCH_SOCKBUF bytes each way for every pair"
with_bufs=(env LD_PRELOAD="$shim")

ours=$(udp_port)
setsid "${on_server[@]}" "${with_bufs[@]}" "$peer" server "$ours" "$tmp/cert.pem" "$tmp/key.pem" >/dev/null 2>&1 &
pids+=($!); ours_pid=$!
ng=$(udp_port)
setsid "${on_server[@]}" "${with_bufs[@]}" gtlsserver -q -d "$tmp/htdocs" 127.0.0.1 "$ng" "$tmp/key.pem" \
  "$tmp/cert.pem" >/dev/null 2>&1 &
pids+=($!); ng_pid=$!
setsid "${on_server[@]}" "$gopeer" server "$tmp/cert.pem" "$tmp/key.pem" "$tmp/goport" >/dev/null 2>&1 &
pids+=($!); go_pid=$!
names=(ours ngtcp2 quic-go ours-gtlsserver)
if [[ -n ${BEFORE:-} ]]; then
  before=$(udp_port)
  setsid "${on_server[@]}" "${with_bufs[@]}" "$BEFORE" server "$before" "$tmp/cert.pem" "$tmp/key.pem" \
    >/dev/null 2>&1 &
  pids+=($!); before_pid=$!
  names+=(ours-before)
fi
for _ in $(seq 100); do [ -s "$tmp/goport" ] && break; sleep 0.05; done
sleep 0.3

run_pair() {
  case $1 in
    ours) measure "$ours_pid" "${on_client[@]}" "${with_bufs[@]}" "$peer" get "$ours" "$size" "$tmp/cert.pem" ;;
    ngtcp2) measure "$ng_pid" "${on_client[@]}" "${with_bufs[@]}" gtlsclient -q --no-http-dump \
      --exit-on-all-streams-close 127.0.0.1 "$ng" "https://localhost:$ng/big" ;;
    quic-go) measure "$go_pid" "${on_client[@]}" "$gopeer" get "$(cat "$tmp/goport")" "$tmp/cert.pem" "$size" ;;
    ours-gtlsserver) measure "$ng_pid" "${on_client[@]}" "${with_bufs[@]}" "$peer" h3get "$ng" /big \
      "$tmp/cert.pem" ;;
    ours-before) measure "$before_pid" "${on_client[@]}" "${with_bufs[@]}" "$BEFORE" get "$before" "$size" \
      "$tmp/cert.pem" ;;
  esac
}
rounds=${ROUNDS:-7}
echo "$((size >> 20)) MiB download, one stream, loopback, $rounds interleaved rounds" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg) at the start)"
for ((r = 0; r < rounds; r++)); do
  # Each round starts with another pair, so none always runs first.
  for ((k = 0; k < ${#names[@]}; k++)); do
    n=${names[(k + r) % ${#names[@]}]}
    read -r rate cpus got dropped < <(run_pair "$n")
    printf '  round %d %-16s %8s MiB/s %6s CPU-s/GiB %12s bytes %6s dropped\n' "$((r + 1))" "$n" "$rate" \
      "$cpus" "$got" "$dropped"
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
for n in ("ours", "ngtcp2", "quic-go", "ours-gtlsserver", "ours-before"):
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
if "ours-before" in by:
    after = {x[0]: x[1] for x in by["ours"]}
    r = [after[x[0]] / x[1] for x in by["ours-before"] if x[0] in after and x[1] > 0]
    if r:
        print(f"  ours / ours-before, median of rounds: {statistics.median(r):.2f}x")
PY

[[ -n ${LOSS:-} ]] && exit 0
# Interleaved rounds against servers of its own (medians, their ratio).
"$root/bench/quic_handshakes.sh" "$build" 5 3 | grep -v '^round'

echo "heap per idle connection"
"$bench" --benchmark_filter=Idle 2>/dev/null | awk '/bytes_per_connection/ {print "  " $NF}'
