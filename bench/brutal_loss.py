#!/usr/bin/python3
"""Measurement: Brutal against adaptive senders under loss. Two network
namespaces joined by a veth pair capped by tc tbf, with 2 % of UDP dropped
by nftables (numgen random on the input hook, both ways). Through our
Hysteria 2 client and server (two pandro, one per namespace) with
`up`/`down` at the cap Brutal must keep at least 0.8 x the cap's goodput;
the same entry without rates (BBR through the congestion hook) and our QUIC
transport's CUBIC (quic_peer) are measured beside it and printed. Hysteria
version 1 the same way: our v1 client (a `hysteria` entry at the cap)
against our v1 test server, which sends with Brutal at the client's receive
rate as a Hysteria server does. Downloads (the server sends) for all,
uploads (the client sends: its own Brutal) for the Hysteria entries. Needs
root. A measurement, not a test: on a loaded machine Brutal lands between
0.73 and 0.97 x (two modes, 0.82 and 0.97, on an idle one); v1's Brutal
between 0.98 and 1.00 x both ways (load 17 to 23). On this path (no added
delay) our BBR and CUBIC hold 0.95 to 1.00 x as well; with DELAY_MS the
round trip is twice that delay, where a loss-driven sender falls behind.
Environment: CAP_MBIT (40), LOSS (2), RATE_MBIT (the cap), DELAY_MS (0).

usage: bench/brutal_loss.py PATH/TO/pandro PATH/TO/quic_peer PATH/TO/hysteria-test-server
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2elib  # noqa: E402
from e2elib import FAILURES, check, finish, missing_tools, wait_port  # noqa: E402

SERVER_IP, CLIENT_IP = "10.206.0.1", "10.206.0.2"
CAP_MBIT = int(os.environ.get("CAP_MBIT", "40"))
LOSS = int(os.environ.get("LOSS", "2"))
# A one-way delay each way (ms); 0: none (the round trip is the veth's own).
DELAY_MS = int(os.environ.get("DELAY_MS", "0"))
SIZE = 24 << 20
# The cap's goodput: the payload share of a full 1252-byte QUIC packet on
# the wire (IPv4 and UDP headers, the short header, the AEAD tag and the
# STREAM frame's own header take about 7.5 %).
GOODPUT = CAP_MBIT * 1e6 / 8 * 0.925


# A TCP sink: reads SIZE bytes from each connection, then answers the count.
SINK = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen()
want = int(sys.argv[3])
while True:
    c, _ = s.accept()
    n = 0
    while n < want:
        b = c.recv(1 << 16)
        if not b:
            break
        n += len(b)
    c.sendall(str(n).encode())
    c.close()
"""

# An upload of SIZE bytes through a SOCKS5 port to the sink: prints the
# count the sink got and the bytes per second until its answer.
UPLOAD = """
import socket, struct, sys, time
port, host, dport, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=120)
s.sendall(b"\\x05\\x01\\x00")
s.recv(2)
s.sendall(b"\\x05\\x01\\x00\\x01" + socket.inet_aton(host) + struct.pack("!H", dport))
s.recv(10)
t0 = time.monotonic()
chunk = bytes(1 << 16)
left = size
while left:
    left -= s.send(chunk[:min(left, len(chunk))])
got = int(s.recv(32) or b"0")
print(got, size / (time.monotonic() - t0))
"""


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=20, **kw)


