#!/usr/bin/python3
"""End-to-end: one pandro serving sudoku listeners, another relaying through
sudoku entries to them.

The server pandro listens with: a plain-key listener (pure downlink); one with
the packed downlink, the entropy table and AES-GCM; one keyed by the public
text of a client key pair with two custom tables; one with the HTTP mask
disabled. The client pandro's entries reach them plain, behind an HTTP
request head (with a path root) and with a split key pair; curl moves 4 MB
each way through each intact, SOCKS5 UDP datagrams come back over UDP over
TCP (pure and packed downlinks), and clients that must be refused are: a
wrong key, and a request head sent to the listener that looks for none.
The HTTP tunnel also runs over TLS (`http-mask-tls`) through a Go front
before the tunnel listener, one speaking HTTP/2 and one HTTP/1.1 only, each
closing connections idle for 300 ms (HTTP/1.1 without a word, HTTP/2 with a
GOAWAY): kept-alive tunnel
connections (`http-mask-multiplex` auto and on) and one-shot ones carry the
same transfers, and tunnels whose pulls and pushes lose their connection
go on over new ones. Neither key shows in the client's log or its
controller's answer.

usage: sudoku_e2e.py PATH/TO/pandro PATH/TO/sudoku_front
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import (Procs, check, check_transfers, finish, free_port, missing_tools,  # noqa: E402
                    start_pandro, wait_port)
from shadowsocks_e2e import BLOB, Origin, socks5_udp, udp_echo  # noqa: E402
from trojan_e2e import make_cert  # noqa: E402

KEY = "e2e-sudoku-shared-key"
WRONG = "e2e-sudoku-other-key"

# Edwards25519, enough to turn a client's split key pair into the public
# text its server is keyed with.
P = 2 ** 255 - 19
L = 2 ** 252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P


def _add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    A = (y1 - x1) * (y2 - x2) % P
    B = (y1 + x1) * (y2 + x2) % P
    C = 2 * t1 * t2 * D % P
    Dd = 2 * z1 * z2 % P
    E, F, G, H = B - A, Dd - C, Dd + C, B + A
    return (E * F % P, G * H % P, F * G % P, E * H % P)


def _base():
    y = 4 * pow(5, P - 2, P) % P
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * pow(2, (P - 1) // 4, P) % P
    if x & 1:
        x = P - x
    return (x, y, 1, x * y % P)


def public_text(scalar):
    q, r = (0, 1, 1, 0), _base()
    while scalar:
        if scalar & 1:
            q = _add(q, r)
        r = _add(r, r)
        scalar >>= 1
    zi = pow(q[2], P - 2, P)
    x, y = q[0] * zi % P, q[1] * zi % P
    return (y | (x & 1) << 255).to_bytes(32, "little").hex()


def curl_fails(mixed, port):
    r = subprocess.run(["curl", "-s", "-m", "10", "-x", f"socks5h://127.0.0.1:{mixed}",
                        f"http://127.0.0.1:{port}/"], capture_output=True)
    return r.returncode != 0 and not r.stdout


def main():
    pandro = os.path.abspath(sys.argv[1])
    front = sys.argv[2] if len(sys.argv) > 2 else ""
    missing = missing_tools("curl", "openssl")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    if not os.access(front, os.X_OK):
        e2elib.skip("the TLS front was not built (golang-go is not installed)")
    procs = Procs()
    logs = []
    work = tempfile.TemporaryDirectory(prefix="sudoku-e2e-")
    try:
        cert_path, key_path, _ = make_cert(work.name)
        with open(cert_path) as f:
            cert = f.read()
        origins = [Origin() for _ in range(14)]
        for o in origins:
            threading.Thread(target=o.serve_forever, daemon=True).start()
        o = [x.server_address[1] for x in origins]
        echo_pure, echo_packed, echo_tunnel = udp_echo(), udp_echo(), udp_echo()
        echo_tls = udp_echo()

        r, k = 0x1234567 + int(time.time()), 0x89abcdef
        split = r.to_bytes(32, "little").hex() + k.to_bytes(32, "little").hex()
        pair_public = public_text((r + k) % L)

        ports = [free_port() for _ in range(5)]
        ctl_s = free_port()
        server_config = f"""
