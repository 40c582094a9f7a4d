#!/usr/bin/python3
"""End-to-end: pandro from a temporary home, driven by the real curl.

Starts loopback origins (HTTP and TLS), a SOCKS5 peer (microsocks) and an
HTTP peer (tinyproxy), then checks every local protocol on the one mixed
port, a REJECT rule, routing through both peers, authentication after a
reload through the controller, and the controller itself.

usage: proxy_e2e.py PATH/TO/pandro
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import free_port, wait_port  # noqa: E402

DEADLINE = time.monotonic() + 50
FAILURES = []


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.hits = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), OriginHandler)


class OriginHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.hits += 1
        body = b"origin-ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def curl(*args):
    """Status code of one request (000 when it failed) and curl's exit code."""
    left = max(1, int(DEADLINE - time.monotonic()))
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", str(min(8, left)), *args]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.stdout.strip(), r.returncode


def check(name, got, want):
    ok = got == want
    print(f"{'ok  ' if ok else 'FAIL'} {name}: got {got!r}, want {want!r}", flush=True)
    if not ok:
        FAILURES.append(name)


def main():
    pandro = os.path.abspath(sys.argv[1])
    for tool in ("curl", "openssl", "microsocks", "tinyproxy"):
        if shutil.which(tool) is None:
            e2elib.skip(f"{tool} is not installed")
    tmp = tempfile.mkdtemp(prefix="pandro-e2e-")
    procs = []

    def start(cmd, port=None, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        procs.append(p)
        if port:
            wait_port(port, p)
        return p

    def stop(p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    op = origin.server_address[1]
    try:
        # TLS origin.
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        tls_port = free_port()
        start(["openssl", "s_server", "-quiet", "-www", "-accept", str(tls_port),
               "-cert", cert, "-key", key], tls_port, stdin=subprocess.DEVNULL)

        socks_port = free_port()
        microsocks = start(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port)], socks_port)
        tp_port = free_port()
        conf = os.path.join(tmp, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {tp_port}\nListen 127.0.0.1\nTimeout 30\nConnectPort {op}\n")
        tinyproxy = start(["tinyproxy", "-d", "-c", conf], tp_port)

        mixed, ctl = free_port(), free_port()
        # Each peer gets its own destination port so that only the rule
        # decides which one carries a request; port `op` stays DIRECT.
        via_socks_port, via_http_port = free_port(), free_port()
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        profile = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: e2e-secret
log-level: debug
proxies:
  - {{name: socks-peer, type: socks5, server: 127.0.0.1, port: {socks_port}}}
  - {{name: http-peer, type: http, server: 127.0.0.1, port: {tp_port}}}
rules:
  - DOMAIN-SUFFIX,blocked.test,REJECT
  - DOMAIN,via-socks.test,socks-peer
  - DOMAIN,via-http.test,http-peer
  - MATCH,DIRECT
hosts:
  via-socks.test: 127.0.0.1
  via-http.test: 127.0.0.1
"""
        cfg_path = os.path.join(home, "config.yaml")
        with open(cfg_path, "w") as f:
            f.write(profile)
        log = open(os.path.join(tmp, "pandro.log"), "w")
        core = subprocess.Popen([pandro, "-d", home], stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        procs.append(core)
        wait_port(mixed, core)
        wait_port(ctl, core)
        proxy = f"127.0.0.1:{mixed}"
        url = f"http://127.0.0.1:{op}/"

        for name, args in [("http proxy", ["-x", f"http://{proxy}"]),
                           ("http proxy CONNECT", ["-p", "-x", f"http://{proxy}"]),
                           ("socks4", ["--socks4", proxy]),
                           ("socks4a", ["--socks4a", proxy]),
                           ("socks5-hostname", ["--socks5-hostname", proxy])]:
            check(name, curl(*args, url)[0], "200")
        check("CONNECT to TLS origin",
              curl("-k", "-x", f"http://{proxy}", f"https://127.0.0.1:{tls_port}/")[0], "200")
        check("socks5 by name", curl("--socks5-hostname", proxy,
                                     f"http://localhost:{op}/")[0], "200")

        # REJECT: the request fails, the next one still goes through.
        check("REJECT rule", curl("-x", f"http://{proxy}", f"http://blocked.test:{op}/")[0],
              "502")
        check("after REJECT", curl("-x", f"http://{proxy}", url)[0], "200")

        # Through the peers: a request by rule reaches the origin while the
        # peer runs and fails once it is gone.
        for name, host, peer in [("via microsocks", "via-socks.test", microsocks),
                                 ("via tinyproxy", "via-http.test", tinyproxy)]:
            before = origin.hits
            check(name, curl("--socks5-hostname", proxy, f"http://{host}:{op}/")[0], "200")
            check(f"{name} reached origin", origin.hits, before + 1)
            stop(peer)
            code, _ = curl("--socks5-hostname", proxy, f"http://{host}:{op}/")
            check(f"{name} needs the peer", code != "200", True)
        check("DIRECT unaffected by peers", curl("-x", f"http://{proxy}", url)[0], "200")

        # Controller.
        check("controller without secret",
              curl(f"http://127.0.0.1:{ctl}/version")[0], "401")
        req = urllib.request.Request(f"http://127.0.0.1:{ctl}/version",
                                     headers={"Authorization": "Bearer e2e-secret"})
        with urllib.request.urlopen(req, timeout=5) as r:
            check("controller /version", "version" in json.loads(r.read()), True)

        # Reload with users through PUT /configs; the running mixed port asks
        # for credentials from then on.
        with open(cfg_path, "a") as f:
            f.write("authentication:\n  - 'alice:wonder land'\n")
        req = urllib.request.Request(f"http://127.0.0.1:{ctl}/configs", method="PUT", data=b"{}",
                                     headers={"Authorization": "Bearer e2e-secret",
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            check("reload", r.status, 204)
        check("auth: none given", curl("-x", f"http://{proxy}", url)[0], "407")
        check("auth: wrong password",
              curl("-x", f"http://{proxy}", "--proxy-user", "alice:nope", url)[0], "403")
        check("auth: right password",
              curl("-x", f"http://{proxy}", "--proxy-user", "alice:wonder land", url)[0], "200")
        check("auth: socks5 right password",
              curl("-x", f"socks5h://alice:wonder%20land@{proxy}", url)[0], "200")
        check("auth: socks5 none given", curl("--socks5-hostname", proxy, url)[1] != 0, True)

        # Clean stop on SIGTERM.
        core.send_signal(signal.SIGTERM)
        try:
            check("exit on SIGTERM", core.wait(5), 0)
        except subprocess.TimeoutExpired:
            check("exit on SIGTERM", "still running", 0)
    finally:
        for p in reversed(procs):
            stop(p)
        origin.shutdown()
        if FAILURES:
            with open(os.path.join(tmp, "pandro.log")) as f:
                sys.stdout.write(f.read()[-6000:])
        shutil.rmtree(tmp, ignore_errors=True)
    print("failed: " + ", ".join(FAILURES) if FAILURES else "all passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
