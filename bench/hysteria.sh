#!/usr/bin/env bash
# Hysteria 2 against our plain QUIC transport on loopback, same run: one
# 1 GiB download over one stream each way of moving it:
#   - plain QUIC: quic_peer get <- quic_peer server (one stream, no proxy);
#   - Hysteria 2, BBR: curl -> client pandro (`hysteria2` entry) -> server
#     pandro (`hysteria2` listener) -> nginx;
#   - Hysteria 2, Brutal: the same with up/down set to $RATE on the entry;
#   - Hysteria (v1), Brutal: curl -> client pandro (`hysteria` entry, up/down
#     $RATE) -> our v1 test server (tests/tools/hysteria-test-server) -> nginx.
# Prints MiB/s and CPU seconds per GiB (client and server processes; for
# Hysteria 2 both pandro, for v1 pandro and the test server, curl not
# counted) and the ratios to plain QUIC; also the CPU seconds of the busiest
# thread of those processes, which bounds the rate on an idle machine, and
# the ratio it gives ("thread-bound": plain QUIC's busiest thread over the
# way's), which a busy machine disturbs less than the rates.
# Goal: Hysteria 2 at least 0.9x plain QUIC.
#   bench/hysteria.sh [build dir]       (default: build/default)
#   environment: RATE (default '10000 Mbps': Brutal sends at the rate it is
#   given whatever the path could carry, so a rate below what plain QUIC
#   reaches on the machine caps the Brutal ways at the setting and measures
#   that, not the protocol; 2000 Mbps is only 238 MiB/s), SALAMANDER=1
#   adds obfuscation, ROUNDS (default 5): the four ways run in interleaved rounds and the
#   medians count (other work on the machine moves single runs); PIN=1 runs
#   the client side (curl, client pandro, quic_peer get) on CPUs 0-1 and the
#   server side on CPUs 2-3 (PIN_CLIENT, PIN_SERVER: other CPU lists).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
pandro=$build/proxycore/cmd/pandro/pandro
peer=$build/tests/tools/quic_peer
hy1=$build/tests/tools/hysteria-test-server
rate=${RATE:-10000 Mbps}
pin_client="" pin_server=""
if [ -n "${PIN:-}" ]; then
  pin_client=${PIN_CLIENT:-0-1} pin_server=${PIN_SERVER:-2-3}
fi
for b in "$pandro" "$peer" "$hy1"; do
  [ -x "$b" ] || { echo "missing $b (build pandro, quic_peer and hysteria-test-server)"; exit 1; }
done
source "$root/bench/peers.sh"
trap 'exit 143' INT TERM
need curl nginx openssl /usr/bin/python3

size=$((1 << 30))
truncate -s "$size" "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
start_nginx
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
hz=$(getconf CLK_TCK)
cpu() { awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
udp_port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
tasks() { for p in "$@"; do for t in /proc/"$p"/task/*; do echo "$p/${t##*/} $(awk '{print $14+$15}' "$t/stat" 2>/dev/null)"; done; done; }
busiest() {  # tasks-before tasks-after -> CPU seconds of the busiest thread
  awk -v hz="$hz" 'NR == FNR { a[$1] = $2; next } { d = $2 - a[$1]; if (d > m) m = d } END { print m / hz }' "$1" "$2"
}
report() {  # t0 t1 cpu-seconds -> "MiB/s CPU-s/GiB"
  python3 - "$@" "$size" <<'PY'
import sys
t0, t1, c, size = map(float, sys.argv[1:])
print(f"{size / (1 << 20) / (t1 - t0):.1f} {c / (size / (1 << 30)):.2f}")
PY
}

# Plain QUIC.
q=$(udp_port)
setsid ${pin_server:+taskset -c "$pin_server"} "$peer" server "$q" "$tmp/cert.pem" "$tmp/key.pem" >/dev/null 2>&1 &
pids+=($!); qpid=$!
sleep 0.3
plain() {  # -> "MiB/s CPU-s/GiB busiest-thread-CPU-s"
  local s0 s1 t0 t1 c
  tasks "$qpid" >"$tmp/tasks0"
  s0=$(cpu "$qpid"); t0=$(date +%s.%N)
  ${pin_client:+taskset -c "$pin_client"} /usr/bin/time -f '%U %S' -o "$tmp/time" \
    "$peer" get "$q" "$size" "$tmp/cert.pem" >/dev/null 2>&1 || true
  t1=$(date +%s.%N); s1=$(cpu "$qpid")
  c=$(awk -v s0="$s0" -v s1="$s1" -v hz="$hz" '{print $1 + $2 + (s1 - s0) / hz}' "$tmp/time" | tail -1)
  tasks "$qpid" >"$tmp/tasks1"
  # The getting side is one thread.
  echo "$(report "$t0" "$t1" "$c") $(awk -v s="$(busiest "$tmp/tasks0" "$tmp/tasks1")" \
    '{print ($1 + $2 > s) ? $1 + $2 : s}' "$tmp/time" | tail -1)"
}

# Hysteria 2 through two pandro.
password=bench-hysteria2-password
srv=$(udp_port); srv1=$(udp_port); mix=$(port); mix_b=$(port); mix_1=$(port); ready=$(port)
ports+=("$mix" "$mix_b" "$mix_1" "$ready")
obfs_srv="" obfs_cli=""
if [ -n "${SALAMANDER:-}" ]; then
  obfs_srv=", obfs: salamander, obfs-password: bench-obfs"
  obfs_cli=", obfs: salamander, obfs-password: bench-obfs"
fi
mkdir -p "$tmp/server" "$tmp/client"
cp "$tmp/cert.pem" "$tmp/key.pem" "$tmp/server/"
cat >"$tmp/server/config.yaml" <<YAML
log-level: warning
mixed-port: $ready
listeners:
  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: $srv, users: {u: $password},
     certificate: cert.pem, private-key: key.pem$obfs_srv}
