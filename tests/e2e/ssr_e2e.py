#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through ShadowsocksR entries.

Starts ssr-test-server (the tests' own ShadowsocksR server) three times:
auth_chain_a behind tls1.2_ticket_auth with chacha20-ietf and UDP,
auth_aes128_md5 behind http_simple with aes-256-cfb and a protocol-param,
auth_sha1_v4 behind random_head without a cipher; a loopback HTTP origin
per entry and a UDP echo. curl moves 4 MB each way through each entry
intact; SOCKS5 UDP datagrams come back through the first; the password
shows neither in pandro's log nor in the controller's answer.

usage: ssr_e2e.py PATH/TO/pandro PATH/TO/ssr-test-server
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

PASSWORD = "e2e-ssr-secret-password"

ENTRIES = [
    # name, cipher, protocol, protocol-param, obfs, obfs-param, udp
    ("chain", "chacha20-ietf", "auth_chain_a", "", "tls1.2_ticket_auth", "cdn.example.org", True),
    ("aes", "aes-256-cfb", "auth_aes128_md5", "7:e2e-user", "http_simple", "example.org", False),
    ("sha1", "none", "auth_sha1_v4", "", "random_head", "", False),
]


def main():
    pandro = os.path.abspath(sys.argv[1])
    server_bin = os.path.abspath(sys.argv[2])
    missing = missing_tools("curl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    try:
        origins = [Origin() for _ in ENTRIES]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echo = udp_echo()

        lines, rules = [], []
        for (name, cipher, proto, pparam, obfs, oparam, udp), origin in zip(ENTRIES, origins):
            port = free_port()
            args = [server_bin, "-s", "127.0.0.1", "-p", str(port), "-m", cipher, "-k", PASSWORD,
                    "-O", proto, "-o", obfs]
            if pparam:
                args += ["-G", pparam]
            if oparam:
                args += ["-g", oparam]
            if udp:
                args += ["-u"]
            procs.start(args, port)
            lines.append(
                f"  - {{name: {name}, type: ssr, server: 127.0.0.1, port: {port}, "
                f"password: '{PASSWORD}', cipher: {cipher}, protocol: {proto}, "
                f"protocol-param: '{pparam}', obfs: {obfs}, obfs-param: '{oparam}', "
                f"udp: {'true' if udp else 'false'}}}")
            rules.append(f"  - DST-PORT,{origin.server_address[1]},{name}")
        rules.append(f"  - DST-PORT,{echo},chain")

        mixed, ctl = free_port(), free_port()
        nl = "\n"
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
{nl.join(lines)}
rules:
{nl.join(rules)}
  - MATCH,REJECT
"""
        home, log_path = start_pandro(procs, pandro, "pandro-ssr-", config, mixed)
        check_transfers(mixed, [(e[0], o.server_address[1]) for e, o in zip(ENTRIES, origins)],
                        BLOB)

        payloads = [b"ping", bytes(range(256)) * 4, bytes(16000)]
        got = socks5_udp(mixed, echo, payloads)
        check("chain: socks5 udp", [g == p for g, p in zip(got, payloads)], [True] * len(payloads))

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as ShadowsocksR",
              json.loads(r.stdout or "{}").get("proxies", {}).get("chain", {}).get("type"),
              "ShadowsocksR")
        check("password absent from the controller's answer", PASSWORD in r.stdout, False)
        with open(log_path, errors="replace") as f:
            check("password absent from the log", PASSWORD in f.read(), False)
    finally:
        procs.stop_all()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
