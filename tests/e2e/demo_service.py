#!/usr/bin/python3
"""A local demo of the service for trying the application on a machine that
reaches no real one: the fake account API with a demo account whose sign-in
asks for an e-mailed code, a subscription whose servers are SOCKS5 proxies
(microsocks) on loopback, and a delay-test page.

    demo_service.py STATE_DIR [--nodes N] [--quiet]

Writes STATE_DIR/demo.json once everything answers:
  {"api_base", "ca", "control", "test_url", "email", "password", "nodes": {name: port}}
The "e-mail" with the code is printed on standard output when the
application asks for one (and appended to STATE_DIR/mail.txt). The demo is no
real service: it takes any six-digit code. Runs until it is stopped (SIGINT,
SIGTERM) or the process that started it ends; its servers end with it.
"""
import http.server
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE = os.path.join(ROOT, "app", "services", "testing", "fake_account_api.py")
EMAIL = "demo@kelo.example"
PASSWORD = "demo-password"
NODE_NAMES = ["Demo Local A", "Demo Local B", "Demo Local C"]


def masked(email):
    user, _, domain = email.partition("@")
    return user[:1] + "***@" + domain


class Demo:
    def __init__(self, state, nodes=2, quiet=False):
        self.state, self.quiet = state, quiet
        self.procs = []
        self.code = f"{secrets.randbelow(10 ** 6):06d}"
        os.makedirs(state, exist_ok=True)
        self.ports = [e2elib.free_port() for _ in range(6)]
        self.nodes = {name: e2elib.free_port() for name in NODE_NAMES[:max(1, min(nodes, len(NODE_NAMES)))]}

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports[0]}{path}", data=data,
                                     method="POST" if data else "GET")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def script(self, path, body, status=200, raw=False):
        self.control("/script", {"listener": "default", "path": path,
                                 "responses": [{"status": status, "body": body if raw else json.dumps(body)}]})

    def start(self):
        if not shutil.which("microsocks"):
            raise SystemExit("demo service: microsocks is not installed (scripts/deps installs it)")
        fake = subprocess.Popen(["/usr/bin/python3", FAKE, self.state] + [str(p) for p in self.ports],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.procs.append(fake)
        if fake.stdout.readline().strip() != "ready":
            raise SystemExit("demo service: the account API did not start")
        for port in self.nodes.values():
            self.procs.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(port)],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               start_new_session=True))
        for port in self.nodes.values():
            e2elib.wait_port(port, timeout=10)

        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoContent)
        web.daemon_threads = True
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.test_url = f"http://127.0.0.1:{web.server_address[1]}/generate_204"

        base = f"https://127.0.0.1:{self.ports[1]}"
        names = list(self.nodes)
        proxies = "".join(f"  - {{name: {json.dumps(n)}, type: socks5, server: 127.0.0.1, port: {p}}}\n"
                          for n, p in self.nodes.items())
        profile = (f"proxies:\n{proxies}"
                   f"proxy-groups:\n"
                   f"  - {{name: Proxy, type: select, proxies: {json.dumps(names)}}}\n"
                   f"rules:\n  - MATCH,Proxy\n")
        token = secrets.token_hex(8)
        self.script("/sub", profile, raw=True)
        self.script("/api/v1/portal/auth/login", {"data": {"device_verify": "email", "ticket": "demo-ticket",
                                                            "email": masked(EMAIL), "resend_after": 60}})
        self.script("/api/v1/portal/auth/deviceVerify", {"data": {"auth_data": "Bearer demo-" + token}})
        self.script("/api/v1/access/getSubscribe",
                    {"data": {"subscribe_url": f"{base}/sub?token={token}", "u": 0, "d": 0,
                              "transfer_enable": 100 * 1024 ** 3, "expired_at": int(time.time()) + 30 * 86400,
                              "plan": {"name": "Demo"}}})
        self.script("/api/v1/portal/auth/deviceVerify/resend", {"data": {"resend_after": 60}})
        self.script("/api/v1/access/openSubscribe", {"data": True})
        self.script("/api/v1/access/device/trust", {"data": True})
        self.info = {"api_base": base, "ca": os.path.join(self.state, "ca.pem"), "control": self.ports[0],
                     "test_url": self.test_url, "email": EMAIL, "password": PASSWORD, "code": self.code,
                     "nodes": self.nodes}
        tmp = os.path.join(self.state, "demo.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.info, f)
        os.replace(tmp, os.path.join(self.state, "demo.json"))
        threading.Thread(target=self.mail_loop, daemon=True).start()

    def mail_loop(self):
        """Each sign-in that asked for a code, and each resend, gets its
        "e-mail": the demo's code, printed and kept in mail.txt."""
        seen = 0
        while True:
            time.sleep(0.3)
            try:
                got = self.control("/requests?listener=default")
            except OSError:
                return
            logins = [r for r in got if r["path"] in ("/api/v1/portal/auth/login",
                                                      "/api/v1/portal/auth/deviceVerify/resend")]
            for _ in logins[seen:]:
                line = f"demo mail to {EMAIL}: your Kelo sign-in code is {self.code}"
                with open(os.path.join(self.state, "mail.txt"), "a") as f:
                    f.write(line + "\n")
                if not self.quiet:
                    print(line, flush=True)
            seen = len(logins)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        raise SystemExit(__doc__)
    nodes = int(args[args.index("--nodes") + 1]) if "--nodes" in args else 2
    demo = Demo(args[0], nodes, "--quiet" in args)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: (demo.stop(), os._exit(0)))
    try:
        demo.start()
        if not demo.quiet:
            print(f"demo service ready: account API {demo.info['api_base']}", flush=True)
        parent = os.getppid()
        while os.getppid() == parent:
            time.sleep(0.5)
    finally:
        demo.stop()


if __name__ == "__main__":
    main()
