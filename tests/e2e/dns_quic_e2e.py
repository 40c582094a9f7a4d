#!/usr/bin/python3
"""End-to-end: pandro resolving through DNS over QUIC and DNS over HTTP/3
name servers of a profile.

A quic-go and miekg/dns server (dns_peer, a black box here) answers every A
query with 192.0.2.1 and "big.test." TXT with 6000 bytes. pandro's DNS
listener sends names under doq.test and big.test to its `quic://` name
server and names under h3.test to its `https://...#h3=true` one, and every
other name to a name server that refuses, so dig's answers can only come
back over those two; pandro's log names the upstream each name went to.

usage: dns_quic_e2e.py PATH/TO/pandro PATH/TO/dns_peer
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import check, free_port, missing_tools, start_pandro  # noqa: E402


def dig(port, name, qtype="A", tcp=False):
    cmd = ["dig", "+short", "+time=5", "+tries=2", "-p", str(port), "@127.0.0.1", name, qtype]
    if tcp:
        cmd.insert(1, "+tcp")
    return subprocess.run(cmd, capture_output=True, text=True).stdout.split()


def main(procs):
    pandro, peer = (os.path.abspath(a) for a in sys.argv[1:3])
    missing = missing_tools("dig", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed (scripts/deps installs them)")
    if not os.access(peer, os.X_OK):
        e2elib.skip(f"{peer} not built (golang-go and Debian's quic-go and miekg/dns; configure again)")
    tmp = tempfile.mkdtemp(prefix="pandro-dnsquic-")
    try:
        cert, key, ports = (os.path.join(tmp, n) for n in ("cert.pem", "key.pem", "ports"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=dns.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        procs.start([peer, cert, key, ports], stdout=open(os.path.join(tmp, "peer.log"), "w"))
        for _ in range(200):
            if os.path.exists(ports) and os.path.getsize(ports):
                break
            time.sleep(0.025)
        doq, h3 = open(ports).read().split()
        mixed, dns = free_port(), free_port()
        quic_ns = f"quic://127.0.0.1:{doq}#skip-cert-verify=true"
        h3_ns = f"https://127.0.0.1:{h3}/dns-query#h3=true&skip-cert-verify=true"
        config = f"""
mixed-port: {mixed}
log-level: debug
dns:
  enable: true
  ipv6: false
  listen: 127.0.0.1:{dns}
  nameserver: ['rcode://refused']
  nameserver-policy:
    '+.doq.test': '{quic_ns}'
    '+.h3.test': '{h3_ns}'
    'big.test': '{quic_ns}'
rules:
  - MATCH,DIRECT
"""
        _, log_path = start_pandro(procs, pandro, "pandro-dnsquic-", config, mixed)
        for zone, upstream in (("doq.test", f"127.0.0.1:{doq}"), ("h3.test", f"127.0.0.1:{h3}")):
            check(f"{zone}: an A record", dig(dns, f"www.{zone}"), ["192.0.2.1"])
            check(f"{zone}: a second name on the same connection", dig(dns, f"mail.{zone}"), ["192.0.2.1"])
            with open(log_path, errors="replace") as f:
                log = f.read()
            check(f"{zone}: the log names the upstream", upstream in log, True)
        # 6000 bytes of TXT: more than one QUIC packet, back over TCP.
        txt = "".join(dig(dns, "big.test", "TXT", tcp=True)).replace('"', "")
        check("a 6000-byte answer through DNS over QUIC",
              txt == "".join(chr(ord("a") + i) * 250 for i in range(24)), True)
        check("a name no policy covers is refused by the fallback",
              subprocess.run(["dig", "+time=3", "+tries=1", "-p", str(dns), "@127.0.0.1", "other.example"],
                             capture_output=True, text=True).stdout.count("status: REFUSED"), 1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(e2elib.run(main))
