#!/usr/bin/python3
"""End-to-end: pandro's mixed listeners relaying through VMess entries.

Starts v2ray (a black box) with VMess inbounds over TCP, WebSocket, TLS,
WebSocket over TLS, HTTP/2 over TLS and the HTTP header carrier, a loopback HTTP origin, a TCP echo, a bulk source and a
UDP echo. Each entry gets a mixed listener of its own (`proxy:`). Through
every carrier and cipher curl moves 4 MB each way intact; 4 MiB comes back
from the echo through the TCP entry and the TLS one, 160 MiB comes down
intact (the 16-bit chunk counter wraps on the way); SOCKS5 UDP datagrams
come back, plain and as XUDP. Entries with the aes-128-cfb body and with
alter ID 64 (the legacy header) do the same; the user id shows neither in pandro's log nor in the
controller's answer.

usage: vmess_e2e.py PATH/TO/pandro
"""
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, TcpServer, check, check_transfers, finish, free_port,  # noqa: E402
                    missing_tools, recv_exact, start_pandro, wait_port)
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402

UUID = "6f1c2a9e-8d4b-4e7a-9c3f-2b5d8e1a7f40"
LEGACY_UUID = "0d7e3b51-9a2c-4f68-b1e4-7c93a5d2f806"  # alterId 64: the legacy header
BULK = 160 * 1024 * 1024
ECHOED = 4 * 1024 * 1024


def make_cert(folder):
    """A self-signed certificate for localhost and 127.0.0.1 and its pin."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    return cert, key, out.strip().split("=", 1)[1]


def pattern(n, seed):
    block = bytes((i * 131 + seed + (i >> 10)) & 0xFF for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


class Echo(TcpServer):
    def serve(self, c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)


class Bulk(TcpServer):
    """Sends BULK bytes of a known pattern, then closes."""
    block = pattern(1 << 20, 7)

    def serve(self, c):
        with c:
            for _ in range(BULK // len(self.block)):
                c.sendall(self.block)


def socks5_connect(port, dst_port):
    c = socket.create_connection(("127.0.0.1", port), timeout=30)
    c.sendall(b"\x05\x01\x00")
    assert recv_exact(c, 2) == b"\x05\x00"
    c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dst_port))
    head = recv_exact(c, 4)
    assert head[:2] == b"\x05\x00", head
    recv_exact(c, 6)
    return c


def echoed(port, echo_port):
    data = pattern(ECHOED, 3)
    c = socks5_connect(port, echo_port)
    with c:
        threading.Thread(target=c.sendall, args=(data,), daemon=True).start()
        got = bytearray()
        while len(got) < len(data):
            b = c.recv(1 << 20)
            if not b:
                break
            got += b
    return bytes(got) == data


def bulk_digest(port, bulk_port):
    h, n = hashlib.sha256(), 0
    with socks5_connect(port, bulk_port) as c:
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
    return n, h.hexdigest()


def v2ray_config(ports, cert, key):
    tls = {"security": "tls",
           "tlsSettings": {"certificates": [{"certificateFile": cert, "keyFile": key}]}}
    streams = [{"network": "tcp"}, {"network": "ws", "wsSettings": {"path": "/ws"}},
               dict({"network": "tcp"}, **tls),
               dict({"network": "ws", "wsSettings": {"path": "/ws"}}, **tls),
               dict({"network": "h2", "httpSettings": {"path": "/h2", "host": ["localhost"]}},
                    **tls),
               {"network": "tcp", "tcpSettings": {"header": {"type": "http",
                                                             "request": {"path": ["/v"]}}}}]
    return {"log": {"loglevel": "error"},
            "inbounds": [{"listen": "127.0.0.1", "port": p, "protocol": "vmess",
                          "settings": {"clients": [{"id": UUID, "alterId": 0},
                                                   {"id": LEGACY_UUID, "alterId": 64}]},
                          "streamSettings": s} for p, s in zip(ports, streams)],
            "outbounds": [{"protocol": "freedom"}]}


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "v2ray", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    work = tempfile.TemporaryDirectory(prefix="vmess-e2e-")
    try:
        cert, key, pin = make_cert(work.name)
        origin = Origin()
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        echo, bulk, uecho = Echo(), Bulk(), udp_echo()

        tcp, ws, tls, wstls, h2, http = (free_port() for _ in range(6))
        conf = os.path.join(work.name, "v2ray.json")
        with open(conf, "w") as f:
            json.dump(v2ray_config([tcp, ws, tls, wstls, h2, http], cert, key), f)
        procs.start(["v2ray", "-config", conf], tcp)
        for p in (ws, tls, wstls, h2, http):
            wait_port(p)

        entries = {
            "tcp-gcm": f"server: 127.0.0.1, port: {tcp}, cipher: aes-128-gcm, udp: true",
            "tcp-chacha": f"server: 127.0.0.1, port: {tcp}, cipher: chacha20-poly1305",
            "tcp-auto": f"server: 127.0.0.1, port: {tcp}, cipher: auto",
            "tcp-none": f"server: 127.0.0.1, port: {tcp}, cipher: none",
            "ws": f"server: 127.0.0.1, port: {ws}, cipher: auto, network: ws, "
                  "ws-opts: {path: /ws}",
            "tls-pinned": f"server: 127.0.0.1, port: {tls}, cipher: aes-128-gcm, tls: true, "
                          f"servername: localhost, fingerprint: '{pin}'",
            "ws-tls-chrome": f"server: 127.0.0.1, port: {wstls}, cipher: chacha20-poly1305, "
                             "tls: true, network: ws, ws-opts: {path: /ws}, "
                             "servername: localhost, skip-cert-verify: true, "
                             "client-fingerprint: chrome",
            "h2-tls": f"server: 127.0.0.1, port: {h2}, cipher: auto, tls: true, network: h2, "
                      "h2-opts: {host: [localhost], path: /h2}, servername: localhost, "
                      "skip-cert-verify: true",
            "http": f"server: 127.0.0.1, port: {http}, cipher: auto, network: http, "
                    "http-opts: {method: GET, path: [/v]}",
            "tcp-xudp": f"server: 127.0.0.1, port: {tcp}, cipher: auto, udp: true, xudp: true",
            "tcp-cfb": f"server: 127.0.0.1, port: {tcp}, cipher: aes-128-cfb, udp: true",
            "ws-legacy-cfb": f"server: 127.0.0.1, port: {ws}, uuid: {LEGACY_UUID}, alterId: 64, "
                             "cipher: aes-128-cfb, network: ws, ws-opts: {path: /ws}, udp: true",
            "tcp-legacy-gcm": f"server: 127.0.0.1, port: {tcp}, uuid: {LEGACY_UUID}, "
                              "alterId: 64, cipher: aes-128-gcm",
        }
        listen = {name: free_port() for name in entries}
        ctl = free_port()
        proxies = "\n".join(f"  - {{name: {n}, type: vmess, "
                            f"{'' if 'uuid:' in e else f'uuid: {UUID}, alterId: 0, '}{e}}}"
                            for n, e in entries.items())
        listeners = "\n".join(f"  - {{name: in-{n}, type: mixed, port: {p}, proxy: {n}}}"
                              for n, p in listen.items())
        config = f"""
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
{proxies}
listeners:
{listeners}
rules:
  - MATCH,REJECT
