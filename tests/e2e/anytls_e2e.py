#!/usr/bin/python3
"""End-to-end: our AnyTLS client against our AnyTLS server, both pandro.

One pandro serves an `anytls` listeners entry (self-signed certificate made
here, every stream sent DIRECT); a second pandro routes through `anytls`
entries to it: one with the OpenSSL engine, one imitating Chrome's
ClientHello. curl moves 4 MB each way through both intact, several at once;
SOCKS5 UDP datagrams come back through both (UDP over TCP inside a stream);
a third entry, against a second listener with a padding scheme of its own,
takes that scheme up, keeps its newest idle session past the idle time and
reuses it, and closes the others; an entry with a wrong password gets nothing through and its streams never
reach the server's engine; the password shows in neither log nor in the
controller's answer.

usage: anytls_e2e.py PATH/TO/pandro
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    recv_exact, start_pandro)
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402
from trojan_e2e import make_cert  # noqa: E402

PASSWORD = "e2e-anytls-secret"
SCHEME = "stop=4\n0=12-12\n1=300-600\n2=100-200,c,700-900\n3=9-9,400-500"


def sessions_to(port):
    """The local addresses of established TCP connections to 127.0.0.1:`port`."""
    r = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{port} )"],
                       capture_output=True, text=True)
    return sorted(line.split()[2] for line in r.stdout.splitlines())


def hold_streams(mixed, origin, n):
    """`n` SOCKS5 connections through `mixed` to `origin`, all open at once,
    each with the start of its answer read."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", mixed), timeout=10)
        s.sendall(b"\x05\x01\x00")
        recv_exact(s, 2)
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + origin.to_bytes(2, "big"))
        recv_exact(s, 10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: o\r\n\r\n")
        recv_exact(s, 12)
        socks.append(s)
    return socks


def wait_for(f, want, secs):
    end = time.monotonic() + secs
    while time.monotonic() < end and f() != want:
        time.sleep(0.25)
    return f()


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "openssl", "ss")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    logs = []
    work = tempfile.TemporaryDirectory(prefix="anytls-e2e-")
    try:
        cert_path, key_path, _ = make_cert(work.name)
        with open(cert_path) as c, open(key_path) as k:
            cert, key = c.read(), k.read()
        names = ["plain", "chrome"]
        origins = [Origin() for _ in names + ["wrong", "idle"]]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echoes = [udp_echo() for _ in names]

        server, server_idle = free_port(), free_port()

        def listener(name, port, user, extra=""):
            return f"""
  - name: {name}
    type: anytls
    listen: 127.0.0.1
    port: {port}
    users: {{{user}: '{PASSWORD}'}}
    certificate: {json.dumps(cert)}
    private-key: {json.dumps(key)}{extra}"""
        server_config = "log-level: debug\nlisteners:" + listener("at-in", server, "user1") + \
            listener("at-idle", server_idle, "user2", f"\n    padding-scheme: {json.dumps(SCHEME)}") + """
rules:
  - MATCH,DIRECT
"""
        _, server_log = start_pandro(procs, pandro, "pandro-anytls-server-", server_config, server)
        logs.append(server_log)

        mixed, ctl = free_port(), free_port()
        o = [x.server_address[1] for x in origins]
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: plain, type: anytls, server: 127.0.0.1, port: {server}, sni: localhost,
     password: '{PASSWORD}', udp: true, skip-cert-verify: true}}
  - {{name: chrome, type: anytls, server: 127.0.0.1, port: {server}, sni: localhost,
     password: '{PASSWORD}', udp: true, skip-cert-verify: true, client-fingerprint: chrome,
     idle-session-timeout: 10, min-idle-session: 1}}
  - {{name: wrong, type: anytls, server: 127.0.0.1, port: {server}, sni: localhost,
     password: 'not-{PASSWORD}', skip-cert-verify: true}}
  - {{name: idle, type: anytls, server: 127.0.0.1, port: {server_idle}, sni: localhost,
     password: '{PASSWORD}', skip-cert-verify: true, idle-session-check-interval: 6,
     idle-session-timeout: 6, min-idle-session: 1}}
rules:
""" + "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names + ["wrong", "idle"], o)) + \
            "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names, echoes)) + \
            "  - MATCH,REJECT\n"
        _, log_path = start_pandro(procs, pandro, "pandro-anytls-client-", config, mixed)
        logs.append(log_path)
        check_transfers(mixed, zip(names, o), BLOB)

        # Many streams at once: each gets a session of its own or an idle one.
        def fetch(port):
            r = subprocess.run(["curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{size_download}",
                                "-x", f"socks5h://127.0.0.1:{mixed}", f"http://127.0.0.1:{port}/"],
                               capture_output=True, text=True)
            return r.stdout
        with ThreadPoolExecutor(8) as pool:
            sizes = list(pool.map(fetch, [o[0], o[1]] * 4))
        check("8 parallel downloads complete", sizes, [str(len(BLOB))] * 8)

        for name, port in zip(names, echoes):
            payloads = [b"ping", bytes(range(256)) * 4, bytes(8192)]
            got = socks5_udp(mixed, port, payloads)
            check(f"{name}: socks5 udp", [g == p for g, p in zip(got, payloads)],
                  [True] * len(payloads))

        # Three streams at once take three sessions; once idle past their time
        # the newest stays and carries the next stream, the others close.
        held = hold_streams(mixed, o[3], 3)
        check("idle: three streams at once, three sessions", len(sessions_to(server_idle)), 3)
        for s in held:
            s.close()
        check("idle: after the idle time the newest session stays",
              wait_for(lambda: len(sessions_to(server_idle)), 1, 25), 1)
        kept = sessions_to(server_idle)
        check_transfers(mixed, [("idle, on the kept session", o[3])], BLOB)
        check("idle: the kept session carried it", sessions_to(server_idle), kept)
        with open(log_path, errors="replace") as f:
            check("idle: the server's padding scheme taken up",
                  f"[Update padding succeed] {hashlib.md5(SCHEME.encode()).hexdigest()}" in f.read(),
                  True)

        r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                            f"http://127.0.0.1:{o[2]}/"], capture_output=True)
        check("wrong password: nothing comes back", len(r.stdout), 0)
        with open(server_log, errors="replace") as f:
            text = f.read()
            check("the server's log names the streams it relays", f":{o[0]}" in text, True)
            check("wrong password: no stream reaches the server's engine", f":{o[2]}" in text, False)

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as AnyTLS",
              json.loads(r.stdout or "{}").get("proxies", {}).get("chrome", {}).get("type"),
              "AnyTLS")
        check("password absent from the controller's answer", PASSWORD in r.stdout, False)
        for path in logs:
            with open(path, errors="replace") as f:
                check(f"password absent from {os.path.basename(os.path.dirname(path))[:20]}'s log",
                      PASSWORD in f.read(), False)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(logs[-1] if logs else None)


if __name__ == "__main__":
    sys.exit(main())