external-controller: 127.0.0.1:{ctl_s}
log-level: debug
listeners:
  - {{name: sd-plain, type: sudoku, listen: 127.0.0.1, port: {ports[0]}, key: '{KEY}'}}
  - {{name: sd-packed, type: sudoku, listen: 127.0.0.1, port: {ports[1]}, key: '{KEY}',
     enable-pure-downlink: false, table-type: prefer_entropy, aead-method: aes-128-gcm,
     padding-min: 5, padding-max: 15}}
  - {{name: sd-pair, type: sudoku, listen: 127.0.0.1, port: {ports[2]}, key: '{pair_public}',
     custom-tables: [xxppvvvv, vvppxxvv], path-root: edge}}
  - {{name: sd-nomask, type: sudoku, listen: 127.0.0.1, port: {ports[3]}, key: '{KEY}',
     disable-http-mask: true}}
  - {{name: sd-tunnel, type: sudoku, listen: 127.0.0.1, port: {ports[4]}, key: '{KEY}',
     http-mask-mode: ' Auto ', path-root: tun, enable-pure-downlink: false}}
rules:
  - MATCH,DIRECT
"""
        _, log_s = start_pandro(procs, pandro, "pandro-sudoku-server-", server_config, ports[0])
        logs.append(log_s)
        for p in ports[1:]:  # noqa
            wait_port(p)

        # TLS fronts before the tunnel listener: HTTP/2, and HTTP/1.1 only.
        fronts, front_logs = [free_port(), free_port()], []
        for fp, extra in zip(fronts, ([], ["-h1"])):
            front_logs.append(os.path.join(work.name, f"front-{fp}.log"))
            procs.start([front, "-listen", f"127.0.0.1:{fp}", "-upstream", f"127.0.0.1:{ports[4]}",
                         "-cert", cert_path, "-key", key_path, "-drop"] + extra, fp,
                        stdout=open(front_logs[-1], "w"))

        mixed, ctl = free_port(), free_port()
        sv = "server: 127.0.0.1"
        client_config = f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
proxies:
  - {{name: plain, type: sudoku, {sv}, port: {ports[0]}, key: '{KEY}'}}
  - {{name: masked, type: sudoku, {sv}, port: {ports[1]}, key: '{KEY}', http-mask: true,
     enable-pure-downlink: false, table-type: PREFER_ENTROPY, aead-method: aes-128-gcm}}
  - {{name: pair, type: sudoku, {sv}, port: {ports[2]}, key: '{split}',
     custom-tables: [xxppvvvv, vvppxxvv], http-mask: true, path-root: edge}}
  - {{name: wrong, type: sudoku, {sv}, port: {ports[0]}, key: '{WRONG}'}}
  - {{name: head-to-nomask, type: sudoku, {sv}, port: {ports[3]}, key: '{KEY}', http-mask: true}}
  - {{name: nomask, type: sudoku, {sv}, port: {ports[3]}, key: '{KEY}'}}
  - {{name: t-stream, type: sudoku, {sv}, port: {ports[4]}, key: '{KEY}', http-mask: true,
     http-mask-mode: stream, path-root: tun, enable-pure-downlink: false}}
  - {{name: t-poll, type: sudoku, {sv}, port: {ports[4]}, key: '{KEY}', http-mask: true,
     http-mask-mode: poll, path-root: tun, enable-pure-downlink: false}}
  - {{name: t-auto-mux, type: sudoku, {sv}, port: {ports[4]}, key: '{KEY}', http-mask: true,
     http-mask-mode: auto, path-root: tun, enable-pure-downlink: false, http-mask-multiplex: 'on'}}
  - {{name: t-plain, type: sudoku, {sv}, port: {ports[4]}, key: '{KEY}', enable-pure-downlink: false}}
  - {{name: tls-h2-auto, type: sudoku, {sv}, port: {fronts[0]}, key: '{KEY}', http-mask: true,
     http-mask-mode: stream, http-mask-tls: true, http-mask-host: localhost, path-root: tun,
     enable-pure-downlink: false, http-mask-multiplex: auto}}
  - {{name: tls-h2-on, type: sudoku, {sv}, port: {fronts[0]}, key: '{KEY}', http-mask: true,
     http-mask-mode: auto, http-mask-tls: true, http-mask-host: localhost, path-root: tun,
     enable-pure-downlink: false, http-mask-multiplex: ' ON '}}
  - {{name: tls-h1-poll, type: sudoku, {sv}, port: {fronts[1]}, key: '{KEY}', http-mask: true,
     http-mask-mode: poll, http-mask-tls: true, http-mask-host: 'localhost:{fronts[1]}',
     path-root: tun, enable-pure-downlink: false, http-mask-multiplex: auto}}
  - {{name: tls-h1-off, type: sudoku, {sv}, port: {fronts[1]}, key: '{KEY}', http-mask: true,
     http-mask-mode: stream, http-mask-tls: true, http-mask-host: localhost, path-root: tun,
     enable-pure-downlink: false}}
tls:
  custom-certifactes:
    - {json.dumps(cert)}
rules:
  - DST-PORT,{o[0]},plain
  - DST-PORT,{o[1]},masked
  - DST-PORT,{o[2]},pair
  - DST-PORT,{o[3]},wrong
  - DST-PORT,{o[4]},head-to-nomask
  - DST-PORT,{o[5]},nomask
  - DST-PORT,{o[6]},t-stream
  - DST-PORT,{o[7]},t-poll
  - DST-PORT,{o[8]},t-auto-mux
  - DST-PORT,{o[9]},t-plain
  - DST-PORT,{o[10]},tls-h2-auto
  - DST-PORT,{o[11]},tls-h2-on
  - DST-PORT,{o[12]},tls-h1-poll
  - DST-PORT,{o[13]},tls-h1-off
  - DST-PORT,{echo_tls},tls-h2-auto
  - DST-PORT,{echo_tunnel},t-stream
  - DST-PORT,{echo_pure},plain
  - DST-PORT,{echo_packed},masked
  - MATCH,REJECT
"""
        _, log_c = start_pandro(procs, pandro, "pandro-sudoku-client-", client_config, mixed)
        logs.insert(0, log_c)

        check_transfers(mixed, [("plain", o[0]), ("masked", o[1]), ("pair", o[2]),
                                ("nomask", o[5])], BLOB)

        # The HTTP tunnel in each mode (multiplexed for auto), and a plain
        # client of the same listener beside it.
        check_transfers(mixed, [("tunnel stream", o[6]), ("tunnel poll", o[7]),
                                ("tunnel auto, multiplexed", o[8]), ("plain beside the tunnel", o[9])],
                        BLOB)

        # Over TLS through the fronts, which drop kept-alive connections.
        # Each entry carries its transfers twice so that later requests meet
        # the pooled connections the fronts dropped.
        tls_entries = [("tls h2, pooled", o[10]), ("tls h2, multiplexed", o[11]),
                       ("tls http/1.1 poll, pooled", o[12]), ("tls http/1.1, one-shot", o[13])]
        check_transfers(mixed, tls_entries * 2, BLOB)
        for name, proto, path in zip(("h2", "http/1.1"), ("HTTP/2.0", "HTTP/1.1"), front_logs):
            with open(path) as f:
                text = f.read()
            check(f"the {name} front was spoken to in {proto}", f"proto {proto}" in text, True)
            # Idle connections end (HTTP/1.1 without a word, HTTP/2 with a
            # GOAWAY) and the client dials again.
            check(f"the {name} front closed idle connections and saw new ones",
                  text.count("closed") > 0 and text.count("new") > 1, True)

        payloads = [b"ping", bytes(range(256)) * 4, bytes(16000), b""]
        for name, port in (("pure", echo_pure), ("packed", echo_packed), ("tunnel", echo_tunnel),
                           ("tls tunnel", echo_tls)):
            got = socks5_udp(mixed, port, payloads[:3])
            check(f"udp over {name}", [g == p for g, p in zip(got, payloads)],
                  [True] * 3)

        check("wrong key refused", curl_fails(mixed, o[3]), True)
        check("request head refused where none is looked for", curl_fails(mixed, o[4]), True)
        with open(log_s, errors="replace") as f:
            check("server logs the refused handshakes",
                  f.read().count("[Sudoku] handshake from") >= 2, True)

        r = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{ctl}/proxies"],
                           capture_output=True, text=True)
        check("controller lists the entries as Sudoku",
              json.loads(r.stdout or "{}").get("proxies", {}).get("plain", {}).get("type"),
              "Sudoku")
        check("keys absent from the controller's answer",
              KEY in r.stdout or split in r.stdout, False)
        with open(log_c, errors="replace") as f:
            text = f.read()
            check("keys absent from the client's log", KEY in text or split in text, False)
    finally:
        procs.stop_all()
        work.cleanup()
    return finish(logs[0] if logs else None)


if __name__ == "__main__":
    sys.exit(main())
