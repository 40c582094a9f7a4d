#!/usr/bin/env bash
# One run of the stream carriers' throughput on loopback (bench_carriers):
# 64 MiB one way per iteration through a WebSocket pair (client to server,
# masked; and server to client, printed), the gRPC tunnel
# and the HTTP/2 carrier, against the same pump over the plain TCP pair.
# The pump writes 32 KiB at a time. An upload through pandro reaches the
# carrier through the relay instead, which writes what each of its reads
# brings: with the app on its own thread nearly every write is a full
# 256 KiB bulk buffer. The "256 KiB" rows pump writes of that size; the
# "relay" rows put the relay itself (net::Copy on its own thread, no
# splice) between an app's socket and the carrier, and compare the
# WebSocket with plain TCP through the same relay.
# Target: WebSocket / plain TCP >= 0.8; gun and H2 are printed.
#
# Then the multiplexing sessions (bench_mux) against the Go peer's pair of
# the reference libraries (tests/interop/mux, `bench` mode), per protocol:
# one stream and 16 at once, and streams opened per second (each a count,
# one byte and a one-byte answer, 16 openers), also against plain TCP
# connects per second. Target: ours / Go >= 1.0, opens/s >= TCP connects/s.
# Last, through pandro (bench/carriers_pandro.py): 16 downloads over one
# session of each protocol against 16 plain connections, printed.
#
# The machine is shared, and loopback figures swing with whatever else runs
# (plain TCP alone by 2x between runs). So both sides of a ratio run in
# turns, ROUNDS times (ours, then the peer's, then ours again; the carriers
# in a random order each round), a rate is the median of its runs and a
# ratio the median of the rounds' ratios (each of two runs next to each
# other in time), and both sides are pinned to the same CPUS (default: the
# two idlest processors over one second). Our pair runs its two sessions on
# two threads; the Go peer's runtime then has as many processors.
#   bench/carriers.sh [build dir]   (default: build/default)
#   environment: ROUNDS (default 7), CPUS (a taskset list, e.g. 4,5),
#   PARTS (default "carriers mux pandro": which sections run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bench/carriers/bench_carriers
muxbin=$build/bench/carriers/bench_mux
peer=$build/tests/interop/mux/mux_peer
pandro=$build/proxycore/cmd/pandro/pandro
rounds=${ROUNDS:-7}
parts=${PARTS:-carriers mux pandro}
# Only what the chosen parts run has to be built.
need=()
[[ " $parts " == *" carriers "* ]] && need+=("$bin")
[[ " $parts " == *" mux "* ]] && need+=("$muxbin" "$peer")
[[ " $parts " == *" pandro "* ]] && need+=("$pandro")
for f in "${need[@]}"; do
  [ -x "$f" ] || { echo "$f not found (build bench_carriers, bench_mux, tests_interop_mux_peer, pandro)"; exit 1; }
done

# The two processors with the most idle time over one second.
idlest() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{
    n = NF / 2; t = 0; for (i = 2; i <= n; i++) t += $(n + i) - $i
    idle = $(n + 5) - $5 + $(n + 6) - $6
    sub("cpu", "", $1); print idle / (t ? t : 1), $1 }' | sort -rn | head -2 | awk '{print $2}' | sort -n | paste -sd,
}
cpus=${CPUS:-$(idlest)}
pin() { taskset -c "$cpus" "$@"; }
echo "pinned to CPUs $cpus, medians of $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
rnd() { printf '%.0f' "$1"; }
# The median of the ratios of line i of file $1 to line i of file $2.
pairs() { paste "$1" "$2" | awk '{print $1 / $2}' | median | awk '{printf "%.2f", $1}'; }

