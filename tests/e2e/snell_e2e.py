#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through Snell entries.

Starts snell-test-server (the tests' own Snell server) once per protocol
version, a loopback HTTP origin per entry and a UDP echo; pandro routes
through a version 1 entry, a version 2 entry behind simple-obfs's HTTP form
(its connections pooled and reused) and a version 3 entry with UDP. curl
moves 4 MB each way through each intact; SOCKS5 UDP datagrams come back
through version 3; the key shows neither in pandro's log nor in the
controller's answer.

usage: snell_e2e.py PATH/TO/pandro PATH/TO/snell-test-server
"""
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    start_pandro)
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402

PSK = "e2e-snell-secret-psk"


def main():
    pandro = os.path.abspath(sys.argv[1])
    server_bin = os.path.abspath(sys.argv[2])
    missing = missing_tools("curl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    try:
        origins = [Origin() for _ in range(3)]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echo = udp_echo()

        servers = {}
        for version, extra in ((1, []), (2, ["-http"]), (3, [])):
            port = free_port()
            procs.start([server_bin, "-p", str(port), "-k", PSK, "-v", str(version)] + extra,
                        port)
            servers[version] = port

        mixed, ctl = free_port(), free_port()
        o = [x.server_address[1] for x in origins]
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: v1, type: snell, server: 127.0.0.1, port: {servers[1]}, psk: '{PSK}'}}
  - {{name: v2, type: snell, server: 127.0.0.1, port: {servers[2]}, psk: '{PSK}', version: 2,
     obfs-opts: {{mode: http, host: example.org}}}}
  - {{name: v3, type: snell, server: 127.0.0.1, port: {servers[3]}, psk: '{PSK}', version: 3,
     udp: true}}
rules:
  - DST-PORT,{o[0]},v1
  - DST-PORT,{o[1]},v2
  - DST-PORT,{o[2]},v3
  - DST-PORT,{echo},v3
  - MATCH,REJECT
"""
        home, log_path = start_pandro(procs, pandro, "pandro-snell-", config, mixed)
        names = ["v1", "v2", "v3"]
        check_transfers(mixed, zip(names, o), BLOB)

        payloads = [b"ping", bytes(range(256)) * 4, bytes(16000)]
        got = socks5_udp(mixed, echo, payloads)
        check("v3: socks5 udp", [g == p for g, p in zip(got, payloads)], [True] * len(payloads))

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as Snell",
              json.loads(r.stdout or "{}").get("proxies", {}).get("v2", {}).get("type"),
              "Snell")
        check("key absent from the controller's answer", PSK in r.stdout, False)
        with open(log_path, errors="replace") as f:
            check("key absent from the log", PSK in f.read(), False)
    finally:
        procs.stop_all()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
