#!/usr/bin/python3
"""End-to-end: groups whose members all come from HTTP proxy providers.

pandro runs from a temporary home with two HTTP providers served by a
loopback subscription server and every connection, the providers' own
downloads included, routed to groups that list nothing but those
providers. While a group has no members it dials through COMPATIBLE, so the
downloads must still get out: the checks cover the providers loading and
showing in the controller, traffic through the loaded group's member (a
microsocks peer), a group whose provider never loads carrying traffic
directly, and COMPATIBLE refusing a connection that comes back to pandro
through itself.

usage: providers_e2e.py PATH/TO/pandro
"""
import http.server
import json
import os
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from api_harness import Harness, closed, free_port, wait_port  # noqa: E402

SECRET = "e2e-providers"
SOCKS_BIND = "127.0.0.5"  # microsocks dials from here: the origin tells it from a direct dial


class Subscription(http.server.ThreadingHTTPServer):
    """Serves one proxy list at /sub.yaml and 404 for anything else;
    remembers every path asked for."""
    daemon_threads = True

    def __init__(self, body):
        self.body = body.encode()
        self.paths = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _SubscriptionHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def asked(self, path):
        with self.lock:
            return path in self.paths


class _SubscriptionHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.paths.append(self.path)
        if self.path != "/sub.yaml":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/yaml")
        self.send_header("Content-Length", str(len(self.server.body)))
        self.end_headers()
        self.wfile.write(self.server.body)

    def log_message(self, *args):
        pass


def connect(sock, port):
    """Sends a CONNECT for 127.0.0.1:port and gives the status line ("" when the
    connection closed first)."""
    sock.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1024)
            if not chunk:
                break
            head += chunk
    except OSError:
        pass
    return head.split(b"\r\n")[0].decode(errors="replace")


def main():
    pandro = os.path.abspath(sys.argv[1])
    for tool in ("curl", "microsocks"):
        if shutil.which(tool) is None:
            e2elib.skip(f"{tool} is not installed")

    h = Harness(budget=45)
    sub = None
    try:
        origin = h.origin()
        side = h.origin()  # reached through the group whose provider never loads
        socks_port = free_port()
        h.start(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port), "-b", SOCKS_BIND],
                socks_port)
        dead_port = free_port()  # an HTTP proxy entry nothing listens on
        sub = Subscription(f"""proxies:
  - {{name: sock, type: socks5, server: 127.0.0.1, port: {socks_port}}}
  - {{name: web, type: http, server: 127.0.0.1, port: {dead_port}}}
""")

        mixed, ctl = free_port(), free_port()
        home = os.path.join(h.tmp, "home")
        os.mkdir(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: "{SECRET}"
log-level: debug
proxy-providers:
  sub:
    type: http
    url: http://127.0.0.1:{sub.port}/sub.yaml
    interval: 3600
  gone:
    type: http
    url: http://127.0.0.1:{sub.port}/missing.yaml
    interval: 3600
proxy-groups:
  - {{name: g, type: select, use: [sub]}}
  - {{name: empty, type: select, use: [gone]}}
rules:
  - DST-PORT,{side.port},empty
  - DST-PORT,{mixed},empty
  - MATCH,g
""")
        log = os.path.join(h.tmp, "pandro.log")
        core = h.start([pandro, "-d", home], log=log)
        wait_port(mixed, core)
        wait_port(ctl, core)
        base = f"http://127.0.0.1:{ctl}"
        auth = ["-H", f"Authorization: Bearer {SECRET}"]

        def api_json(path):
            code, body, _ = h.curl(*auth, base + path)
            try:
                return code, json.loads(body)
            except ValueError:
                return code, {}

        # -- the downloads got out through COMPATIBLE ------------------------------------------
        end = time.monotonic() + 10
        while True:
            code, j = api_json("/providers/proxies")
            providers = j.get("providers", {})
            if providers.get("sub", {}).get("proxies") or time.monotonic() > end:
                break
            time.sleep(0.1)
        got = providers.get("sub", {})
        h.check("sub provider loaded", (code, got.get("vehicleType"),
                                        [p.get("name") for p in got.get("proxies", [])]),
                ("200", "HTTP", ["sock", "web"]))
        h.check("sub provider's proxies keep their types",
                [p.get("type") for p in got.get("proxies", [])], ["Socks5", "Http"])
        h.check("gone provider was asked and stays empty",
                (sub.asked("/missing.yaml"), providers.get("gone", {}).get("proxies")),
                (True, []))

        code, j = api_json("/proxies/COMPATIBLE")
        h.check("COMPATIBLE is a direct outbound of its own type",
                (code, j.get("type"), j.get("udp")), ("200", "Compatible", True))
        code, j = api_json("/proxies/g")
        h.check("group over the loaded provider", (code, j.get("now"), j.get("all")),
                ("200", "sock", ["sock", "web"]))
        code, j = api_json("/proxies/empty")
        h.check("group over the empty provider falls back to COMPATIBLE",
                (code, j.get("now")), ("200", "COMPATIBLE"))

        # -- traffic ---------------------------------------------------------------------------
        proxy = ["-x", f"http://127.0.0.1:{mixed}"]
        h.check("through the provider's member: request",
                h.curl(*proxy, f"http://127.0.0.1:{origin.port}/")[0], "200")
        h.check("through the provider's member: origin sees the peer",
                origin.last_peer(), SOCKS_BIND)
        h.check("through COMPATIBLE: request",
                h.curl(*proxy, f"http://127.0.0.1:{side.port}/")[0], "200")
        h.check("through COMPATIBLE: origin sees a direct dial", side.last_peer(), "127.0.0.1")

        # A tunnel to pandro's own port through COMPATIBLE, then a tunnel inside it to the
        # same port: the inner one arrives from COMPATIBLE's own connection, its dial is
        # refused, and both tunnels close (CONNECT is answered before the dial).
        with socket.create_connection(("127.0.0.1", mixed), timeout=h.left()) as s:
            outer = connect(s, mixed)
            h.check("loop through COMPATIBLE: outer tunnel opens", " 200" in outer, True)
            connect(s, mixed)
            h.check("loop through COMPATIBLE: inner tunnel closes", closed(s, 5), True)
        with open(log, errors="replace") as f:
            h.check("loop through COMPATIBLE: logged",
                    "reject loopback connection" in f.read(), True)
        h.check("pandro still running", core.poll(), None)
    finally:
        if sub is not None:
            sub.shutdown()
            sub.server_close()
        h.close()
    return h.finish()


if __name__ == "__main__":
    sys.exit(main())
