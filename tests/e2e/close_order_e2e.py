#!/usr/bin/python3
"""End-to-end: who closes a forwarded request's upstream connection first.

A client that will not keep its connection to pandro's HTTP port (it says
"Connection: close", or speaks HTTP/1.0 without keep-alive) gets its answer
and loses the connection; pandro forwards the close request to the origin
and leaves the first close to it, so the upstream connection's TIME_WAIT
stays with the origin instead of on one of pandro's ephemeral ports (where
it slows every later dial under connection churn). A kept-alive client's
request does not ask the origin to close, and an origin that ignores the
request is closed by pandro a moment later.

usage: close_order_e2e.py PATH/TO/pandro
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2elib import TcpServer, check, free_port, run, start_pandro  # noqa: E402

# /proc/net/tcp states of an end that closed first.
CLOSED_FIRST = {"04": "FIN_WAIT1", "05": "FIN_WAIT2", "06": "TIME_WAIT", "0B": "CLOSING"}


def tcp_state(local, remote):
    """State (hex text) of the IPv4 socket with these ends, or None."""
    def hexaddr(a):
        ip, port = a
        return "%s:%04X" % (socket.inet_aton(ip)[::-1].hex().upper(), port)
    want = (hexaddr(local), hexaddr(remote))
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if (cols[1], cols[2]) == want:
                return cols[3]
    return None


class Origin(TcpServer):
    """Answers one request per connection. For a request that asks for the
    close it closes first when the path is /close; under /ignore it keeps the
    connection open. Then it waits for pandro's close and records what the
    request said and the state of pandro's end at that moment."""

    def __init__(self):
        self.seen = {}  # path -> (asked to close, pandro's end closed first, EOF came)
        self.done = {}
        self.lock = threading.Lock()
        super().__init__()

    def serve(self, c):
        with c:
            ends = (c.getpeername(), c.getsockname())  # pandro's end, ours
            head = b""
            while b"\r\n\r\n" not in head:
                b = c.recv(65536)
                if not b:
                    return
                head += b
            path = head.split(b" ")[1].decode()
            asked = b"\r\nconnection: close\r\n" in head.lower()
            closing = asked and path == "/close"
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n%s\r\nok"
                      % (b"Connection: close\r\n" if closing else b""))
            if closing:
                c.shutdown(socket.SHUT_WR)
            c.settimeout(10)
            eof = False
            try:
                while c.recv(4096):
                    pass
                eof = True
            except OSError:
                pass
            # pandro has closed its end by now: its state tells who went first.
            state = tcp_state(*ends)
            with self.lock:
                self.seen[path] = (asked, state in CLOSED_FIRST, eof)
                self.done.setdefault(path, threading.Event()).set()

    def wait(self, path, timeout=15):
        with self.lock:
            ev = self.done.setdefault(path, threading.Event())
        ev.wait(timeout)
        with self.lock:
            return self.seen.get(path)


def fetch(port, request):
    """Sends one request; the whole answer once pandro closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                return out
            out += b
            if b"\r\n\r\nok" in out and b"keep-alive" in out.lower():
                return out  # a kept-alive answer: pandro keeps the connection


def main():
    pandro = os.path.abspath(sys.argv[1])

    def body(procs):
        origin = Origin()
        http = free_port()
        start_pandro(
            procs, pandro, "pandro-close-order-",
            f"port: {http}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n", http)
        o = f"127.0.0.1:{origin.port}"
        # (case, path, request, asked to close, pandro's end closed first)
        cases = [
            ("HTTP/1.1 Connection: close", "/close",
             f"GET http://{o}/close HTTP/1.1\r\nHost: {o}\r\nConnection: close\r\n\r\n",
             True, False),
            ("HTTP/1.0", "/close",
             f"GET http://{o}/close HTTP/1.0\r\nHost: {o}\r\n\r\n", True, False),
            ("kept alive", "/keep",
             f"GET http://{o}/keep HTTP/1.1\r\nHost: {o}\r\n"
             "Proxy-Connection: keep-alive\r\n\r\n", False, None),
            # pandro gives up waiting and closes the connection itself.
            ("origin ignores the close", "/ignore",
             f"GET http://{o}/ignore HTTP/1.1\r\nHost: {o}\r\nConnection: close\r\n\r\n",
             True, True),
        ]
        for name, path, request, asked, first in cases:
            with origin.lock:
                origin.seen.pop(path, None)
                origin.done.pop(path, None)
            answer = fetch(http, request.encode())
            check(f"{name}: answer", answer.startswith(b"HTTP/1.") and answer.endswith(b"ok"),
                  True)
            got = origin.wait(path)
            if got is None:
                check(f"{name}: origin saw pandro close", False, True)
                continue
            check(f"{name}: origin asked to close", got[0], asked)
            check(f"{name}: pandro closed", got[2], True)
            if first is not None:
                check(f"{name}: pandro's end closed first", got[1], first)

    return run(body)


if __name__ == "__main__":
    sys.exit(main())
