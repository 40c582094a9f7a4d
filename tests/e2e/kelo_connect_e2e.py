#!/usr/bin/python3
"""`kelo-headless connect` end to end: the model's connect flow as an
unprivileged user (kelo-e2e-a, inside its own session bus with an unlocked
gnome-keyring) against the real helper, polkitd on a private system bus, the
fake account API and the namespaces of vpn_tunnel_e2e.py (a Shadowsocks node
and an origin the client reaches only through the tunnel).

Checks: sign-in, connect (connecting, connected, the controller answering),
the origin by name through the tunnel, statistics exported; a second
`connect` while connected takes the running tunnel over;
a killed helper reads as "Disconnected: " with the controller's text and
leaves no rule; `disconnect` leaves no device or rule; SIGTERM exits 0.

    kelo_connect_e2e.py KELO_TUNNELD KELO_HEADLESS FAKE_ACCOUNT_API
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, check  # noqa: E402
import vpn_tunnel_e2e as vpn  # noqa: E402

HEADLESS, FAKE = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
USER = "kelo-e2e-a"
EMAIL = "user@example.com"
# The fake account API listens in the client namespace: fixed ports are its own.
CONTROL, API = 18601, 18602


def control(ns, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    args = ["curl", "-s", "-m", "10", f"http://127.0.0.1:{CONTROL}{path}"]
    if data:
        args += ["-H", "Content-Type: application/json", "--data-binary", data.decode()]
    r = subprocess.run(["ip", "netns", "exec", ns] + args, capture_output=True, text=True)
    return json.loads(r.stdout or "{}")


def script(ns, path, status, body):
    control(ns, "/script", {"listener": "default", "path": path,
                            "responses": [{"status": status, "body": json.dumps(body)}]})


class Headless:
    """One kelo-headless run as the test user in the client namespace."""

    def __init__(self, env, home, args, log):
        pw = pwd.getpwnam(USER)
        user_env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CACHE_HOME": os.path.join(home, "cache"), "KELO_TUNNEL_SOCKET": env.socket,
                    "KELO_OFFLINE_CONTROLLER_PORT": "18611"}
        inner = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
                 'exec "$@"')
        cmd = ["ip", "netns", "exec", env.client, "setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}",
               "--clear-groups", "env", "-i"] + [f"{k}={v}" for k, v in user_env.items()] + \
              ["dbus-run-session", "--", "sh", "-c", inner, "sh", HEADLESS] + args
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(log, "a"),
                                  text=True, start_new_session=True)
        env.procs.procs.append(self.p)
        self.lines = vpn.Lines(self.p.stdout)
        self.seen = []

    def send(self, cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()

    def until(self, pred, timeout=30):
        """Reads lines until one satisfies pred; that line, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.lines.get(max(0.1, end - time.monotonic()))
            if line is None:
                return None
            if not line:
                continue
            msg = json.loads(line)
            self.seen.append(msg)
            if pred(msg):
                return msg
        return None

    def statuses(self):
        return [m["status"] for m in self.seen if m.get("event") == "status"]

    def signal_group(self, sig):
        # setpriv and dbus-run-session pass a signal on; the headless itself
        # is found by name among the group's processes.
        out = subprocess.run(["pgrep", "-g", str(self.p.pid), "-x", "kelo-headless"], capture_output=True,
                             text=True).stdout.split()
        for pid in out:
            os.kill(int(pid), sig)
        return bool(out)

    def wait(self, timeout=30):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


def ifindex(env):
    """The TUN device's index: the same device as long as it stays."""
    names = env.tun_devices()
    return int(env.in_client("cat", f"/sys/class/net/{names[0]}/ifindex") or 0) if len(names) == 1 else None


def origin_within(env, seconds):
    """The origin's answer through the tunnel, tried for up to `seconds`."""
    end, got = time.monotonic() + seconds, ""
    while not got and time.monotonic() < end:
        got = env.in_client("curl", "-s", "-m", "3", f"http://{vpn.NAME}:8080/")
    return got


