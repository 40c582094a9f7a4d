#!/usr/bin/python3
"""End-to-end: what the protocol servers serve inside a stream rather than
as one connection: VMess/VLESS multiplexing (Mux.Cool with XUDP), the
packet-address UDP encoding, the stream multiplexers (smux, yamux, h2mux)
and UDP over TCP (through the Shadowsocks and, from a raw client, the
Trojan server, version 2 also in connect mode).

One pandro runs a VMess, a VLESS (TLS) and a Shadowsocks server (each with
`proxy: DIRECT`) and a mixed port whose rules send each origin port through
one of pandro's own outbounds pointed back at those servers, each with one
of the encodings. curl moves 1 MB each way through every pair intact, and
SOCKS5 UDP datagrams come back from a UDP echo. v2ray (black box) with
`mux` enabled is a VMess and a VLESS client of the same servers: its
connections and datagrams travel as Mux.Cool sub-connections.

usage: stream_services_e2e.py PATH/TO/pandro
"""
import atexit
import hashlib
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, finish, free_port, missing_tools, recv_exact,  # noqa: E402
                    start_pandro)
from servers_e2e import VLESS_UUID, VMESS_UUID, transfer, udp_round  # noqa: E402
from shadowsocks_e2e import Origin, udp_echo  # noqa: E402


