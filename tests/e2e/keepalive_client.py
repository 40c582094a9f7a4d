"""One kept-alive HTTP/1.1 connection that times each request, directly or
through a proxy: SOCKS5, HTTP CONNECT or HTTP forwarding (absolute URL and
"Proxy-Connection: keep-alive").

As a module: `KeptAlive(road, proxy, origin, path)` and `.get()` returning
the seconds one request took. As a script (used by bench/latency.sh):

  keepalive_client.py ROAD PROXY_PORT ORIGIN_PORT PATH COUNT
    ROAD: direct | socks5 | connect | forward; prints "median p99" in µs.
"""
import socket
import struct
import sys
import time


class KeptAlive:
    def __init__(self, road, proxy_port, origin_port, path, host="127.0.0.1", timeout=10):
        self.road = road
        self.host, self.origin_port = host, origin_port
        self.origin = f"{host}:{origin_port}"
        self.addr = (host, origin_port if road == "direct" else proxy_port)
        self.timeout = timeout
        if road == "forward":
            target = f"http://{self.origin}{path}"
            extra = "Proxy-Connection: keep-alive\r\n"
        else:
            target, extra = path, ""
        self.request = (f"GET {target} HTTP/1.1\r\nHost: {self.origin}\r\n{extra}"
                        "User-Agent: keepalive-client\r\nAccept: */*\r\n\r\n").encode()
        self._connect()

    def _connect(self):
        self.sock = socket.create_connection(self.addr, timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        if self.road == "socks5":
            self._socks5()
        elif self.road == "connect":
            self.sock.sendall(f"CONNECT {self.origin} HTTP/1.1\r\nHost: {self.origin}\r\n\r\n"
                              .encode())
            status = self._head()[0]
            if b" 200 " not in status + b" ":
                raise RuntimeError(f"CONNECT refused: {status!r}")

    def close(self):
        if self.sock:
            self.sock.close()

    def _recv(self):
        b = self.sock.recv(65536)
        if not b:
            raise EOFError("connection closed")
        self.buf += b

    def _take(self, n):
        while len(self.buf) < n:
            self._recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _socks5(self):
        self.sock.sendall(b"\x05\x01\x00")
        if self._take(2) != b"\x05\x00":
            raise RuntimeError("SOCKS5 method refused")
        self.sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(self.host) +
                          struct.pack(">H", self.origin_port))
        rep = self._take(4)
        if rep[1] != 0:
            raise RuntimeError(f"SOCKS5 connect refused: {rep[1]}")
        addr_len = {1: 4, 4: 16}.get(rep[3])
        if addr_len is None:
            addr_len = self._take(1)[0]
        self._take(addr_len + 2)  # bound address and port

    def _head(self):
        while b"\r\n\r\n" not in self.buf:
            self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.split(b"\r\n")

    def get(self):
        """Seconds from sending one request to holding its whole response.
        A server that closes after each response (as some forward proxies
        do) is dialled again for the next one, inside that one's time."""
        start = time.perf_counter()
        if self.sock is None:
            self._connect()
        try:
            self.sock.sendall(self.request)
            lines = self._head()
        except (ConnectionError, EOFError):
            # Closed between responses without saying so: a browser would
            # dial again and resend, and so do we, inside this request's time.
            if self.buf or self.road not in ("direct", "forward"):
                raise
            self.close()
            self._connect()
            self.sock.sendall(self.request)
            lines = self._head()
        status = lines[0].split(b" ")
        if len(status) < 2 or not status[1].startswith(b"2"):
            raise RuntimeError(f"answer {lines[0]!r}")
        length, closing = None, status[0] == b"HTTP/1.0"
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            k, v = k.strip().lower(), v.strip().lower()
            if k == b"content-length":
                length = int(v)
            elif k in (b"connection", b"proxy-connection"):
                closing = v == b"close"
        if length is None:
            raise RuntimeError("answer without Content-Length")
        self._take(length)
        if closing:
            self.close()
            self.sock = None
        return time.perf_counter() - start


def main():
    road, proxy_port, origin_port, path, count = sys.argv[1:6]
    c = KeptAlive(road, int(proxy_port), int(origin_port), path)
    for _ in range(20):  # warm up the connection and both ends' caches
        c.get()
    times = sorted(c.get() for _ in range(int(count)))
    c.close()
    median = times[len(times) // 2]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{median * 1e6:.0f} {p99 * 1e6:.0f}")


if __name__ == "__main__":
    main()