def body(procs):
    missing = e2elib.missing_tools("dbus-daemon", "dbus-run-session", "gnome-keyring-daemon", "ss-server",
                                   "dnsmasq", "curl", "setpriv", "busctl", "useradd", "pgrep")
    if not os.path.exists("/usr/lib/polkit-1/polkitd"):
        missing.append("polkitd")
    if missing:
        e2elib.skip(", ".join(missing) + " missing (scripts/deps installs them)")
    if os.geteuid() != 0:
        e2elib.skip("needs root (namespaces, users, polkitd)")
    env = vpn.Env(procs)
    log = os.path.join(env.dir, "headless.log")
    try:
        env.up()
        scenario(env, log)
    finally:
        helper_log = open(env.helper_log, errors="replace").read() if os.path.exists(env.helper_log) else ""
        if FAILURES:
            sys.stdout.write(helper_log[-3000:])
            if os.path.exists(log):
                sys.stdout.write(open(log, errors="replace").read()[-5000:])
        env.close()


def scenario(env, log):
    uid = pwd.getpwnam(USER).pw_uid
    home = os.path.join(env.dir, "home")
    work = os.path.join(env.dir, "api")
    for d in (home, os.path.join(home, "run")):
        os.makedirs(d, mode=0o700)
        os.chown(d, uid, uid)
    os.makedirs(work, mode=0o755)
    fake = subprocess.Popen(["ip", "netns", "exec", env.client, vpn.PY, FAKE, work, str(CONTROL), str(API)] +
                            [str(p) for p in range(18603, 18607)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, start_new_session=True)
    env.procs.procs.append(fake)
    check("fake account api ready", fake.stdout.readline().strip(), "ready")
    os.chmod(os.path.join(work, "ca.pem"), 0o644)
    base = f"https://127.0.0.1:{API}"
    profile = (f"proxies:\n"
               f"  - {{name: ss, type: ss, server: {vpn.PEER_IP}, port: 8388, cipher: aes-256-gcm, "
               f"password: {vpn.SS_PASSWORD}, udp: true}}\n"
               f"proxy-groups:\n  - {{name: Proxy, type: select, proxies: [ss]}}\n"
               f"rules:\n  - MATCH,Proxy\n")
    control(env.client, "/script", {"listener": "default", "path": "/sub",
                                    "responses": [{"status": 200, "body": profile}]})
    script(env.client, "/api/v1/portal/auth/login", 200, {"data": {"auth_data": "token-1"}})
    script(env.client, "/api/v1/access/getSubscribe", 200,
           {"data": {"subscribe_url": f"{base}/sub?token=s3cret", "transfer_enable": 1000}})
    script(env.client, "/api/v1/access/openSubscribe", 200, {"data": True})
    script(env.client, "/api/v1/access/device/trust", 200, {"data": True})
    opts = ["--api-base", base, "--ca", os.path.join(work, "ca.pem"), "--test-url", f"http://{vpn.NAME}:8080/"]

    h = Headless(env, home, opts + ["sign-in", EMAIL], log)
    h.p.stdin.write("password-1\n")
    h.p.stdin.flush()
    check("signed in", h.until(lambda m: "event" in m), {"event": "signed-in"})
    check("sign-in exit", h.wait(), 0)

    base_rules = env.rules()
    h = Headless(env, home, opts + ["connect"], log)
    got = h.until(lambda m: m.get("event") in ("connected", "error"), 60) or {}
    check("connect: the tunnel's controller answers", (got.get("event"), isinstance(got.get("ms"), int)),
          ("connected", True))
    check("connect: connecting, then connected", h.statuses()[-2:], ["connecting", "connected"])
    check("connect: the origin by name through the tunnel",
          env.in_client("curl", "-s", "-m", "10", f"http://{vpn.NAME}:8080/"), "vpn-origin-ok\n")
    check("connect: a TUN device", len(env.tun_devices()), 1)
    tun_index = ifindex(env)
    h.send(["records", True])
    check("records on", h.until(lambda m: "ok" in m), {"ok": True})
    # That reloads the tunnel's core, which keeps its TUN device and routes.
    check("a reload while connected keeps the tunnel",
          (ifindex(env), origin_within(env, 15)),
          (tun_index, "vpn-origin-ok\n"))
    env.in_client("curl", "-s", "-m", "10", "-o", "/dev/null", f"http://{vpn.NAME}:8080/big")
    h.send(["stats-export"])
    stats = (h.until(lambda m: "stats" in m) or {}).get("stats")
    day = json.loads(next(iter(stats.values()))) if isinstance(stats, dict) and stats else {}
    check("stats-export: today's downloads counted", sum(h.get("d", 0) for h in day.get("hours", [])) > 4 << 20,
          True)

    # A second run while connected takes the running tunnel over; leaving,
    # it takes the tunnel down, and the first run follows.
    again = Headless(env, home, opts + ["connect"], log)
    got = again.until(lambda m: m.get("event") in ("connected", "error"), 60) or {}
    check("a second run: takes the tunnel over", got.get("event"), "connected")
    check("a second run: the same tunnel, still carrying traffic",
          (ifindex(env), "disconnecting" in h.statuses(),
           # The run reloads the core once its profile fetch is done, and a
           # query in flight then is lost: a few tries.
           origin_within(env, 15)), (tun_index, False, "vpn-origin-ok\n"))
    again.p.stdin.close()
    check("the second run leaves on end of input", again.wait(), 0)
    check("the first run follows", (h.until(lambda m: m.get("status") == "disconnected", 20) or {}).get("status"),
          "disconnected")
    check("a stop is no disconnect error", [m for m in h.seen if m.get("event") == "error"], [])
    h.p.stdin.close()
    check("the first run leaves on end of input", h.wait(), 0)
    check("end of input: no TUN device left", env.tun_devices(), [])
    check("end of input: no rule left", env.rules(), base_rules)

    # The helper dies under a connected tunnel.
    h = Headless(env, home, opts + ["connect"], log)
    check("reconnect", (h.until(lambda m: m.get("event") in ("connected", "error"), 60) or {}).get("event"),
          "connected")
    # Commands are read once the start is over: killed before its answer
    # came, the helper would fail the start itself (and its one retry).
    h.send(["groups"])
    check("connected: groups", isinstance((h.until(lambda m: "groups" in m) or {}).get("groups"), list), True)
    env.kill_helper()
    # A reload under way then fails first (its error is shown until this one).
    err = h.until(lambda m: m.get("event") == "error" and m["message"].startswith("Disconnected: "), 20)
    check("killed helper: Disconnected: and the controller's text",
          (err or {}).get("message") or [m for m in h.seen if m.get("event") == "error"],
          "Disconnected: The VPN helper stopped unexpectedly.")
    check("killed helper: disconnected", h.statuses()[-1:], ["disconnected"])
    check("killed helper: no rule left", vpn.wait_for(lambda: env.rules() == base_rules, 5), True)
    check("killed helper: no TUN device left", env.tun_devices(), [])
    env.start_helper()
    h.p.stdin.close()
    h.wait()

    # disconnect, and SIGTERM.
    h = Headless(env, home, opts + ["connect"], log)
    check("connect again", (h.until(lambda m: m.get("event") in ("connected", "error"), 60) or {}).get("event"),
          "connected")
    h.send(["disconnect"])
    check("disconnect", h.until(lambda m: "ok" in m), {"ok": True})
    h.until(lambda m: m.get("status") == "disconnected", 10)
    check("disconnect: disconnected", h.statuses()[-1:], ["disconnected"])
    check("disconnect: no TUN device left", env.tun_devices(), [])
    check("disconnect: no rule left", env.rules(), base_rules)
    h.send(["quit"])
    h.wait()
    h = Headless(env, home, opts + ["connect"], log)
    check("connect for SIGTERM", (h.until(lambda m: m.get("event") in ("connected", "error"), 60) or {})
          .get("event"), "connected")
    check("SIGTERM sent", h.signal_group(signal.SIGTERM), True)
    check("SIGTERM: exit 0", h.wait(), 0)
    h.until(lambda m: False, 5)  # the lines written before the exit
    check("SIGTERM: disconnected", h.statuses()[-1:], ["disconnected"])
    check("SIGTERM: no TUN device left", env.tun_devices(), [])
    helper_log = open(env.helper_log, errors="replace").read()
    check("the subscription's password never reaches the helper's log", vpn.SS_PASSWORD in helper_log, False)


if __name__ == "__main__":
    sys.exit(e2elib.run(body))
