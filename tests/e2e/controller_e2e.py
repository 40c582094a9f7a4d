#!/usr/bin/python3
"""End-to-end: the controller of a running pandro, driven by curl and by a
real WebSocket client.

pandro runs from a temporary home with a selector over DIRECT and a
microsocks peer, DNS pointed at a loopback dnsmasq, the controller on TCP
and on a unix socket in the home directory. The checks cover
authentication, CORS, proxies and selection, delay tests, configuration
patches and reloads, the streams, DNS queries and closing connections.

usage: controller_e2e.py PATH/TO/pandro
"""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from api_harness import Harness, closed, free_port, wait_port  # noqa: E402

SECRET = "e2e-s3cret"
SOCKS_BIND = "127.0.0.5"  # microsocks dials from here: the origin tells it from DIRECT


def listening(port):
    out = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
    return any(line.split()[3].endswith(f":{port}") for line in out.splitlines()
               if len(line.split()) > 3)


def tunnel(mixed, port):
    """A CONNECT tunnel to 127.0.0.1:port through the mixed port, left open."""
    s = socket.create_connection(("127.0.0.1", mixed), timeout=5)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1024)
        if not chunk:
            raise RuntimeError("tunnel closed during CONNECT")
        head += chunk
    if b" 200" not in head.split(b"\r\n")[0]:
        raise RuntimeError(f"CONNECT refused: {head[:60]!r}")
    return s


async def ws_frames(url, count, timeout=4.0):
    """Arrival times (relative to the open) and JSON of the first `count` frames."""
    import websockets
    got = []
    async with websockets.connect(url, open_timeout=3, close_timeout=1) as ws:
        t0 = time.monotonic()
        while len(got) < count:
            msg = await asyncio.wait_for(ws.recv(), timeout)
            got.append((time.monotonic() - t0, json.loads(msg)))
    return got


def mean_gap(frames):
    """Seconds between frames on average. The server keeps a fixed schedule, so a
    frame the loaded client reads late makes one gap longer and the next one
    shorter; the mean over the run does not move."""
    return (frames[-1][0] - frames[0][0]) / (len(frames) - 1)


async def ws_log_after(url, action, timeout=8.0):
    """The first log event that arrives while `action` is repeated.

    The stream subscribes only after the handshake, so an action run at once
    may log before anyone listens: it is repeated until an event comes."""
    import websockets
    async with websockets.connect(url, open_timeout=3, close_timeout=1) as ws:
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            await loop.run_in_executor(None, action)
            try:
                return json.loads(await asyncio.wait_for(ws.recv(), 0.5))
            except asyncio.TimeoutError:
                if loop.time() > end:
                    raise


def stream_events(path):
    """The JSON objects of the complete lines curl has written to `path` so far."""
    with open(path) as f:
        return [json.loads(x) for x in f.read().split("\n")[:-1] if x.strip()]


