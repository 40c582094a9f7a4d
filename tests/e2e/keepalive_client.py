"""One kept-alive HTTP/1.1 connection that times each request, directly or
through a proxy: SOCKS5, HTTP CONNECT or HTTP forwarding (absolute URL and
"Proxy-Connection: keep-alive").

As a module: `KeptAlive(road, proxy, origin, path)` and `.get()` returning
the seconds one request took. As a script (used by bench/latency.sh):

  keepalive_client.py ORIGIN_PORT PATH COUNT NAME:ROAD:PROXY_PORT...
    ROAD: direct | socks5 | connect | forward. COUNT requests on each
    connection, taken in turn; prints "NAME median p99" (µs) per connection.
"""
import random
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
    origin_port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    clients, times = {}, {}
    for spec in sys.argv[4:]:
        name, road, port = spec.split(":")
        times[name] = []
        try:
            clients[name] = KeptAlive(road, int(port), origin_port, path)
        except Exception as e:  # one broken road must not cost the others
            print(f"{name}: {e}", file=sys.stderr)

    order = list(clients)
    # A road right after another one's request is woken faster or slower
    # than the one before it (which processes last ran, and where): in a
    # fixed order one proxy always followed the same neighbour, which moved
    # its median by up to 15%. Each round takes the roads in a new order.
    shuffle = random.Random(1).shuffle

    def each():
        shuffle(order)
        for name in order:
            c = clients.get(name)
            if c is None:
                continue
            try:
                yield name, c.get()
            except Exception as e:
                print(f"{name}: {e}", file=sys.stderr)
                c.close()
                del clients[name]
                times[name] = []

    for _ in range(20):  # warm up the connections and both ends' caches
        list(each())
    # Round robin, so that the load of a busy machine weighs on every road
    # alike instead of on whichever ran in a bad second.
    for _ in range(count):
        for name, t in each():
            times[name].append(t)
    for name, t in times.items():
        if name in clients:
            clients[name].close()
        t.sort()
        if not t:
            print(f"{name} 0 0")
            continue
        p99 = t[min(len(t) - 1, int(len(t) * 0.99))]
        print(f"{name} {t[len(t) // 2] * 1e6:.0f} {p99 * 1e6:.0f}")


if __name__ == "__main__":
    main()
