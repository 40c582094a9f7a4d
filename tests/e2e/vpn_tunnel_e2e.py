#!/usr/bin/python3
"""kelo-tunneld end to end, as unprivileged users against the real helper,
a private system bus (dbus-daemon with a system-bus configuration), polkitd
with the tunnel's action and a test rule, and the real core.

Two namespaces joined by a veth pair: "client" runs the helper, "peer" holds
ss-server, dnsmasq and an origin (192.0.2.10) that the client reaches only
through the TUN device and the Shadowsocks node. Users: kelo-e2e-a (polkit
says yes), kelo-e2e-b (yes; a second user), kelo-e2e-c (polkit says no) and
kelo-e2e-d (polkit asks for the password of the administrator kelo-e2e-adm,
through pkttyagent in a tmux pane).

Checks: after a start the origin answers by name with a fake-IP address, the
controller on 9688 lists the connection through the node, the day's
statistics grow; the other users cannot read or stop the tunnel, a refused
one gets the refusal and changes nothing, a malformed request leaves the
tunnel up; a stop leaves no device or rule; with a fake systemd-resolved on
the bus the tunnel's link takes every domain while connected and is reverted
at the stop and when the helper is killed, which also leaves no rule; the
controller secret and the profile never reach the helper's log; while the
agent prompts the caller gets "approval" events (the application's
"needs-approval"), the typed password starts the tunnel, and a cancel during
the prompt ends the start as cancelled without asking again.

    vpn_tunnel_e2e.py KELO_TUNNELD
"""
import fcntl
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, check  # noqa: E402

HELPER = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY = "/usr/bin/python3"  # the Debian interpreter: its dbus and gi modules, readable by the test users
USERS = ("kelo-e2e-a", "kelo-e2e-b", "kelo-e2e-c", "kelo-e2e-d", "kelo-e2e-adm")
# kelo-e2e-d gets polkit's default for the action (an administrator's
# password), and kelo-e2e-adm is the administrator whose password it takes.
ADMIN_PASSWORD = "adm-e2e-Pw-91f3"
ORIGIN_IP, PEER_IP, CLIENT_IP = "192.0.2.10", "10.207.0.1", "10.207.0.2"
NAME = "origin.kelo.test"
OFF_LINK_DNS = "203.0.113.53"
SS_PASSWORD = "ss-e2e-Pw-7c1d"
SECRET = "ctl-e2e-Secret-42aa"
ACTION_FILE = "/usr/share/polkit-1/actions/org.kelo.tunnel.policy"
RULES_FILE = "/etc/polkit-1/rules.d/49-kelo-e2e.rules"
SHARED_LOCK = "/run/lock/kelo-e2e-polkit.lock"
SHARED_USERS = "/run/kelo-e2e-polkit"

ACTION_TEXT = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="org.kelo.tunnel.control">
    <description>Turn the Kelo VPN on or off</description>
    <message>Authentication is required to turn the Kelo VPN on or off</message>
    <defaults>
      <allow_any>auth_admin_keep</allow_any>
      <allow_inactive>auth_admin_keep</allow_inactive>
      <allow_active>auth_admin_keep</allow_active>
    </defaults>
  </action>
