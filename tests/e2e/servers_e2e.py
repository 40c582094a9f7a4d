#!/usr/bin/python3
"""End-to-end: pandro's protocol servers (`listeners` entries of type
shadowsocks, trojan, ...) against real clients and against pandro's own
outbounds.

One pandro runs every server (each with `proxy: DIRECT`, so what they accept
leaves directly) and a mixed port whose rules send each origin port through
one of pandro's own outbounds pointed back at those servers. The black-box
clients (ss-local with every cipher it has, trojan in client mode, v2ray)
run beside it. curl moves 1 MB each way through every pair intact; SOCKS5
UDP datagrams (a short one and 1 KB) come back through the datagram paths.
Our VLESS (with Vision), VMess and Trojan clients also meet the servers in
the gRPC-style carrier and behind REALITY (VLESS also with the gRPC-style
carrier behind it), whose strangers (openssl s_client, curl) see the
loopback HTTPS dest's own certificate and page.

usage: servers_e2e.py PATH/TO/pandro
"""
import atexit
import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Procs, check, finish, free_port, missing_tools, start_pandro  # noqa: E402
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402

# The methods ss-local offers (its -h list) that the core's cipher table
# has; camellia-*-cfb, bf-cfb and salsa20 are not in it yet, and a server
# asked for one of them refuses to start ("cipher not supported").
SS_LOCAL_CIPHERS = [
    "rc4-md5", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "chacha20", "chacha20-ietf",
]
PSK16 = base64.b64encode(bytes(range(16))).decode()
PSK32 = base64.b64encode(bytes(range(32))).decode()
UPSK32 = base64.b64encode(bytes(range(100, 132))).decode()
VLESS_UUID = "6f1b4c2e-8d3a-4e5f-9a7b-0c1d2e3f4a5b"
VMESS_UUID = "9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"
VISION_UUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
UPSK32B = base64.b64encode(bytes(range(200, 232))).decode()


def transfer(name, proxy, port):
    """1 MB down and up through `proxy` (a curl proxy URL) to origin `port`."""
    want = hashlib.sha256(BLOB).hexdigest()
    url = f"http://127.0.0.1:{port}/"
    r = subprocess.run(["curl", "-s", "-m", "30", "-x", proxy, url], capture_output=True)
    check(f"{name}: download intact", hashlib.sha256(r.stdout).hexdigest(), want)
    with tempfile.NamedTemporaryFile() as up:
        up.write(BLOB)
        up.flush()
        r = subprocess.run(["curl", "-s", "-m", "30", "-x", proxy, "--data-binary",
                            f"@{up.name}", url], capture_output=True)
    check(f"{name}: upload intact", r.stdout.decode(errors="replace"), want)


def x25519_pair():
    """A REALITY key pair: (private, public), unpadded URL-safe base64."""
    der = subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                         input=der, check=True, capture_output=True).stdout
    # The raw keys are the last 32 bytes of either DER form.
    return tuple(base64.urlsafe_b64encode(b[-32:]).decode().rstrip("=") for b in (der, pub))


