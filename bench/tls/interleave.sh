#!/bin/sh
# Runs the OpenSSL engine's and the fingerprinting client's benchmarks of
# bench_tls in turn, ROUNDS times, and prints each pair's medians, their
# ratio (ours / OpenSSL: rate for transfers, handshakes per second) and the
# load average around each round. The machine may be shared: turns make a
# slow minute hit both engines alike, and they take turns going first.
#
#   bench/tls/interleave.sh [build/default/bench/tls/bench_tls] [ROUNDS] [GROUP...]
#
# GROUPs: Handshake Upload Download (default all three).
set -eu
bin=${1:-build/default/bench/tls/bench_tls}
rounds=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
groups=${*:-Handshake Upload Download}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pairs() {
  case $1 in
    Handshake) echo "Handshake/openssl Handshake/ours_plain Handshake/ours_chrome" ;;
    *) echo "$1/openssl_aes128gcm $1/ours_aes128gcm $1/openssl_chacha20 $1/ours_chacha20" ;;
  esac
}

r=1
while [ "$r" -le "$rounds" ]; do
  for g in $groups; do
    list=$(pairs "$g")
    # Even rounds run each pair the other way round, so neither engine
    # always goes first.
    if [ $((r % 2)) -eq 0 ]; then
      list=$(echo "$list" | awk '{ for (i = 1; i <= NF; i++) a[i] = $i
        if ($1 == "Handshake/openssl") { printf "%s %s %s", a[2], a[1], a[3]; exit }
        printf "%s %s %s %s", a[2], a[1], a[4], a[3] }')
    fi
    for b in $list; do
      # One value a run: items/s for handshakes, bytes/s for transfers.
      "$bin" --benchmark_filter="^$b/" --benchmark_format=csv 2>/dev/null |
        awk -F, -v b="$b" '$1 ~ /^"/ && $1 !~ /^"name"/ {
            v = ($7 != "") ? $7 : $6; if ($9 == "") print b, v }' >>"$out/values"
    done
  done
  printf 'round %s: %s\n' "$r" "$(uptime | sed 's/.*load/load/')" >>"$out/load"
  r=$((r + 1))
done

cat "$out/load"
awk '
  { v[$1] = v[$1] " " $2 }
  function median(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function mib(s,   a, n, i, r) {
    n = split(s, a, " "); r = ""
    for (i = 1; i <= n; i++) r = r sprintf(" %.0f", a[i] / 1048576)
    return r
  }
  END {
    for (k in v) m[k] = median(v[k])
    printf "%-28s %14s %14s %7s   runs\n", "metric", "ours", "openssl", "ratio"
    split("Handshake/ours_plain Handshake/ours_chrome", hs, " ")
    for (i in hs) if (hs[i] in m)
      printf "%-28s %12.0f/s %12.0f/s %7.2f  %s | %s\n", hs[i], m[hs[i]], m["Handshake/openssl"],
             m[hs[i]] / m["Handshake/openssl"], v[hs[i]], v["Handshake/openssl"]
    split("Upload Download", gs, " ")
    split("aes128gcm chacha20", ss, " ")
    for (g = 1; g <= 2; g++) for (s = 1; s <= 2; s++) {
      o = gs[g] "/ours_" ss[s]; p = gs[g] "/openssl_" ss[s]
      if (o in m) printf "%-28s %9.0f MiB/s %9.0f MiB/s %7.2f  %s | %s\n", o, m[o] / 1048576,
                         m[p] / 1048576, m[o] / m[p], mib(v[o]), mib(v[p])
    }
  }' "$out/values"
