#!/usr/bin/python3
"""End-to-end: one pandro serving mieru listeners (one on TCP, one on UDP),
another relaying through mieru entries to them.

curl moves 4 MB each way through the TCP transport (standard handshake,
multiplexed), the TCP transport with the no-wait handshake and no
multiplexing, and the UDP transport; SOCKS5 UDP datagrams come back through
both transports; a wrong password and an unknown user are refused over
either transport, and the server says nothing to them. No password shows in
the client's log or its controller's answer.

usage: mieru_e2e.py PATH/TO/pandro
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    start_pandro, wait_port)
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402

PASSWORD = "e2e-mieru-password"
OTHER = "e2e-mieru-second-user-password"


def curl_fails(mixed, port):
    r = subprocess.run(["curl", "-s", "-m", "8", "-x", f"socks5h://127.0.0.1:{mixed}",
                        f"http://127.0.0.1:{port}/"], capture_output=True)
    return r.returncode != 0 and not r.stdout


def wait_log(path, text, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.1)
    return False


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    logs = []
    try:
        origins = [Origin() for _ in range(7)]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        o = [x.server_address[1] for x in origins]
        echo_tcp, echo_udp = udp_echo(), udp_echo()

        tcp_port, udp_port, ctl_s = free_port(), free_port(), free_port()
        users = f"{{alice: '{PASSWORD}', bob: '{OTHER}'}}"
        server_config = f"""
external-controller: 127.0.0.1:{ctl_s}
log-level: debug
listeners:
  - {{name: mi-tcp, type: mieru, listen: 127.0.0.1, port: {tcp_port}, transport: TCP,
     users: {users}}}
  - {{name: mi-udp, type: mieru, listen: 127.0.0.1, port: {udp_port}, transport: UDP,
     users: {users}}}
rules:
  - MATCH,DIRECT
"""
        _, log_s = start_pandro(procs, pandro, "pandro-mieru-server-", server_config, tcp_port)
        logs.append(log_s)
        check("UDP listener up", wait_log(log_s, "Mieru[mi-udp] proxy listening at"), True)

        mixed, ctl = free_port(), free_port()
        sv = "server: 127.0.0.1"
        client_config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: tcp, type: mieru, {sv}, port: {tcp_port}, transport: TCP, udp: true,
     username: alice, password: '{PASSWORD}', multiplexing: MULTIPLEXING_HIGH}}
  - {{name: tcp-nowait, type: mieru, {sv}, port-range: '{tcp_port}-{tcp_port}', transport: TCP,
     username: bob, password: '{OTHER}', multiplexing: MULTIPLEXING_OFF,
     handshake-mode: HANDSHAKE_NO_WAIT}}
  - {{name: udp, type: mieru, {sv}, port: {udp_port}, transport: UDP, udp: true,
     username: alice, password: '{PASSWORD}'}}
  - {{name: tcp-wrong, type: mieru, {sv}, port: {tcp_port}, transport: TCP,
     username: alice, password: wrong}}
  - {{name: udp-stranger, type: mieru, {sv}, port: {udp_port}, transport: UDP,
     username: mallory, password: '{PASSWORD}'}}
rules:
  - DST-PORT,{o[0]},tcp
  - DST-PORT,{o[1]},tcp-nowait
  - DST-PORT,{o[2]},udp
  - DST-PORT,{o[3]},tcp-wrong
  - DST-PORT,{o[4]},udp-stranger
  - DST-PORT,{echo_tcp},tcp
  - DST-PORT,{echo_udp},udp
  - MATCH,REJECT
"""
        _, log_c = start_pandro(procs, pandro, "pandro-mieru-client-", client_config, mixed)
        logs.insert(0, log_c)

        check_transfers(mixed, [("TCP transport", o[0]), ("TCP transport, no wait", o[1]),
                                ("UDP transport", o[2])], BLOB)

        payloads = [b"ping", bytes(range(256)) * 4, bytes(16000)]
        for name, port in (("TCP", echo_tcp), ("UDP", echo_udp)):
            got = socks5_udp(mixed, port, payloads)
            check(f"UDP relay over the {name} transport", [g == p for g, p in zip(got, payloads)],
                  [True] * 3)

        check("wrong password refused (TCP)", curl_fails(mixed, o[3]), True)
        check("unknown user refused (UDP)", curl_fails(mixed, o[4]), True)

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as Mieru",
              json.loads(r.stdout or "{}").get("proxies", {}).get("tcp", {}).get("type"), "Mieru")
        check("passwords absent from the controller's answer",
              PASSWORD in r.stdout or OTHER in r.stdout, False)
        with open(log_c, errors="replace") as f:
            text = f.read()
            check("passwords absent from the client's log", PASSWORD in text or OTHER in text, False)
    finally:
        procs.stop_all()
    return finish(logs[0] if logs else None)


if __name__ == "__main__":
    sys.exit(main())
