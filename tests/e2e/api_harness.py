"""Shared pieces of the controller and geodata end-to-end checks: ports,
processes that are always stopped, loopback origins that remember who
called, curl, and a pass/fail tally.
"""
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2elib import free_port, wait_port  # noqa: E402,F401


def closed(sock, wait=3.0):
    """Whether the peer closed the socket within `wait` seconds."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def send_body(handler, body, status=200):
    """Answers a request of `handler` with `body` and its length."""
    handler.send_response(status)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def geodata_tools_missing(*tools):
    """Why checks that build geodata fixtures cannot run here, or None: the
    named programs and the MaxMind DB writer must be installed."""
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if subprocess.run(["perl", "-MMaxMind::DB::Writer::Tree", "-e", "1"],
                      capture_output=True).returncode != 0:
        return "libmaxmind-db-writer-perl is not installed"
    return None


class Origin(http.server.ThreadingHTTPServer):
    """HTTP origin on one loopback address: "/gen204" answers 204, anything
    else 200 with the body "origin-ok"; every request's peer address is kept,
    so a check can tell which outbound carried it."""
    daemon_threads = True

    def __init__(self, host="127.0.0.1"):
        self.peers = []
        self.lock = threading.Lock()
        super().__init__((host, 0), _OriginHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def last_peer(self):
        with self.lock:
            return self.peers[-1] if self.peers else None


class _OriginHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.peers.append(self.client_address[0])
        if self.path.startswith("/gen204"):
            self.send_response(204)
            self.end_headers()
            return
        send_body(self, b"origin-ok\n")

    def log_message(self, *args):
        pass


class Harness:
    def __init__(self, budget=50):
        self.deadline = time.monotonic() + budget
        self.failures = []
        self.procs = []
        self.origins = []
        self.tmp = tempfile.mkdtemp(prefix="pandro-api-e2e-")
        self.logs = []

    # -- processes ---------------------------------------------------------------------------
    def start(self, cmd, port=None, log=None, **kw):
        out = open(log, "w") if log else subprocess.DEVNULL
        if log:
            self.logs.append(log)
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT if log else out,
                             stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(p)
        if port:
            wait_port(port, p)
        return p

    @staticmethod
    def stop(p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def origin(self, host="127.0.0.1"):
        o = Origin(host)
        self.origins.append(o)
        return o

    def close(self):
        for p in reversed(self.procs):
            self.stop(p)
        for o in self.origins:
            o.shutdown()
            o.server_close()
        if self.failures:
            for log in self.logs:
                try:
                    with open(log, errors="replace") as f:
                        sys.stdout.write(f"---- {os.path.basename(log)} (tail)\n")
                        sys.stdout.write(f.read()[-5000:])
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def finish(self):
        print("failed: " + ", ".join(self.failures) if self.failures else "all passed")
        return 1 if self.failures else 0

    # -- checks ------------------------------------------------------------------------------
    def left(self, cap=8):
        return max(1, min(cap, int(self.deadline - time.monotonic())))

    def curl(self, *args, timeout=None):
        """(status, body, headers text) of one request; status "000" when it failed."""
        hdr = os.path.join(self.tmp, "curl-headers")
        cmd = ["curl", "-s", "-D", hdr, "-o", "-", "-w", "\n%{http_code}",
               "-m", str(timeout or self.left()), *args]
        r = subprocess.run(cmd, capture_output=True, text=True)
        body, _, code = r.stdout.rpartition("\n")
        try:
            with open(hdr) as f:
                headers = f.read()
            os.unlink(hdr)
        except OSError:
            headers = ""
        return code.strip(), body, headers

    def check(self, name, got, want):
        ok = got == want
        print(f"{'ok  ' if ok else 'FAIL'} {name}: got {got!r}, want {want!r}", flush=True)
        if not ok:
            self.failures.append(name)
        return ok

    def xcheck(self, name, got, want, why):
        """A check that fails for a known, reported fault (`why`): it does not fail the run,
        and says so loudly once it passes, so that the mark gets removed."""
        ok = got == want
        tag = "XPASS (drop the expected-failure mark)" if ok else "XFAIL"
        print(f"{tag} {name}: got {got!r}, want {want!r} [{why}]", flush=True)
        return ok
