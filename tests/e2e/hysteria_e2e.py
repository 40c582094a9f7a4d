#!/usr/bin/python3
"""End-to-end: our Hysteria (version 1) client, through pandro, against our
v1 test server (tests/tools/hysteria_test_server.cc).

Test servers: plain, XPlus-obfuscated (`obfs`), "wechat-video" and one
that accepts at most a set receive rate. pandro routes through `hysteria`
entries to them, every entry with `up`/`down` (Brutal at the rate the
server accepts): plain, `obfs`, `protocol: wechat-video`, a capped one, and
`ports` that nftables redirects to the plain server (port hopping every 3 s
during transfers that outlive several hops); the capped entry's uploads
take as long as the accepted rate makes them. curl moves 4 MB each way
through each entry intact, SOCKS5 UDP datagrams (one large enough to be
fragmented) come back through each, an entry with a wrong `auth-str` gets
nothing through and pandro's log names "auth error: wrong password", and
the auth text shows in no log.

usage: hysteria_e2e.py PATH/TO/pandro PATH/TO/hysteria-test-server
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Procs, check, check_transfers, finish, free_port, in_ci, missing_tools, start_pandro  # noqa: E402
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402
from trojan_e2e import make_cert  # noqa: E402

AUTH = "e2e-hysteria-secret"
OBFS = "e2e-xplus-key"


def nft(*args, check_rc=True):
    r = subprocess.run(["nft", *args], capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"nft {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def start_server(procs, binary, cert, key, *flags):
    p = procs.start([binary, "127.0.0.1:0", cert, key, AUTH, *flags], stdout=subprocess.PIPE)
    for _ in range(5):  # log lines may come first
        line = p.stdout.readline().decode()
        m = re.match(r"ready (\d+)", line)
        if m:
            threading.Thread(target=p.stdout.read, daemon=True).start()  # never let it block on output
            return int(m.group(1))
    raise RuntimeError(f"test server did not start: {line!r}")


def main():
    pandro, server_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = missing_tools("curl", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    hop = shutil.which("nft") is not None and os.geteuid() == 0
    if not hop and in_ci():
        print("nft and root are needed for the port-hopping entry")
        return 1
    procs = Procs()
    log_path = None
    table = f"quarl_hy1_e2e_{os.getpid()}"
    work = tempfile.TemporaryDirectory()
    try:
        cert, key, _ = make_cert(work.name)
        plain = start_server(procs, server_bin, cert, key)
        obfs = start_server(procs, server_bin, cert, key, "--obfs", OBFS)
        wechat = start_server(procs, server_bin, cert, key, "--wechat", "1")
        capped = start_server(procs, server_bin, cert, key, "--max-recv", "2500000")

        names = ["plain", "obfs", "wechat", "capped"] + (["hop"] if hop else [])
        origins = [Origin() for _ in names + ["wrong"]]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        echoes = [udp_echo() for _ in names]
        o = [x.server_address[1] for x in origins]

        hop_ports = []
        if hop:
            hop_ports = [free_port() for _ in range(3)]
            nft("add", "table", "ip", table)
            nft("add", "chain", "ip", table, "out", "{ type nat hook output priority -100 ; }")
            for p in hop_ports:
                nft("add", "rule", "ip", table, "out", "ip", "daddr", "127.0.0.1", "udp", "dport",
                    str(p), "counter", "redirect", "to", f":{plain}")

        common = "server: 127.0.0.1, skip-cert-verify: true, up: '200 Mbps', down: '200 Mbps'"
        entries = f"""
  - {{name: plain, type: hysteria, port: {plain}, auth-str: '{AUTH}', sni: localhost, {common}}}
  - {{name: obfs, type: hysteria, port: {obfs}, auth-str: '{AUTH}', obfs: '{OBFS}', {common}}}
  - {{name: wechat, type: hysteria, port: {wechat}, auth-str: '{AUTH}', protocol: wechat-video, {common}}}
  - {{name: capped, type: hysteria, port: {capped}, auth-str: '{AUTH}', {common}}}
  - {{name: wrong, type: hysteria, port: {plain}, auth-str: 'not-{AUTH}', {common}}}
"""
        if hop:
            entries += f"""  - {{name: hop, type: hysteria, port: 0, ports: '{",".join(map(str, hop_ports))}',
     hop-interval: 3, auth-str: '{AUTH}', {common}}}
"""
        mixed = free_port()
        config = f"""
mixed-port: {mixed}
log-level: debug
proxies:{entries}
rules:
""" + "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names + ["wrong"], o)) + \
            "".join(f"  - DST-PORT,{port},{name}\n" for name, port in zip(names, echoes)) + \
            "  - MATCH,REJECT\n"
        _, log_path = start_pandro(procs, pandro, "pandro-hy1-client-", config, mixed)

        check_transfers(mixed, zip(names, o), BLOB)
        for name, port in zip(names, echoes):
            payloads = [b"ping", bytes(range(256)) * 4, bytes(3000)]
            got = socks5_udp(mixed, port, payloads)
            check(f"{name}: socks5 udp (3000 bytes in fragments)", [g == p for g, p in zip(got, payloads)],
                  [True] * len(payloads))

        # Brutal paces uploads at the rate the server accepts: 2.5 MB/s (at
        # most 1.25 x that to make up for loss) cannot carry 4 MB in 1.2 s.
        start = time.monotonic()
        check_transfers(mixed, [("capped, timed", o[names.index("capped")])], BLOB)
        check("capped: the upload is paced at the server's rate", time.monotonic() - start >= 1.2, True)

        if hop:
            # Transfers for 10 s: the one QUIC connection moves across ports.
            end = time.monotonic() + 10
            while time.monotonic() < end:
                check_transfers(mixed, [("hop, while hopping", o[names.index("hop")])], BLOB)
            used = [int(n) for n in re.findall(r"counter packets (\d+)", nft("list", "table", "ip", table))]
            check("hop: two or more server ports carried packets", sum(1 for n in used if n > 0) >= 2, True)
            got = socks5_udp(mixed, echoes[names.index("hop")], [b"after hops"])
            check("hop: udp after hops", got, [b"after hops"])

        r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                            f"http://127.0.0.1:{o[-1]}/"], capture_output=True)
        check("wrong auth: nothing comes back", len(r.stdout), 0)
        time.sleep(0.5)
        with open(log_path, errors="replace") as f:
            text = f.read()
        check("wrong auth: the error names the server's refusal", "auth error: wrong password" in text, True)
        check("auth text absent from pandro's log", AUTH in text, False)
    finally:
        procs.stop_all()
        if hop:
            nft("delete", "table", "ip", table, check_rc=False)
        work.cleanup()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
