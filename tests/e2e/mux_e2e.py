#!/usr/bin/python3
"""End-to-end: a proxy entry with `smux` enabled carries many connections
over a few carrier connections. Two pandro processes: the outer one has one
socks5 or http entry with multiplexing on per case (protocols, padding,
statistic), each one's server being the inner pandro's mixed port behind a
counting TCP relay of its own, and routes each case's origin port to its
entry; the inner one serves the multiplexing carriers and dials directly. curl goes
through the outer one, one request at a time and many at once, and a large
body must arrive whole; SOCKS5 UDP datagrams to a loopback echo travel in
the multiplexing session too (even behind an http entry).

usage: mux_e2e.py PATH/TO/pandro
"""
import concurrent.futures
import hashlib
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2elib import TcpServer, check, free_port, recv_exact, run, start_pandro  # noqa: E402

BIG = bytes((i * 7 + i // 251) & 0xFF for i in range(3 * 1024 * 1024 + 17))


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), OriginHandler)


class OriginHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = BIG if self.path == "/big" else f"hello {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class CountingRelay(TcpServer):
    """Forwards every connection to `target` and counts them."""

    def __init__(self, target):
        self.target = target
        self.count = 0
        self.lock = threading.Lock()
        super().__init__()

    def serve(self, c):
        with self.lock:
            self.count += 1
        try:
            up = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            c.close()
            return

        def pipe(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            finally:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        t = threading.Thread(target=pipe, args=(up, c), daemon=True)
        t.start()
        pipe(c, up)
        t.join()
        c.close()
        up.close()


class UdpEcho:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            data, peer = self.sock.recvfrom(65535)
            self.sock.sendto(b"echo:" + data, peer)


def socks5_udp(port, echo_port, payloads):
    """Replies (payload only) to each datagram sent through a SOCKS5 UDP
    association on `port` to the echo; None for a lost one."""
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    try:
        c.sendall(b"\x05\x01\x00")
        assert recv_exact(c, 2) == b"\x05\x00"
        c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00")
        head = recv_exact(c, 4)
        assert head[:2] == b"\x05\x00" and head[3] == 1, head
        recv_exact(c, 4)
        (rport,) = struct.unpack(">H", recv_exact(c, 2))
        header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port)
        out = []
        for p in payloads:
            u.sendto(header + p, ("127.0.0.1", rport))
            try:
                data, _ = u.recvfrom(65535)
                out.append(data[len(header):] if data.startswith(header) else data)
            except socket.timeout:
                out.append(None)
        return out
    finally:
        u.close()
        c.close()


def curl(port, url, out="/dev/null"):
    r = subprocess.run(["curl", "-s", "-o", out, "-w", "%{http_code}", "-m", "20",
                        "-x", f"socks5h://127.0.0.1:{port}", url],
                       capture_output=True, text=True)
    return r.stdout.strip()


CASES = (
    ("socks5", "socks5", "{enabled: true, protocol: smux}"),
    ("http", "http", "{enabled: true, protocol: smux}"),
    ("socks5 padded", "socks5", "{enabled: true, protocol: smux, padding: true}"),
    ("socks5 yamux", "socks5", "{enabled: true, protocol: yamux, statistic: true}"),
    # No protocol: HTTP/2 framing.
    ("socks5 default", "socks5", "{enabled: true}"),
    ("http h2mux padded", "http", "{enabled: true, protocol: h2mux, padding: true}"),
)


class Case:
    """One proxy entry of the outer pandro with its own relay to the inner
    one, and its own origin and UDP echo so that rules by destination port
    send each case's traffic through its entry."""

    def __init__(self, i, name, entry_type, smux, inner_port):
        self.name, self.smux, self.entry_name = name, smux, f"e{i}"
        self.relay = CountingRelay(inner_port)
        self.origin = Origin()
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.echo = UdpEcho()
        self.entry = (f"  - {{name: e{i}, type: {entry_type}, server: 127.0.0.1,"
                      f" port: {self.relay.port}, smux: {smux}}}\n")
        self.rules = (f"  - DST-PORT,{self.origin.server_address[1]},e{i}\n"
                      f"  - DST-PORT,{self.echo.port},e{i}\n")


def run_case(case, outer_port, ctl, tmp):
    name, relay = case.name, case.relay
    base = f"http://127.0.0.1:{case.origin.server_address[1]}"

    codes = [curl(outer_port, f"{base}/seq{i}") for i in range(6)]
    check(f"{name}: requests one at a time", codes, ["200"] * 6)
    check(f"{name}: one carrier for requests one at a time", relay.count, 1)

    with concurrent.futures.ThreadPoolExecutor(24) as ex:
        codes = list(ex.map(lambda i: curl(outer_port, f"{base}/par{i}"), range(24)))
    check(f"{name}: requests at once", codes, ["200"] * 24)
    # Eight streams per carrier before another is opened: 24 at once need
    # at most three more, however the requests overlap.
    check(f"{name}: few carriers for 30 requests ({relay.count})", 1 <= relay.count <= 4, True)

    out = os.path.join(tmp, "big.out")
    check(f"{name}: large body", curl(outer_port, f"{base}/big", out), "200")
    with open(out, "rb") as f:
        got = f.read()
    check(f"{name}: large body intact",
          hashlib.sha256(got).hexdigest(), hashlib.sha256(BIG).hexdigest())

    carriers = relay.count
    payloads = [b"one", b"two" * 500, b"three"]
    check(f"{name}: UDP through the session", socks5_udp(outer_port, case.echo.port, payloads),
          [b"echo:" + p for p in payloads])
    check(f"{name}: UDP took no new carrier", relay.count, carriers)

    # Carriers are listed beside the proxied connections only with
    # `statistic`.
    with urllib.request.urlopen(f"http://127.0.0.1:{ctl}/connections", timeout=5) as r:
        conns = json.load(r).get("connections") or []
    listed = sum(1 for c in conns if c["metadata"].get("host") == "sp.mux.sing-box.arpa"
                 and c["chains"][-1] == case.entry_name)
    want = carriers if "statistic: true" in case.smux else 0
    check(f"{name}: carriers listed", listed, want)


def main():
    pandro = os.path.abspath(sys.argv[1])

    def body(procs):
        inner_port = free_port()
        start_pandro(procs, pandro, "pandro-mux-inner-",
                     f"mixed-port: {inner_port}\nlog-level: debug\nrules:\n  - MATCH,DIRECT\n",
                     inner_port)
        cases = [Case(i, *c, inner_port) for i, c in enumerate(CASES)]
        outer_port = free_port()
        ctl = free_port()
        config = (f"mixed-port: {outer_port}\nlog-level: debug\n"
                  f"external-controller: 127.0.0.1:{ctl}\n"
                  "proxies:\n" + "".join(c.entry for c in cases) +
                  "rules:\n" + "".join(c.rules for c in cases) + "  - MATCH,REJECT\n")
        home, _ = start_pandro(procs, pandro, "pandro-mux-outer-", config, outer_port)
        for c in cases:
            run_case(c, outer_port, ctl, home)

    return run(body)


if __name__ == "__main__":
    sys.exit(main())
