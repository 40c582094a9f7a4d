#!/usr/bin/python3
"""End-to-end: pandro's redirect listener behind an nftables REDIRECT rule.

Two network namespaces made here: a client and a router joined by a veth
pair. The router runs the origin (on an address of its loopback), pandro with
`redir-port`, and a prerouting rule that redirects the client's traffic to
the origin's port onto pandro. curl in the client reaches the origin only
through pandro, which recovers the original destination. Needs root.

usage: redir_e2e.py PATH/TO/pandro
"""
import os
import shutil
import subprocess
import sys
import tempfile
import traceback
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, Procs, check, finish, missing_tools, wait_port  # noqa: E402

ORIGIN_IP, ORIGIN_PORT = "192.0.2.10", 8080
ROUTER_IP, CLIENT_IP = "10.203.0.1", "10.203.0.2"
REDIR_PORT = 7892
ORIGIN = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"redir-origin-ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=10)


def main():
    pandro = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        e2elib.skip("the redirect check needs root (network namespaces, nftables)")
    missing = missing_tools("ip", "nft", "curl", "socat")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    tag = f"{os.getpid() % 100000}"
    client, router = f"pdr-c{tag}", f"pdr-r{tag}"
    tmp = tempfile.mkdtemp(prefix="pandro-redir-")
    log_path = os.path.join(tmp, "pandro.log")
    procs = Procs()
    made = []
    try:
        for ns in (client, router):
            sh("ip", "netns", "add", ns)
            made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", router, "link", "add", "r0", "type", "veth", "peer", "name", "c0",
           "netns", client)
        sh("ip", "-n", router, "addr", "add", f"{ROUTER_IP}/24", "dev", "r0")
        sh("ip", "-n", router, "link", "set", "r0", "up")
        sh("ip", "-n", router, "addr", "add", f"{ORIGIN_IP}/32", "dev", "lo")
        sh("ip", "-n", client, "addr", "add", f"{CLIENT_IP}/24", "dev", "c0")
        sh("ip", "-n", client, "link", "set", "c0", "up")
        sh("ip", "-n", client, "route", "add", "default", "via", ROUTER_IP)
        rules = os.path.join(tmp, "redirect.nft")
        with open(rules, "w") as f:
            f.write(f"""
table ip pandro_redir {{
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    iifname "r0" ip daddr {ORIGIN_IP} tcp dport {ORIGIN_PORT} redirect to :{REDIR_PORT}
  }}
}}
""")
        sh("ip", "netns", "exec", router, "nft", "-f", rules)

        in_router = ["ip", "netns", "exec", router]
        procs.start(in_router + ["/usr/bin/python3", "-c", ORIGIN, ORIGIN_IP, str(ORIGIN_PORT)])
        wait_port(ORIGIN_PORT, host=ORIGIN_IP, netns=router)

        def fetch():
            r = subprocess.run(["ip", "netns", "exec", client, "curl", "-s", "-m", "5",
                                f"http://{ORIGIN_IP}:{ORIGIN_PORT}/"],
                               capture_output=True, text=True, timeout=15)
            return r.stdout

        # With nothing on the redirect port the request cannot get through:
        # the origin is reachable only by way of the rule.
        check("without pandro the redirect goes nowhere", fetch(), "")

        home = os.path.join(tmp, "home")
        os.mkdir(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"""
redir-port: {REDIR_PORT}
allow-lan: true
bind-address: '*'
log-level: info
rules:
  - MATCH,DIRECT
""")
        log = open(log_path, "w")
        core = procs.start(in_router + [pandro, "-d", home], stdout=log)
        wait_port(REDIR_PORT, core, host=ROUTER_IP, netns=router)

        check("curl from the client reaches the origin through pandro", fetch(),
              "redir-origin-ok\n")
        time.sleep(0.2)
        with open(log_path, errors="replace") as f:
            text = f.read()
        check("pandro saw the original destination",
              f"{CLIENT_IP}" in text and f"--> {ORIGIN_IP}:{ORIGIN_PORT}" in text, True)
        check("exit on SIGTERM", Procs.stop(core), 0)
    except Exception:  # noqa: BLE001 - reported as a failure, cleanup still runs
        traceback.print_exc()
        FAILURES.append("unexpected error")
    finally:
        procs.stop_all()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        rc = finish(log_path)
        shutil.rmtree(tmp, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
