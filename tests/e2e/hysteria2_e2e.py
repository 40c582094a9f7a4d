#!/usr/bin/python3
"""End-to-end: our Hysteria 2 client against our Hysteria 2 server, both pandro.

One pandro serves two `hysteria2` listeners entries (a generated
certificate; one plain, one with Salamander; every stream sent DIRECT); a
second pandro routes through `hysteria2` entries to them: plain (BBR), with
`up`/`down` set (Brutal), with `obfs: salamander`, and with `ports` that
nftables redirects to the plain listener (port hopping every 5 s during a
transfer that outlives two hops). curl moves 4 MB each way through each
entry intact, SOCKS5 UDP datagrams (one large enough to be fragmented) come
back through each, an entry with a wrong password gets nothing through and
its error names the masquerade's 404, and the password shows in no log.

usage: hysteria2_e2e.py PATH/TO/pandro
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Procs, check, check_transfers, finish, free_port, in_ci, start_pandro  # noqa: E402
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402

PASSWORD = "e2e-hysteria2-secret"
OBFS = "e2e-salamander-pw"


def nft(*args, check_rc=True):
    r = subprocess.run(["nft", *args], capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"nft {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def main():
    pandro = os.path.abspath(sys.argv[1])
    hop = shutil.which("nft") is not None and os.geteuid() == 0
    if not hop and in_ci():
        print("nft and root are needed for the port-hopping entry")
        return 1
    procs = Procs()
    logs = []
    table = f"quarl_hy2_e2e_{os.getpid()}"
    try:
        names = ["plain", "brutal", "obfs"] + (["hop"] if hop else [])
        origins = [Origin() for _ in names + ["wrong"]]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echoes = [udp_echo() for _ in names]
        o = [x.server_address[1] for x in origins]

        ready, plain, obfs = free_port(), free_port(), free_port()
        server_config = f"""
mixed-port: {ready}
log-level: debug
listeners:
  - name: hy-in
    type: hysteria2
    listen: 127.0.0.1
    port: {plain}
    users: {{user1: '{PASSWORD}'}}
  - name: hy-obfs
    type: hysteria2
    listen: 127.0.0.1
    port: {obfs}
    users: {{user2: '{PASSWORD}'}}
    obfs: salamander
    obfs-password: '{OBFS}'
rules:
  - MATCH,DIRECT
"""
        _, server_log = start_pandro(procs, pandro, "pandro-hy2-server-", server_config, ready)
        logs.append(server_log)

        hop_ports = []
        if hop:
            hop_ports = [free_port() for _ in range(3)]
            nft("add", "table", "ip", table)
            nft("add", "chain", "ip", table, "out", "{ type nat hook output priority -100 ; }")
            for p in hop_ports:
                nft("add", "rule", "ip", table, "out", "ip", "daddr", "127.0.0.1", "udp", "dport",
                    str(p), "counter", "redirect", "to", f":{plain}")

        mixed = free_port()
        entries = f"""
  - {{name: plain, type: hysteria2, server: 127.0.0.1, port: {plain}, password: '{PASSWORD}',
     sni: localhost, skip-cert-verify: true}}
  - {{name: brutal, type: hysteria2, server: 127.0.0.1, port: {plain}, password: '{PASSWORD}',
     skip-cert-verify: true, up: '200 Mbps', down: '200 Mbps'}}
  - {{name: obfs, type: hysteria2, server: 127.0.0.1, port: {obfs}, password: '{PASSWORD}',
     skip-cert-verify: true, obfs: salamander, obfs-password: '{OBFS}'}}
  - {{name: wrong, type: hysteria2, server: 127.0.0.1, port: {plain}, password: 'not-{PASSWORD}',
     skip-cert-verify: true}}
"""
        if hop:
            entries += f"""  - {{name: hop, type: hysteria2, server: 127.0.0.1, port: 0,
     ports: '{",".join(map(str, hop_ports))}', hop-interval: 5, password: '{PASSWORD}',
     skip-cert-verify: true}}
"""
        config = f"""
mixed-port: {mixed}
log-level: debug
proxies:{entries}
rules:
""" + "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names + ["wrong"], o)) + \
            "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names, echoes)) + \
            "  - MATCH,REJECT\n"
        _, log_path = start_pandro(procs, pandro, "pandro-hy2-client-", config, mixed)
        logs.append(log_path)

        check_transfers(mixed, zip(names, o), BLOB)
        for name, port in zip(names, echoes):
            payloads = [b"ping", bytes(range(256)) * 4, bytes(3000)]
            got = socks5_udp(mixed, port, payloads)
            check(f"{name}: socks5 udp (3000 bytes in fragments)", [g == p for g, p in zip(got, payloads)],
                  [True] * len(payloads))

        if hop:
            # Transfers for 12 s: the one QUIC connection moves across ports.
            end = time.monotonic() + 12
            while time.monotonic() < end:
                check_transfers(mixed, [("hop, while hopping", o[3])], BLOB)
            table_text = nft("list", "table", "ip", table)
            used = [int(n) for n in re.findall(r"counter packets (\d+)", table_text)]
            check("hop: two or more server ports carried packets", sum(1 for n in used if n > 0) >= 2, True)
            got = socks5_udp(mixed, echoes[3], [b"after hops"])
            check("hop: udp after hops", got, [b"after hops"])

        r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                            f"http://127.0.0.1:{o[-1]}/"], capture_output=True)
        check("wrong password: nothing comes back", len(r.stdout), 0)
        time.sleep(0.5)
        with open(log_path, errors="replace") as f:
            check("wrong password: the error names the masquerade answer",
                  "authentication failed, status code: 404" in f.read(), True)
        with open(server_log, errors="replace") as f:
            text = f.read()
            check("the server's log names the streams it relays", f":{o[0]}" in text, True)
            check("wrong password: no stream reaches the server's engine", f":{o[-1]}" in text, False)
        for path in logs:
            with open(path, errors="replace") as f:
                check(f"password absent from {os.path.basename(os.path.dirname(path))[:20]}'s log",
                      PASSWORD in f.read(), False)
    finally:
        procs.stop_all()
        if hop:
            nft("delete", "table", "ip", table, check_rc=False)
    return finish(logs[-1] if logs else None)


if __name__ == "__main__":
    sys.exit(main())
