#!/usr/bin/python3
"""End-to-end: pandro relaying through VLESS entries, one mixed listener per
entry (`proxy:`).

Starts v2ray servers (black boxes): VLESS over TLS, and VLESS over
WebSocket with TLS, each with a self-signed certificate made here; and for
curl alone VLESS over plain TCP, HTTP/2 with TLS and the HTTP header
carrier with TLS. One entry
pins the certificate (OpenSSL engine), the other imitates Chrome's hello over
the WebSocket. Through each listener: curl moves 4 MB each way intact, 4 MiB
go through a TCP echo and come back whole, and SOCKS5 UDP datagrams come
back through XUDP (the default UDP encoding). A third entry uses the Vision
flow to the tests' VLESS server: 4 MB each way over https (inner TLS 1.3,
which Vision copies directly) arrive intact, and so does a file that
openssl s_client fetches from openssl s_server with
TLS_AES_128_CCM_8_SHA256 (which Vision keeps inside the outer TLS). A
fourth entry to the tests' server sends SOCKS5 UDP datagrams in the
packet-address encoding (v2ray 4.34 does not serve it). The user id shows
neither in pandro's log nor in the controller's answer.

usage: vless_e2e.py PATH/TO/pandro PATH/TO/vless-test-server
"""
import hashlib
import json
import os
import socket
import ssl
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
from trojan_e2e import make_cert  # noqa: E402

UUID = "4a1c2b57-0d3e-4f7a-9b61-2c8e5d90a3f4"
ECHO_SIZE = 4 << 20


class Echo(TcpServer):
    def serve(self, c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)


def socks5_echo(port, dst_port, data):
    """`data` sent through a SOCKS5 CONNECT to a TCP echo; what came back."""
    c = socket.create_connection(("127.0.0.1", port), timeout=30)
    with c:
        c.sendall(b"\x05\x01\x00")
        assert recv_exact(c, 2) == b"\x05\x00"
        c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dst_port))
        head = recv_exact(c, 10)
        assert head[:2] == b"\x05\x00", head
        threading.Thread(target=c.sendall, args=(data,), daemon=True).start()
        return recv_exact(c, len(data))


def v2ray_config(port, carrier, cert, key):
    tls = {"security": "tls",
           "tlsSettings": {"certificates": [{"certificateFile": cert, "keyFile": key}]}}
    streams = {
        "tcp": dict({"network": "tcp"}, **tls),
        "ws": dict({"network": "ws", "wsSettings": {"path": "/vl"}}, **tls),
        "plain": {"network": "tcp"},
        # No TLS: the relay's buffer is masked in place on its way out.
        "ws-plain": {"network": "ws", "wsSettings": {"path": "/vl"}},
        "h2": dict({"network": "h2", "httpSettings": {"path": "/h2", "host": ["localhost"]}},
                   **tls),
        "http": dict({"network": "tcp", "tcpSettings": {"header": {
            "type": "http", "request": {"path": ["/v"]}}}}, **tls),
    }
    return {
        "log": {"loglevel": "none"},
        "inbounds": [{
            "listen": "127.0.0.1", "port": port, "protocol": "vless",
            "settings": {"clients": [{"id": UUID}], "decryption": "none"},
            "streamSettings": streams[carrier],
        }],
        "outbounds": [{"protocol": "freedom"}],
    }


