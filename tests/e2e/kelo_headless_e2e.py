#!/usr/bin/python3
"""kelo-headless end to end, inside a private session bus whose Secret
Service is an unlocked gnome-keyring: e-mail-code sign-in against the fake
account API, `run` with the offline core, a server chosen and delays tested
through a microsocks node, a restart that restores the session and the
choice, and the full sign-out.

    kelo_headless_e2e.py KELO_HEADLESS FAKE_ACCOUNT_API
"""
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import check  # noqa: E402

HEADLESS, FAKE = sys.argv[1], sys.argv[2]
EMAIL = "user@example.com"


def reexec_inside_keyring():
    """Runs this script again in dbus-run-session with gnome-keyring; 77 skips."""
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "microsocks"):
        if not shutil.which(tool):
            e2elib.skip(f"{tool} is missing (scripts/deps installs it)")
    home = tempfile.mkdtemp(prefix="kelo-e2e-")
    try:
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        env = dict(os.environ, KELO_E2E_INNER="1", HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"))
        inner = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
                 'exec /usr/bin/python3 "$0" "$1" "$2"')
        rc = subprocess.run(["dbus-run-session", "--", "sh", "-c", inner, os.path.abspath(__file__),
                             HEADLESS, FAKE], env=env).returncode
        if rc == e2elib.SKIPPED:
            e2elib.skip("gnome-keyring-daemon did not start a Secret Service")
        return rc
    finally:
        shutil.rmtree(home, ignore_errors=True)


class Check204(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def control(port, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="POST" if data else "GET")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"{}")


def script(ctl, path, status, body):
    control(ctl, "/script", {"listener": "default", "path": path,
                             "responses": [{"status": status, "body": json.dumps(body)}]})


class Headless:
    """One kelo-headless run; JSON lines in and out."""

    def __init__(self, args, env):
        self.p = subprocess.Popen([HEADLESS] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True, start_new_session=True)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def read(self):
        line = self.p.stdout.readline()
        return json.loads(line) if line else None

    def ask(self, cmd):
        self.send(json.dumps(cmd))
        return self.read()

    def close(self, timeout=30):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None