rules:
  - MATCH,DIRECT
YAML
cat >"$tmp/client/config.yaml" <<YAML
log-level: warning
listeners:
  - {name: via-bbr, type: mixed, listen: 127.0.0.1, port: $mix, proxy: bbr}
  - {name: via-brutal, type: mixed, listen: 127.0.0.1, port: $mix_b, proxy: brutal}
  - {name: via-hy1, type: mixed, listen: 127.0.0.1, port: $mix_1, proxy: hy1}
proxies:
  - {name: bbr, type: hysteria2, server: 127.0.0.1, port: $srv, password: $password,
     skip-cert-verify: true$obfs_cli}
  - {name: brutal, type: hysteria2, server: 127.0.0.1, port: $srv, password: $password,
     skip-cert-verify: true, up: '$rate', down: '$rate'$obfs_cli}
  - {name: hy1, type: hysteria, server: 127.0.0.1, port: $srv1, auth-str: $password,
     skip-cert-verify: true, up: '$rate', down: '$rate'}
rules:
  - MATCH,DIRECT
YAML
setsid ${pin_server:+taskset -c "$pin_server"} "$pandro" -d "$tmp/server" >/dev/null 2>&1 & pids+=($!); spid=$!
setsid ${pin_server:+taskset -c "$pin_server"} "$hy1" "$srv1" "$tmp/cert.pem" "$tmp/key.pem" "$password" \
  >/dev/null 2>&1 & pids+=($!); s1pid=$!
setsid ${pin_client:+taskset -c "$pin_client"} "$pandro" -d "$tmp/client" >/dev/null 2>&1 & pids+=($!); cpid=$!
wait_ports
hy() {  # mixed port [server pid] -> "MiB/s CPU-s/GiB busiest-thread-CPU-s"
  local a0 b0 a1 b1 t0 t1 sp=${2:-$spid}
  tasks "$sp" "$cpid" >"$tmp/tasks0"
  a0=$(cpu "$sp"); b0=$(cpu "$cpid"); t0=$(date +%s.%N)
  ${pin_client:+taskset -c "$pin_client"} curl -s -o /dev/null -m 600 -x "socks5h://127.0.0.1:$1" "http://127.0.0.1:$origin/big" || true
  t1=$(date +%s.%N); a1=$(cpu "$sp"); b1=$(cpu "$cpid")
  tasks "$sp" "$cpid" >"$tmp/tasks1"
  echo "$(report "$t0" "$t1" "$(awk -v a="$((a1 - a0 + b1 - b0))" -v hz="$hz" 'BEGIN {print a / hz}')")" \
    "$(busiest "$tmp/tasks0" "$tmp/tasks1")"
}
run() {
  case $1 in
    plain) plain ;;
    bbr) hy "$mix" ;;
    brutal) hy "$mix_b" ;;
    hy1) hy "$mix_1" "$s1pid" ;;
  esac
}
names=(plain bbr brutal hy1)
rounds=${ROUNDS:-5}
echo "1 GiB download, one stream, loopback${SALAMANDER:+ (Salamander)}, $rounds interleaved rounds" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg) at the start${PIN:+, client on CPUs $pin_client, server on $pin_server})"
for ((r = 0; r < rounds; r++)); do
  # Each round starts with another way, so none always runs first.
  for ((k = 0; k < ${#names[@]}; k++)); do
    n=${names[(k + r) % ${#names[@]}]}
    read -r rate cpus thread < <(run "$n")
    printf '  round %d %-7s %8s MiB/s %6s CPU-s/GiB, busiest thread %5s CPU-s\n' "$((r + 1))" "$n" "$rate" "$cpus" "$thread"
    echo "$r $n $rate $cpus $thread" >>"$tmp/rounds"
  done
done
echo "medians (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end); ratio: median over rounds of" \
  "the way's rate / plain QUIC's in the same round"
python3 - "$tmp/rounds" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for r, n, rate, cpu, thread in rows:
    by.setdefault(n, {})[int(r)] = (float(rate), float(cpu), float(thread))
labels = {"plain": "plain QUIC", "bbr": "Hysteria 2, BBR", "brutal": "Hysteria 2, Brutal",
          "hy1": "Hysteria v1, Brutal"}
for n in ("plain", "bbr", "brutal", "hy1"):
    v = by.get(n, {})
    if not v:
        continue
    line = (f"  {labels[n]:22s} {statistics.median(x[0] for x in v.values()):8.1f} MiB/s "
            f"{statistics.median(x[1] for x in v.values()):6.2f} CPU-s/GiB, busiest thread "
            f"{statistics.median(x[2] for x in v.values()):5.2f}")
    if n != "plain":
        ratios = [v[r][0] / by["plain"][r][0] for r in v if by["plain"].get(r, (0,))[0] > 0]
        line += f"  {statistics.median(ratios):.2f}x"
        bound = [by["plain"][r][2] / v[r][2] for r in v if r in by["plain"] and v[r][2] > 0]
        if bound:
            line += f" (thread-bound {statistics.median(bound):.2f}x)"
    print(line)
PY
