#!/usr/bin/python3
"""pandro serves one proxied request and one controller request, then exits
with status 0 on SIGTERM; under the sanitizers its output carries no report
(LeakSanitizer checks at exit, so a leak or a stray thread shows here).

usage: pandro_exit.py PATH/TO/pandro
"""
import http.server
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2elib import FAILURES, check, free_port, wait_port  # noqa: E402


class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *a):
        pass


def ask(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    return out.decode(errors="replace")


def main():
    pandro = sys.argv[1]
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    oport = origin.server_address[1]
    with tempfile.TemporaryDirectory(prefix="pandro-exit-") as home:
        mixed, ctl = free_port(), free_port()
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{ctl}\n"
                    "mode: rule\nrules:\n  - MATCH,DIRECT\n")
        log = open(os.path.join(home, "pandro.log"), "w+")
        core = subprocess.Popen([pandro, "-d", home], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        try:
            wait_port(mixed, core, timeout=60)
            wait_port(ctl, core, timeout=60)
            got = ask(mixed, f"GET http://127.0.0.1:{oport}/ HTTP/1.1\r\n"
                             f"Host: 127.0.0.1:{oport}\r\nConnection: close\r\n\r\n")
            check("proxied request", got.split("\r\n", 1)[0].split(" ")[1:2], ["204"])
            got = ask(ctl, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            check("controller answers /version", '"version"' in got, True)
            core.send_signal(signal.SIGTERM)
            try:
                rc = core.wait(timeout=60)
            except subprocess.TimeoutExpired:
                rc = "still running 60 s after SIGTERM"
            check("exit status on SIGTERM", rc, 0)
        finally:
            if core.poll() is None:
                core.kill()
                core.wait()
            origin.shutdown()
        log.seek(0)
        reports = [l.rstrip() for l in log if "Sanitizer" in l or "runtime error:" in l]
        check("sanitizer reports", reports, [])
        if reports or FAILURES:
            log.seek(0)
            sys.stdout.write(log.read()[-20000:])
    print(f"{0 if FAILURES else 1} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
