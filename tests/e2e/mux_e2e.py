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

With the Go peer (tests/interop/mux, the reference smux, yamux and HTTP/2
libraries behind a SOCKS5 and HTTP CONNECT front) the same cases run with
the peer in place of the inner pandro, for each protocol with and without
padding, and the peer's client runs against the inner pandro's server
role (TCP and UDP streams through either front).

usage: mux_e2e.py PATH/TO/pandro [PATH/TO/mux_peer]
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
import time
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
    """Forwards every connection to `target` and counts them; keeps the
    first bytes each way of the first connection."""

    def __init__(self, target):
        self.target = target
        self.count = 0
        self.lock = threading.Lock()
        self.first = []  # per connection: its first bytes "up" and "down"
        super().__init__()

    def serve(self, c):
        with self.lock:
            self.count += 1
            first = {"up": b"", "down": b""}
            self.first.append(first)
        try:
            up = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            c.close()
            return

        def pipe(a, b, way):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    if len(first[way]) < 4096:
                        first[way] += d[:4096]
                    b.sendall(d)
            except OSError:
                pass
            finally:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        t = threading.Thread(target=pipe, args=(up, c, "down"), daemon=True)
        t.start()
        pipe(c, up, "up")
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
    got = socks5_udp(outer_port, case.echo.port, payloads)
    check(f"{name}: UDP through the session (sizes {[len(g) if g else None for g in got]})",
          got == [b"echo:" + p for p in payloads], True)
    check(f"{name}: UDP took no new carrier", relay.count, carriers)

    # Carriers are listed beside the proxied connections only with
    # `statistic`.
    with urllib.request.urlopen(f"http://127.0.0.1:{ctl}/connections", timeout=5) as r:
        conns = json.load(r).get("connections") or []
    listed = sum(1 for c in conns if c["metadata"].get("host") == "sp.mux.sing-box.arpa"
                 and c["chains"][-1] == case.entry_name)
    want = carriers if "statistic: true" in case.smux else 0
    check(f"{name}: carriers listed", listed, want)


# Against the Go peer: each protocol, each front, with and without padding.
GO_CASES = (
    ("go smux", "socks5", "{enabled: true, protocol: smux}"),
    ("go smux padded", "http", "{enabled: true, protocol: smux, padding: true}"),
    ("go yamux", "http", "{enabled: true, protocol: yamux}"),
    ("go yamux padded", "socks5", "{enabled: true, protocol: yamux, padding: true}"),
    ("go h2mux", "socks5", "{enabled: true, protocol: h2mux}"),
    ("go h2mux padded", "http", "{enabled: true, protocol: h2mux, padding: true}"),
)


def idle_then_reuse(case, outer_port):
    """A quiet carrier stays up: the peer pings yamux sessions every 200 ms
    and must get answers; smux and HTTP/2 sessions send nothing at all."""
    carriers = case.relay.count
    time.sleep(1.5)
    base = f"http://127.0.0.1:{case.origin.server_address[1]}"
    check(f"{case.name}: request after 1.5 s quiet", curl(outer_port, f"{base}/late"), "200")
    check(f"{case.name}: quiet carrier kept", case.relay.count, carriers)


def go_client_cases(peer, inner_port, origin, echo):
    """The peer's client through each front of the inner pandro: eight TCP
    streams and one UDP stream on one carrier, per protocol and padding."""
    relay = CountingRelay(inner_port)
    for protocol in ("smux", "yamux", "h2mux"):
        for padding in (False, True):
            for front in ("socks5", "http"):
                name = f"go client {protocol}{' padded' if padding else ''} via {front}"
                cmd = [peer, "client", "-proxy", str(relay.port), "-front", front,
                       "-protocol", protocol, "-http", f"127.0.0.1:{origin}",
                       "-udp", f"127.0.0.1:{echo}", "-streams", "8"]
                if padding:
                    cmd.append("-padding")
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
                check(name, (r.returncode, r.stdout.strip()), (0, "ok"))
                if r.returncode != 0:
                    print(r.stderr[-2000:], flush=True)
    return relay


def report_wire(yamux_case, relay_client):
    """What the reference libraries put on the wire, printed for the notes:
    the first frames of the Go smux and yamux clients (behind a SOCKS5
    request of 30 bytes and the 2-byte preface) and the first frames the Go
    yamux server sends (behind the CONNECT answer)."""
    socks = 3 + 4 + 1 + len("sp.mux.sing-box.arpa") + 2
    for i, name, size in ((0, "smux", 8), (4, "yamux", 12)):
        up = relay_client.first[i]["up"] if len(relay_client.first) > i else b""
        frames = up[socks + 2:socks + 2 + size]
        # Stream ids of every opening frame in the recorded bytes.
        ids, k = [], socks + 2
        while k + size <= len(up):
            if name == "smux":
                cmd, length, sid = up[k + 1], int.from_bytes(up[k + 2:k + 4], "little"), \
                    int.from_bytes(up[k + 4:k + 8], "little")
                opening = cmd == 0
            else:
                flags, sid = int.from_bytes(up[k + 2:k + 4], "big"), \
                    int.from_bytes(up[k + 4:k + 8], "big")
                length = int.from_bytes(up[k + 8:k + 12], "big") if up[k + 1] == 0 else 0
                opening = flags & 1 == 1
            if opening:
                ids.append(sid)
            k += size + length
        print(f"observed: Go {name} client preface {up[socks:socks + 2].hex()}, first frame "
              f"{frames.hex()}, opening ids {sorted(ids)}", flush=True)
    for conn in yamux_case.relay.first[:1]:
        down = conn["down"]
        at = down.find(b"\r\n\r\n") + 4
        frames = down[at:at + 36]
        print("observed: Go yamux server first frames "
              + " ".join(frames[k:k + 12].hex() for k in range(0, len(frames), 12)), flush=True)
        pings = [down[k:k + 12].hex() for k in range(at, len(down) - 11, 12)
                 if down[k:k + 4] == b"\x00\x02\x00\x01"]
        print(f"observed: Go yamux server pings {pings[:2]}", flush=True)


def main():
    pandro = os.path.abspath(sys.argv[1])
    peer = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None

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
        if not peer:
            return
        check("Go peer built", os.access(peer, os.X_OK), True)

        # The Go peer as the server of the outer pandro's entries.
        go_port = free_port()
        procs.start([peer, "server", "-listen", str(go_port), "-yamux-keepalive", "200ms"],
                    go_port)
        go_cases = [Case(len(cases) + i, *c, go_port) for i, c in enumerate(GO_CASES)]
        ctl2 = free_port()
        outer2 = free_port()
        config = (f"mixed-port: {outer2}\nlog-level: debug\n"
                  f"external-controller: 127.0.0.1:{ctl2}\n"
                  "proxies:\n" + "".join(c.entry for c in go_cases) +
                  "rules:\n" + "".join(c.rules for c in go_cases) + "  - MATCH,REJECT\n")
        home2, _ = start_pandro(procs, pandro, "pandro-mux-go-", config, outer2)
        for c in go_cases:
            run_case(c, outer2, ctl2, home2)
            idle_then_reuse(c, outer2)

        # The Go peer as the client of the inner pandro's server role.
        relay = go_client_cases(peer, inner_port, cases[0].origin.server_address[1],
                                cases[0].echo.port)
        report_wire(go_cases[2], relay)

    return run(body)


if __name__ == "__main__":
    sys.exit(main())
