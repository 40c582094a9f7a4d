#!/usr/bin/python3
"""End-to-end: pandro's mixed port relaying through Shadowsocks entries
behind ShadowTLS.

Starts ss-server (a black box), `openssl s_server` as the decoy TLS server
(TLS 1.3 for versions 3 and 2, TLS 1.2 for version 1) and the tests' own
ShadowTLS server in front of them, one per version. The version 2 entry
names no version (the plugin's default) nor fingerprint and offers only
"http/1.1" over ALPN. curl moves 4 MB each way through each entry intact;
a restls entry loads beside them and its dials fail plainly; the passwords
show neither in pandro's log nor in the controller's answer.

usage: shadowtls_e2e.py PATH/TO/pandro PATH/TO/shadowtls-test-server
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    skip, start_pandro)
from shadowsocks_e2e import BLOB, Origin  # noqa: E402

SS_PASS = "e2e ss under shadowtls"
STLS_PASS = "e2e-shadowtls-secret"


def main():
    pandro = os.path.abspath(sys.argv[1])
    server_bin = os.path.abspath(sys.argv[2])
    missing = missing_tools("curl", "ss-server", "openssl")
    if missing:
        skip(f"{', '.join(missing)} not installed")
    procs = Procs()
    log_path = None
    try:
        origins = [Origin() for _ in range(4)]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()

        ss_port = free_port()
        procs.start(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", SS_PASS, "-m",
                     "aes-128-gcm"], ss_port)
        cert_dir = tempfile.mkdtemp(prefix="pandro-stls-cert-")
        atexit.register(shutil.rmtree, cert_dir, ignore_errors=True)
        cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=decoy.example.org", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        stls = {}
        for version, tls in ((3, "-tls1_3"), (2, "-tls1_3"), (1, "-tls1_2")):
            decoy = free_port()
            procs.start(["openssl", "s_server", "-accept", str(decoy), "-cert", cert, "-key", key,
                         "-quiet", "-www", tls], decoy)
            port = free_port()
            procs.start([server_bin, "-l", f"127.0.0.1:{port}", "-h", f"127.0.0.1:{decoy}",
                         "-d", f"127.0.0.1:{ss_port}", "-p", STLS_PASS, "-v", str(version)], port)
            stls[version] = port

        mixed, ctl = free_port(), free_port()
        o = [x.server_address[1] for x in origins]
        config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: stls3, type: ss, server: 127.0.0.1, port: {stls[3]}, cipher: aes-128-gcm,
     password: '{SS_PASS}', client-fingerprint: chrome, plugin: shadow-tls,
     plugin-opts: {{host: decoy.example.org, password: '{STLS_PASS}', version: 3,
                   skip-cert-verify: true}}}}
  - {{name: stls1, type: ss, server: 127.0.0.1, port: {stls[1]}, cipher: aes-128-gcm,
     password: '{SS_PASS}', plugin: shadow-tls,
     plugin-opts: {{host: decoy.example.org, password: '{STLS_PASS}', version: 1,
                   skip-cert-verify: true}}}}
  - {{name: stls2, type: ss, server: 127.0.0.1, port: {stls[2]}, cipher: aes-128-gcm,
     password: '{SS_PASS}', plugin: shadow-tls,
     plugin-opts: {{host: decoy.example.org, password: '{STLS_PASS}', alpn: [http/1.1],
                   skip-cert-verify: true}}}}
  - {{name: restls, type: ss, server: 127.0.0.1, port: {ss_port}, cipher: aes-128-gcm,
     password: '{SS_PASS}', plugin: restls,
     plugin-opts: {{host: decoy.example.org, password: '{STLS_PASS}', version-hint: tls13}}}}
rules:
  - DST-PORT,{o[0]},stls3
  - DST-PORT,{o[1]},stls1
  - DST-PORT,{o[2]},restls
  - DST-PORT,{o[3]},stls2
  - MATCH,REJECT
"""
        home, log_path = start_pandro(procs, pandro, "pandro-shadowtls-", config, mixed)
        check_transfers(mixed, [("shadow-tls v3", o[0]), ("shadow-tls v1", o[1]),
                                ("shadow-tls without a version", o[3])], BLOB)

        r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                            f"http://127.0.0.1:{o[2]}/"], capture_output=True)
        check("restls dial fails", r.returncode != 0 and len(r.stdout) < 1000, True)

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        proxies = json.loads(r.stdout or "{}").get("proxies", {})
        check("entries listed as Shadowsocks",
              [proxies.get(n, {}).get("type") for n in ("stls3", "stls1", "stls2", "restls")],
              ["Shadowsocks"] * 4)
        check("passwords absent from the controller's answer",
              STLS_PASS in r.stdout or SS_PASS in r.stdout, False)
        with open(log_path, errors="replace") as f:
            text = f.read()
        check("restls failure logged", "restls not supported yet" in text, True)
        check("passwords absent from the log", STLS_PASS in text or SS_PASS in text, False)
    finally:
        procs.stop_all()
    return finish(log_path)


if __name__ == "__main__":
    sys.exit(main())