def https_site(cert_dir):
    """The REALITY front's dest: a loopback HTTPS origin with a certificate
    of its own (dest.test). Gives (server, path of its certificate)."""
    cert, key = os.path.join(cert_dir, "dest.pem"), os.path.join(cert_dir, "dest.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=dest.test", "-addext", "subjectAltName=DNS:dest.test",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    site = Origin()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    site.socket = ctx.wrap_socket(site.socket, server_side=True)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    return site, cert


def udp_round(name, socks_port, echo):
    payloads = [b"ping", bytes(range(256)) * 4]
    got = socks5_udp(socks_port, echo, payloads)
    check(f"{name}: socks5 udp", [g == p for g, p in zip(got, payloads)], [True, True])


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "ss-local", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    try:
        origin = Origin()
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        o_port = origin.server_address[1]
        echo = udp_echo()

        listeners, proxies, rules, checks = [], [], [], []

        # ss-local, every cipher, against our Shadowsocks server.
        for c in SS_LOCAL_CIPHERS:
            sp = free_port()
            listeners.append({"name": f"ss-{c}", "type": "shadowsocks", "listen": "127.0.0.1",
                              "port": sp, "cipher": c, "password": f"pw {c}",
                              "proxy": "DIRECT"})
            checks.append(("ss-local", c, sp))

        # Our own Shadowsocks outbound against our server: the 2022 methods
        # (one key, and identity keys for several users), and an AEAD one
        # carrying UDP over the stream.
        ours = [
            ("2022-aes-128", "2022-blake3-aes-128-gcm", PSK16, PSK16, {}),
            ("2022-chacha", "2022-blake3-chacha20-poly1305", PSK32, PSK32, {}),
            ("2022-eih", "2022-blake3-aes-256-gcm", f"{PSK32}:{UPSK32}:{UPSK32B}",
             f"{PSK32}:{UPSK32B}", {}),
            ("aead-uot", "aes-256-gcm", "uot pw", "uot pw",
             {"udp-over-tcp": True, "udp-over-tcp-version": 2}),
        ]
        for name, cipher, server_pw, client_pw, extra in ours:
            sp = free_port()
            listeners.append({"name": f"in-{name}", "type": "shadowsocks", "listen": "127.0.0.1",
                              "port": sp, "cipher": cipher, "password": server_pw,
                              "proxy": "DIRECT"})
            proxies.append(dict({"name": name, "type": "ss", "server": "127.0.0.1", "port": sp,
                                 "cipher": cipher, "password": client_pw, "udp": True}, **extra))

        # Trojan: TLS with a throwaway certificate (inline PEM), plain, in the
        # WebSocket carrier and with the Shadowsocks layer inside TLS; the
        # trojan client against the plain TLS one.
        cert_dir = tempfile.mkdtemp(prefix="pandro-servers-cert-")
        atexit.register(shutil.rmtree, cert_dir, ignore_errors=True)
        cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=server.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        tls = {"certificate": open(cert).read(), "private-key": open(key).read()}
        users = [{"username": "alice", "password": "trojan pw"},
                 {"username": "bob", "password": "bob pw"}]
        trojan_port = free_port()
        trojans = [
            ("trojan-tls", dict(tls), {}),
            ("trojan-ws", dict(tls, **{"ws-path": "/tj"}),
             {"network": "ws", "ws-opts": {"path": "/tj"}}),
            ("trojan-ss", dict(tls, **{"ss-option": {"enabled": True, "method": "aes-256-gcm",
                                                     "password": "layer pw"}}),
             {"ss-opts": {"enabled": True, "method": "aes-256-gcm", "password": "layer pw"}}),
        ]
        for name, server_extra, client_extra in trojans:
            sp = trojan_port if name == "trojan-tls" else free_port()
            listeners.append(dict({"name": f"in-{name}", "type": "trojan", "listen": "127.0.0.1",
                                   "port": sp, "users": users, "proxy": "DIRECT"},
                                  **server_extra))
            proxies.append(dict({"name": name, "type": "trojan", "server": "127.0.0.1",
                                 "port": sp, "password": "bob pw", "udp": True,
                                 "sni": "server.test", "skip-cert-verify": True},
                                **client_extra))

        # VLESS: TLS plain, with Vision, and in the WebSocket carrier; v2ray
        # as the client of the TLS and WebSocket ones.
        vless_users = [{"username": "carol", "uuid": VLESS_UUID},
                       {"username": "dave", "uuid": VISION_UUID, "flow": "xtls-rprx-vision"}]
        v2ray_targets = {}
        vlesses = [
            ("vless-tls", dict(tls), {}),
            ("vless-vision", dict(tls),
             {"flow": "xtls-rprx-vision", "uuid": VISION_UUID, "udp": False}),
            ("vless-ws", dict(tls, **{"ws-path": "/vl"}),
             {"network": "ws", "ws-opts": {"path": "/vl"}}),
        ]
        for name, server_extra, client_extra in vlesses:
            sp = free_port()
            v2ray_targets[name] = sp
            listeners.append(dict({"name": f"in-{name}", "type": "vless", "listen": "127.0.0.1",
                                   "port": sp, "users": vless_users, "proxy": "DIRECT"},
                                  **server_extra))
            # Our VLESS client carries UDP in XUDP over Mux.Cool.
            proxies.append(dict({"name": name, "type": "vless", "server": "127.0.0.1",
                                 "port": sp, "uuid": VLESS_UUID, "udp": True, "tls": True,
                                 "servername": "server.test", "skip-cert-verify": True},
                                **client_extra))

        # The gRPC-style carrier of each stream server, for our clients.
        grpcs = [
            ("vless-grpc", "vless", {"users": vless_users},
             {"uuid": VLESS_UUID, "udp": True, "tls": True, "servername": "server.test"}),
            ("vmess-grpc", "vmess", {"users": [{"username": "erin", "uuid": VMESS_UUID}]},
             {"uuid": VMESS_UUID, "alterId": 0, "cipher": "auto", "udp": True, "tls": True,
              "servername": "server.test"}),
            ("trojan-grpc", "trojan", {"users": users},
             {"password": "bob pw", "udp": True, "sni": "server.test"}),
        ]
        for name, kind, server_extra, client_extra in grpcs:
            sp = free_port()
            listeners.append(dict({"name": f"in-{name}", "type": kind, "listen": "127.0.0.1",
                                   "port": sp, "proxy": "DIRECT", "grpc-service-name": "gs"},
                                  **tls, **server_extra))
            proxies.append(dict({"name": name, "type": kind, "server": "127.0.0.1", "port": sp,
                                 "skip-cert-verify": True, "network": "grpc",
                                 "grpc-opts": {"grpc-service-name": "gs"}}, **client_extra))

        # REALITY in front of VLESS (with Vision), VMess and Trojan: our
        # clients prove themselves and are served; anyone else is relayed to
        # the loopback HTTPS site.
        site, site_cert = https_site(cert_dir)
        priv, pub = x25519_pair()
        reality = {"dest": f"127.0.0.1:{site.server_address[1]}", "private-key": priv,
                   "short-id": ["a1b2"], "server-names": ["dest.test"]}
        reality_opts = {"client-fingerprint": "chrome", "servername": "dest.test",
                        "reality-opts": {"public-key": pub, "short-id": "a1b2"}}
        realities = [
            ("vless-reality", "vless", {"users": vless_users},
             {"uuid": VISION_UUID, "flow": "xtls-rprx-vision", "udp": False, "tls": True}),
            ("vmess-reality", "vmess", {"users": [{"username": "erin", "uuid": VMESS_UUID}]},
             {"uuid": VMESS_UUID, "alterId": 0, "cipher": "auto", "udp": True, "tls": True}),
            ("trojan-reality", "trojan", {"users": users},
             {"password": "bob pw", "udp": True, "sni": "dest.test"}),
            # The gRPC-style carrier needs "h2" agreed in the REALITY session.
            ("vless-reality-grpc", "vless", {"users": vless_users, "grpc-service-name": "gs"},
             {"uuid": VLESS_UUID, "udp": False, "tls": True, "network": "grpc",
              "grpc-opts": {"grpc-service-name": "gs"}}),
        ]
        reality_ports = []
        for name, kind, server_extra, client_extra in realities:
            sp = free_port()
            reality_ports.append(sp)
            listeners.append(dict({"name": f"in-{name}", "type": kind, "listen": "127.0.0.1",
                                   "port": sp, "proxy": "DIRECT", "reality-config": reality},
                                  **server_extra))
            proxies.append(dict({"name": name, "type": kind, "server": "127.0.0.1", "port": sp},
                                **reality_opts, **client_extra))

        # VMess: plain TCP, TLS and the WebSocket carrier, for v2ray and ours.
        vmess_users = [{"username": "erin", "uuid": VMESS_UUID, "alterId": 0}]
        vmesses = [
            ("vmess-tcp", {}, {}),
            ("vmess-tls", dict(tls), {"tls": True}),
            ("vmess-ws", dict(tls, **{"ws-path": "/vm"}),
             {"tls": True, "network": "ws", "ws-opts": {"path": "/vm"}}),
        ]
        for name, server_extra, client_extra in vmesses:
            sp = free_port()
            v2ray_targets[name] = sp
            listeners.append(dict({"name": f"in-{name}", "type": "vmess", "listen": "127.0.0.1",
                                   "port": sp, "users": vmess_users, "proxy": "DIRECT"},
                                  **server_extra))
            proxies.append(dict({"name": name, "type": "vmess", "server": "127.0.0.1",
                                 "port": sp, "uuid": VMESS_UUID, "alterId": 0, "cipher": "auto",
                                 "udp": True, "servername": "server.test",
                                 "skip-cert-verify": True}, **client_extra))

        # Each of our outbounds gets an origin and an echo port of its own.
        own = []
        for p in proxies:
            o = Origin()
            threading.Thread(target=o.serve_forever, daemon=True).start()
            e = udp_echo()
            rules += [f"DST-PORT,{o.server_address[1]},{p['name']}",
                      f"DST-PORT,{e},{p['name']}"]
            own.append((p["name"], o.server_address[1], e, p["udp"]))
        rules.append("MATCH,DIRECT")

        mixed = free_port()
        config = json.dumps({"mixed-port": mixed, "log-level": "debug", "listeners": listeners,
                             "proxies": proxies, "rules": rules}, indent=1)
        home, log_path = start_pandro(procs, pandro, "pandro-servers-", config, mixed)
        # The listeners open after the mixed port.
        for entry in listeners:
            e2elib.wait_port(entry["port"])

        for kind, c, sp in checks:
            lp = free_port()
            procs.start(["ss-local", "-s", "127.0.0.1", "-p", str(sp), "-l", str(lp),
                         "-b", "127.0.0.1", "-k", f"pw {c}", "-m", c, "-u"], lp)
            transfer(f"{kind} {c}", f"socks5h://127.0.0.1:{lp}", o_port)
            udp_round(f"{kind} {c}", lp, echo)

        if shutil.which("trojan"):
            lp = free_port()
            tcfg = os.path.join(cert_dir, "trojan-client.json")
            with open(tcfg, "w") as f:
                json.dump({"run_type": "client", "local_addr": "127.0.0.1", "local_port": lp,
                           "remote_addr": "127.0.0.1", "remote_port": trojan_port,
                           "password": ["trojan pw"], "log_level": 1,
                           "ssl": {"verify": False, "verify_hostname": False,
                                   "sni": "server.test"}}, f)
            procs.start(["trojan", "-c", tcfg], lp)
            transfer("trojan client", f"socks5h://127.0.0.1:{lp}", o_port)
            udp_round("trojan client", lp, echo)
        elif e2elib.in_ci():
            check("trojan installed", False, True)

        if shutil.which("v2ray"):
            tls_on = {"security": "tls",
                      "tlsSettings": {"allowInsecure": True, "serverName": "server.test"}}
            for name, stream in [
                    ("vless-tls", dict(tls_on, network="tcp")),
                    ("vless-ws", dict(tls_on, network="ws", wsSettings={"path": "/vl"})),
                    ("vmess-tcp", {"network": "tcp"}),
                    ("vmess-tls", dict(tls_on, network="tcp")),
                    ("vmess-ws", dict(tls_on, network="ws", wsSettings={"path": "/vm"}))]:
                lp = free_port()
                vcfg = os.path.join(cert_dir, f"v2ray-{name}.json")
                if name.startswith("vless"):
                    out = {"protocol": "vless", "settings": {"vnext": [{
                        "address": "127.0.0.1", "port": v2ray_targets[name],
                        "users": [{"id": VLESS_UUID, "encryption": "none"}]}]}}
                else:
                    out = {"protocol": "vmess", "settings": {"vnext": [{
                        "address": "127.0.0.1", "port": v2ray_targets[name],
                        "users": [{"id": VMESS_UUID, "alterId": 0, "security": "auto"}]}]}}
                out["streamSettings"] = stream
                with open(vcfg, "w") as f:
                    json.dump({"log": {"loglevel": "warning"},
                               "inbounds": [{"listen": "127.0.0.1", "port": lp,
                                             "protocol": "socks",
                                             "settings": {"udp": True, "ip": "127.0.0.1"}}],
                               "outbounds": [out]}, f)
                procs.start(["v2ray", "-config", vcfg], lp)
                transfer(f"v2ray {name}", f"socks5h://127.0.0.1:{lp}", o_port)
                udp_round(f"v2ray {name}", lp, echo)
        elif e2elib.in_ci():
            check("v2ray installed", False, True)

        # Strangers at a REALITY port meet dest: its own certificate, and its
        # page byte for byte.
        with open(site_cert) as f:
            want_cert = f.read()
        for sp in reality_ports:
            shown = subprocess.run(
                f"echo | openssl s_client -connect 127.0.0.1:{sp} -servername dest.test "
                "2>/dev/null | sed -n '/BEGIN CERT/,/END CERT/p'",
                shell=True, capture_output=True, text=True).stdout
            check(f"reality {sp}: s_client sees dest's certificate", shown, want_cert)
            r = subprocess.run(["curl", "-s", "-m", "10", "--cacert", site_cert, "--resolve",
                                f"dest.test:{sp}:127.0.0.1", f"https://dest.test:{sp}/"],
                               capture_output=True)
            check(f"reality {sp}: curl gets dest's page",
                  hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(BLOB).hexdigest())

        for name, op, ep, udp in own:
            transfer(f"ours {name}", f"socks5h://127.0.0.1:{mixed}", op)
            if udp:
                udp_round(f"ours {name}", mixed, ep)

        with open(log_path, errors="replace") as f:
            log = f.read()
        if e2elib.FAILURES:
            # The servers' refusals say why a pair failed.
            for line in log.splitlines():
                if any(w in line for w in ("refused", "listen err", "failed", "error")):
                    print("pandro:", line[:300])
        check("shadowsocks servers logged as listening",
              all(f"ShadowSocks[ss-{c}] proxy listening at:" in log for c in SS_LOCAL_CIPHERS),
              True)
    finally:
        procs.stop_all()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
