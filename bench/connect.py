#!/usr/bin/python3
"""The VPN's connect time and its download rate, in the namespaces of
tests/e2e/vpn_tunnel_e2e.py (the real helper, polkitd on a private system
bus, a Shadowsocks node and an origin reached only through the node).

- connect: from the start request to the first byte of an HTTP answer from
  the origin by name through the tunnel (the request goes out as soon as the
  helper says the tunnel is up); median of five connects.
- download: 256 MiB from the origin through the connected tunnel (TUN) and
  through the same core's mixed port (SOCKS5) in the same run, three each,
  alternating; medians and their ratio.

    connect.py KELO_TUNNELD
"""
import json
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
import e2elib  # noqa: E402
import vpn_tunnel_e2e as vpn  # noqa: E402

SIZE = 256 << 20
BULK = r"""
import http.server, sys
CHUNK = bytes(range(256)) * 4096
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        n = int(self.path.strip("/") or "0")
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        while n > 0:
            self.wfile.write(CHUNK[:min(n, len(CHUNK))])
            n -= len(CHUNK)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[1], 8081), H).serve_forever()
"""
# In the client namespace: on each line, one GET of the origin by name; prints
# the monotonic time of the answer's first byte (the clock is the machine's).
PROBE = r"""
import socket, sys, time
for line in sys.stdin:
    got = None
    while got is None:
        try:
            s = socket.create_connection((sys.argv[1], 8080), timeout=2)
            s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
            if s.recv(1):
                got = time.monotonic()
            s.close()
        except OSError:
            time.sleep(0.005)
    print(got, flush=True)
"""


def download(env, proxy):
    args = ["curl", "-s", "-o", "/dev/null", "-m", "120", "-w", "%{size_download} %{speed_download}"]
    if proxy:
        args += ["-x", "socks5h://127.0.0.1:17890"]
    size, speed = env.in_client(*args, f"http://{vpn.NAME}:8081/{SIZE}", timeout=130).split()
    if int(size) != SIZE:
        raise RuntimeError(f"download through {'the mixed port' if proxy else 'the tunnel'}: {size} bytes")
    return float(speed) * 8 / 1e6  # Mbit/s


def body(procs):
    if os.geteuid() != 0:
        e2elib.skip("needs root (namespaces, users, polkitd)")
    env = vpn.Env(procs)
    try:
        env.up()
        procs.start(["ip", "netns", "exec", env.peer, vpn.PY, "-c", BULK, vpn.ORIGIN_IP])
        e2elib.wait_port(8081, host=vpn.ORIGIN_IP, netns=env.peer)
        a = vpn.Client(env, "kelo-e2e-a")
        a.call("save-config", record=vpn.RECORD)
        probe = subprocess.Popen(["ip", "netns", "exec", env.client, vpn.PY, "-c", PROBE, vpn.NAME],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        procs.procs.append(probe)
        connects = []
        for _ in range(5):
            t0 = time.monotonic()
            r = vpn.start(a, records="0")
            if not r or not r.get("ok"):
                raise RuntimeError(f"start: {r}")
            probe.stdin.write("go\n")
            probe.stdin.flush()
            connects.append((float(probe.stdout.readline()) - t0) * 1000)
            if not a.call("stop").get("ok"):
                raise RuntimeError("stop failed")
        vpn.start(a, records="0")
        tun, mixed = [], []
        for _ in range(3):
            tun.append(download(env, False))
            mixed.append(download(env, True))
        a.call("stop")
        a.close()
        result = {
            "connect_to_first_byte_ms": {"median": round(statistics.median(connects), 1),
                                         "all": [round(c, 1) for c in connects]},
            "download_mbit_s": {"tunnel": round(statistics.median(tun), 1),
                                "mixed_port": round(statistics.median(mixed), 1),
                                "tunnel_runs": [round(x, 1) for x in tun],
                                "mixed_port_runs": [round(x, 1) for x in mixed]},
            "tunnel_vs_mixed_port": round(statistics.median(tun) / statistics.median(mixed), 3),
        }
        print(json.dumps(result, indent=2), flush=True)
    finally:
        env.close()


if __name__ == "__main__":
    sys.exit(e2elib.run(body))
