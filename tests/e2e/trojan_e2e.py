#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through Trojan entries.

Starts the trojan server (trojan-gfw, a black box) with a self-signed
certificate made here, a loopback HTTP origin and a UDP echo; pandro routes
through one entry that pins the server's certificate (OpenSSL engine) and
one that imitates Chrome's ClientHello; with v2ray installed, a third entry
reaches v2ray's Trojan inbound over WebSocket and TLS. curl moves 4 MB each
way through all intact; SOCKS5 UDP datagrams come back through all; the
password shows neither in pandro's log nor in the controller's answer.

usage: trojan_e2e.py PATH/TO/pandro
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    start_pandro)
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402

PASSWORD = "e2e-trojan-secret"


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    return cert, key, out.strip().split("=", 1)[1]


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "trojan", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    if shutil.which("v2ray") is None and e2elib.in_ci():
        e2elib.skip("v2ray is not installed (the WebSocket+TLS entry)")
    procs = Procs()
    log_path = None
    work = tempfile.TemporaryDirectory(prefix="trojan-e2e-")
    try:
        cert, key, pin = make_cert(work.name)
        v2ray = shutil.which("v2ray")
        names = ["pinned", "chrome"] + (["ws"] if v2ray else [])
        origins = [Origin() for _ in names]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echoes = [udp_echo() for _ in names]
        fallback = Origin()
        threading.Thread(target=fallback.serve_forever, daemon=True).start()

        server = free_port()
        conf = os.path.join(work.name, "server.json")
        with open(conf, "w") as f:
            json.dump({
                "run_type": "server", "local_addr": "127.0.0.1", "local_port": server,
                "remote_addr": "127.0.0.1", "remote_port": fallback.server_address[1],
                "password": [PASSWORD], "log_level": 3,
                "ssl": {"cert": cert, "key": key, "key_password": "",
                        "prefer_server_cipher": True, "alpn": ["http/1.1"],
                        "reuse_session": True, "session_ticket": False, "session_timeout": 600,
                        "plain_http_response": "", "curves": "", "dhparam": ""},
                "tcp": {"prefer_ipv4": False, "no_delay": True, "keep_alive": True,
                        "reuse_port": False, "fast_open": False, "fast_open_qlen": 20},
                "mysql": {"enabled": False},
            }, f)
        procs.start(["trojan", "-c", conf], server)
        ws_entry = ""
        if v2ray:
            ws_port = free_port()
            v2conf = os.path.join(work.name, "v2ray.json")
            with open(v2conf, "w") as f:
                json.dump({
                    "log": {"loglevel": "none"},
                    "inbounds": [{
                        "listen": "127.0.0.1", "port": ws_port, "protocol": "trojan",
                        "settings": {"clients": [{"password": PASSWORD}]},
                        "streamSettings": {
                            "network": "ws", "wsSettings": {"path": "/tj"}, "security": "tls",
                            "tlsSettings": {"certificates": [
                                {"certificateFile": cert, "keyFile": key}]}}}],
                    "outbounds": [{"protocol": "freedom"}],
                }, f)
            procs.start([v2ray, "-config", v2conf], ws_port)
            ws_entry = f"""
  - {{name: ws, type: trojan, server: 127.0.0.1, port: {ws_port}, sni: localhost,
     password: '{PASSWORD}', udp: true, fingerprint: '{pin}', network: ws,
     ws-opts: {{path: /tj}}}}"""

        mixed, ctl = free_port(), free_port()
        o = [x.server_address[1] for x in origins]
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: pinned, type: trojan, server: 127.0.0.1, port: {server},
     password: '{PASSWORD}', udp: true, fingerprint: '{pin}'}}
  - {{name: chrome, type: trojan, server: 127.0.0.1, port: {server}, sni: localhost,
     password: '{PASSWORD}', udp: true, skip-cert-verify: true, client-fingerprint: chrome}}{ws_entry}
rules:
""" + "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names, o)) + \
            "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names, echoes)) + \
            "  - MATCH,REJECT\n"
        home, log_path = start_pandro(procs, pandro, "pandro-trojan-", config, mixed)
        check_transfers(mixed, zip(names, o), BLOB)

        for name, port in zip(names, echoes):
            # v2ray's Trojan inbound takes datagrams of at most 2048 bytes.
            payloads = [b"ping", bytes(range(256)) * 4, bytes(2000 if name == "ws" else 8192)]
            got = socks5_udp(mixed, port, payloads)
            check(f"{name}: socks5 udp", [g == p for g, p in zip(got, payloads)],
                  [True] * len(payloads))

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as Trojan",
              json.loads(r.stdout or "{}").get("proxies", {}).get("chrome", {}).get("type"),
              "Trojan")
        check("password absent from the controller's answer", PASSWORD in r.stdout, False)
        with open(log_path, errors="replace") as f:
            check("password absent from the log", PASSWORD in f.read(), False)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
