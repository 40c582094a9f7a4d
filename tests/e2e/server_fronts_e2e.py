#!/usr/bin/python3
"""End-to-end: what sits in front of pandro's protocol servers, and the
VMess server's legacy header.

One pandro runs Shadowsocks servers behind ShadowTLS (versions 1, 2 and 3,
each with `openssl s_server` as its handshake server: TLS 1.2 for version 1,
TLS 1.3 otherwise) and over KCP, and a VMess server with a user of 8 alter
IDs; its mixed port sends each origin port through one of pandro's own
outbounds pointed back at those servers (the shadow-tls and kcptun plugins,
a VMess outbound with alterId 8). Beside them the black boxes: kcptun-client
with ss-local against the KCP server, and v2ray (alterId 8, so the legacy
header) against the VMess server. curl moves 1 MB each way through every
pair intact; SOCKS5 UDP comes back through the ShadowTLS servers (datagrams
straight to the UDP socket), over KCP (UDP over the stream) and through
v2ray.

usage: server_fronts_e2e.py PATH/TO/pandro
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import check, free_port, missing_tools, run, start_pandro  # noqa: E402
from servers_e2e import transfer, udp_round  # noqa: E402
from shadowsocks_e2e import Origin, udp_echo  # noqa: E402

STLS_PASS = "e2e front secret"
VMESS_UUID = "2b7c4e1a-9f3d-4c6b-8a5e-7d1f0c3b2a94"


def body(procs, pandro):
    cert_dir = tempfile.mkdtemp(prefix="pandro-fronts-")
    try:
        _body(procs, pandro, cert_dir)
    finally:
        shutil.rmtree(cert_dir, ignore_errors=True)


def _body(procs, pandro, cert_dir):
    cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=decoy.test", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    listeners, proxies = [], []

    # ShadowTLS in front of Shadowsocks, every version; version 3 with two
    # users, the client one of them.
    for version, tls in ((3, "-tls1_3"), (2, "-tls1_3"), (1, "-tls1_2")):
        decoy = free_port()
        procs.start(["openssl", "s_server", "-accept", str(decoy), "-cert", cert, "-key", key,
                     "-quiet", "-www", tls], decoy)
        sp = free_port()
        listeners.append({
            "name": f"in-stls{version}", "type": "shadowsocks", "listen": "127.0.0.1",
            "port": sp, "cipher": "aes-128-gcm", "password": "ss pw", "proxy": "DIRECT",
            "shadow-tls": {"enable": True, "version": version, "password": STLS_PASS,
                           "users": [{"name": "eve", "password": "not this one"},
                                     {"name": "frank", "password": STLS_PASS}],
                           "handshake": {"dest": f"127.0.0.1:{decoy}"}}})
        proxies.append({"name": f"stls{version}", "type": "ss", "server": "127.0.0.1",
                        "port": sp, "cipher": "aes-128-gcm", "password": "ss pw", "udp": True,
                        "client-fingerprint": "chrome", "plugin": "shadow-tls",
                        "plugin-opts": {"host": "decoy.test", "password": STLS_PASS,
                                        "version": version, "skip-cert-verify": True}})

    # KCP: kcptun's defaults on one server, tuned settings on another (the
    # peers' client meets the first).
    kcp_default, kcp_tuned = free_port(), free_port()
    tuned = {"crypt": "salsa20", "mode": "fast3", "nocomp": True, "smuxver": 2}
    for name, port, opts in (("kcp", kcp_default, {}), ("kcp-tuned", kcp_tuned, tuned)):
        listeners.append({"name": f"in-{name}", "type": "shadowsocks", "listen": "127.0.0.1",
                          "port": port, "cipher": "chacha20-ietf-poly1305",
                          "password": "kcp ss pw", "udp": False, "proxy": "DIRECT",
                          "kcp-tun": dict({"enable": True, "key": "kcp key"}, **opts)})
        proxies.append({"name": name, "type": "ss", "server": "127.0.0.1", "port": port,
                        "cipher": "chacha20-ietf-poly1305", "password": "kcp ss pw",
                        "udp": True, "plugin": "kcptun",
                        "plugin-opts": dict({"key": "kcp key"}, **opts)})

    # VMess with alter IDs: the legacy header, from our client and v2ray.
    vmess_port = free_port()
    listeners.append({"name": "in-vmess-legacy", "type": "vmess", "listen": "127.0.0.1",
                      "port": vmess_port, "proxy": "DIRECT",
                      "users": [{"username": "grace", "uuid": VMESS_UUID, "alterId": 8}]})
    for cipher in ("auto", "aes-128-cfb"):
        proxies.append({"name": f"vmess-legacy-{cipher}", "type": "vmess",
                        "server": "127.0.0.1", "port": vmess_port, "uuid": VMESS_UUID,
                        "alterId": 8, "cipher": cipher, "udp": True})

    rules, own = [], []
    for p in proxies:
        o = Origin()
        threading.Thread(target=o.serve_forever, daemon=True).start()
        e = udp_echo()
        rules += [f"DST-PORT,{o.server_address[1]},{p['name']}", f"DST-PORT,{e},{p['name']}"]
        own.append((p["name"], o.server_address[1], e))
    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    o_port = origin.server_address[1]
    echo = udp_echo()
    rules.append("MATCH,DIRECT")

    mixed = free_port()
    config = json.dumps({"mixed-port": mixed, "log-level": "debug", "listeners": listeners,
                         "proxies": proxies, "rules": rules}, indent=1)
    _, log_path = start_pandro(procs, pandro, "pandro-fronts-", config, mixed)
    for entry in listeners:
        if "kcp-tun" not in entry:
            e2elib.wait_port(entry["port"])

    for name, op, ep in own:
        transfer(f"ours {name}", f"socks5h://127.0.0.1:{mixed}", op)
        udp_round(f"ours {name}", mixed, ep)

    if shutil.which("kcptun-client"):
        kl, lp = free_port(), free_port()
        procs.start(["kcptun-client", "-r", f"127.0.0.1:{kcp_default}", "-l", f"127.0.0.1:{kl}",
                     "--key", "kcp key", "--quiet"], kl)
        procs.start(["ss-local", "-s", "127.0.0.1", "-p", str(kl), "-l", str(lp), "-b",
                     "127.0.0.1", "-k", "kcp ss pw", "-m", "chacha20-ietf-poly1305"], lp)
        transfer("kcptun-client + ss-local", f"socks5h://127.0.0.1:{lp}", o_port)
    elif e2elib.in_ci():
        check("kcptun-client installed", False, True)

    if shutil.which("v2ray"):
        lp = free_port()
        vcfg = os.path.join(cert_dir, "v2ray-legacy.json")
        with open(vcfg, "w") as f:
            json.dump({"log": {"loglevel": "warning"},
                       "inbounds": [{"listen": "127.0.0.1", "port": lp, "protocol": "socks",
                                     "settings": {"udp": True, "ip": "127.0.0.1"}}],
                       "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
                           "address": "127.0.0.1", "port": vmess_port,
                           "users": [{"id": VMESS_UUID, "alterId": 8,
                                      "security": "aes-128-gcm"}]}]}}]}, f)
        procs.start(["v2ray", "-config", vcfg], lp)
        transfer("v2ray alterId 8", f"socks5h://127.0.0.1:{lp}", o_port)
        udp_round("v2ray alterId 8", lp, echo)
    elif e2elib.in_ci():
        check("v2ray installed", False, True)

    with open(log_path, errors="replace") as f:
        log = f.read()
    check("servers logged as listening",
          all(f"[{e['name']}] proxy listening at:" in log for e in listeners), True)
    check("the ShadowTLS password stays out of the log", STLS_PASS in log, False)


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("curl", "openssl", "ss-local")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    return run(lambda procs: body(procs, pandro))


if __name__ == "__main__":
    sys.exit(main())