def main():
    pandro, peer, hy1 = (os.path.abspath(a) for a in sys.argv[1:4])
    if os.geteuid() != 0:
        e2elib.skip("the loss check needs root (network namespaces, nftables, tc)")
    missing = missing_tools("ip", "nft", "tc", "openssl", "curl", "socat")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    tag = f"{os.getpid() % 100000}"
    server, client = f"bls{tag}", f"blc{tag}"
    tmp = tempfile.mkdtemp(prefix="brutal-loss-")
    made, procs = [], []

    def start(ns, cmd, port=None, host=None):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(p)
        if port:
            wait_port(port, p, timeout=15, host=host, netns=ns)
        return p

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
            if DELAY_MS:
                # The same cap behind a one-way delay: netem paces and delays.
                sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "netem",
                   "delay", f"{DELAY_MS}ms", "rate", f"{CAP_MBIT}mbit", "limit", "100000")
            else:
                sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate",
                   f"{CAP_MBIT}mbit", "burst", "32kb", "latency", "100ms")
            sh("ip", "netns", "exec", ns, "nft", "-f", "-", input=f"""table inet brutal_loss {{
  chain input {{
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < {LOSS} drop
  }}
}}
""".encode())
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
           "-addext", "subjectAltName=DNS:localhost")
        www = os.path.join(tmp, "www")
        os.makedirs(www)
        with open(os.path.join(www, "big"), "wb") as f:
            f.truncate(SIZE)
        start(server, ["python3", "-m", "http.server", "8080", "--bind", SERVER_IP, "--directory", www],
              8080, SERVER_IP)
        start(server, ["python3", "-c", SINK, SERVER_IP, "9000", str(SIZE)], 9000, SERVER_IP)
        start(server, [hy1, f"{SERVER_IP}:4435", cert, key, "pw1", "--brutal", "1"])

        srv_home, cli_home = os.path.join(tmp, "server"), os.path.join(tmp, "client")
        os.makedirs(srv_home)
        os.makedirs(cli_home)
        with open(os.path.join(srv_home, "config.yaml"), "w") as f:
            f.write(f"""log-level: warning
mixed-port: 7000
listeners:
  - {{name: hy-in, type: hysteria2, listen: {SERVER_IP}, port: 4433, users: {{u: pw}}}}
rules:
  - MATCH,DIRECT
""")
        rate = "'" + os.environ.get('RATE_MBIT', str(CAP_MBIT)) + " Mbps'"
        with open(os.path.join(cli_home, "config.yaml"), "w") as f:
            f.write(f"""log-level: warning
listeners:
  - {{name: via-brutal, type: mixed, listen: 127.0.0.1, port: 7001, proxy: brutal}}
  - {{name: via-bbr, type: mixed, listen: 127.0.0.1, port: 7002, proxy: bbr}}
  - {{name: via-v1, type: mixed, listen: 127.0.0.1, port: 7003, proxy: v1}}
proxies:
  - {{name: v1, type: hysteria, server: {SERVER_IP}, port: 4435, auth-str: pw1,
     skip-cert-verify: true, up: {rate}, down: {rate}}}
  - {{name: brutal, type: hysteria2, server: {SERVER_IP}, port: 4433, password: pw,
     skip-cert-verify: true, up: {rate}, down: {rate}}}
  - {{name: bbr, type: hysteria2, server: {SERVER_IP}, port: 4433, password: pw,
     skip-cert-verify: true}}
rules:
  - MATCH,DIRECT
""")
        start(server, [pandro, "-d", srv_home], 7000, "127.0.0.1")
        start(client, [pandro, "-d", cli_home], 7001, "127.0.0.1")

        def through(port):
            t0 = time.monotonic()
            r = subprocess.run(["ip", "netns", "exec", client, "curl", "-s", "-o", "/dev/null", "-m", "120",
                                "-w", "%{size_download}", "-x", f"socks5h://127.0.0.1:{port}",
                                f"http://{SERVER_IP}:8080/big"], capture_output=True, text=True)
            secs = time.monotonic() - t0
            got = int(r.stdout or "0")
            return got, got / secs

        def upload(port):
            r = subprocess.run(["ip", "netns", "exec", client, "python3", "-c", UPLOAD, str(port), SERVER_IP,
                                "9000", str(SIZE)], capture_output=True, text=True, timeout=150)
            got = r.stdout.split()
            return (int(got[0]), float(got[1])) if len(got) == 2 else (0, 0.0)

        rates = {}
        for name, port in (("brutal", 7001), ("bbr", 7002), ("v1 brutal", 7003)):
            got, rate_bps = through(port)
            check(f"{name}: whole download", got, SIZE)
            rates[name] = rate_bps
        for name, port in (("brutal", 7001), ("bbr", 7002), ("v1 brutal", 7003)):
            got, rate_bps = upload(port)
            check(f"{name}: whole upload", got, SIZE)
            rates[f"{name} upload"] = rate_bps
        srv = start(server, [peer, "server", f"{SERVER_IP}:4434", cert, key])
        time.sleep(0.3)
        t0 = time.monotonic()
        out = subprocess.run(["ip", "netns", "exec", client, peer, "get", f"{SERVER_IP}:4434", str(SIZE), cert],
                             env=dict(os.environ, QUIC_CC="cubic"), capture_output=True, timeout=150, text=True)
        rates["cubic"] = SIZE / (time.monotonic() - t0)
        got = out.stdout.split()
        check("cubic: whole download", int(got[2]) if len(got) >= 3 else -1, SIZE)
        print(f"     quic_peer: {out.stdout.strip()}", flush=True)
        srv.terminate()
        for name, r in rates.items():
            print(f"     {name}: {r / 1e6:.2f} MB/s = {r / GOODPUT:.2f} x the cap's goodput", flush=True)
        # Our BBR and CUBIC are measured beside it, not judged: on this path
        # our BBR holds the cap through 2 % loss as well.
        for name in ("brutal", "v1 brutal", "v1 brutal upload"):
            check(f"{name} keeps 0.8 x the cap's goodput at {LOSS} % loss", rates[name] >= 0.8 * GOODPUT, True)
    except Exception as e:  # noqa: BLE001
        import traceback
        traceback.print_exc()
        FAILURES.append(f"exception: {e}")
    finally:
        for p in procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, 15)
                    p.wait(timeout=5)
                except Exception:  # noqa: BLE001
                    p.kill()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["rm", "-rf", tmp])
    return finish()


if __name__ == "__main__":
    sys.exit(main())