def body(procs):
    work = tempfile.mkdtemp(prefix="kelo-fake-")
    ports = [e2elib.free_port() for _ in range(6)]
    fake = subprocess.Popen(["/usr/bin/python3", FAKE, work] + [str(p) for p in ports],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
    procs.procs.append(fake)
    check("fake account api ready", fake.stdout.readline().strip(), "ready")
    ctl, default = ports[0], ports[1]
    base = f"https://127.0.0.1:{default}"

    socks = e2elib.free_port()
    procs.start(["microsocks", "-i", "127.0.0.1", "-p", str(socks)], socks)
    dead = e2elib.free_port()  # nothing listens here
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Check204)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    test_url = f"http://127.0.0.1:{web.server_address[1]}/generate_204"

    profile = (f"proxies:\n"
               f"  - {{name: node-a, type: socks5, server: 127.0.0.1, port: {socks}}}\n"
               f"  - {{name: node-b, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
               f"proxy-groups:\n  - {{name: Proxy, type: select, proxies: [node-a, node-b]}}\n"
               f"rules:\n  - MATCH,Proxy\n")
    control(ctl, "/script", {"listener": "default", "path": "/sub",
                             "responses": [{"status": 200, "body": profile}]})
    script(ctl, "/api/v1/portal/auth/login", 200,
           {"data": {"device_verify": "email", "ticket": "tk-1", "email": "u***@example.com"}})
    script(ctl, "/api/v1/portal/auth/deviceVerify", 200, {"data": {"auth_data": "token-1"}})
    script(ctl, "/api/v1/access/getSubscribe", 200,
           {"data": {"subscribe_url": f"{base}/sub?token=s3cret", "transfer_enable": 1000}})
    script(ctl, "/api/v1/access/openSubscribe", 200, {"data": True})
    script(ctl, "/api/v1/access/device/trust", 200, {"data": True})

    offline_port = e2elib.free_port()
    env = dict(os.environ, KELO_OFFLINE_CONTROLLER_PORT=str(offline_port),
               KELO_TUNNEL_CONTROLLER_PORT=str(e2elib.free_port()))
    opts = ["--api-base", base, "--ca", os.path.join(work, "ca.pem"), "--test-url", test_url]

    # Sign-in with an e-mailed code.
    h = Headless(opts + ["sign-in", EMAIL], env)
    h.send("password-1")
    check("code step", h.read(), {"event": "code", "kind": "email", "masked": "u***@example.com"})
    h.send("123456")
    check("signed in", h.read(), {"event": "signed-in"})
    check("sign-in exit", h.close(), 0)
    got = control(ctl, "/requests?listener=default")
    verify = [r for r in got if r["path"] == "/api/v1/portal/auth/deviceVerify"]
    check("code sent", json.loads(verify[0]["body"]).get("code") if verify else None, "123456")
    check("device trusted", any(r["path"] == "/api/v1/access/device/trust" for r in got), True)
    check("tagged profile fetched", any(r["path"] == "/sub?token=s3cret&flag=tags" for r in got), True)

    data = os.environ.get("XDG_DATA_HOME")
    prof = os.path.join(data, "kelo", "profile.yaml")
    check("profile.yaml 0600", stat.S_IMODE(os.stat(prof).st_mode) if os.path.exists(prof) else None, 0o600)

    # Run: the offline core, a choice and two delay tests.
    h = Headless(opts + ["run"], env)
    ev = h.read() or {}
    check("core running", (ev.get("event"), ev.get("port"), isinstance(ev.get("ms"), int)),
          ("core-running", offline_port, True))
    groups = (h.ask(["groups"]) or {}).get("groups", [])
    proxy = [g for g in groups if g["name"] == "Proxy"]
    check("groups", proxy[0]["all"] if proxy else None, ["node-a", "node-b"])
    check("select node-b", h.ask(["select", "node-b"]), {"ok": True})
    d = h.ask(["delay", "node-a"]) or {}
    check("delay through microsocks", isinstance(d.get("delay"), int), True)
    check("delay of a dead node", h.ask(["delay", "node-b"]), {"delay": None})
    check("unknown group refused", h.ask(["select", "node-a", "Nope"]), {"ok": False})
    # A custom rule reloads the running core; the choice is pushed back.
    check("rule added", h.ask(["add-rule", "DOMAIN", "example.com", "DIRECT", True]), {"error": None})
    bad = h.ask(["add-rule", "NOT-A-TYPE", "x", "DIRECT", False]) or {}
    check("bad rule refused", isinstance(bad.get("error"), str), True)
    groups = (h.ask(["groups"]) or {}).get("groups", [])
    proxy = [g for g in groups if g["name"] == "Proxy"]
    check("choice kept over the reload", proxy[0]["now"] if proxy else None, "node-b")
    cfg = os.path.join(data, "kelo", "offline-core", "config.yaml")
    check("offline config.yaml 0600", stat.S_IMODE(os.stat(cfg).st_mode) if os.path.exists(cfg) else None, 0o600)
    # The offline core's bearer is its own and never stored in the settings.
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "kelo", "settings.json")) as f:
        settings = f.read()
    with open(cfg) as f:
        offline_cfg = json.loads(f.read())
    offline_secret = offline_cfg.get("secret", "")
    check("rule in the rewritten configuration", "example.com" in json.dumps(offline_cfg.get("rules")), True)
    check("offline secret not stored", bool(offline_secret) and offline_secret not in settings, True)
    check("run quits", h.ask(["quit"]), None)
    check("run exit", h.close(), 0)

    # A restart restores the session and the choice.
    h = Headless(opts + ["run"], env)
    ev = h.read() or {}
    check("core running again", ev.get("event"), "core-running")
    groups = (h.ask(["groups"]) or {}).get("groups", [])
    proxy = [g for g in groups if g["name"] == "Proxy"]
    check("choice restored", proxy[0]["now"] if proxy else None, "node-b")
    check("restart exit on end of input", h.close(), 0)

    # The full sign-out forgets the session and the cached profile.
    h = Headless(opts + ["sign-out"], env)
    check("signed out", h.read(), {"event": "signed-out"})
    check("sign-out exit", h.close(), 0)
    check("profile.yaml removed", os.path.exists(prof), False)
    h = Headless(opts + ["run"], env)
    ev = h.read() or {}
    check("run without session", ev.get("event"), "error")
    check("run without session exit", h.close(), 1)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if not os.environ.get("KELO_E2E_INNER"):
        sys.exit(reexec_inside_keyring())
    sys.exit(e2elib.run(body))
