#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through Shadowsocks entries with
the kcptun plugin.

Two kcptun-server processes (black boxes): one in front of ss-server
(aes-256-gcm), with kcptun's defaults (aes, fast, compression, smux 1,
FEC 10+3); one in front of ss-test-server (chacha20-ietf-poly1305), with
salsa20, fast3, no compression, smux 2 and three sessions. Six requests at
once through the second take three UDP sockets; curl moves 4 MB each way
through both intact; SOCKS5 UDP comes back through the second (UDP
over TCP, which kcptun forces).

usage: kcptun_e2e.py PATH/TO/pandro PATH/TO/ss-test-server
"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import check, check_transfers, free_port, missing_tools, run, start_pandro  # noqa: E402
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402


def wait_udp(port, proc, timeout=10):
    """Waits until something binds UDP `port` on 127.0.0.1."""
    want = "0100007F:%04X" % port
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open("/proc/net/udp") as f:
            if any(want in line for line in f):
                return
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        time.sleep(0.05)
    raise RuntimeError(f"nothing bound udp port {port}")


def udp_sockets(pid):
    """The inodes of the UDP sockets (IPv4 and IPv6) process `pid` holds."""
    held = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            held.add(link[8:-1])
    udp = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            next(f)
            udp.update(line.split()[9] for line in f)
    return held & udp


def body(procs, pandro, ss_test):
    origins = [Origin() for _ in range(2)]
    for o in origins:
        threading.Thread(target=o.serve_forever, daemon=True).start()
    echo = udp_echo()

    p1, p2 = free_port(), free_port()
    procs.start(["ss-server", "-s", "127.0.0.1", "-p", str(p1), "-k", "e2e pass", "-m",
                 "aes-256-gcm"], p1)
    procs.start([ss_test, "-s", "127.0.0.1", "-p", str(p2), "-m", "chacha20-ietf-poly1305",
                 "-k", "uot pass"], p2)
    k1, k2 = free_port(), free_port()
    kcp1 = procs.start(["kcptun-server", "-l", f"127.0.0.1:{k1}", "-t", f"127.0.0.1:{p1}",
                        "--key", "kcp one", "--quiet"])
    wait_udp(k1, kcp1)
    kcp2 = procs.start(["kcptun-server", "-l", f"127.0.0.1:{k2}", "-t", f"127.0.0.1:{p2}",
                        "--key", "kcp two", "--crypt", "salsa20", "--mode", "fast3", "--nocomp",
                        "--smuxver", "2", "--quiet"])
    wait_udp(k2, kcp2)

    mixed = free_port()
    o = [x.server_address[1] for x in origins]
    config = f"""
mixed-port: {mixed}
log-level: debug
proxies:
  - {{name: kcp-defaults, type: ss, server: 127.0.0.1, port: {k1}, cipher: aes-256-gcm,
     password: 'e2e pass', plugin: kcptun, plugin-opts: {{key: 'kcp one'}}}}
  - {{name: kcp-tuned, type: ss, server: 127.0.0.1, port: {k2}, cipher: chacha20-ietf-poly1305,
     password: 'uot pass', udp: true, udp-over-tcp-version: 2, plugin: kcptun,
     plugin-opts: {{key: 'kcp two', crypt: salsa20, mode: fast3, nocomp: true, smuxver: 2,
                   conn: 3}}}}
rules:
  - DST-PORT,{o[0]},kcp-defaults
  - DST-PORT,{o[1]},kcp-tuned
  - DST-PORT,{echo},kcp-tuned
  - MATCH,REJECT
"""
    start_pandro(procs, pandro, "pandro-kcptun-", config, mixed)
    pandro_proc = procs.procs[-1]
    # The mixed port's UDP socket may come a moment after its TCP one: count
    # from when it is there.
    wait_udp(mixed, pandro_proc)
    # Six requests at once through the entry with three sessions: three UDP
    # sockets, one a session, each request intact.
    before = udp_sockets(pandro_proc.pid)
    url = f"http://127.0.0.1:{o[1]}/"
    curls = [subprocess.Popen(["curl", "-s", "-m", "30", "-x", f"socks5h://127.0.0.1:{mixed}",
                               url], stdout=subprocess.PIPE) for _ in range(6)]
    outs = [c.communicate()[0] for c in curls]
    check("kcp-tuned: six parallel downloads intact", [x == BLOB for x in outs], [True] * 6)
    check("kcp-tuned: six parallel requests open three sessions",
          len(udp_sockets(pandro_proc.pid) - before), 3)
    check_transfers(mixed, [("kcp-defaults", o[0]), ("kcp-tuned", o[1])], BLOB)
    payloads = [b"ping", bytes(range(256)) * 4]
    got = socks5_udp(mixed, echo, payloads)
    check("kcp-tuned: socks5 udp", [g == p for g, p in zip(got, payloads)], [True, True])


def main():
    pandro = os.path.abspath(sys.argv[1])
    ss_test = os.path.abspath(sys.argv[2])
    missing = missing_tools("curl", "ss-server", "kcptun-server")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    return run(lambda procs: body(procs, pandro, ss_test))


if __name__ == "__main__":
    sys.exit(main())
