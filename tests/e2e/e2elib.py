"""Shared pieces of the pandro end-to-end scripts: loopback ports, child
processes that are always stopped, and a check that records failures."""
import atexit
import os
import random
import shutil
import signal
import socket
import subprocess
import hashlib
import tempfile
import sys
import threading
import time
import traceback

FAILURES = []


def _below_ephemeral():
    """Ports 10000.. up to the kernel's ephemeral range, or None."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return (10000, min(low, 65536) - 1) if low - 1 > 10000 else None


_RNG = random.SystemRandom()


_PORT_CLAIMS = "/tmp/quarl-test-ports"


def claim_port(port):
    """Test processes running side by side pick from the same range of
    ports: a port picked is claimed for a minute in a directory they all
    share (the C++ tests' FreeLoopbackPort does the same), so no other test
    picks it between the pick and its server's bind. False when another test
    claimed it less than a minute ago."""
    path = os.path.join(_PORT_CLAIMS, str(port))

    def create():
        try:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
            return True
        except FileExistsError:
            return False

    try:
        os.makedirs(_PORT_CLAIMS, exist_ok=True)
        if create():
            return True
    except OSError:
        return True  # no shared place to claim in: the bind check alone
    try:
        if time.time() - os.stat(path).st_mtime < 60:
            return False
        # A stale claim: whoever moves it away first takes the port.
        stale = f"{path}.{os.getpid()}.stale"
        os.rename(path, stale)
        os.unlink(stale)
        return create()
    except OSError:
        return False


def free_port():
    """A loopback port free for both TCP and UDP right now, for a server a
    test starts: pandro's mixed and SOCKS listeners take both. It lies below
    the kernel's ephemeral range, so the outgoing connections and UDP sockets
    of tests running meanwhile cannot take it before the server binds it, and
    it is claimed (claim_port) so that no other test picks it meanwhile."""
    span = _below_ephemeral()
    for _ in range(200):
        want = _RNG.randint(*span) if span else 0
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", want))
            except OSError:
                continue
            p = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", p))
        except OSError:
            continue
        if not span or claim_port(p):
            return p
    raise RuntimeError("no port free for both TCP and UDP")


def wait_port(port, proc=None, timeout=10, host="127.0.0.1", netns=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        if netns:
            ok = subprocess.run(["ip", "netns", "exec", netns, "socat", "-u", "OPEN:/dev/null",
                                 f"TCP:{host}:{port},connect-timeout=0.5"],
                                capture_output=True).returncode == 0
            if ok:
                return
        else:
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                pass
        time.sleep(0.05)
    raise RuntimeError(f"port {port} did not open")


def recv_exact(s, n):
    """n bytes from socket s, or fewer when the peer closes first."""
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def check(name, got, want):
    ok = got == want
    print(f"{'ok  ' if ok else 'FAIL'} {name}: got {got!r}, want {want!r}", flush=True)
    if not ok:
        FAILURES.append(name)


def missing_tools(*tools):
    return [t for t in tools if shutil.which(t) is None]


def in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


SKIPPED = 77  # the e2e tests' SKIP_RETURN_CODE: ctest reports them as skipped


def skip(why):
    """Ends a script whose peer program or privilege is missing: a skip on
    a developer's machine, a failure that names what is missing under CI."""
    if in_ci():
        print(f"FAIL missing under CI: {why}", flush=True)
        sys.exit(1)
    print(f"skipping: {why}", flush=True)
    sys.exit(SKIPPED)


class Procs:
    """Children in their own process groups, stopped in reverse order."""

    def __init__(self):
        self.procs = []
        self.log_path = None  # pandro's log, once start_pandro ran

    def start(self, cmd, port=None, stdout=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(p)
        if port:
            wait_port(port, p)
        return p

    @staticmethod
    def stop(p, sig=signal.SIGTERM):
        """Exit status of p, stopping it first (SIGKILL after 5 s)."""
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        return p.returncode

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


class TcpServer:
    """A loopback TCP server; every connection is handed to `serve` (which
    subclasses write) on a thread of its own."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        raise NotImplementedError


def start_pandro(procs, pandro, prefix, config, port):
    """Starts pandro with `config` as its config.yaml in a new home folder
    (removed when the script ends) and waits for `port`. Returns the home
    folder and pandro's log path."""
    home = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    log_path = os.path.join(home, "pandro.log")
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config)
    procs.start([pandro, "-d", home], port, stdout=open(log_path, "w"))
    procs.log_path = log_path
    return home, log_path


def finish(log_path=None):
    if FAILURES and log_path and os.path.exists(log_path):
        with open(log_path, errors="replace") as f:
            sys.stdout.write(f.read()[-6000:])
    print("failed: " + ", ".join(FAILURES) if FAILURES else "all passed", flush=True)
    return 1 if FAILURES else 0


def run(body):
    """Runs body(procs); an exception is a failure. The children are always
    stopped; the exit code from finish (with pandro's log on failure)."""
    procs = Procs()
    try:
        body(procs)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        procs.stop_all()
    return finish(procs.log_path)


def check_transfers(mixed, entries, blob, host="127.0.0.1"):
    """curl downloads `blob` from and uploads it to each (name, origin port)
    in `entries` (on `host`) through pandro's mixed port (SOCKS5 and HTTP),
    whole."""
    want_hash = hashlib.sha256(blob).hexdigest()
    with tempfile.NamedTemporaryFile() as up:
        up.write(blob)
        up.flush()
        for name, port in entries:
            url = f"http://{host}:{port}/"
            r = subprocess.run(["curl", "-s", "-m", "30", "-x", f"socks5h://127.0.0.1:{mixed}",
                                url], capture_output=True)
            check(f"{name}: {len(blob) >> 20} MB download intact",
                  hashlib.sha256(r.stdout).hexdigest(), want_hash)
            r = subprocess.run(["curl", "-s", "-m", "30", "-x", f"http://127.0.0.1:{mixed}",
                                "--data-binary", f"@{up.name}", url], capture_output=True)
            check(f"{name}: {len(blob) >> 20} MB upload intact", r.stdout.decode(errors="replace"), want_hash)
