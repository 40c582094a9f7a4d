#!/usr/bin/python3
"""End-to-end: the bridge's TUN hand-off. A Python host (tun_bridge_host.py,
ctypes) loads libquarl.so in a client namespace, opens a TUN device itself
and hands its descriptor over with startTUN; the core must hand every direct
socket to the host's `protect` (the host marks it, so the core's own traffic
bypasses the TUN), ask `resolve_process` with user id -1, answer DNS sent to
the TUN-side server, and close the device on stopTun. Needs root.

usage: tun_bridge_e2e.py PATH/TO/libquarl.so
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, Procs, check, finish, free_port, missing_tools, wait_port  # noqa: E402

ORIGIN_IP, PEER_IP, CLIENT_IP = "192.0.2.10", "10.207.0.1", "10.207.0.2"
HTTP_PORT = 8080
ORIGIN = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"handoff-ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=10)


def main():
    lib = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        e2elib.skip("the TUN hand-off check needs root (namespaces, TUN devices)")
    missing = missing_tools("ip", "curl", "dig", "socat")
    if missing or not os.path.exists("/dev/net/tun"):
        e2elib.skip(f"{', '.join(missing) or '/dev/net/tun'} missing")
    tag = f"{os.getpid() % 100000}"
    client, peer = f"ptb-c{tag}", f"ptb-p{tag}"
    tmp = tempfile.mkdtemp(prefix="quarl-tun-handoff-")
    procs = Procs()
    made = []
    try:
        for ns in (client, peer):
            sh("ip", "netns", "add", ns)
            made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", peer, "link", "add", "p0", "type", "veth", "peer", "name", "c0",
           "netns", client)
        sh("ip", "-n", peer, "addr", "add", f"{PEER_IP}/24", "dev", "p0")
        sh("ip", "-n", peer, "link", "set", "p0", "up")
        sh("ip", "-n", peer, "addr", "add", f"{ORIGIN_IP}/32", "dev", "lo")
        sh("ip", "-n", client, "addr", "add", f"{CLIENT_IP}/24", "dev", "c0")
        sh("ip", "-n", client, "link", "set", "c0", "up")
        sh("ip", "-n", client, "route", "add", "default", "via", PEER_IP)
        in_peer = ["ip", "netns", "exec", peer]
        procs.start(in_peer + ["/usr/bin/python3", "-c", ORIGIN, ORIGIN_IP, str(HTTP_PORT)])
        wait_port(HTTP_PORT, host=ORIGIN_IP, netns=peer)

        home = os.path.join(tmp, "home")
        os.mkdir(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"""
mixed-port: {free_port()}
log-level: debug
find-process-mode: always
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [{PEER_IP}]
rules:
  - MATCH,DIRECT
""")
        host = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_bridge_host.py")
        r = subprocess.run(["ip", "netns", "exec", client, "/usr/bin/python3", host, lib, home,
                            f"http://{ORIGIN_IP}:{HTTP_PORT}/"],
                           capture_output=True, text=True, timeout=60)
        lines = [ln for ln in r.stdout.splitlines() if ln.startswith("{")]
        if not lines:
            print(r.stdout[-4000:], r.stderr[-4000:])
        seen = json.loads(lines[-1]) if lines else {}
        check("startTUN answers true", seen.get("started"), True)
        check("curl through the host's TUN reaches the origin", seen.get("body"), "handoff-ok\n")
        check("DNS to the TUN-side server is answered with a fake IP",
              seen.get("dig", "").startswith("198.18."), True)
        check("the core's direct sockets were handed to protect", seen.get("protect", 0) > 0, True)
        check("protect could mark them", seen.get("mark_failed"), 0)
        check("resolve_process asked with user id -1 for TCP",
              [6, -1] in (seen.get("resolve") or []), True)
        check("the host object released once, on stopTun", seen.get("released"), [2])
        check("stopTun closed the device", seen.get("device_left"), False)
    except Exception:  # noqa: BLE001 - reported as a failure, cleanup still runs
        traceback.print_exc()
        FAILURES.append("unexpected error")
    finally:
        procs.stop_all()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        rc = finish()
        shutil.rmtree(tmp, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
