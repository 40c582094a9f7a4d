#!/usr/bin/python3
"""End-to-end: Encrypted Client Hello over QUIC, our clients against our
servers, both pandro.

One pandro serves a `hysteria2` and a `tuic` listener with an `ech-key` (an
X25519 ECH key made here, public name cover.quarl.test), our Hysteria (v1)
test server holds the same key; all with a certificate for both the real
name (hidden.quarl.test) and the public name, which the client pandro
trusts (as a system root). Through them: `hysteria2`, `tuic` and `hysteria` entries whose
`ech-opts` carry the servers' configuration move 4 MB each way; entries
with a configuration of another key are refused with "tls: server rejected
ECH" (the server proved only the public name), an entry that is to look
the configuration up in DNS without a DNS section fails with "resolve ECH
config error:".

usage: quic_ech_e2e.py PATH/TO/pandro PATH/TO/hysteria-test-server
"""
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Procs, check, check_transfers, finish, free_port, missing_tools, start_pandro  # noqa: E402
from hysteria_e2e import AUTH, start_server  # noqa: E402
from shadowsocks_e2e import BLOB, Origin  # noqa: E402

PASSWORD = "e2e-ech-secret"
UUID = "3d1b1c2a-7e5f-4b6a-9c8d-0a1b2c3d4e5f"
HIDDEN, COVER = "hidden.quarl.test", "cover.quarl.test"


def x25519_pair(folder, name):
    """A raw X25519 private and public key (32 bytes each) from openssl."""
    path = os.path.join(folder, name)
    subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-outform", "DER", "-out", path],
                   check=True, capture_output=True)
    der = open(path, "rb").read()
    pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return der[-32:], pub[-32:]


