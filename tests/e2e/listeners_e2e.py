#!/usr/bin/python3
"""End-to-end: pandro's mixed port relays SOCKS5 UDP and refuses unknown
SOCKS4 user ids when users are configured; TCP and UDP port forwards
(tunnels) carry socat echo traffic.

usage: listeners_e2e.py PATH/TO/pandro
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import traceback
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, Procs, check, finish, free_port, missing_tools, recv_exact  # noqa: E402,E501

USER, PASSWORD = b"alice", b"wonder land"


def socks4_reply(port, user_id, dst_port):
    """SOCKS4 CONNECT to 127.0.0.1:dst_port with user_id; the reply code."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(struct.pack(">BBH4s", 4, 1, dst_port, socket.inet_aton("127.0.0.1")) +
                  user_id + b"\0")
        reply = recv_exact(s, 8)
        return reply[1] if len(reply) == 8 else None


def socks5_udp_associate(port):
    """Logs in with user/password and asks for a UDP relay; the control
    connection (which keeps the association alive) and the relay address."""
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    c.sendall(b"\x05\x01\x02")
    assert recv_exact(c, 2) == b"\x05\x02", "password method not chosen"
    c.sendall(bytes([1, len(USER)]) + USER + bytes([len(PASSWORD)]) + PASSWORD)
    assert recv_exact(c, 2) == b"\x01\x00", "login refused"
    c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00")
    head = recv_exact(c, 4)
    assert head[:2] == b"\x05\x00", f"associate refused: {head!r}"
    if head[3] == 1:
        host = socket.inet_ntoa(recv_exact(c, 4))
    elif head[3] == 4:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
    else:
        host = recv_exact(c, recv_exact(c, 1)[0]).decode()
    (rport,) = struct.unpack(">H", recv_exact(c, 2))
    if host in ("0.0.0.0", "::"):
        host = "127.0.0.1"
    return c, (host, rport)


def udp_roundtrip(sock, dst, payload):
    sock.sendto(payload, dst)
    try:
        data, _ = sock.recvfrom(65535)
        return data
    except socket.timeout:
        return None


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("socat")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    tmp = tempfile.mkdtemp(prefix="pandro-listeners-")
    log_path = os.path.join(tmp, "pandro.log")
    procs = Procs()
    try:
        # socat echo peers: one TCP, one UDP, on the same port number.
        echo = free_port()
        procs.start(["socat", f"TCP-LISTEN:{echo},bind=127.0.0.1,reuseaddr,fork", "PIPE"], echo)
        procs.start(["socat", "-T", "10", f"UDP-LISTEN:{echo},bind=127.0.0.1,reuseaddr,fork",
                     "PIPE"])

        mixed, fwd = free_port(), free_port()
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"""
mixed-port: {mixed}
log-level: debug
authentication:
  - 'alice:wonder land'
tunnels:
  - {{network: [tcp, udp], address: '127.0.0.1:{fwd}', target: '127.0.0.1:{echo}'}}
rules:
  - MATCH,DIRECT
""")
        log = open(log_path, "w")
        core = procs.start([pandro, "-d", home], mixed, stdout=log)
        time.sleep(0.2)

        # SOCKS4 carries no password: with users configured the user id
        # must name a user whose password is empty, so these are refused.
        for name, uid in [("socks4 wrong user id", b"mallory"),
                          ("socks4 configured user id", USER),
                          ("socks4 empty user id", b"")]:
            check(name, socks4_reply(mixed, uid, echo), 93)

        # SOCKS5 UDP ASSOCIATE through the mixed port to the UDP echo.
        ctl, relay = socks5_udp_associate(mixed)
        with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(3)
            for i, payload in enumerate([b"ping", b"x" * 1200]):
                hdr = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo)
                got = udp_roundtrip(u, relay, hdr + payload)
                check(f"socks5 udp datagram {i}: header names the echo",
                      got[:len(hdr)] if got else None, hdr)
                check(f"socks5 udp datagram {i}: payload", got[len(hdr):] if got else None,
                      payload)
            # A fragmented datagram is not reassembled: it is dropped.
            frag = b"\x00\x00\x01\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo)
            check("socks5 udp fragment dropped", udp_roundtrip(u, relay, frag + b"frag"), None)

        # Port forwards: socat clients through the tunnel to the echo.
        def socat_client(addr, data):
            r = subprocess.run(["socat", "-t", "2", "-T", "5", "-", addr], input=data,
                               capture_output=True, timeout=10)
            return r.stdout

        big = os.urandom(256 * 1024).hex().encode()
        check("tcp tunnel echo", socat_client(f"TCP:127.0.0.1:{fwd}", b"hello tcp\n"),
              b"hello tcp\n")
        got = socat_client(f"TCP:127.0.0.1:{fwd}", big)
        check("tcp tunnel echo 512 KiB intact", got == big, True)
        check("udp tunnel echo", socat_client(f"UDP:127.0.0.1:{fwd}", b"hello udp\n"),
              b"hello udp\n")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(3)
            got = [udp_roundtrip(u, ("127.0.0.1", fwd), b"dgram %d" % i) for i in range(3)]
            check("udp tunnel keeps one flow", got, [b"dgram 0", b"dgram 1", b"dgram 2"])

        check("exit on SIGTERM", Procs.stop(core), 0)
    except Exception:  # noqa: BLE001 - reported as a failure, cleanup still runs
        traceback.print_exc()
        FAILURES.append("unexpected error")
    finally:
        procs.stop_all()
        rc = finish(log_path)
        shutil.rmtree(tmp, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