</policyconfig>
"""
RULES_TEXT = """polkit.addRule(function(action, subject) {
  if (action.id != "org.kelo.tunnel.control") return;
  if (subject.user == "kelo-e2e-a" || subject.user == "kelo-e2e-b") return polkit.Result.YES;
  if (subject.user == "kelo-e2e-c") return polkit.Result.NO;
});
polkit.addAdminRule(function(action, subject) {
  if (action.id == "org.kelo.tunnel.control") return ["unix-user:kelo-e2e-adm"];
});
"""
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.resolve1"/>
    <allow send_destination="org.freedesktop.resolve1"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
"""
ORIGIN = r"""
import http.server, sys, time
BIG = bytes(range(256)) * (4 * 4096)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        if self.path == "/slow":
            time.sleep(4)
        body = BIG if self.path == "/big" else b"vpn-origin-ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[1], 8080), H).serve_forever()
"""
# Runs as a test user: the helper's socket on stdin and stdout.
RELAY = r"""
import os, socket, sys, threading
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
def down():
    while True:
        d = s.recv(65536)
        if not d:
            break
        sys.stdout.buffer.write(d)
        sys.stdout.buffer.flush()
    os._exit(0)
threading.Thread(target=down, daemon=True).start()
for line in sys.stdin.buffer:
    s.sendall(line)
s.shutdown(socket.SHUT_WR)
threading.Event().wait(5)
"""
# A stand-in for systemd-resolved: records the per-link calls, one JSON line each.
FAKE_RESOLVED = r"""
import json, sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("org.freedesktop.resolve1", bus)
def say(*a):
    print(json.dumps(a), flush=True)
class M(dbus.service.Object):
    @dbus.service.method("org.freedesktop.resolve1.Manager", in_signature="ia(iay)")
    def SetLinkDNS(self, i, addrs):
        say("SetLinkDNS", int(i), [[int(f), ".".join(str(int(b)) for b in a)] for f, a in addrs])
    @dbus.service.method("org.freedesktop.resolve1.Manager", in_signature="ia(sb)")
    def SetLinkDomains(self, i, doms):
        say("SetLinkDomains", int(i), [[str(d), bool(r)] for d, r in doms])
    @dbus.service.method("org.freedesktop.resolve1.Manager", in_signature="ib")
    def SetLinkDefaultRoute(self, i, b):
        say("SetLinkDefaultRoute", int(i), bool(b))
    @dbus.service.method("org.freedesktop.resolve1.Manager", in_signature="i")
    def RevertLink(self, i):
        say("RevertLink", int(i))
    @dbus.service.method("org.freedesktop.resolve1.Manager")
    def FlushCaches(self):
        pass
M(bus, "/org/freedesktop/resolve1")
say("ready")
GLib.MainLoop().run()
"""


def run(*cmd, check_rc=True, **kw):
    r = subprocess.run(list(cmd), capture_output=True, text=True, **kw)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stderr.strip()}")
    return r.stdout


class Lines:
    """A child's output lines, read on a thread; `get` waits up to `timeout`."""

    def __init__(self, stream):
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line)
        self.q.put(None)

    def get(self, timeout=10):
        try:
            return self.q.get(timeout=timeout)
        except queue.Empty:
            return ""


