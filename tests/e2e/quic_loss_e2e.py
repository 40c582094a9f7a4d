#!/usr/bin/python3
"""End-to-end: our QUIC client and server across two network namespaces
joined by a veth pair, with packet loss made by nftables (numgen random on
the input hook, both ways) and a rate cap (tc tbf): every byte of a download
arrives for 0 %, 1 % and 5 % loss, and each congestion controller by name
completes its transfer. Needs root.

usage: quic_loss_e2e.py PATH/TO/quic_peer
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, check, finish, missing_tools  # noqa: E402

SERVER_IP, CLIENT_IP = "10.205.0.1", "10.205.0.2"
SIZE = 4 << 20
CASES = [("", 0), ("", 1), ("", 5)] + [(cc, 1) for cc in
                                         ("cubic", "new_reno", "bbr", "bbr_vell_v1", "bbr_vell_v2")]


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=20, **kw)


def set_loss(ns, percent):
    rules = "flush ruleset\n"
    if percent:
        rules += f"""table inet quic_loss {{
  chain input {{
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < {percent} drop
  }}
}}
"""
    sh("ip", "netns", "exec", ns, "nft", "-f", "-", input=rules.encode())


def main():
    peer = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        e2elib.skip("the loss check needs root (network namespaces, nftables, tc)")
    missing = missing_tools("ip", "nft", "tc", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    tag = f"{os.getpid() % 100000}"
    server, client = f"qls{tag}", f"qlc{tag}"
    tmp = tempfile.mkdtemp(prefix="quic-loss-")
    made = []
    procs = []
    try:
        for ns in (server, client):
            sh("ip", "netns", "add", ns)
            made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", server, "link", "add", "s0", "type", "veth", "peer", "name", "c0", "netns", client)
        sh("ip", "-n", server, "addr", "add", f"{SERVER_IP}/24", "dev", "s0")
        sh("ip", "-n", client, "addr", "add", f"{CLIENT_IP}/24", "dev", "c0")
        for ns, dev in ((server, "s0"), (client, "c0")):
            sh("ip", "-n", ns, "link", "set", dev, "up")
            sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "200mbit",
               "burst", "64kb", "latency", "50ms")
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
           "-addext", "subjectAltName=DNS:localhost")
        for cc, loss in CASES:
            for ns in (server, client):
                set_loss(ns, loss)
            env = dict(os.environ, QUIC_CC=cc)
            srv = subprocess.Popen(["ip", "netns", "exec", server, peer, "server", f"{SERVER_IP}:4433", cert, key],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(srv)
            try:
                out = subprocess.run(["ip", "netns", "exec", client, peer, "get", f"{SERVER_IP}:4433", str(SIZE),
                                      cert], env=env, capture_output=True, timeout=120, text=True)
                got = out.stdout.split()
                received = int(got[2]) if len(got) >= 3 else -1
                print(f"     {cc or 'default'} {loss}% loss: {out.stdout.strip()} {out.stderr.strip()}", flush=True)
                check(f"{cc or 'default'} at {loss}% loss: bytes", received, SIZE)
            finally:
                srv.terminate()
                srv.wait(timeout=10)
    except Exception as e:  # noqa: BLE001
        import traceback
        traceback.print_exc()
        FAILURES.append(f"exception: {e}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["rm", "-rf", tmp])
    return finish()


if __name__ == "__main__":
    sys.exit(main())
