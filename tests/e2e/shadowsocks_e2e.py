#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through Shadowsocks entries.

Starts ss-server (aes-256-gcm, a black box) and ss-test-server
(2022-blake3-aes-128-gcm, plus one with UDP over TCP), ss-server behind
obfs-server (http, tls) and behind ss-v2ray-plugin (plain and TLS), a
loopback HTTP origin per entry and UDP echoes; pandro routes each origin
port through one entry. curl moves 4 MB each way through every entry
intact; SOCKS5 UDP datagrams come back through the datagram and the
UDP-over-TCP paths.

usage: shadowsocks_e2e.py PATH/TO/pandro PATH/TO/ss-test-server
"""
import atexit
import hashlib
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    start_pandro)

SIZE = 4 * 1024 * 1024
BLOB = bytes((i * 131 + (i >> 10)) & 0xFF for i in range(SIZE))
PSK = "AAECAwQFBgcICQoLDA0ODw=="


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        self.wfile.write(BLOB)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        left = n
        while left:
            chunk = self.rfile.read(min(65536, left))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        body = h.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def udp_echo():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))

    def loop():
        while True:
            data, addr = s.recvfrom(65535)
            s.sendto(data, addr)

    threading.Thread(target=loop, daemon=True).start()
    return s.getsockname()[1]


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        part = c.recv(n - len(b))
        if not part:
            raise EOFError
        b += part
    return b


def socks5_udp(port, dst_port, payloads):
    """Replies to `payloads` sent through a SOCKS5 UDP association."""
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    with c, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        c.sendall(b"\x05\x01\x00")
        assert recv_exact(c, 2) == b"\x05\x00"
        c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00")
        head = recv_exact(c, 4)
        assert head[:2] == b"\x05\x00", head
        host = socket.inet_ntoa(recv_exact(c, 4))
        (rport,) = struct.unpack(">H", recv_exact(c, 2))
        if host == "0.0.0.0":
            host = "127.0.0.1"
        u.settimeout(3)
        hdr = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dst_port)
        got = []
        for p in payloads:
            reply = None
            for _ in range(3):  # datagrams may be lost
                u.sendto(hdr + p, (host, rport))
                # A late echo of an earlier try or payload is not this one's.
                try:
                    while reply is None:
                        data, _ = u.recvfrom(65535)
                        if data[:len(hdr)] == hdr and data[len(hdr):] == p:
                            reply = p
                except socket.timeout:
                    continue
                break
            got.append(reply)
        return got


def main():
    pandro = os.path.abspath(sys.argv[1])
    ss_test = os.path.abspath(sys.argv[2])
    missing = missing_tools("curl", "ss-server", "obfs-server", "ss-v2ray-plugin", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    try:
        names = ["classic", "2022", "uot", "obfs-http", "obfs-tls", "v2ray", "v2ray-tls"]
        origins = [Origin() for _ in names]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echoes = [udp_echo() for _ in range(3)]

        p1, p2, p3 = free_port(), free_port(), free_port()
        procs.start(["ss-server", "-s", "127.0.0.1", "-p", str(p1), "-k", "e2e pass", "-m",
                     "aes-256-gcm", "-u"], p1)
        procs.start([ss_test, "-s", "127.0.0.1", "-p", str(p2), "-m", "2022-blake3-aes-128-gcm",
                     "-k", PSK, "-u"], p2)
        procs.start([ss_test, "-s", "127.0.0.1", "-p", str(p3), "-m", "chacha20-ietf-poly1305",
                     "-k", "uot pass"], p3)

        cert_dir = tempfile.mkdtemp(prefix="pandro-ss-cert-")
        atexit.register(shutil.rmtree, cert_dir, ignore_errors=True)
        cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=v2.example.org", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        plugin_ports = [free_port() for _ in range(4)]
        plugin_opts = [("obfs-server", "obfs=http"), ("obfs-server", "obfs=tls"),
                       ("ss-v2ray-plugin", "server;path=/ws"),
                       ("ss-v2ray-plugin",
                        f"server;tls;host=v2.example.org;path=/tls;cert={cert};key={key}")]
        for port, (plugin, opts) in zip(plugin_ports, plugin_opts):
            procs.start(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", "plugin pass",
                         "-m", "aes-128-gcm", "--plugin", plugin, "--plugin-opts", opts], port)
        q1, q2, q3, q4 = plugin_ports

        mixed = free_port()
        o = [x.server_address[1] for x in origins]
        config = f"""
mixed-port: {mixed}
log-level: debug
proxies:
  - {{name: classic, type: ss, server: 127.0.0.1, port: {p1}, cipher: aes-256-gcm,
     password: 'e2e pass', udp: true}}
  - {{name: edition2022, type: ss, server: 127.0.0.1, port: {p2},
     cipher: 2022-blake3-aes-128-gcm, password: '{PSK}', udp: true}}
  - {{name: uot, type: ss, server: 127.0.0.1, port: {p3}, cipher: chacha20-ietf-poly1305,
     password: 'uot pass', udp: true, udp-over-tcp: true, udp-over-tcp-version: 2}}
  - {{name: obfs-http, type: ss, server: 127.0.0.1, port: {q1}, cipher: aes-128-gcm,
     password: 'plugin pass', plugin: obfs, plugin-opts: {{mode: http, host: www.example.org}}}}
  - {{name: obfs-tls, type: ss, server: 127.0.0.1, port: {q2}, cipher: aes-128-gcm,
     password: 'plugin pass', plugin: obfs, plugin-opts: {{mode: tls}}}}
  - {{name: v2ray, type: ss, server: 127.0.0.1, port: {q3}, cipher: aes-128-gcm,
     password: 'plugin pass', plugin: v2ray-plugin, plugin-opts: {{mode: websocket, path: /ws}}}}
  - {{name: v2ray-tls, type: ss, server: 127.0.0.1, port: {q4}, cipher: aes-128-gcm,
     password: 'plugin pass', plugin: v2ray-plugin,
     plugin-opts: {{mode: websocket, path: /tls, tls: true, host: v2.example.org,
                   skip-cert-verify: true}}}}
rules:
  - DST-PORT,{o[0]},classic
  - DST-PORT,{o[1]},edition2022
  - DST-PORT,{o[2]},uot
  - DST-PORT,{o[3]},obfs-http
  - DST-PORT,{o[4]},obfs-tls
  - DST-PORT,{o[5]},v2ray
  - DST-PORT,{o[6]},v2ray-tls
  - DST-PORT,{echoes[0]},classic
  - DST-PORT,{echoes[1]},edition2022
  - DST-PORT,{echoes[2]},uot
  - MATCH,REJECT
"""
        home, log_path = start_pandro(procs, pandro, "pandro-ss-", config, mixed)
        check_transfers(mixed, zip(names, o), BLOB)

        for name, port in zip(["classic", "2022", "uot"], echoes):
            payloads = [b"ping", bytes(range(256)) * 4]
            got = socks5_udp(mixed, port, payloads)
            check(f"{name}: socks5 udp", [g == p for g, p in zip(got, payloads)], [True, True])
    finally:
        procs.stop_all()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