class Client:
    """One connection to the helper as `user`, through the relay."""

    def __init__(self, env, user):
        self.p = subprocess.Popen(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                                   PY, "-c", RELAY, env.socket], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        env.procs.procs.append(self.p)
        self.lines = Lines(self.p.stdout)
        self.events = []
        self.next_id = 1
        self.closed = False

    def send_raw(self, text):
        self.p.stdin.write(text)
        self.p.stdin.flush()

    def call(self, op, timeout=20, **members):
        rid = self.next_id
        self.next_id += 1
        self.send_raw(json.dumps(dict(id=rid, op=op, **members)) + "\n")
        return self.reply(rid, timeout)

    def reply(self, rid, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.lines.get(max(0.1, end - time.monotonic()))
            if line is None:
                self.closed = True
                return None
            if not line:
                continue
            msg = json.loads(line)
            if "event" in msg:
                self.events.append(msg)
            elif msg.get("id") == rid or rid is None:
                return msg
        return {"timeout": True}

    def wait_closed(self, timeout=10):
        end = time.monotonic() + timeout
        while not self.closed and time.monotonic() < end:
            line = self.lines.get(max(0.1, end - time.monotonic()))
            if line is None:
                self.closed = True
            elif line:
                msg = json.loads(line)
                if "event" in msg:
                    self.events.append(msg)
        return self.closed

    def statuses(self):
        return [e["status"] for e in self.events if e.get("event") == "status"]

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass


class Env:
    """Namespaces, bus, polkitd, peers and the helper; `close` undoes them."""

    def __init__(self, procs):
        self.procs = procs
        tag = str(os.getpid())
        self.client, self.peer = f"kvc{tag}", f"kvp{tag}"
        self.dir = tempfile.mkdtemp(prefix="kelo-vpn-e2e-")
        os.chmod(self.dir, 0o755)
        self.socket = os.path.join(self.dir, "tunnel.sock")
        self.bus_path = os.path.join(self.dir, "system_bus_socket")
        self.bus = f"unix:path={self.bus_path}"
        self.state = os.path.join(self.dir, "state")
        self.resources = os.path.join(self.dir, "resources")
        self.helper = None
        self.helper_log = os.path.join(self.dir, "helper.log")
        self.shared = False
        self.netns_dirs = []

    # ---- machine-wide fixtures (users, polkit's action and rule) ----

    def claim_shared(self):
        os.makedirs(SHARED_USERS, exist_ok=True)
        with open(SHARED_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            for u in USERS:
                if subprocess.run(["id", u], capture_output=True).returncode != 0:
                    run("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", u)
                    if u == "kelo-e2e-adm":
                        run("chpasswd", input=f"{u}:{ADMIN_PASSWORD}\n")
            mine = os.listdir(SHARED_USERS)
            if not mine:
                if not os.path.exists(ACTION_FILE):
                    packaged = os.path.join(SOURCE, "packaging", "org.kelo.tunnel.policy")
                    text = open(packaged).read() if os.path.exists(packaged) else ACTION_TEXT
                    with open(ACTION_FILE, "w") as f:
                        f.write(text)
                    open(os.path.join(SHARED_USERS, ".action-ours"), "w").close()
                with open(RULES_FILE, "w") as f:
                    f.write(RULES_TEXT)
            open(os.path.join(SHARED_USERS, str(os.getpid())), "w").close()
            self.shared = True

    def release_shared(self):
        if not self.shared:
            return
        with open(SHARED_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.unlink(os.path.join(SHARED_USERS, str(os.getpid())))
            if not [n for n in os.listdir(SHARED_USERS) if not n.startswith(".")]:
                if os.path.exists(os.path.join(SHARED_USERS, ".action-ours")):
                    os.unlink(ACTION_FILE)
                    os.unlink(os.path.join(SHARED_USERS, ".action-ours"))
                if os.path.exists(RULES_FILE):
                    os.unlink(RULES_FILE)

    # ---- this run's own ----

    def netns_file(self, ns, name, text):
        d = f"/etc/netns/{ns}"
        os.makedirs(d, exist_ok=True)
        if d not in self.netns_dirs:
            self.netns_dirs.append(d)
        with open(os.path.join(d, name), "w") as f:
            f.write(text)

    def up(self):
        self.claim_shared()
        for ns in (self.client, self.peer):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", self.client, "link", "add", "vc", "type", "veth", "peer", "name", "vp",
            "netns", self.peer)
        run("ip", "-n", self.client, "addr", "add", f"{CLIENT_IP}/24", "dev", "vc")
        run("ip", "-n", self.client, "link", "set", "vc", "up")
        run("ip", "-n", self.client, "route", "add", "default", "via", PEER_IP)
        run("ip", "-n", self.peer, "addr", "add", f"{PEER_IP}/24", "dev", "vp")
        run("ip", "-n", self.peer, "addr", "add", f"{ORIGIN_IP}/32", "dev", "lo")
        run("ip", "-n", self.peer, "link", "set", "vp", "up")
        # The origin answers the node only: the client reaches it through
        # the tunnel or not at all.
        nft = ["ip", "netns", "exec", self.peer, "nft"]
        run(*nft, "add", "table", "inet", "e2e")
        run(*nft, "add chain inet e2e in { type filter hook input priority 0 ; }")
        run(*nft, "add", "rule", "inet", "e2e", "in", "ip", "saddr", CLIENT_IP, "ip", "daddr", ORIGIN_IP, "drop")
        # The client's resolver is off its link: its queries take the
        # default route, into the TUN, where the core's hijack answers them
        # (a resolver on the link would be reached past the TUN).
        self.netns_file(self.client, "resolv.conf", f"nameserver {OFF_LINK_DNS}\n")
        self.netns_file(self.peer, "resolv.conf", f"nameserver {PEER_IP}\n")
        self.netns_file(self.peer, "hosts", f"127.0.0.1 localhost\n{ORIGIN_IP} {NAME}\n")
        in_peer = ["ip", "netns", "exec", self.peer]
        self.procs.start(in_peer + ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    f"--listen-address={PEER_IP}", f"--address=/{NAME}/{ORIGIN_IP}",
                                    f"--pid-file={self.dir}/dnsmasq.pid"])
        self.procs.start(in_peer + [PY, "-c", ORIGIN, ORIGIN_IP])
        self.procs.start(in_peer + ["ss-server", "-s", PEER_IP, "-p", "8388", "-k", SS_PASSWORD,
                                    "-m", "aes-256-gcm", "-d", PEER_IP, "-u"])
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONF.format(path=self.bus_path))
        self.procs.start(["dbus-daemon", "--nofork", f"--config-file={self.dir}/bus.conf"])
        wait_for(lambda: os.path.exists(self.bus_path), 5)
        os.chmod(self.bus_path, 0o666)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        pk = self.procs.start(["/usr/lib/polkit-1/polkitd", "--no-debug"], env=env)
        wait_for(lambda: self.bus_has("org.freedesktop.PolicyKit1") or pk.poll() is not None, 10)
        for port, ns in ((8080, self.peer), (8388, self.peer)):
            e2elib.wait_port(port, host=ORIGIN_IP if port == 8080 else PEER_IP, netns=ns)
        self.start_helper()

    def bus_has(self, name):
        r = subprocess.run(["busctl", f"--address={self.bus}", "status", name], capture_output=True)
        return r.returncode == 0

    def start_helper(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        self.helper = subprocess.Popen(
            ["ip", "netns", "exec", self.client, HELPER, "--socket", self.socket, "--state-dir", self.state,
             "--resource-dir", self.resources], stdout=open(self.helper_log, "a"), stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        self.procs.procs.append(self.helper)
        wait_for(lambda: os.path.exists(self.socket), 10)

    def kill_helper(self):
        # The helper alone: its guardian is what the test looks at.
        os.kill(self.helper.pid, signal.SIGKILL)
        self.helper.wait()
        os.unlink(self.socket)

    def in_client(self, *cmd, timeout=20):
        r = subprocess.run(["ip", "netns", "exec", self.client] + list(cmd), capture_output=True, text=True,
                           timeout=timeout)
        return r.stdout

    def rules(self):
        out = self.in_client("ip", "rule") + self.in_client("ip", "-6", "rule")
        return sorted(line.split(":")[0] for line in out.splitlines() if line.strip())

    def routes(self):
        """Every route of every table, IPv4 and IPv6, but the kernel's own
        local and multicast ones."""
        out = self.in_client("ip", "route", "show", "table", "all") + \
            self.in_client("ip", "-6", "route", "show", "table", "all")
        return sorted(line for line in out.splitlines()
                      if line.strip() and not line.startswith(("local ", "broadcast ", "multicast ")))

    def tun_devices(self):
        return [n.rstrip(":") for n in self.in_client("ip", "-o", "link").split() if n.startswith("utun")]

    def close(self):
        if self.helper and self.helper.poll() is None:
            self.helper.terminate()
            try:
                self.helper.wait(10)
            except subprocess.TimeoutExpired:
                self.helper.kill()
        self.procs.stop_all()
        # The guardian outlives the helper for a moment.
        for ns in (self.client, self.peer):
            subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
            for pid in run("ip", "netns", "pids", ns, check_rc=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        for d in self.netns_dirs:
            shutil.rmtree(d, ignore_errors=True)
        self.release_shared()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def tunnel_config():
    return json.dumps({
        "mixed-port": 17890, "mode": "rule", "log-level": "info", "secret": SECRET,
        "proxies": [{"name": "ss", "type": "ss", "server": PEER_IP, "port": 8388, "cipher": "aes-256-gcm",
                     "password": SS_PASSWORD, "udp": True}],
        "proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["DIRECT", "ss"]}],
        "rules": ["MATCH,Proxy"],
        "dns": {"enable": True, "enhanced-mode": "fake-ip", "fake-ip-range": "198.18.0.1/16",
                "nameserver": [PEER_IP]},
    })


RECORD = {"provider": "org.kelo.tunnel", "server": "Kelo", "name": "Kelo", "enabled": True}


def start(c, records="1"):
    return c.call("start", options={"config": tunnel_config(), "selection": json.dumps({"Proxy": "ss"}),
                                    "records": records, "excludedRoutes": json.dumps(["192.168.0.0/16"])})


def day_bytes(c):
    """The sum of every number in today's statistics file."""
    r = c.call("message", text="stats-export:today") or {}

    try:
        files = json.loads(r.get("reply") or "{}")
    except ValueError:
        return -1

    def total(v):
        if isinstance(v, bool):
            return 0
        if isinstance(v, (int, float)):
            return v
        if isinstance(v, dict):
            return sum(total(x) for x in v.values())
        if isinstance(v, list):
            return sum(total(x) for x in v)
        return 0
    return sum(total(json.loads(t)) for t in files.values())


def controller(env, path):
    return env.in_client("curl", "-s", "-m", "3", "-H", f"Authorization: Bearer {SECRET}",
                         f"http://127.0.0.1:9688{path}")


class Agent:
    """polkit's text agent (pkttyagent) for one process of kelo-e2e-d, in a
    tmux pane: its setuid helper reaches polkitd on the standard system-bus
    path only, so the pane runs in a mount namespace where that path is the
    test's bus."""

    def __init__(self, env, pid, tag):
        self.server = f"kva{os.getpid()}"
        self.session = f"agent{tag}"
        fifo = os.path.join(env.dir, f"agent-{tag}.fifo")
        os.mkfifo(fifo)
        inner = (f"mount -t tmpfs tmpfs /run/dbus && touch /run/dbus/system_bus_socket && "
                 f"mount --bind {env.bus_path} /run/dbus/system_bus_socket && "
                 f"exec setpriv --reuid=kelo-e2e-d --regid=kelo-e2e-d --clear-groups env -i PATH=/usr/bin:/bin "
                 f"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket "
                 f"pkttyagent --process {pid} --notify-fd 3 3>{fifo}")
        run("tmux", "-L", self.server, "new-session", "-d", "-s", self.session, "-x", "160", "-y", "40",
            "unshare", "-m", "--propagation", "private", "sh", "-c", inner + "; sleep 30")
        # The agent closes the descriptor once it is registered.
        done = threading.Event()

        def wait():
            with open(fifo) as f:
                f.read()
            done.set()
        threading.Thread(target=wait, daemon=True).start()
        self.registered = done.wait(10)

    def screen(self):
        return run("tmux", "-L", self.server, "capture-pane", "-p", "-t", self.session, check_rc=False)

    def wait_prompt(self, timeout=10):
        return wait_for(lambda: "Password:" in self.screen(), timeout)

    def type(self, text):
        run("tmux", "-L", self.server, "send-keys", "-t", self.session, text, "Enter")

    def close(self):
        subprocess.run(["tmux", "-L", self.server, "kill-session", "-t", self.session], capture_output=True)


def approval(env):
    """The start of a user whom polkit asks for an administrator's password:
    "needs-approval" while the agent prompts, the start once it is typed;
    a second start cancelled during its prompt fails as cancelled, once."""
    d = Client(env, "kelo-e2e-d")
    d.call("status")
    d.call("save-config", record=RECORD)
    agent = Agent(env, d.p.pid, "1")
    try:
        check("approval: the agent registered", agent.registered, True)
        typist = threading.Thread(target=lambda: agent.wait_prompt(15) and agent.type(ADMIN_PASSWORD))
        typist.start()
        r = start(d)
        typist.join()
        check("approval: started once the password is typed", r, {"id": 3, "ok": True})
        approvals = [e["pending"] for e in d.events if e.get("event") == "approval"]
        check("approval: pending while the agent asks, then over", approvals, [True, False])
        check("approval: connecting, then connected", d.statuses()[-2:], [2, 3])
        check("approval: the agent asked for the administrator",
              "kelo-e2e-adm" in agent.screen() and "org.kelo.tunnel.control" in agent.screen(), True)
        # The stop asks again (no session to keep the grant in).
        typist = threading.Thread(target=lambda: wait_for(lambda: agent.screen().count("Password:") >= 2, 15) and
                                  agent.type(ADMIN_PASSWORD))
        typist.start()
        r = d.call("stop")
        typist.join()
        check("approval: stop", r, {"id": 4, "ok": True})
    finally:
        agent.close()

    d2 = Client(env, "kelo-e2e-d")
    agent = Agent(env, d2.p.pid, "2")
    try:
        check("cancel: the agent registered", agent.registered, True)
        d2.send_raw(json.dumps({"id": 1, "op": "start", "options": {"config": tunnel_config()}}) + "\n")
        check("cancel: the agent prompts", agent.wait_prompt(15), True)
        check("cancel: needs-approval", d2.reply(-1, timeout=1) == {"timeout": True} and
              [e["pending"] for e in d2.events if e.get("event") == "approval"], [True])
        d2.send_raw(json.dumps({"id": 2, "op": "cancel-approval"}) + "\n")
        answers = {}
        end = time.monotonic() + 15
        while len(answers) < 2 and time.monotonic() < end:
            m = d2.reply(None, timeout=max(0.1, end - time.monotonic()))
            if not m or m.get("timeout"):
                break
            answers[m.get("id")] = m
        check("cancel: the wait ends as cancelled", (answers.get(1) or {}).get("kind"), "cancelled")
        check("cancel: the cancel is answered", (answers.get(2) or {}).get("ok"), True)
        time.sleep(1)
        check("cancel: asked once, no retry", agent.screen().count("AUTHENTICATING FOR"), 1)
        check("cancel: nothing started", (d2.statuses(), env.tun_devices()), ([], []))
    finally:
        agent.close()
        subprocess.run(["tmux", "-L", f"kva{os.getpid()}", "kill-server"], capture_output=True)
    d.close()
    d2.close()


def body(procs):
    missing = e2elib.missing_tools("dbus-daemon", "ss-server", "dnsmasq", "curl", "setpriv", "busctl", "dig",
                                   "useradd", "chpasswd", "tmux", "pkttyagent", "unshare")
    if not os.path.exists("/usr/lib/polkit-1/polkitd"):
        missing.append("polkitd")
    if subprocess.run([PY, "-c", "import dbus, gi"], capture_output=True).returncode != 0:
        missing.append("python3-dbus and python3-gi")
    if missing:
        e2elib.skip(", ".join(missing) + " missing (scripts/deps installs them)")
    if os.geteuid() != 0:
        e2elib.skip("needs root (namespaces, users, polkitd)")
    env = Env(procs)
    try:
        env.up()
        scenario(env)
    finally:
        log = open(env.helper_log, errors="replace").read() if os.path.exists(env.helper_log) else ""
        check("the secret never reaches the helper's log", SECRET in log, False)
        check("the profile never reaches the helper's log", SS_PASSWORD in log, False)
        if FAILURES:
            sys.stdout.write("\n".join(line for line in log.splitlines() if line.startswith("[tunneld]"))[-3000:])
        env.close()


def scenario(env):
    base_rules, base_routes = env.rules(), env.routes()
    a = Client(env, "kelo-e2e-a")
    check("a: no configuration yet", a.call("status"), {"id": 1, "ok": True, "status": 0})
    check("a: configuration saved", a.call("save-config", record=RECORD)["ok"], True)
    r = start(a)
    check("a: start", r, {"id": 3, "ok": True})
    check("a: connecting, then connected", a.statuses()[-2:] if len(a.statuses()) >= 2 else a.statuses(), [2, 3])

    # Names come from the fake-IP range; the DNS address resolved is given
    # answers them too.
    addr = env.in_client("getent", "hosts", NAME).split()
    check("name from the fake-IP range", bool(addr) and addr[0].startswith("198.18."), True)
    got = env.in_client("dig", "+short", "+time=2", "+tries=1", "@198.18.0.2", NAME).strip()
    check("the tunnel's DNS address answers", got.startswith("198.18."), True)
    before = day_bytes(a)
    check("origin by name through the tunnel", env.in_client("curl", "-s", "-m", "10", f"http://{NAME}:8080/"),
          "vpn-origin-ok\n")
    slow = subprocess.Popen(["ip", "netns", "exec", env.client, "curl", "-s", "-m", "10",
                             f"http://{NAME}:8080/slow"], stdout=subprocess.DEVNULL)
    conns = []
    for _ in range(40):
        try:
            conns = json.loads(controller(env, "/connections") or "{}").get("connections") or []
        except ValueError:
            conns = []
        conns = [c for c in conns if c.get("metadata", {}).get("host") == NAME]
        if conns:
            break
        time.sleep(0.1)
    check("the controller lists the connection through the node", conns[0].get("chains") if conns else None,
          ["ss", "Proxy"])
    slow.wait()
    env.in_client("curl", "-s", "-m", "10", "-o", "/dev/null", f"http://{NAME}:8080/big")
    check("the day's statistics grow", day_bytes(a) > before >= 0, True)

    # Another user sees nothing of it and cannot stop it.
    b = Client(env, "kelo-e2e-b")
    check("b: status is b's own", b.call("status"), {"id": 1, "ok": True, "status": 0})
    check("b: cannot stop a's tunnel", b.call("stop").get("error"), "not permitted: the tunnel belongs to another user")
    check("b: a's tunnel still up after b's stop", a.call("status")["status"], 3)
    check("b: no last error of a's", b.call("last-error").get("ok"), False)
    check("b: messages do not reach a's tunnel", b.call("message", text="stats-export"),
          {"id": 4, "ok": True, "reply": ""})
    b.call("save-config", record=RECORD)
    r = start(b)
    check("b: cannot start over a's tunnel", r.get("error"), "the tunnel is in use by another user")
    r = b.call("load-config", uid=0)
    check("b: cannot act for another uid", r.get("error"), "not permitted: another user's configuration")


    # A malformed request closes its own connection only.
    bad = Client(env, "kelo-e2e-b")
    bad.send_raw('{"id":1,"op":"start","options":{"config":{"nested":1}}}\n')
    r = bad.reply(None)
    check("malformed request: a clear error", bool(r and r.get("ok") is False and r.get("error")), True)
    check("malformed request: connection closed", bad.wait_closed(), True)
    check("malformed request: the tunnel is untouched",
          env.in_client("curl", "-s", "-m", "10", f"http://{NAME}:8080/"), "vpn-origin-ok\n")

    # A stop leaves the machine as it was.
    check("a: stop", a.call("stop")["ok"], True)
    check("a: disconnecting, then disconnected", a.statuses()[-2:], [5, 1])
    check("stop: no TUN device left", env.tun_devices(), [])
    check("stop: no rule left", env.rules(), base_rules)
    check("stop: no route left", env.routes(), base_routes)
    check("stop: the origin is out of reach without the tunnel",
          env.in_client("curl", "-s", "-m", "3", f"http://{ORIGIN_IP}:8080/"), "")

    # polkit's no.
    c = Client(env, "kelo-e2e-c")
    c.call("save-config", record=RECORD)
    r = start(c)
    check("c: refused by polkit", (r.get("ok"), r.get("kind"), bool(r.get("error"))), (False, "refused", True))
    check("c: nothing changed", (c.statuses(), env.tun_devices(), env.rules()), ([], [], base_rules))

    # systemd-resolved on the bus: the tunnel's link takes every domain.
    fake = subprocess.Popen([PY, "-c", FAKE_RESOLVED, env.bus], stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    env.procs.procs.append(fake)
    calls = Lines(fake.stdout)
    check("fake resolved ready", calls.get(10), '["ready"]\n')
    check("a: start with resolved", start(a).get("ok"), True)
    index = int(env.in_client("cat", f"/sys/class/net/{(env.tun_devices() or ['none'])[0]}/ifindex") or 0)
    got = [json.loads(calls.get(5) or "null") for _ in range(3)]
    check("resolved: link DNS, every domain, default route", got,
          [["SetLinkDNS", index, [[2, "198.18.0.2"]]], ["SetLinkDomains", index, [[".", True]]],
           ["SetLinkDefaultRoute", index, True]])
    check("a: stop with resolved", a.call("stop")["ok"], True)
    check("resolved: reverted at the stop", json.loads(calls.get(5) or "null"), ["RevertLink", index])

    # The helper killed mid-connection: its guardian removes the rules and
    # reverts the link.
    check("a: start again", start(a).get("ok"), True)
    index = int(env.in_client("cat", f"/sys/class/net/{(env.tun_devices() or ['none'])[0]}/ifindex") or 0)
    for _ in range(3):
        calls.get(5)
    check("rules while connected", len(env.rules()) > len(base_rules), True)
    env.kill_helper()
    check("killed: the client sees the helper go", a.wait_closed(), True)
    check("killed: no rule left", wait_for(lambda: env.rules() == base_rules, 5), True)
    check("killed: no TUN device left", env.tun_devices(), [])
    check("killed: no route left", env.routes(), base_routes)
    check("killed: resolved reverted", json.loads(calls.get(5) or "null"), ["RevertLink", index])
    env.start_helper()
    a2 = Client(env, "kelo-e2e-a")
    check("a helper started again: disconnected", a2.call("status")["status"], 1)
    approval(env)
    for cl in (a, a2, b, c, bad):
        cl.close()


if __name__ == "__main__":
    sys.exit(e2elib.run(body))
