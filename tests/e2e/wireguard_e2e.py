#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through WireGuard entries.

Everything runs in a network namespace of the script's own: two
wireguard-go peers (black boxes), each with an HTTP origin and a UDP echo
on its tunnel address, and pandro with one entry per peer plus an entry
with both peers and their allowed IPs. curl moves 4 MB each way through
each entry; SOCKS5 UDP datagrams come back; after the second peer stops,
connections through it fail while the first peer's go on; the private key
shows neither in pandro's log nor in the controller's answer. An entry with
`remote-dns-resolve` resolves a name only the first peer's name server
(dnsmasq, through the tunnel) knows.

usage: wireguard_e2e.py PATH/TO/pandro
"""
import base64
import ctypes
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import check, check_transfers, free_port, missing_tools, recv_exact, start_pandro  # noqa: E402
from shadowsocks_e2e import BLOB, Handler  # noqa: E402

CLONE_NEWNET = 0x40000000


def key_pair():
    priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                         check=True).stdout.strip()
    return priv, pub


def enter(ns):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True


# Rules pick entries by destination port, and the peers' services listen on
# different addresses, where the kernel may hand out one port twice: every
# service port of the run is kept apart from the others.
TAKEN = set()


def distinct_port(bind):
    """Calls bind() until what it opens has a port no other service of the
    run has; returns (what it opened, port)."""
    while True:
        s = bind()
        port = s.server_address[1] if hasattr(s, "server_address") else s.getsockname()[1]
        if port not in TAKEN:
            TAKEN.add(port)
            return s, port
        s.server_close() if hasattr(s, "server_close") else s.close()


def udp_echo(host):
    def bind():
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((host, 0))
        return u

    s, port = distinct_port(bind)

    def loop():
        while True:
            data, addr = s.recvfrom(65535)
            s.sendto(data, addr)

    threading.Thread(target=loop, daemon=True).start()
    return port


def origin_on(host):
    origin, port = distinct_port(lambda: Origin((host, 0), Handler))
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    return port


def socks5_udp(port, dst, payloads):
    """Replies to `payloads` sent to dst (host, port) through a SOCKS5 UDP
    association of pandro's mixed port."""
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    with c, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        c.sendall(b"\x05\x01\x00")
        assert recv_exact(c, 2) == b"\x05\x00"
        c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00")
        head = recv_exact(c, 4)
        assert head[:2] == b"\x05\x00", head
        host = socket.inet_ntoa(recv_exact(c, 4))
        (rport,) = struct.unpack(">H", recv_exact(c, 2))
        if host == "0.0.0.0":
            host = "127.0.0.1"
        u.settimeout(3)
        hdr = b"\x00\x00\x00\x01" + socket.inet_aton(dst[0]) + struct.pack(">H", dst[1])
        got = []
        for p in payloads:
            reply = None
            for _ in range(3):
                u.sendto(hdr + p, (host, rport))
                try:
                    while reply is None:
                        data, _ = u.recvfrom(65535)
                        if data[:len(hdr)] == hdr and data[len(hdr):] == p:
                            reply = p
                except socket.timeout:
                    continue
                break
            got.append(reply)
        return got


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "wireguard-go", "wg", "ip", "dnsmasq")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed (scripts/deps installs them)")
    if os.geteuid() != 0:
        e2elib.skip("needs root for a network namespace")
    ns = f"qwge-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    procs = e2elib.Procs()
    try:
        enter(ns)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        # One key and tunnel address per entry: two entries with one key
        # would take each other's sessions at the peer.
        ours = {name: key_pair() + (f"10.90.0.{n}",) for n, name in ((2, "one"), (3, "both"), (4, "dns"))}
        ours_priv = ours["one"][0]
        peers = []
        for i in (1, 2):
            ifname = f"qwe{i}{os.getpid() % 100000}"
            priv, pub = key_pair()
            wg = procs.start(["wireguard-go", "-f", ifname], env=env)
            for _ in range(100):
                if subprocess.run(["wg", "show", ifname], capture_output=True).returncode == 0:
                    break
                time.sleep(0.05)
            port = free_port()
            keyfile = f"/tmp/{ifname}.key"
            with open(keyfile, "w") as f:
                f.write(priv + "\n")
            names = ("one", "both", "dns") if i == 1 else ("both",)
            allowed = []
            for name in names:
                allowed += ["peer", ours[name][1], "allowed-ips", ours[name][2] + "/32"]
            subprocess.run(["wg", "set", ifname, "private-key", keyfile, "listen-port", str(port)]
                           + allowed, check=True)
            os.unlink(keyfile)
            subprocess.run(["ip", "addr", "add", f"10.9{i}.0.1/24", "dev", ifname], check=True)
            subprocess.run(["ip", "link", "set", ifname, "up"], check=True)
            # Our tunnel addresses are behind both peers: what a peer's
            # services send goes back through that peer's interface.
            table = str(100 + i)
            subprocess.run(["ip", "route", "add", "10.90.0.0/24", "dev", ifname, "table", table],
                           check=True)
            subprocess.run(["ip", "rule", "add", "from", f"10.9{i}.0.1", "lookup", table], check=True)
            ip = f"10.9{i}.0.1"
            peers.append({"pub": pub, "port": port, "proc": wg, "origin": origin_on(ip),
                          "echo": udp_echo(ip), "ip": ip})
        # A second origin on the first peer that only the entry with both
        # peers reaches (the MATCH rule).
        p1_through_both = origin_on(peers[0]["ip"])

        mixed, ctl = free_port(), free_port()
        p1, p2 = peers
        procs.start(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                     f"--listen-address={p1['ip']}", "--port=53", f"--address=/wg.test/{p1['ip']}",
                     "--pid-file="])
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: one, type: wireguard, server: 127.0.0.1, port: {p1['port']}, ip: {ours['one'][2]},
     private-key: '{ours['one'][0]}', public-key: '{p1['pub']}', udp: true}}
  - {{name: both, type: wireguard, server: 127.0.0.1, port: {p1['port']}, ip: {ours['both'][2]},
     private-key: '{ours['both'][0]}', udp: true, peers: [
       {{server: 127.0.0.1, port: {p1['port']}, public-key: '{p1['pub']}', allowed-ips: ['10.91.0.0/24']}},
       {{server: 127.0.0.1, port: {p2['port']}, public-key: '{p2['pub']}', allowed-ips: ['10.92.0.0/24']}}]}}
  - {{name: dns-in, type: wireguard, server: 127.0.0.1, port: {p1['port']}, ip: {ours['dns'][2]},
     private-key: '{ours['dns'][0]}', public-key: '{p1['pub']}', remote-dns-resolve: true, udp: true,
     dns: ['{p1['ip']}']}}
