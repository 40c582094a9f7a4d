"""Shared pieces of the pandro end-to-end scripts: loopback ports, child
processes that are always stopped, and a check that records failures."""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import threading
import time

FAILURES = []


def free_port():
    """A port free for both TCP and UDP on 127.0.0.1: pandro's mixed and
    SOCKS listeners take both, and a UDP socket another test holds on a
    port picked for TCP alone would make its listener fail."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            p = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", p))
            return p
        except OSError:
            continue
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


def check(name, got, want):
    ok = got == want
    print(f"{'ok  ' if ok else 'FAIL'} {name}: got {got!r}, want {want!r}", flush=True)
    if not ok:
        FAILURES.append(name)


def missing_tools(*tools):
    return [t for t in tools if shutil.which(t) is None]


class Procs:
    """Children in their own process groups, stopped in reverse order."""

    def __init__(self):
        self.procs = []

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
    return home, log_path


def finish(log_path=None):
    if FAILURES and log_path and os.path.exists(log_path):
        with open(log_path, errors="replace") as f:
            sys.stdout.write(f.read()[-6000:])
    print("failed: " + ", ".join(FAILURES) if FAILURES else "all passed", flush=True)
    return 1 if FAILURES else 0
