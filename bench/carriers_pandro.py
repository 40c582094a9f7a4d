#!/usr/bin/python3
"""Through pandro: 16 downloads at once over one multiplexing session (each
session protocol) against the same 16 downloads over 16 plain connections.

Two pandro processes on loopback: the inner one serves the carriers and
dials directly; the outer one has a socks5 entry per case, pointing at the
inner one's mixed port, with `smux` on and one carrier at most, or off.
Each case has its own origin port (so rules send it through its entry);
the origin sends its body with sendfile, so it is not what limits the rate.

usage: carriers_pandro.py PATH/TO/pandro [MiB per download]
"""
import concurrent.futures
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2elib import Procs, free_port, start_pandro  # noqa: E402

DOWNLOADS = 16
CASES = (
    ("16 plain connections", None),
    ("smux, one session", "{enabled: true, protocol: smux, max-connections: 1}"),
    ("yamux, one session", "{enabled: true, protocol: yamux, max-connections: 1}"),
    ("h2mux, one session", "{enabled: true, protocol: h2mux, max-connections: 1}"),
)


def origin(path, size):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                sent = 0
                while sent < size:
                    sent += os.sendfile(self.connection.fileno(), f.fileno(), sent, size - sent)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def download(proxy, port):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                        "-m", "120", "-x", f"socks5h://127.0.0.1:{proxy}",
                        f"http://127.0.0.1:{port}/"], capture_output=True, text=True)
    return r.stdout.strip()


def main():
    pandro = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    size = mib << 20
    procs = Procs()
    try:
        with tempfile.NamedTemporaryFile() as blob:
            blob.write(os.urandom(1 << 20) * mib)
            blob.flush()
            inner = free_port()
            start_pandro(procs, pandro, "pandro-bench-inner-",
                         f"mixed-port: {inner}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n",
                         inner)
            ports = [origin(blob.name, size) for _ in CASES]
            outer = free_port()
            entries = "".join(
                f"  - {{name: e{i}, type: socks5, server: 127.0.0.1, port: {inner}"
                + (f", smux: {smux}" if smux else "") + "}\n"
                for i, (_, smux) in enumerate(CASES))
            rules = "".join(f"  - DST-PORT,{p},e{i}\n" for i, p in enumerate(ports))
            start_pandro(procs, pandro, "pandro-bench-outer-",
                         f"mixed-port: {outer}\nlog-level: warning\nproxies:\n{entries}"
                         f"rules:\n{rules}  - MATCH,REJECT\n", outer)
            base = None
            for (name, _), port in zip(CASES, ports):
                download(outer, port)  # carriers up before the clock starts
                start = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(DOWNLOADS) as ex:
                    got = list(ex.map(lambda _: download(outer, port), range(DOWNLOADS)))
                took = time.monotonic() - start
                whole = all(g == f"200 {size}" for g in got)
                rate = DOWNLOADS * mib / took
                base = base or rate
                print(f"{name:22s} {DOWNLOADS} x {mib} MiB in {took:5.2f} s: {rate:6.0f} MiB/s"
                      f"  ratio {rate / base:.2f}{'' if whole else '  (INCOMPLETE)'}",
                      flush=True)
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