def main():
    pandro = os.path.abspath(sys.argv[1])
    for tool in ("curl", "microsocks", "dnsmasq", "ss"):
        if shutil.which(tool) is None:
            e2elib.skip(f"{tool} is not installed")
    try:
        import websockets  # noqa: F401
    except ImportError:
        e2elib.skip("python3-websockets is not installed")

    h = Harness(budget=52)
    try:
        origin = h.origin()
        op = origin.port
        socks_port = free_port()
        h.start(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port), "-b", SOCKS_BIND],
                socks_port)
        # dnsmasq serves TCP as well as UDP and exits when either port is taken; another
        # process may take the port between the pick and dnsmasq's bind: pick again then.
        for attempt in range(5):
            dns_port = free_port()
            dnsmasq = h.start(["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                               "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                               f"--port={dns_port}", f"--pid-file={h.tmp}/dnsmasq.pid",
                               "--user=root", "--address=/x.test/1.2.3.4"],
                              log=os.path.join(h.tmp, f"dnsmasq-{attempt}.log"))
            try:
                wait_port(dns_port, dnsmasq)  # its TCP side opens with the UDP one
                break
            except RuntimeError:
                if dnsmasq.poll() is None or attempt == 4:
                    raise

        mixed, ctl = free_port(), free_port()
        # Neither is bound yet, so the second pick may hand out the first again.
        while ctl == mixed:
            ctl = free_port()
        home = os.path.join(h.tmp, "home")
        os.mkdir(home)
        sock_path = os.path.join(home, "ctl.sock")

        def profile(secret, mixed_port):
            return f"""
mixed-port: {mixed_port}
external-controller: 127.0.0.1:{ctl}
external-controller-unix: ctl.sock
external-controller-cors:
  allow-origins: [http://dash.test]
  allow-private-network: true
secret: "{secret}"
log-level: debug
proxies:
  - {{name: socks-a, type: socks5, server: 127.0.0.1, port: {socks_port}}}
proxy-groups:
  - {{name: pick, type: select, proxies: [DIRECT, socks-a]}}
dns:
  enable: true
  ipv6: false
  default-nameserver: [127.0.0.1:{dns_port}]
  nameserver: [127.0.0.1:{dns_port}]
rules:
  - MATCH,pick
"""
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(profile(SECRET, mixed))
        core = h.start([pandro, "-d", home], log=os.path.join(h.tmp, "pandro.log"))
        wait_port(mixed, core)
        wait_port(ctl, core)
        base = f"http://127.0.0.1:{ctl}"
        auth = ["-H", f"Authorization: Bearer {SECRET}"]

        def api(path, *args, method="GET"):
            return h.curl("-X", method, *auth, *args, base + path)

        def api_json(path):
            code, body, _ = api(path)
            try:
                return code, json.loads(body)
            except ValueError:
                return code, body

        # -- authentication and CORS --------------------------------------------------------
        code, body, _ = api("/version")
        h.check("bearer: /version", (code, "version" in body), ("200", True))
        for name, hdr in [("wrong bearer", f"Bearer {SECRET}x"), ("no blank", f"Bearer{SECRET}"),
                          ("other scheme", f"Basic {SECRET}")]:
            h.check(f"auth: {name}", h.curl("-H", f"Authorization: {hdr}",
                                            base + "/version")[0], "401")
        h.check("auth: none", h.curl(base + "/version")[0], "401")
        h.check("auth: token outside a WebSocket",
                h.curl(f"{base}/version?token={SECRET}")[0], "401")

        code, _, hdrs = h.curl("-X", "OPTIONS", "-H", "Origin: http://dash.test",
                               "-H", "Access-Control-Request-Method: PUT",
                               "-H", "Access-Control-Request-Headers: authorization",
                               "-H", "Access-Control-Request-Private-Network: true",
                               base + "/configs")
        low = hdrs.lower()
        h.check("CORS preflight status", code in ("200", "204"), True)
        for want in ["access-control-allow-origin: http://dash.test",
                     "access-control-allow-methods: put",
                     "access-control-allow-headers: authorization",
                     "access-control-allow-private-network: true"]:
            h.check(f"CORS preflight has {want.split(':')[0]}", want in low, True)
        _, _, hdrs = h.curl("-X", "OPTIONS", "-H", "Origin: http://evil.test",
                            "-H", "Access-Control-Request-Method: GET", base + "/version")
        h.check("CORS: other origin not allowed",
                "access-control-allow-origin" in hdrs.lower(), False)

        code, body, _ = h.curl("--unix-socket", sock_path, *auth, "http://ctl/version")
        h.check("unix socket: /version", (code, "version" in body), ("200", True))
        h.check("unix socket is in the home directory",
                os.path.exists(sock_path) and not os.path.isfile(sock_path), True)

        # -- proxies, selection, delay ------------------------------------------------------
        code, j = api_json("/proxies")
        proxies = j.get("proxies", {}) if isinstance(j, dict) else {}
        h.check("/proxies lists the fixture",
                (code, sorted(n for n in ("DIRECT", "socks-a", "pick", "GLOBAL") if n in proxies)),
                ("200", ["DIRECT", "GLOBAL", "pick", "socks-a"]))
        code, j = api_json("/proxies/pick")
        h.check("/proxies/pick", (code, j.get("type"), j.get("now"), j.get("all")),
                ("200", "Selector", "DIRECT", ["DIRECT", "socks-a"]))
        code, j = api_json("/proxies/socks-a")
        h.check("/proxies/socks-a type", (code, j.get("type")), ("200", "Socks5"))
        h.check("/proxies/unknown", api("/proxies/nope")[0], "404")

        url = f"http://127.0.0.1:{op}/"
        proxy = ["-x", f"http://127.0.0.1:{mixed}"]
        h.check("selector DIRECT: request", h.curl(*proxy, url)[0], "200")
        h.check("selector DIRECT: origin sees loopback", origin.last_peer(), "127.0.0.1")
        h.check("select socks-a", api("/proxies/pick", "-d", '{"name":"socks-a"}',
                                      method="PUT")[0], "204")
        h.check("selection shown", api_json("/proxies/pick")[1].get("now"), "socks-a")
        h.check("selector socks-a: request", h.curl(*proxy, url)[0], "200")
        h.check("selector socks-a: origin sees microsocks", origin.last_peer(), SOCKS_BIND)
        code, body, _ = api("/proxies/pick", "-d", '{"name":"missing"}', method="PUT")
        h.check("select unknown member", code, "400")
        h.check("select non-selector", api("/proxies/socks-a", "-d", '{"name":"DIRECT"}',
                                           method="PUT")[0], "400")
        h.check("bad selection keeps the old one",
                api_json("/proxies/pick")[1].get("now"), "socks-a")

        gen = f"http://127.0.0.1:{op}/gen204"
        for name, target in [("DIRECT", "DIRECT"), ("socks-a", "socks-a"), ("group", "pick")]:
            code, j = api_json(f"/proxies/{target}/delay?url={gen}&timeout=3000")
            h.check(f"delay {name}", (code, isinstance(j, dict) and j.get("delay", 0) > 0),
                    ("200", True))
        for t, want in [("32767", "200"), ("32768", "400"), ("-40000", "400"), ("abc", "400")]:
            code, body, _ = api(f"/proxies/DIRECT/delay?url={gen}&timeout={t}")
            got = (code, body.strip()) if want == "400" else code
            h.check(f"delay timeout={t}", got,
                    (want, '{"message":"Body invalid"}') if want == "400" else want)
        dead = f"http://127.0.0.1:{free_port()}/"
        h.check("delay to a closed port", api(f"/proxies/DIRECT/delay?url={dead}&timeout=2000")[0],
                "503")

        # -- streams ------------------------------------------------------------------------
        # Objects at 1, 2 and 3 s; a slow start under load may cost the last.
        r = subprocess.run(["curl", "-s", "-N", "-m", "3.5", *auth, base + "/traffic"],
                           capture_output=True, text=True)
        lines = [json.loads(x) for x in r.stdout.splitlines() if x.strip()]
        h.check("curl -N /traffic: one object a second", len(lines) in (2, 3), True)
        h.check("curl -N /traffic: up/down fields",
                all("up" in x and "down" in x for x in lines), True)

        ws_base = f"ws://127.0.0.1:{ctl}"
        frames = asyncio.run(ws_frames(f"{ws_base}/traffic?token={SECRET}", 3))
        h.check("ws /traffic: a frame each second", 0.7 < mean_gap(frames) < 1.4, True)
        try:
            asyncio.run(ws_frames(f"{ws_base}/traffic?token=wrong", 1))
            h.check("ws: wrong token refused", "accepted", "refused")
        except Exception as e:  # websockets raises InvalidStatusCode
            h.check("ws: wrong token refused", "401" in str(e), True)

        held = [tunnel(mixed, op) for _ in range(3)]
        # The CONNECT answer comes before the outbound dial ends; the connection
        # is listed once it does.
        end = time.monotonic() + 3
        while time.monotonic() < end and len(api_json("/connections")[1].get("connections")
                                             or []) < 3:
            time.sleep(0.05)
        frames = asyncio.run(ws_frames(f"{ws_base}/connections?interval=500&token={SECRET}", 4))
        h.check("ws /connections: first frame at once", frames[0][0] < 0.4, True)
        h.check("ws /connections: every 500 ms", 0.35 < mean_gap(frames) < 0.8, True)
        h.check("ws /connections: snapshots list the tunnels",
                [len(f[1].get("connections") or []) for f in frames], [3, 3, 3, 3])
        code, j = api_json("/connections")
        conns = (j.get("connections") or []) if isinstance(j, dict) else []
        h.check("GET /connections", (code, len(conns), "downloadTotal" in j), ("200", 3, True))
        r = subprocess.run(["curl", "-s", "-N", "-m", "2", *auth, base + "/connections"],
                           capture_output=True, text=True)
        h.check("curl -N /connections: one snapshot per request",
                (r.returncode, len([x for x in r.stdout.splitlines() if x.strip()])), (0, 1))

        # Logs, plain and over a WebSocket, while a request goes through.
        # The stream subscribes a moment after the request came in and says nothing
        # until something is logged: requests go through until one shows up.
        logf = os.path.join(h.tmp, "logs-stream")
        with open(logf, "w") as out:
            stream = subprocess.Popen(["curl", "-s", "-N", "-m", "15", *auth,
                                       base + "/logs?level=debug"], stdout=out)
            events = []
            end = time.monotonic() + 8
            while time.monotonic() < end and not any(
                    f"127.0.0.1:{op}" in e.get("payload", "") for e in events):
                h.curl(*proxy, url)
                time.sleep(0.1)
                events = stream_events(logf)
            stream.terminate()
            stream.wait(5)
        h.check("curl -N /logs?level=debug: events with type and payload",
                bool(events) and all(set(e) >= {"type", "payload"} for e in events), True)
        h.check("curl -N /logs?level=debug: the request is logged",
                any(f"127.0.0.1:{op}" in e["payload"] for e in events), True)
        ev = asyncio.run(ws_log_after(f"{ws_base}/logs?level=debug&token={SECRET}",
                                        lambda: h.curl(*proxy, url)))
        h.check("ws /logs: an event", set(ev) >= {"type", "payload"}, True)

        # -- closing connections -----------------------------------------------------------
        victim = conns[0]["id"] if conns else "none"
        ids_before = {c["id"] for c in conns}
        h.check("DELETE /connections/ID", api(f"/connections/{victim}", method="DELETE")[0],
                "204")
        states = [closed(s, 1.5) for s in held]
        h.check("DELETE /connections/ID closes exactly one", sorted(states),
                [False, False, True])
        left = {c["id"] for c in (api_json("/connections")[1].get("connections") or [])}
        h.check("DELETE /connections/ID: the others stay", left, ids_before - {victim})
        h.check("DELETE /connections", api("/connections", method="DELETE")[0], "204")
        h.check("DELETE /connections closes all",
                all(closed(s) for s, was in zip(held, states) if not was), True)
        h.check("no connections left", api_json("/connections")[1].get("connections") or [], [])
        for s in held:
            s.close()

        # -- DNS ---------------------------------------------------------------------------
        code, j = api_json("/dns/query?name=host.x.test&type=A")
        answers = [a.get("data") for a in (j.get("Answer") or [])] if isinstance(j, dict) else []
        h.check("/dns/query A via dnsmasq", (code, answers), ("200", ["1.2.3.4"]))
        code, _ = api_json("/dns/query?name=host.x.test&type=BOGUS")
        h.check("/dns/query unknown type", code, "400")

        # -- configuration -----------------------------------------------------------------
        moved = free_port()
        h.check("PATCH mixed-port", api("/configs", "-d", json.dumps({"mixed-port": moved}),
                                        method="PATCH")[0], "204")
        end = time.monotonic() + 3
        while time.monotonic() < end and not (listening(moved) and not listening(mixed)):
            time.sleep(0.1)
        h.check("ss: listener moved", (listening(moved), listening(mixed)), (True, False))
        h.check("GET /configs shows the port", api_json("/configs")[1].get("mixed-port"), moved)
        h.check("request on the moved port",
                h.curl("-x", f"http://127.0.0.1:{moved}", url)[0], "200")

        # Reload from another file: an empty secret lets requests in without a header.
        other = os.path.join(home, "other.yaml")
        with open(other, "w") as f:
            f.write(profile("", mixed))
        h.check("PUT /configs?force=true outside home",
                api("/configs?force=true", "-d", json.dumps({"path": "/etc/passwd"}),
                    method="PUT")[0], "400")
        code = api("/configs?force=true", "-d", json.dumps({"path": other}), method="PUT")[0]
        h.check("PUT /configs?force=true from a path", code, "204")
        end = time.monotonic() + 3
        while time.monotonic() < end and not listening(mixed) and core.poll() is None:
            time.sleep(0.1)
        h.check("reload: listener back on the file's port",
                (listening(mixed), listening(moved)), (True, False))
        # The controller is re-created just after it answered the reload.
        end = time.monotonic() + 3
        got = h.curl(base + "/version")[0]
        while got != "200" and time.monotonic() < end:
            time.sleep(0.1)
            got = h.curl(base + "/version")[0]
        h.check("reload: empty secret, no header needed", got, "200")
        code, j = api_json("/proxies/pick")
        # store-selected is on by default: the choice made above survives the reload.
        h.check("reload: selector keeps the stored choice",
                j.get("now") if isinstance(j, dict) else code, "socks-a")
    finally:
        h.close()
    return h.finish()


if __name__ == "__main__":
    sys.exit(main())