carriers_part() {
  # Carriers: every round runs each once, forwards in odd rounds and
  # backwards in even ones; each carrier's MiB/s round by round.
  carriers=(BM_PlainTCP BM_Websocket BM_WebsocketDown BM_Gun BM_H2 BM_PlainTCPBulk BM_WebsocketBulk
            BM_PlainTCPRelay BM_WebsocketRelay)
  for b in "${carriers[@]}"; do : >"$tmp/$b"; done
  for i in $(seq "$rounds"); do
    order=("${carriers[@]}")
    [ $((i % 2)) -eq 0 ] && order=(BM_WebsocketRelay BM_PlainTCPRelay BM_WebsocketBulk BM_PlainTCPBulk BM_H2 BM_Gun
      BM_WebsocketDown BM_Websocket BM_PlainTCP)
    for b in "${order[@]}"; do
      pin "$bin" --benchmark_format=csv --benchmark_min_time=1 --benchmark_filter="^$b/" 2>/dev/null |
        awk -F, 'NR > 1 {print $6 / 1048576}' >>"$tmp/$b"
    done
  done
  # row NAME BENCH [NOTE [BASELINE]]: the ratio is to BASELINE's runs
  # (default: plain TCP without the relay).
  row() {
    printf '%-11s %6s MiB/s  ratio %s%s\n' "$1" "$(rnd "$(median <"$tmp/$2")")" \
      "$(pairs "$tmp/$2" "$tmp/${4:-BM_PlainTCP}")" "${3:-}"
  }
  printf 'plain TCP   %6s MiB/s\n' "$(rnd "$(median <"$tmp/BM_PlainTCP")")"
  row WebSocket BM_Websocket ' (target >= 0.8)'
  row 'WS, down' BM_WebsocketDown ' (server frames, unmasked)'
  row gun BM_Gun
  row HTTP/2 BM_H2
  printf 'plain, 256K  %5s MiB/s  (writes of the relay bulk buffer)\n' "$(rnd "$(median <"$tmp/BM_PlainTCPBulk")")"
  row 'WS, 256K' BM_WebsocketBulk ' (to plain with the same writes; target >= 0.8)' BM_PlainTCPBulk
  printf 'plain, relay %5s MiB/s  (32 KiB app writes, relayed)\n' "$(rnd "$(median <"$tmp/BM_PlainTCPRelay")")"
  row 'WS, relay' BM_WebsocketRelay ' (to plain through the relay; target >= 0.8)' BM_PlainTCPRelay
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
}

mux_part() {
  # One run of one bench_mux row: its MiB/s (column 6) or items/s (7).
  ours() {
    pin "$muxbin" --benchmark_format=csv --benchmark_min_time=0.5 --benchmark_filter="^$1\$" 2>/dev/null |
      awk -F, -v c="$2" 'NR > 1 {printf "%.0f\n", $c / (c == 6 ? 1048576 : 1)}'
  }
  theirs() { pin "$peer" bench "$@" | awk '{print $2}'; }
  # ROUNDS turns of ours (row, column) and the peer's (its arguments); sets
  # a and g to the medians, r to the median ratio.
  turns() {
    local row=$1 col=$2
    shift 2
    : >"$tmp/ours"
    : >"$tmp/go"
    for _ in $(seq "$rounds"); do
      ours "$row" "$col" >>"$tmp/ours"
      theirs "$@" >>"$tmp/go"
    done
    a=$(median <"$tmp/ours") g=$(median <"$tmp/go") r=$(pairs "$tmp/ours" "$tmp/go")
  }

  printf '%-6s %-22s %10s %10s %7s\n' proto row ours 'Go peer' ratio
  p=0
  for proto in smux yamux h2mux; do
    for n in 1 16; do
      turns "BM_MuxTransfer/$p/$n/real_time" 6 -protocol $proto -streams $n -bytes $((512 << 20))
      printf '%-6s %-22s %10s %10s %7s\n' $proto "$n stream(s), MiB/s" "$a" "$g" "$r"
    done
    # TCP connects/s in turns with our opens, as the third side.
    : >"$tmp/ours"
    : >"$tmp/go"
    : >"$tmp/tcp"
    for _ in $(seq "$rounds"); do
      ours "BM_MuxOpens/$p/real_time" 7 >>"$tmp/ours"
      theirs -protocol $proto -opens 20000 -workers 16 >>"$tmp/go"
      ours "BM_TCPConnects/real_time" 7 >>"$tmp/tcp"
    done
    a=$(median <"$tmp/ours") g=$(median <"$tmp/go") tcpc=$(median <"$tmp/tcp")
    printf '%-6s %-22s %10s %10s %7s  vs TCP connects/s %s: %s\n' $proto "opens/s" "$a" "$g" \
      "$(pairs "$tmp/ours" "$tmp/go")" "$tcpc" "$(pairs "$tmp/ours" "$tmp/tcp")"
    p=$((p + 1))
  done
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
}

pandro_part() { python3 "$root/bench/carriers_pandro.py" "$pandro" 64; }

for part in $parts; do
  echo
  "${part}_part"
done