rules:
  - DOMAIN,wg.test,dns-in
  - DST-PORT,{p1['origin']},one
  - DST-PORT,{p1['echo']},one
  - MATCH,both
"""
        home, log_path = start_pandro(procs, pandro, "pandro-wireguard-", config, mixed)
        # Through the single-peer entry, then the second peer through the
        # entry with both.
        check_transfers(mixed, [("one", p1["origin"])], BLOB, host=p1["ip"])
        check_transfers(mixed, [("both: second peer", p2["origin"])], BLOB, host=p2["ip"])

        r = subprocess.run(["curl", "-s", "-m", "20", "-x", f"socks5h://127.0.0.1:{mixed}",
                            f"http://wg.test:{p1['origin']}/"], capture_output=True)
        check("dns-in: a name resolved through the tunnel", len(r.stdout), len(BLOB))

        payloads = [b"ping", bytes(range(256)) * 4, bytes(1300)]
        got = socks5_udp(mixed, (p1["ip"], p1["echo"]), payloads)
        check("one: socks5 udp", [g == q for g, q in zip(got, payloads)], [True] * len(payloads))
        got = socks5_udp(mixed, (p2["ip"], p2["echo"]), payloads)
        check("both: socks5 udp to the second peer", [g == q for g, q in zip(got, payloads)],
              [True] * len(payloads))

        # The second peer stops answering: its flows fail, the first peer's
        # (same adapter, same tunnel) go on.
        procs.stop(p2["proc"])
        r = subprocess.run(["curl", "-s", "-m", "4", "-x", f"socks5h://127.0.0.1:{mixed}",
                            f"http://{p2['ip']}:{p2['origin']}/"], capture_output=True)
        check("both: a dead peer's connection fails", r.returncode != 0, True)
        check_transfers(mixed, [("both: the first peer after the second died", p1_through_both)], BLOB,
                        host=p1["ip"])

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        answer = json.loads(r.stdout or "{}").get("proxies", {})
        check("controller lists the entry as WireGuard", answer.get("one", {}).get("type"), "WireGuard")
        check("the private key is not in the controller's answer", ours_priv in r.stdout, False)
        procs.stop_all()
        with open(log_path, errors="replace") as f:
            check("the private key is not in the log", ours_priv in f.read(), False)
        hexkey = base64.b64decode(ours_priv).hex()
        with open(log_path, errors="replace") as f:
            check("nor in hex", hexkey in f.read(), False)
    finally:
        procs.stop_all()
        subprocess.run(["ip", "netns", "del", ns])
    return e2elib.finish(procs.log_path)


if __name__ == "__main__":
    sys.exit(main())