def ech_keys(folder, config_id, name):
    """The "ECH KEYS" PEM a listener takes and the base64 ECHConfigList an
    entry takes, for one fresh key (DHKEM X25519, HKDF-SHA256, AES-128-GCM)."""
    sk, pk = x25519_pair(folder, name)
    public = COVER.encode()
    contents = struct.pack("!BH", config_id, 0x0020) + struct.pack("!H", len(pk)) + pk + \
        struct.pack("!HHH", 4, 0x0001, 0x0001) + bytes([0, len(public)]) + public + struct.pack("!H", 0)
    config = struct.pack("!HH", 0xfe0d, len(contents)) + contents
    listed = struct.pack("!H", len(config)) + config
    pair = struct.pack("!H", len(sk)) + sk + struct.pack("!H", len(config)) + config
    b64 = base64.b64encode(pair).decode()
    pem = "-----BEGIN ECH KEYS-----\n" + \
        "".join(b64[i:i + 64] + "\n" for i in range(0, len(b64), 64)) + "-----END ECH KEYS-----\n"
    return pem, base64.b64encode(listed).decode()


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", f"/CN={HIDDEN}", "-addext",
                    f"subjectAltName=DNS:{HIDDEN},DNS:{COVER}", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def main():
    pandro, hy1_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = missing_tools("curl", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    logs = []
    work = tempfile.TemporaryDirectory(prefix="quic-ech-e2e-")
    try:
        cert_path, key_path = make_cert(work.name)
        cert, key = open(cert_path).read(), open(key_path).read()
        right_pem, right_list = ech_keys(work.name, 1, "right.der")
        _, other_list = ech_keys(work.name, 2, "other.der")
        pem_path = os.path.join(work.name, "ech.pem")
        with open(pem_path, "w") as f:
            f.write(right_pem)
        hy1 = start_server(procs, hy1_bin, cert_path, key_path, "--ech-key", pem_path)

        hy2, tuic, server_mixed = free_port(), free_port(), free_port()
        tls = f"certificate: {json.dumps(cert)}\n    private-key: {json.dumps(key)}\n" \
              f"    ech-key: {json.dumps(right_pem)}"
        server_config = f"""
mixed-port: {server_mixed}
log-level: debug
listeners:
  - name: hy-in
    type: hysteria2
    listen: 127.0.0.1
    port: {hy2}
    users: {{user1: '{PASSWORD}'}}
    {tls}
  - name: tuic-in
    type: tuic
    listen: 127.0.0.1
    port: {tuic}
    users: {{'{UUID}': '{PASSWORD}'}}
    {tls}
rules:
  - MATCH,DIRECT
"""
        _, server_log = start_pandro(procs, pandro, "pandro-ech-server-", server_config, server_mixed)
        logs.append(server_log)

        hy = f"type: hysteria2, server: 127.0.0.1, port: {hy2}, password: '{PASSWORD}', sni: {HIDDEN}"
        tu = f"type: tuic, server: 127.0.0.1, port: {tuic}, uuid: '{UUID}', password: '{PASSWORD}', sni: {HIDDEN}"
        v1 = f"type: hysteria, server: 127.0.0.1, port: {hy1}, auth-str: '{AUTH}', sni: {HIDDEN}, " \
             "up: '200 Mbps', down: '200 Mbps'"
        entries = {
            "hy2-ech": f"{hy}, ech-opts: {{enable: true, config: '{right_list}'}}",
            "tuic-ech": f"{tu}, ech-opts: {{enable: true, config: '{right_list}'}}",
            "v1-ech": f"{v1}, ech-opts: {{enable: true, config: '{right_list}'}}",
            "hy2-other-key": f"{hy}, ech-opts: {{enable: true, config: '{other_list}'}}",
            "tuic-other-key": f"{tu}, ech-opts: {{enable: true, config: '{other_list}'}}",
            "v1-other-key": f"{v1}, ech-opts: {{enable: true, config: '{other_list}'}}",
            "hy2-dns": f"{hy}, ech-opts: {{enable: true}}",
        }
        names = list(entries)
        origins = {n: Origin() for n in names}
        for o in origins.values():
            threading.Thread(target=o.serve_forever, daemon=True).start()
        port = {n: o.server_address[1] for n, o in origins.items()}
        mixed = free_port()
        config = f"mixed-port: {mixed}\nlog-level: debug\nproxies:\n" + "".join(
            f"  - {{name: {n}, {e}}}\n" for n, e in entries.items()) + \
            f"tls:\n  custom-certifactes:\n    - {json.dumps(cert)}\n" + \
            "rules:\n" + \
            "".join(f"  - DST-PORT,{port[n]},{n}\n" for n in names) + "  - MATCH,REJECT\n"
        # The client trusts the certificate through the profile's
        # custom-certifactes, which these entries (their TLS settings done
        # when the profile is parsed, before it applies) must see.
        _, log_path = start_pandro(procs, pandro, "pandro-ech-client-", config, mixed)
        logs.append(log_path)

        check_transfers(mixed, [(n, port[n]) for n in ("hy2-ech", "tuic-ech", "v1-ech")], BLOB)
        for n in ("hy2-other-key", "tuic-other-key", "v1-other-key", "hy2-dns"):
            r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                                f"http://127.0.0.1:{port[n]}/"], capture_output=True)
            check(f"{n}: nothing comes back", len(r.stdout), 0)
        time.sleep(0.5)
        with open(log_path, errors="replace") as f:
            text = f.read()
        check("another key: refused as a rejected ECH", text.count("tls: server rejected ECH") >= 3, True)
        check("no DNS configuration: the look-up error", "resolve ECH config error:" in text, True)
        with open(server_log, errors="replace") as f:
            text = f.read()
        for n in ("hy2-ech", "tuic-ech"):
            check(f"{n}: the server relayed the stream", f":{port[n]}" in text, True)
        for n in ("hy2-other-key", "tuic-other-key", "hy2-dns"):
            check(f"{n}: no stream reached the server's engine", f":{port[n]}" in text, False)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(logs[-1] if logs else None)


if __name__ == "__main__":
    sys.exit(main())
