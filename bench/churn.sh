#!/usr/bin/env bash
# One run of connection churn, all on loopback: HTTP forward-proxy GETs with
# "Connection: close" (a new client connection and a new upstream connection
# for every request) through pandro's HTTP port and through tinyproxy, and the
# same GETs straight to the nginx origin, at 64 and at 512 concurrent
# connections. Prints req/s, failed requests (non-2xx and socket errors),
# median and 99th-percentile latency, and pandro's rate over tinyproxy's.
# The three targets take turns for several rounds, so that other load on the
# host weighs on each alike; every figure is the median over the rounds, the
# rate ratio the median of the rounds' own ratios.
# Everything runs unpinned by default, as a user's machine does. With
# PROXY_CPUS=auto both proxies run on the same CPUs (the first third of
# those this script may use) and wrk and nginx on the others, so the proxies
# never take turns with the load generator or the origin; this favours
# neither side by design, but tinyproxy (a thread per connection) loses
# more of its rate on fewer CPUs than pandro does, so both figures are worth
# reading. PROXY_CPUS and CLIENT_CPUS (taskset lists) choose the sets.
#   bench/churn.sh [path/to/pandro] [seconds per run, default 5] [rounds, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
secs=${2:-5}
rounds=${3:-5}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need nginx tinyproxy wrk /usr/bin/python3

proxy_cpus=${PROXY_CPUS:-none}
client_cpus=${CLIENT_CPUS:-}
if [ "$proxy_cpus" = auto ] && command -v taskset >/dev/null; then
  proxy_cpus=
  mapfile -t cpus < <(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  if [ "${#cpus[@]}" -ge 6 ]; then
    k=$((${#cpus[@]} / 3))
    proxy_cpus=$(IFS=,; echo "${cpus[*]:0:k}")
    client_cpus=$(IFS=,; echo "${cpus[*]:k}")
  fi
fi
case $proxy_cpus in none | auto) proxy_cpus= client_cpus= ;; esac
client=()
[ -n "$client_cpus" ] && client=(taskset -c "$client_cpus")

printf 'ok\n' >"$tmp/small"
chmod 644 "$tmp/small"
pin=$client_cpus
start_nginx 4096
pin=$proxy_cpus

# pandro's plain HTTP port (the mixed port would add its first-byte peek).
http=$(port); ports+=("$http")
mkdir -p "$tmp/pandro"
cat >"$tmp/pandro/config.yaml" <<YAML
port: $http
log-level: warning
rules:
  - MATCH,DIRECT
YAML
start "$pandro" -d "$tmp/pandro" -f "$tmp/pandro/config.yaml"
start_tinyproxy
pin=
wait_ports

url="http://127.0.0.1:$origin/small"
# The Host header names the origin, as a browser's does (wrk's default would
# name the proxy).
cat >"$tmp/fwd.lua" <<LUA
wrk.headers["Host"] = "127.0.0.1:$origin"
request = function() return wrk.format("GET", "$url") end
LUA
# One wrk run: "req/s non-2xx socket-errors p50 p99" (latencies in ms; socket
# errors as connect/read/write/timeout). tinyproxy resets every connection it
# closes, which wrk counts as one read error per request after its answer.
churn() {  # churn CONNECTIONS [proxy port]
  local c=$1 target=$url args=()
  if [ $# -gt 1 ]; then target="http://127.0.0.1:$2/"; args=(-s "$tmp/fwd.lua"); fi
  "${client[@]}" wrk -t4 -c"$c" -d"${secs}s" --timeout 5s --latency -H 'Connection: close' "${args[@]}" \
    "$target" 2>/dev/null | awk '
      function ms(v) {
        if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
        if (v ~ /m$/) return v * 60000; return v * 1000 }
      BEGIN { errs = "0/0/0/0" }
      /Requests\/sec/ { rps = $2 }
      /Non-2xx/ { non2xx = $NF }
      /Socket errors/ { gsub(/,/, ""); errs = $4 "/" $6 "/" $8 "/" $10 }
      $1 == "50%" { p50 = ms($2) }
      $1 == "99%" { p99 = ms($2) }
      END { printf "%.0f %d %s %.1f %.1f\n", rps, non2xx, errs, p50, p99 }'
}

# One row over the rounds' rows ("req/s non-2xx c/r/w/t p50 p99"): the
# median rate, p50 and p99, and failures summed over every round (a failure
# in any round must show).
median_row() {
  awk '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return v[int((n + 1) / 2)] }
    { r[NR] = $1; p50[NR] = $4; p99[NR] = $5; non2xx += $2
      split($3, e, "/"); for (i = 1; i <= 4; i++) errs[i] += e[i] }
    END { printf "%s %d %d/%d/%d/%d %s %s\n", median(r, NR), non2xx, errs[1], errs[2], errs[3],
            errs[4], median(p50, NR), median(p99, NR) }'
}

echo "HTTP GET with Connection: close, wrk -t4 -d${secs}s --latency; medians of $rounds rounds taken in turn, failures summed"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPUs: proxies ${proxy_cpus:-unpinned}, wrk and nginx ${client_cpus:-unpinned}"
row='  %-5s %-10s %8s %7s %15s %8s %8s  %s\n'
printf "$row" conns target req/s non-2xx 'sock c/r/w/t' p50-ms p99-ms 'pandro/peer req/s'
for c in 64 512; do
  : >"$tmp/p" >"$tmp/t" >"$tmp/n"
  for _ in $(seq "$rounds"); do
    churn "$c" "$http" >>"$tmp/p"
    churn "$c" "$tp" >>"$tmp/t"
    churn "$c" >>"$tmp/n"
  done
  read -r pr pn pe p50 p99 < <(median_row <"$tmp/p")
  read -r tr tn te t50 t99 < <(median_row <"$tmp/t")
  read -r nr nn ne n50 n99 < <(median_row <"$tmp/n")
  printf "$row" "$c" pandro "$pr" "$pn" "$pe" "$p50" "$p99" ''
  # The ratio is taken within each round (the two ran back to back) and its
  # median printed; each round's own shows how far the host's load moved it.
  ratios=$(paste -d' ' "$tmp/p" "$tmp/t" | awk '{printf "%s%.2f", (NR>1?" ":""), ($6>0?$1/$6:0)}')
  printf "$row" "$c" tinyproxy "$tr" "$tn" "$te" "$t50" "$t99" \
    "$(tr ' ' '\n' <<<"$ratios" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')"
  printf "$row" "$c" nginx "$nr" "$nn" "$ne" "$n50" "$n99" ''
  echo "       pandro/tinyproxy req/s by round: $ratios"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
