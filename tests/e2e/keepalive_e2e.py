#!/usr/bin/python3
"""End-to-end: a kept-alive client connection through pandro's mixed port
answers its later requests as fast as its first, by every road (HTTP
forwarding, CONNECT, SOCKS5). The origin sends each response's head and body
as two pieces, as a server streaming a body does; a proxy that lets Nagle's
algorithm hold the second piece behind the client's delayed ACK makes every
later request wait some 40 ms.

usage: keepalive_e2e.py PATH/TO/pandro
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2elib import FAILURES, TcpServer, free_port, run, start_pandro  # noqa: E402
from keepalive_client import KeptAlive  # noqa: E402

BODY = b"x" * 1024
# Well under the ~40 ms of a delayed ACK, well above a loaded machine's noise.
LIMIT = 0.020
TRIES = 8


class Origin(TcpServer):
    """HTTP/1.1 keep-alive origin: the head first, the body a moment later."""

    def serve(self, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        with c:
            while True:
                while b"\r\n\r\n" not in buf:
                    b = c.recv(65536)
                    if not b:
                        return
                    buf += b
                _, buf = buf.split(b"\r\n\r\n", 1)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY))
                # Two pieces for the proxy to relay, not one it reads whole.
                time.sleep(0.002)
                c.sendall(BODY)


def main():
    pandro = os.path.abspath(sys.argv[1])

    def body(procs):
        origin = Origin()
        mixed = free_port()
        start_pandro(
            procs, pandro, "pandro-keepalive-",
            f"mixed-port: {mixed}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n", mixed)
        for road in ("forward", "connect", "socks5"):
            c = KeptAlive(road, mixed, origin.port, "/f")
            try:
                c.get()
                # The best of a few: one slow answer on a busy machine is
                # noise, a stall on every one is the fault.
                best = min(c.get() for _ in range(TRIES))
            finally:
                c.close()
            ok = best < LIMIT
            print(f"{'ok  ' if ok else 'FAIL'} {road}: later request {best * 1e3:.1f} ms "
                  f"(limit {LIMIT * 1e3:.0f} ms)", flush=True)
            if not ok:
                FAILURES.append(road)

    return run(body)


if __name__ == "__main__":
    sys.exit(main())