def trojan_uot(port, password, echo, version, connect):
    """Datagrams to the UDP echo over UDP-over-TCP inside one Trojan stream
    (TLS, request for the reserved name) as a raw client writes them;
    returns the echoed payloads with the source each reply names."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    s = ctx.wrap_socket(raw, server_hostname="server.test")
    name = b"sp.v2.udp-over-tcp.arpa" if version == 2 else b"sp.udp-over-tcp.arpa"
    head = (hashlib.sha224(password.encode()).hexdigest().encode() + b"\r\n\x01\x03" +
            bytes([len(name)]) + name + b"\x00\x00\r\n")
    echo_addr = socket.inet_aton("127.0.0.1") + struct.pack(">H", echo)
    if version == 2:
        head += bytes([1 if connect else 0]) + b"\x01" + echo_addr
    payloads = [b"ping", bytes(range(256)) * 4]
    for p in payloads:
        frame = b"" if connect else b"\x00" + echo_addr
        head += frame + struct.pack(">H", len(p)) + p
    s.sendall(head)
    got = []
    with s:
        for _ in payloads:
            src = "(request)"
            if not connect:
                atyp = recv_exact(s, 1)
                if atyp != b"\x00":
                    break
                a = recv_exact(s, 6)
                src = f"{socket.inet_ntoa(a[:4])}:{struct.unpack('>H', a[4:])[0]}"
            (n,) = struct.unpack(">H", recv_exact(s, 2))
            got.append((recv_exact(s, n), src))
    want_src = "(request)" if connect else f"127.0.0.1:{echo}"
    return [g == (p, want_src) for g, p in zip(got, payloads)] + [len(got) == len(payloads)]


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    try:
        cert_dir = tempfile.mkdtemp(prefix="pandro-streams-cert-")
        atexit.register(shutil.rmtree, cert_dir, ignore_errors=True)
        cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=server.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        tls = {"certificate": open(cert).read(), "private-key": open(key).read()}

        vmess_port, vless_port, ss_port = free_port(), free_port(), free_port()
        trojan_port = free_port()
        listeners = [
            {"name": "in-vmess", "type": "vmess", "listen": "127.0.0.1", "port": vmess_port,
             "users": [{"username": "erin", "uuid": VMESS_UUID, "alterId": 0}],
             "proxy": "DIRECT"},
            dict({"name": "in-vless", "type": "vless", "listen": "127.0.0.1",
                  "port": vless_port, "users": [{"username": "carol", "uuid": VLESS_UUID}],
                  "proxy": "DIRECT"}, **tls),
            {"name": "in-ss", "type": "shadowsocks", "listen": "127.0.0.1", "port": ss_port,
             "cipher": "aes-256-gcm", "password": "uot pw", "proxy": "DIRECT"},
            dict({"name": "in-trojan", "type": "trojan", "listen": "127.0.0.1",
                  "port": trojan_port, "users": [{"username": "frank", "password": "tj pw"}],
                  "proxy": "DIRECT"}, **tls),
        ]
        vmess = {"type": "vmess", "server": "127.0.0.1", "port": vmess_port, "uuid": VMESS_UUID,
                 "alterId": 0, "cipher": "auto", "udp": True}
        vless = {"type": "vless", "server": "127.0.0.1", "port": vless_port, "uuid": VLESS_UUID,
                 "udp": True, "tls": True, "servername": "server.test",
                 "skip-cert-verify": True}
        ss = {"type": "ss", "server": "127.0.0.1", "port": ss_port, "cipher": "aes-256-gcm",
              "password": "uot pw", "udp": True, "udp-over-tcp": True}
        proxies = [
            dict(vmess, name="vmess-xudp", **{"packet-encoding": "xudp"}),
            dict(vmess, name="vmess-packetaddr", **{"packet-encoding": "packetaddr"}),
            dict(vless, name="vless-xudp", **{"packet-encoding": "xudp"}),
            dict(vless, name="vless-packetaddr", **{"packet-encoding": "packetaddr"}),
            dict(vmess, name="vmess-smux", smux={"enabled": True, "protocol": "smux"}),
            dict(vless, name="vless-yamux", smux={"enabled": True, "protocol": "yamux"}),
            dict(vless, name="vless-h2mux-padded",
                 smux={"enabled": True, "protocol": "h2mux", "padding": True}),
            dict(ss, name="ss-uot-v1", **{"udp-over-tcp-version": 1}),
            dict(ss, name="ss-uot-v2", **{"udp-over-tcp-version": 2}),
        ]

        rules, own = [], []
        for p in proxies:
            o = Origin()
            threading.Thread(target=o.serve_forever, daemon=True).start()
            e = udp_echo()
            rules += [f"DST-PORT,{o.server_address[1]},{p['name']}", f"DST-PORT,{e},{p['name']}"]
            own.append((p["name"], o.server_address[1], e))
        rules.append("MATCH,DIRECT")

        mixed = free_port()
        config = json.dumps({"mixed-port": mixed, "log-level": "debug", "listeners": listeners,
                             "proxies": proxies, "rules": rules}, indent=1)
        home, log_path = start_pandro(procs, pandro, "pandro-streams-", config, mixed)
        for entry in listeners:
            e2elib.wait_port(entry["port"])

        for name, op, ep in own:
            transfer(f"ours {name}", f"socks5h://127.0.0.1:{mixed}", op)
            udp_round(f"ours {name}", mixed, ep)

        # No client here speaks UDP over TCP inside Trojan: a raw one does,
        # version 1, version 2 and version 2 in connect mode.
        echo = udp_echo()
        for version, connect in ((1, False), (2, False), (2, True)):
            check(f"trojan uot v{version}{' connect' if connect else ''}",
                  trojan_uot(trojan_port, "tj pw", echo, version, connect), [True, True, True])

        if shutil.which("v2ray"):
            origin = Origin()
            threading.Thread(target=origin.serve_forever, daemon=True).start()
            echo = udp_echo()
            tls_on = {"security": "tls",
                      "tlsSettings": {"allowInsecure": True, "serverName": "server.test"}}
            for name, port, user, stream in [
                    ("vmess", vmess_port, {"id": VMESS_UUID, "alterId": 0, "security": "auto"},
                     {"network": "tcp"}),
                    ("vless", vless_port, {"id": VLESS_UUID, "encryption": "none"},
                     dict(tls_on, network="tcp"))]:
                lp = free_port()
                vcfg = os.path.join(cert_dir, f"v2ray-{name}-mux.json")
                with open(vcfg, "w") as f:
                    json.dump({"log": {"loglevel": "warning"},
                               "inbounds": [{"listen": "127.0.0.1", "port": lp,
                                             "protocol": "socks",
                                             "settings": {"udp": True, "ip": "127.0.0.1"}}],
                               "outbounds": [{"protocol": name,
                                              "settings": {"vnext": [{
                                                  "address": "127.0.0.1", "port": port,
                                                  "users": [user]}]},
                                              "streamSettings": stream,
                                              "mux": {"enabled": True, "concurrency": 8}}]}, f)
                procs.start(["v2ray", "-config", vcfg], lp)
                # Two rounds: the second connections join the first's stream.
                for i in range(2):
                    transfer(f"v2ray {name} mux #{i}", f"socks5h://127.0.0.1:{lp}",
                             origin.server_address[1])
                udp_round(f"v2ray {name} mux", lp, echo)
        elif e2elib.in_ci():
            check("v2ray installed", False, True)

    finally:
        procs.stop_all()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
