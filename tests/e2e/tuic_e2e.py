#!/usr/bin/python3
"""End-to-end: our TUIC client against our TUIC server, both pandro.

One pandro serves `tuic` listeners entries (self-signed certificate made
here, every stream sent DIRECT): one with a version-4 token and a
version-5 user on the same socket, and one per congestion controller name.
A second pandro routes through `tuic` entries to them: version 4 and 5, UDP
relayed as QUIC datagrams ("native") and on QUIC streams ("quic"), every
congestion controller name on both ends, `reduce-rtt` with a stream limit
of one per connection (so each transfer opens a fresh connection, which
resumes with 0-RTT), a heartbeat shorter than the server's idle time-out
across an idle pause, and entries with a wrong token and a wrong password,
which get nothing through. curl moves 4 MB each way; SOCKS5 UDP datagrams
come back, among them ones that need fragments.

usage: tuic_e2e.py PATH/TO/pandro
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Procs, check, check_transfers, finish, free_port, missing_tools, start_pandro  # noqa: E402
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402
from trojan_e2e import make_cert  # noqa: E402

TOKEN = "e2e-tuic-token"
UUID = "3d1b1c2a-7e5f-4b6a-9c8d-0a1b2c3d4e5f"
PASSWORD = "e2e-tuic-password"
CONTROLLERS = ["cubic", "new_reno", "bbr", "bbr_vell_v1", "bbr_vell_v2"]


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    logs = []
    work = tempfile.TemporaryDirectory(prefix="tuic-e2e-")
    try:
        cert_path, key_path, _ = make_cert(work.name)
        with open(cert_path) as c, open(key_path) as k:
            cert, key = c.read(), k.read()
        main_port = free_port()
        cc_ports = {cc: free_port() for cc in CONTROLLERS}
        server_mixed = free_port()

        def listener(name, port, extra=""):
            return f"""
  - name: {name}
    type: tuic
    listen: 127.0.0.1
    port: {port}
    token: ['{TOKEN}']
    users: {{'{UUID}': '{PASSWORD}'}}
    max-idle-time: 3000
    certificate: {json.dumps(cert)}
    private-key: {json.dumps(key)}{extra}"""
        server_config = f"mixed-port: {server_mixed}\nlog-level: debug\nlisteners:" + \
            listener("tuic-in", main_port) + \
            "".join(listener(f"tuic-{cc}", p, f"\n    congestion-controller: {cc}")
                    for cc, p in cc_ports.items()) + """
rules:
  - MATCH,DIRECT
"""
        _, server_log = start_pandro(procs, pandro, "pandro-tuic-server-", server_config, server_mixed)
        logs.append(server_log)

        common = f"server: 127.0.0.1, sni: localhost, skip-cert-verify: true"
        v4 = f"token: '{TOKEN}'"
        v5 = f"uuid: '{UUID}', password: '{PASSWORD}'"
        entries = {
            "v4-native": f"port: {main_port}, {v4}",
            "v4-quic": f"port: {main_port}, {v4}, udp-relay-mode: quic",
            "v4-fast-open": f"port: {main_port}, {v4}, fast-open: true",
            "v5-native": f"port: {main_port}, {v5}",
            "v5-quic": f"port: {main_port}, {v5}, udp-relay-mode: quic",
            "v5-0rtt": f"port: {main_port}, {v5}, reduce-rtt: true, max-open-streams: 2",
            "v5-heartbeat": f"port: {main_port}, {v5}, heartbeat-interval: 1000",
            "wrong-token": f"port: {main_port}, token: 'not-{TOKEN}'",
            "wrong-password": f"port: {main_port}, uuid: '{UUID}', password: 'not-{PASSWORD}'",
        }
        for cc, p in cc_ports.items():
            entries[f"cc-{cc}"] = f"port: {p}, {v5}, congestion-controller: {cc}"
        names = list(entries)
        origins = {n: Origin() for n in names}
        for o in origins.values():
            threading.Thread(target=o.serve_forever, daemon=True).start()
        udp_names = ["v4-native", "v4-quic", "v5-native", "v5-quic", "cc-bbr"]
        echoes = {n: udp_echo() for n in udp_names}

        mixed = free_port()
        config = f"mixed-port: {mixed}\nlog-level: debug\nproxies:\n" + "".join(
            f"  - {{name: {n}, type: tuic, {common}, {e}}}\n" for n, e in entries.items()) + \
            "rules:\n" + \
            "".join(f"  - DST-PORT,{o.server_address[1]},{n}\n" for n, o in origins.items()) + \
            "".join(f"  - DST-PORT,{p},{n}\n" for n, p in echoes.items()) + \
            "  - MATCH,REJECT\n"
        _, log_path = start_pandro(procs, pandro, "pandro-tuic-client-", config, mixed)
        logs.append(log_path)

        good = [n for n in names if not n.startswith("wrong")]
        check_transfers(mixed, [(n, origins[n].server_address[1]) for n in good], BLOB)
        # A second round: the 0-RTT entry dials new connections with the
        # session of the first.
        check_transfers(mixed, [("v5-0rtt again", origins["v5-0rtt"].server_address[1])], BLOB)

        for n, port in echoes.items():
            big = 3000 if n != "v4-native" else 1200  # version 4 datagrams are not split
            payloads = [b"ping", bytes(range(256)) * 4, bytes(big)]
            got = socks5_udp(mixed, port, payloads)
            check(f"{n}: socks5 udp", [g == p for g, p in zip(got, payloads)], [True] * len(payloads))

        # Idle longer than the server's 3 s time-out: the heartbeat keeps the
        # connection, and the next transfer goes through.
        time.sleep(4.5)
        check_transfers(mixed, [("v5-heartbeat after idle", origins["v5-heartbeat"].server_address[1])],
                        BLOB)

        # The server names each stream's source, the client's QUIC socket: one
        # socket before and after the pause means one connection kept alive.
        with open(server_log, errors="replace") as f:
            hb = f" --> 127.0.0.1:{origins['v5-heartbeat'].server_address[1]} "
            sources = {line.split("[TCP] ")[1].split(" ")[0]
                       for line in f.read().splitlines() if hb in line and "[TCP] " in line}
            check("v5-heartbeat: one QUIC connection across the idle pause", len(sources), 1)
        for n in ("wrong-token", "wrong-password"):
            r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                                f"http://127.0.0.1:{origins[n].server_address[1]}/"], capture_output=True)
            check(f"{n}: nothing comes back", len(r.stdout), 0)
        with open(server_log, errors="replace") as f:
            text = f.read()
            for n in ("wrong-token", "wrong-password"):
                check(f"{n}: no stream reaches the server's engine",
                      f":{origins[n].server_address[1]}" in text, False)
        for path in logs:
            with open(path, errors="replace") as f:
                text = f.read()
                check(f"secrets absent from {os.path.basename(os.path.dirname(path))[:20]}'s log",
                      TOKEN in text or PASSWORD in text, False)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(logs[-1] if logs else None)


if __name__ == "__main__":
    sys.exit(main())