"""
        first = next(iter(listen.values()))
        home, log_path = start_pandro(procs, pandro, "pandro-vmess-", config, first)
        for p in listen.values():
            wait_port(p)

        for name, port in listen.items():
            check_transfers(port, [(name, origin.server_address[1])], BLOB)
        for name in ("tcp-gcm", "tls-pinned"):
            check(f"{name}: 4 MiB echoed", echoed(listen[name], echo.port), True)
        want = hashlib.sha256(Bulk.block * (BULK // len(Bulk.block))).hexdigest()
        check("tcp-gcm: 160 MiB down intact", bulk_digest(listen["tcp-gcm"], bulk.port),
              (BULK, want))

        payloads = [b"ping", bytes(range(256)) * 4, bytes(2000)]
        for name in ("tcp-gcm", "tcp-xudp", "tcp-cfb", "ws-legacy-cfb"):
            got = socks5_udp(listen[name], uecho, payloads)
            check(f"{name}: socks5 udp", [g == p for g, p in zip(got, payloads)],
                  [True] * len(payloads))

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as Vmess",
              json.loads(r.stdout or "{}").get("proxies", {}).get("ws", {}).get("type"), "Vmess")
        check("uuid absent from the controller's answer",
              UUID in r.stdout or LEGACY_UUID in r.stdout, False)
        with open(log_path, errors="replace") as f:
            log = f.read()
        check("uuid absent from the log", UUID in log or LEGACY_UUID in log, False)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
