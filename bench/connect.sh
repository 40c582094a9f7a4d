#!/bin/sh
# The VPN's connect time (start request to the first byte through the
# tunnel, median of five) and its download rate through the TUN device
# against the same node through the core's mixed port, in one run, with the
# real helper, polkitd and a Shadowsocks node in namespaces (root).
#   bench/connect.sh [BUILD_DIR]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
[ "$(id -u)" = 0 ] || { echo "needs root (namespaces, users, polkitd)"; exit 1; }
# CPUS: a taskset list to pin the run to (default: not pinned).
exec ${CPUS:+taskset -c "$CPUS"} /usr/bin/python3 "$here/connect.py" "$build/app/tunneld/kelo-tunneld"
