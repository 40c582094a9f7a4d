#!/usr/bin/env bash
# One run of SSH forwarding throughput, all on loopback: a 1 GiB
# single-stream download from nginx through pandro (SOCKS5 in, an "ssh"
# proxy out, curl as the client) and through OpenSSH's `ssh -W` (its stdout
# read by a pipe, the request written on its stdin), both to the same sshd
# that offers one cipher, taken in turn, median of 3, for
# aes128-gcm@openssh.com, chacha20-poly1305@openssh.com and aes128-ctr
# (with hmac-sha2-256-etm@openssh.com). pandro's SSH connection is made by a
# warm-up request; each `ssh -W` run makes its own (tens of milliseconds of
# the run). Prints MiB/s, the client's CPU seconds per GiB, the ratio and the
# load average. Target: pandro at least as fast (MiB/s ratio >= 1.0).
#   bench/ssh.sh [path/to/pandro]     (default: build/default's)
#   environment: ROUNDS (default 3), CIPHERS (default the three above),
#   pin (a taskset CPU list for every process started, the clients included)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pandro=${1:-$root/build/default/proxycore/cmd/pandro/pandro}
[ -x "$pandro" ] || { echo "pandro not found at $pandro (build the pandro target)"; exit 1; }
source "$root/bench/peers.sh"
need curl nginx ssh ssh-keygen /usr/sbin/sshd /usr/bin/python3

size=$((1024 * 1024 * 1024))
truncate -s "$size" "$tmp/big"  # sparse: no disk used
chmod 644 "$tmp/big"
start_nginx
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/id_ed25519"
cp "$tmp/id_ed25519.pub" "$tmp/authorized_keys"
hz=$(getconf CLK_TCK)
load() { cut -d' ' -f1 /proc/loadavg; }
median() { sort -n | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
cpu() { awk '{print $14+$15}' "/proc/$1/stat"; }  # utime+stime in ticks

# sshd offering only cipher $1 (and MAC $2 for the non-AEAD ciphers).
start_sshd() {
  sshport=$(port); ports+=("$sshport")
  cat >"$tmp/sshd_config" <<CONF
Port $sshport
ListenAddress 127.0.0.1
HostKey $tmp/host_key
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AuthorizedKeysFile $tmp/authorized_keys
PasswordAuthentication no
Ciphers $1
MACs $2
LogLevel ERROR
CONF
  start /usr/sbin/sshd -D -f "$tmp/sshd_config"
}

# pandro with a SOCKS5 port and one ssh proxy to the sshd.
start_pandro_ssh() {
  local dir="$tmp/pandro-$sshport"
  pport=$(port); ports+=("$pport")
  mkdir -p "$dir"
  cp "$tmp/id_ed25519" "$dir/id_ed25519"
  cat >"$dir/config.yaml" <<YAML
socks-port: $pport
log-level: warning
proxies:
  - {name: ssh, type: ssh, server: 127.0.0.1, port: $sshport, username: root, private-key: id_ed25519}
rules:
  - MATCH,ssh
YAML
  start "$pandro" -d "$dir" -f "$dir/config.yaml"
  ppid_=${pids[-1]}
}

# "MiB/s client-CPU-s/GiB" of one download through pandro.
run_pandro() {
  local before after speed
  before=$(cpu "$ppid_")
  speed=$(${pin:+taskset -c "$pin"} curl -s -o /dev/null -w '%{speed_download}' \
    --socks5-hostname "127.0.0.1:$pport" "http://127.0.0.1:$origin/big")
  after=$(cpu "$ppid_")
  awk -v s="$speed" -v b="$before" -v a="$after" -v hz="$hz" \
    'BEGIN{printf "%.0f %.3f\n", s/1048576, (a-b)/hz}'
}

# The same through `ssh -W` with cipher $1: the request goes in on stdin
# (kept open until the answer has ended), the answer out on stdout.
run_ssh() {
  /usr/bin/python3 - "$1" "$2" "$sshport" "$origin" "$tmp/id_ed25519" "$size" "${pin:-}" <<'PY'
import os, resource, subprocess, sys, time
cipher, mac, sshport, origin, key, size, pin = sys.argv[1:8]
cmd = ["ssh", "-F", "/dev/null", "-i", key, "-p", sshport, "-c", cipher, "-m", mac,
       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
       "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
       "-W", "127.0.0.1:" + origin, "root@127.0.0.1"]
if pin:
    cmd = ["taskset", "-c", pin] + cmd
start = time.monotonic()
p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
p.stdin.write(b"GET /big HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
p.stdin.flush()
got = 0
buf = bytearray(1 << 20)
view = memoryview(buf)
fd = p.stdout.fileno()
while True:
    n = os.readv(fd, [view])
    if n == 0:
        break
    got += n
elapsed = time.monotonic() - start
p.stdin.close()
p.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)  # ssh, its only child
cpu = usage.ru_utime + usage.ru_stime
if got < int(size):
    sys.exit("ssh -W gave %d bytes" % got)
print("%.0f %.3f" % (got / elapsed / 1048576, cpu * (1 << 30) / got))
PY
}

printf '1 GiB download, one stream, median of %s taken in turn (MiB/s, client CPU s/GiB)\n' "${ROUNDS:-3}"
printf '  %-32s %7s %7s %9s %7s %6s %5s\n' cipher pandro ssh-W pandroCPU sshCPU speed× load
rounds=${ROUNDS:-3}
for c in ${CIPHERS:-aes128-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr}; do
  mac=hmac-sha2-256-etm@openssh.com
  start_sshd "$c" "$mac"
  start_pandro_ssh
  wait_ports
  curl -s -o /dev/null --socks5-hostname "127.0.0.1:$pport" "http://127.0.0.1:$origin/" || true
  p=() s=()
  for _ in $(seq "$rounds"); do
    p+=("$(run_pandro)")
    s+=("$(run_ssh "$c" "$mac")")
  done
  pm=$(printf '%s\n' "${p[@]}" | awk '{print $1}' | median)
  pc=$(printf '%s\n' "${p[@]}" | awk '{print $2}' | median)
  sm=$(printf '%s\n' "${s[@]}" | awk '{print $1}' | median)
  sc=$(printf '%s\n' "${s[@]}" | awk '{print $2}' | median)
  printf '  %-32s %7s %7s %9s %7s %6.2f %5s\n' "$c" "$pm" "$sm" "$pc" "$sc" \
    "$(awk -v a="$pm" -v b="$sm" 'BEGIN{print a/b}')" "$(load)"
done
