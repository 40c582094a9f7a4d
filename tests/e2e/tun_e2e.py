#!/usr/bin/python3
"""End-to-end: pandro's TUN inbound with auto-route in a network namespace.

Two namespaces made here, joined by a veth pair: "client" runs pandro with
`tun: {enable: true, stack: STACK, auto-route: true, dns-hijack: [any:53]}`
and fake-IP DNS; "peer" holds the origin address with an HTTP server, a UDP
and a TCP echo, dnsmasq and a SOCKS5 server. Programs in the client that know nothing of
pandro reach the peer through the TUN device: curl by address and by fake
IP (the name's rule picks the peer's SOCKS5 proxy), a UDP echo, ping
(relayed) and dig (answered by the core, UDP and TCP).
pandro's own connections leave by the routing mark. After SIGTERM no
device, route or rule is left. Needs root. With --gso the device runs
with `gso: true` (virtio-net headers, TCP super-packets): the same checks.

usage: tun_e2e.py PATH/TO/pandro [STACK: system (default), mixed or gvisor] [--gso]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, Procs, check, finish, free_port, missing_tools, wait_port  # noqa: E402

ORIGIN_IP, ORIGIN_IP6 = "192.0.2.10", "2001:db8::10"
PEER_IP, CLIENT_IP = "10.206.0.1", "10.206.0.2"
PEER_IP6, CLIENT_IP6 = "fd00:206::1", "fd00:206::2"
HTTP_PORT, UDP_PORT, TCP_PORT = 8080, 9000, 9100
ORIGIN = r"""
import http.server, socket, sys
BIG = bytes(range(256)) * (20 * 4096)  # 20 MiB
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        body = BIG if self.path == "/big" else b"tun-origin-ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
class S(http.server.ThreadingHTTPServer):
    request_queue_size = 512
    address_family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
S((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""
UDP_ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    d, a = s.recvfrom(65535)
    s.sendto(b"echo:" + d, a)
"""
LONG_CLIENT = r"""
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
s.sendall(b"a")
first = s.recv(1)
time.sleep(7)  # past the time a closed flow's port is kept
s.sendall(b"b")
print((first + s.recv(1)).decode())
"""
HALF_CLOSED = r"""
import hashlib, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
s.shutdown(socket.SHUT_WR)  # the request is all: only the answer flows on
data = bytearray()
while True:
    d = s.recv(1 << 16)
    if not d:
        break
    data += d
body = bytes(data[data.find(b"\r\n\r\n") + 4:])
want = bytes(range(256)) * (20 * 4096)
print(len(body), hashlib.sha256(body).hexdigest() == hashlib.sha256(want).hexdigest())
"""
BULK_CLIENT = r"""
import hashlib, random, socket, sys, threading
data = random.Random(7).randbytes(64 << 20)
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
def send():
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send)
t.start()
h, n = hashlib.sha256(), 0
while True:
    b = s.recv(1 << 20)
    if not b:
        break
    h.update(b)
    n += len(b)
t.join()
print("ok" if n == len(data) and h.digest() == hashlib.sha256(data).digest() else f"got {n} bytes")
"""
UDP_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for i in range(5):
    s.sendto(b"hello-%d" % i, (sys.argv[1], int(sys.argv[2])))
    try:
        d, a = s.recvfrom(65535)
    except socket.timeout:
        continue
    print(d.decode(), a[0], a[1])
    break
"""


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=10)


def out(*cmd, timeout=15):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    return r.stdout