def main():
    pandro = os.path.abspath(sys.argv[1])
    vless_server = os.path.abspath(sys.argv[2])
    missing = missing_tools("curl", "v2ray", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    work = tempfile.TemporaryDirectory(prefix="vless-e2e-")
    try:
        cert, key, pin = make_cert(work.name)
        origin = Origin()
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        echo = Echo()
        uecho = udp_echo()
        https = Origin()
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_3
        tls.load_cert_chain(cert, key)
        https.socket = tls.wrap_socket(https.socket, server_side=True)
        threading.Thread(target=https.serve_forever, daemon=True).start()
        vision = free_port()
        procs.start([vless_server, "-p", str(vision), "-u", UUID], vision)

        servers = {}
        for network in ("tcp", "ws", "plain", "ws-plain", "h2", "http"):
            port = free_port()
            conf = os.path.join(work.name, f"{network}.json")
            with open(conf, "w") as f:
                json.dump(v2ray_config(port, network, cert, key), f)
            procs.start(["v2ray", "-config", conf], port)
            servers[network] = port

        mixed, ctl, in_tls, in_ws = free_port(), free_port(), free_port(), free_port()
        in_vision, in_packet = free_port(), free_port()
        in_plain, in_h2, in_http = free_port(), free_port(), free_port()
        in_ws_plain = free_port()
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
listeners:
  - {{name: in-tls, type: mixed, listen: 127.0.0.1, port: {in_tls}, proxy: pinned}}
  - {{name: in-ws, type: mixed, listen: 127.0.0.1, port: {in_ws}, proxy: chrome-ws}}
  - {{name: in-vision, type: mixed, listen: 127.0.0.1, port: {in_vision}, proxy: vision}}
  - {{name: in-packet, type: mixed, listen: 127.0.0.1, port: {in_packet}, proxy: packet}}
  - {{name: in-plain, type: mixed, listen: 127.0.0.1, port: {in_plain}, proxy: plain}}
  - {{name: in-ws-plain, type: mixed, listen: 127.0.0.1, port: {in_ws_plain}, proxy: ws-plain}}
  - {{name: in-h2, type: mixed, listen: 127.0.0.1, port: {in_h2}, proxy: h2}}
  - {{name: in-http, type: mixed, listen: 127.0.0.1, port: {in_http}, proxy: http}}
proxies:
  - {{name: pinned, type: vless, server: 127.0.0.1, port: {servers["tcp"]}, uuid: {UUID},
     tls: true, servername: localhost, fingerprint: '{pin}', udp: true}}
  - {{name: chrome-ws, type: vless, server: 127.0.0.1, port: {servers["ws"]}, uuid: {UUID},
     tls: true, servername: localhost, skip-cert-verify: true, client-fingerprint: chrome,
     network: ws, ws-opts: {{path: /vl}}, udp: true}}
  - {{name: vision, type: vless, server: 127.0.0.1, port: {vision}, uuid: {UUID},
     tls: true, skip-cert-verify: true, flow: xtls-rprx-vision}}
  - {{name: packet, type: vless, server: 127.0.0.1, port: {vision}, uuid: {UUID},
     tls: true, skip-cert-verify: true, udp: true, packet-encoding: packetaddr}}
  - {{name: plain, type: vless, server: 127.0.0.1, port: {servers["plain"]}, uuid: {UUID}}}
  - {{name: ws-plain, type: vless, server: 127.0.0.1, port: {servers["ws-plain"]}, uuid: {UUID},
     network: ws, ws-opts: {{path: /vl}}, udp: true}}
  - {{name: h2, type: vless, server: 127.0.0.1, port: {servers["h2"]}, uuid: {UUID},
     tls: true, servername: localhost, skip-cert-verify: true, network: h2,
     h2-opts: {{host: [localhost], path: /h2}}}}
  - {{name: http, type: vless, server: 127.0.0.1, port: {servers["http"]}, uuid: {UUID},
     tls: true, servername: localhost, skip-cert-verify: true, network: http,
     http-opts: {{method: GET, path: [/v]}}}}
rules:
  - MATCH,REJECT
"""
        home, log_path = start_pandro(procs, pandro, "pandro-vless-", config, mixed)
        wait_port(in_tls)
        wait_port(in_ws)
        wait_port(in_vision)
        for name, listener in (("plain", in_plain), ("h2", in_h2), ("http", in_http)):
            wait_port(listener)
            check_transfers(listener, [(name, origin.server_address[1])], BLOB)
        wait_port(in_ws_plain)
        entries = [("pinned", in_tls), ("chrome-ws", in_ws), ("ws-plain", in_ws_plain)]
        blob = bytes((i * 7 + (i >> 12)) & 0xFF for i in range(ECHO_SIZE))
        for name, listener in entries:
            check_transfers(listener, [(name, origin.server_address[1])], BLOB)
            check(f"{name}: 4 MiB echoed intact", socks5_echo(listener, echo.port, blob) == blob,
                  True)
            # v2ray's mux ends a session on a datagram over 2048 bytes.
            payloads = [b"ping", bytes(range(256)) * 4, bytes(2048)]
            got = socks5_udp(listener, uecho, payloads)
            check(f"{name}: socks5 udp over xudp", [g == p for g, p in zip(got, payloads)],
                  [True] * len(payloads))

        wait_port(in_packet)
        payloads = [b"ping", bytes(range(256)) * 4, bytes(16000)]
        got = socks5_udp(in_packet, uecho, payloads)
        check("packet: socks5 udp over packet-addr", [g == p for g, p in zip(got, payloads)],
              [True] * len(payloads))

        want = hashlib.sha256(BLOB).hexdigest()
        url = f"https://127.0.0.1:{https.server_address[1]}/"
        proxy = ["-x", f"socks5h://127.0.0.1:{in_vision}"]
        r = subprocess.run(["curl", "-s", "-k", "-m", "30", *proxy, url], capture_output=True)
        check("vision: 4 MB https download intact", hashlib.sha256(r.stdout).hexdigest(), want)
        with tempfile.NamedTemporaryFile() as up:
            up.write(BLOB)
            up.flush()
            r = subprocess.run(["curl", "-s", "-k", "-m", "30", *proxy, "--data-binary",
                                f"@{up.name}", url], capture_output=True)
            check("vision: 4 MB https upload intact", r.stdout.decode(errors="replace"), want)

        # Inner TLS 1.3 with the one suite Vision does not copy directly.
        with open(os.path.join(work.name, "file"), "wb") as f:
            f.write(BLOB[:1 << 20])
        ccm = free_port()
        procs.start(["openssl", "s_server", "-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256",
                     "-cert", cert, "-key", key, "-WWW", "-quiet", "-accept", f"127.0.0.1:{ccm}"],
                    ccm, cwd=work.name)
        r = subprocess.run(["openssl", "s_client", "-quiet", "-tls1_3", "-ciphersuites",
                            "TLS_AES_128_CCM_8_SHA256", "-proxy", f"127.0.0.1:{in_vision}",
                            "-connect", f"127.0.0.1:{ccm}"],
                           input=b"GET /file HTTP/1.0\r\n\r\n", capture_output=True, timeout=30)
        check("vision: TLS_AES_128_CCM_8_SHA256 download intact",
              r.stdout.endswith(BLOB[:1 << 20]), True)

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as Vless",
              json.loads(r.stdout or "{}").get("proxies", {}).get("pinned", {}).get("type"),
              "Vless")
        check("user id absent from the controller's answer", UUID in r.stdout, False)
        with open(log_path, errors="replace") as f:
            log = f.read()
        check("user id absent from the log", UUID in log, False)
        check("vision saw the inner suite", "CipherSuite=TLS_AES_128_CCM_8_SHA256" in log, True)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