def main():
    pandro = os.path.abspath(sys.argv[1])
    args = sys.argv[2:]
    gso = "--gso" in args
    stacks = [a for a in args if a != "--gso"]
    stack = stacks[0] if stacks else "system"
    if os.geteuid() != 0:
        e2elib.skip("the TUN check needs root (network namespaces, TUN devices)")
    missing = missing_tools("ip", "curl", "socat", "dig", "ping", "dnsmasq", "microsocks")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    if not os.path.exists("/dev/net/tun"):
        e2elib.skip("/dev/net/tun is missing")
    controller, socks = free_port(), free_port()
    tag = f"{os.getpid() % 100000}"
    client, peer = f"ptun-c{tag}", f"ptun-p{tag}"
    tmp = tempfile.mkdtemp(prefix="pandro-tun-")
    log_path = os.path.join(tmp, "pandro.log")
    procs = Procs()
    made = []
    made_dirs = []
    try:
        for ns in (client, peer):
            sh("ip", "netns", "add", ns)
            made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", peer, "link", "add", "p0", "type", "veth", "peer", "name", "c0",
           "netns", client)
        sh("ip", "-n", peer, "addr", "add", f"{PEER_IP}/24", "dev", "p0")
        sh("ip", "-n", peer, "link", "set", "p0", "up")
        sh("ip", "-n", peer, "addr", "add", f"{ORIGIN_IP}/32", "dev", "lo")
        sh("ip", "-n", client, "addr", "add", f"{CLIENT_IP}/24", "dev", "c0")
        sh("ip", "-n", client, "link", "set", "c0", "up")
        sh("ip", "-n", client, "route", "add", "default", "via", PEER_IP)
        sh("ip", "-n", peer, "addr", "add", f"{PEER_IP6}/64", "dev", "p0", "nodad")
        sh("ip", "-n", peer, "addr", "add", f"{ORIGIN_IP6}/128", "dev", "lo")
        sh("ip", "-n", client, "addr", "add", f"{CLIENT_IP6}/64", "dev", "c0", "nodad")
        sh("ip", "-n", client, "-6", "route", "add", "default", "via", PEER_IP6)
        in_client = ["ip", "netns", "exec", client]
        in_peer = ["ip", "netns", "exec", peer]
        # Unprivileged ICMP sockets for the ping relay.
        sh(*in_client, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")

        procs.start(in_peer + ["/usr/bin/python3", "-c", ORIGIN, ORIGIN_IP, str(HTTP_PORT)])
        procs.start(in_peer + ["/usr/bin/python3", "-c", ORIGIN, ORIGIN_IP6, str(HTTP_PORT)])
        procs.start(in_peer + ["/usr/bin/python3", "-c", UDP_ECHO, ORIGIN_IP, str(UDP_PORT)])
        procs.start(in_peer + ["/usr/bin/python3", "-c", UDP_ECHO, ORIGIN_IP6, str(UDP_PORT)])
        procs.start(in_peer + ["socat", f"TCP-LISTEN:{TCP_PORT},bind={ORIGIN_IP},fork,reuseaddr",
                               "EXEC:cat"])
        procs.start(in_peer + ["dnsmasq", "-k", "--no-resolv", "--no-hosts", "-p", "53",
                               f"--listen-address={PEER_IP}", "--bind-interfaces",
                               f"--address=/origin.test/{ORIGIN_IP}", "--pid-file="])
        # The SOCKS5 server resolves the names it is asked for from the
        # peer's own hosts file (ip netns exec mounts it over /etc/hosts).
        etc = f"/etc/netns/{peer}"
        os.makedirs(etc)
        made_dirs.append(etc)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(f"{ORIGIN_IP} origin.test\n")
        procs.start(in_peer + ["microsocks", "-i", PEER_IP, "-p", str(socks)])
        wait_port(socks, host=PEER_IP, netns=peer)
        wait_port(HTTP_PORT, host=ORIGIN_IP, netns=peer)
        wait_port(TCP_PORT, host=ORIGIN_IP, netns=peer)

        home = os.path.join(tmp, "home")
        os.mkdir(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"""
external-controller: 127.0.0.1:{controller}
log-level: debug
ipv6: true
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [{PEER_IP}]
tun:
  enable: true
  stack: {stack}
  gso: {"true" if gso else "false"}
  auto-route: true
  dns-hijack: [any:53]
  inet6-address: [fdfe:dcba:9876::1/126]
proxies:
  - {{name: peer, type: socks5, server: {PEER_IP}, port: {socks}}}
rules:
  - DOMAIN,origin.test,peer
  - MATCH,DIRECT
""")
        log = open(log_path, "w")
        core = procs.start(in_client + [pandro, "-d", home], stdout=log)
        wait_port(controller, core, netns=client)
        # The device is up once the listener logged its address.
        end = time.monotonic() + 10
        while time.monotonic() < end and "Tun adapter listening at" not in open(log_path).read():
            time.sleep(0.05)

        links = out("ip", "-n", client, "-o", "link")
        check("a utun device exists", "utun" in links, True)
        rules = out("ip", "-n", client, "rule")
        check("main table first for specific routes",
              "9000:\tfrom all lookup main suppress_prefixlength 0" in rules, True)
        check("unmarked traffic to the TUN table", "not from all fwmark 0x2024 lookup 2022" in rules,
              True)

        # A connection that lives past the grace time of a closed flow's port
        # keeps its port: it is still answered at the end.
        long_lived = subprocess.Popen(in_client + ["/usr/bin/python3", "-c", LONG_CLIENT, ORIGIN_IP,
                                                   str(TCP_PORT)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        def curl(url):
            return out(*in_client, "curl", "-s", "-m", "5", url)

        check("curl by address through the TUN", curl(f"http://{ORIGIN_IP}:{HTTP_PORT}/"),
              "tun-origin-ok\n")
        check("curl by IPv6 address through the TUN",
              curl(f"http://[{ORIGIN_IP6}]:{HTTP_PORT}/"), "tun-origin-ok\n")

        # DNS to any address routed into the TUN, port 53, is answered by the
        # core: a fake IP. (The peer's own address is on the LAN route, which
        # the main table keeps: dnsmasq answers it with the real address.)
        answer = out(*in_client, "dig", "+short", "+time=2", "+tries=2", "@198.51.100.53",
                     "origin.test").strip()
        check("dig answered with a fake IP", answer.startswith("198.18."), True)
        answer_tcp = out(*in_client, "dig", "+tcp", "+short", "+time=2", "+tries=2",
                         "@203.0.113.53", "origin.test").strip()
        check("dig over TCP to any address: the same fake IP", answer_tcp, answer)
        lan = out(*in_client, "dig", "+short", "+time=2", "+tries=2", f"@{PEER_IP}",
                  "origin.test").strip()
        check("the LAN's DNS server is reached directly", lan, ORIGIN_IP)
        if answer.startswith("198.18."):
            check("curl by fake IP reaches the origin", curl(f"http://{answer}:{HTTP_PORT}/"),
                  "tun-origin-ok\n")
            with open(log_path, errors="replace") as f:
                text = f.read()
            check("the fake IP's name chose the SOCKS5 proxy",
                  f"--> origin.test:{HTTP_PORT} match Domain(origin.test) using peer" in text, True)

        udp = out(*in_client, "/usr/bin/python3", "-c", UDP_CLIENT, ORIGIN_IP, str(UDP_PORT))
        check("UDP echo through the TUN", udp.strip().split(" ")[1:3],
              [ORIGIN_IP, str(UDP_PORT)])
        check("UDP echo payload", udp.startswith("echo:hello-"), True)
        udp6 = out(*in_client, "/usr/bin/python3", "-c", UDP_CLIENT, ORIGIN_IP6, str(UDP_PORT))
        check("UDP echo over IPv6 through the TUN", udp6.strip().split(" ")[1:3],
              [ORIGIN_IP6, str(UDP_PORT)])

        ping = subprocess.run(in_client + ["ping", "-c", "2", "-i", "0.2", "-W", "2", ORIGIN_IP],
                              capture_output=True, text=True, timeout=15)
        check("ping relayed to the peer", ping.returncode, 0)
        ping6 = subprocess.run(in_client + ["ping", "-6", "-c", "2", "-i", "0.2", "-W", "2",
                                            ORIGIN_IP6], capture_output=True, text=True, timeout=15)
        check("ping -6 relayed to the peer", ping6.returncode, 0)

        # A held connection shows in the controller as a TUN flow.
        held = procs.start(in_client + ["socat", "-u", "EXEC:sleep 10",
                                        f"TCP:{ORIGIN_IP}:{TCP_PORT}"])
        conns = []
        end = time.monotonic() + 5
        while time.monotonic() < end:
            body = out(*in_client, "curl", "-s", "-m", "2",
                       f"http://127.0.0.1:{controller}/connections")
            try:
                conns = json.loads(body).get("connections") or []
            except ValueError:
                conns = []
            conns = [c for c in conns if c["metadata"].get("destinationPort") == str(TCP_PORT)]
            if conns:
                break
            time.sleep(0.1)
        meta = conns[0]["metadata"] if conns else {}
        check("the connection went through the engine as a TUN flow",
              (meta.get("type"), meta.get("destinationIP"), meta.get("inboundName")),
              ("Tun", ORIGIN_IP, "DEFAULT-TUN"))
        Procs.stop(held)

        # Many flows at once, and a large download that arrives whole.
        big = out(*in_client, "curl", "-s", "-m", "30", "-o", "/dev/null", "-w",
                  "%{size_download}", f"http://{ORIGIN_IP}:{HTTP_PORT}/big", timeout=40)
        check("a 20 MiB download arrives whole", big, str(20 * 1024 * 1024))
        half = out(*in_client, "/usr/bin/python3", "-c", HALF_CLOSED, ORIGIN_IP, str(HTTP_PORT),
                   timeout=40)
        check("a half-closed 20 MiB download arrives whole", half.split(),
              [str(20 * 1024 * 1024), "True"])
        codes = out(*in_client, "curl", "-s", "-m", "30", "-Z", "--parallel-max", "200",
                    "-w", "%{http_code}\n", "-o", "/dev/null",
                    f"http://{ORIGIN_IP}:{HTTP_PORT}/[1-200]", timeout=40)
        check("200 parallel connections", codes.split().count("200"), 200)
        # Bulk both ways at once through the TCP echo: every byte comes back
        # in order.
        bulk = out(*in_client, "/usr/bin/python3", "-c", BULK_CLIENT, ORIGIN_IP, str(TCP_PORT),
                   timeout=60)
        check("64 MiB through the echo and back, whole", bulk.strip(), "ok")

        # A new default route is reported once, after the changes settle.
        sh("ip", "-n", client, "link", "add", "d1", "type", "veth", "peer", "name", "d2")
        sh("ip", "-n", client, "addr", "add", "10.99.0.2/24", "dev", "d1")
        sh("ip", "-n", client, "link", "set", "d2", "up")
        sh("ip", "-n", client, "link", "set", "d1", "up")
        sh("ip", "-n", client, "route", "replace", "default", "via", "10.99.0.1", "dev", "d1")

        def wait_log(text, timeout=5):
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                with open(log_path, errors="replace") as f:
                    if text in f.read():
                        return True
                time.sleep(0.05)
            return False

        check("the default interface change is logged", wait_log("monitor, => d1"), True)
        sh("ip", "-n", client, "route", "replace", "default", "via", PEER_IP, "dev", "c0")
        check("and the way back", wait_log("monitor, => c0\""), True)
        with open(log_path, errors="replace") as f:
            check("one line per change", f.read().count("monitor, => d1"), 1)

        check("a connection older than 7 s still works", long_lived.communicate(timeout=20)[0],
              "ab\n")

        # PATCH /configs turns the device off and on again with the last
        # settings.
        def patch(body):
            return out(*in_client, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X",
                       "PATCH", "-d", body, f"http://127.0.0.1:{controller}/configs")

        check("PATCH tun off", patch('{"tun": {"enable": false}}'), "204")
        check("the device went with it", "utun" in out("ip", "-n", client, "-o", "link"), False)
        check("and its rules", "2022" in out("ip", "-n", client, "rule"), False)
        check("PATCH tun on", patch('{"tun": {"enable": true}}'), "204")
        check("the device is back", "utun" in out("ip", "-n", client, "-o", "link"), True)
        check("curl through the new device", curl(f"http://{ORIGIN_IP}:{HTTP_PORT}/"),
              "tun-origin-ok\n")

        def route_dev(addr):
            words = out("ip", "-n", client, "route", "get", addr).split()
            return words[words.index("dev") + 1] if "dev" in words else ""

        check("the origin is routed into the TUN", route_dev(ORIGIN_IP).startswith("utun"), True)
        check("the LAN is not", route_dev(PEER_IP), "c0")
        check("PATCH route-exclude-address",
              patch('{"tun": {"enable": true, "route-exclude-address": ["192.0.2.0/24"]}}'), "204")
        check("an excluded range leaves by the main table", route_dev(ORIGIN_IP), "c0")
        check("and still works", curl(f"http://{ORIGIN_IP}:{HTTP_PORT}/"), "tun-origin-ok\n")
        check("PATCH strict-route",
              patch('{"tun": {"enable": true, "route-exclude-address": [], '
                    '"strict-route": true}}'), "204")
        check("strict-route takes the LAN into the TUN too", route_dev(PEER_IP).startswith("utun"),
              True)
        check("curl through the strict device", curl(f"http://{ORIGIN_IP}:{HTTP_PORT}/"),
              "tun-origin-ok\n")

        # A killed core leaves its rules; the next start replaces them.
        Procs.stop(core, signal.SIGKILL)
        check("rules outlive a killed core", "2022" in out("ip", "-n", client, "rule"), True)
        log2 = open(log_path + ".2", "w")
        core = procs.start(in_client + [pandro, "-d", home], stdout=log2)
        wait_port(controller, core, netns=client)
        end = time.monotonic() + 10
        while (time.monotonic() < end and
               "Tun adapter listening at" not in open(log_path + ".2").read()):
            time.sleep(0.05)
        rules = out("ip", "-n", client, "rule")
        check("the restart replaced the stale rules, not added to them",
              (rules.count("lookup 2022"), rules.count("suppress_prefixlength")), (1, 1))
        check("curl after the restart", curl(f"http://{ORIGIN_IP}:{HTTP_PORT}/"),
              "tun-origin-ok\n")

        check("exit on SIGTERM", Procs.stop(core), 0)
        check("no device left", "utun" in out("ip", "-n", client, "-o", "link"), False)
        rules = out("ip", "-n", client, "rule")
        check("no rule left", "2022" in rules or "suppress_prefixlength" in rules, False)
        check("no route left", out("ip", "-n", client, "route", "show", "table", "2022").strip(),
              "")
        check("no IPv6 rule or route left",
              ("2022" in out("ip", "-n", client, "-6", "rule"),
               out("ip", "-n", client, "-6", "route", "show", "table", "2022").strip()),
              (False, ""))
    except Exception:  # noqa: BLE001 - reported as a failure, cleanup still runs
        traceback.print_exc()
        FAILURES.append("unexpected error")
    finally:
        procs.stop_all()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        for d in made_dirs:
            shutil.rmtree(d, ignore_errors=True)
        rc = finish(log_path)
        shutil.rmtree(tmp, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
