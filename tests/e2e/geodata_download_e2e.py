#!/usr/bin/python3
"""End-to-end: a first run of pandro in an empty home folder with GEOIP,
IP-ASN and GEOSITE rules downloads the databases from the profile's
geox-url (a loopback server here), keeps them in the home folder and routes
by them; in geodata mode it fetches GeoIP.dat instead of the country
database. A rule set whose rules need a database fetches it while the
engine loads it, through the engine itself. A download that fails stops the
start with an error that names the file and the URL, without the URL's
credentials.

Rules send what a database matches to REJECT and the rest to DIRECT, so a
request that reaches its origin went DIRECT.

usage: geodata_download_e2e.py PATH/TO/pandro
"""
import base64
import http.server
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2elib  # noqa: E402
from api_harness import (Harness, free_port, geodata_tools_missing, send_body,  # noqa: E402
                         wait_port)

ROOT = os.path.dirname(os.path.dirname(HERE))
# Origins: plain names resolve to 127.0.0.1 through the profile's hosts.
ADDRS = ["127.0.0.1", "127.0.1.1", "127.0.2.1", "127.0.6.1"]
USER, PASSWORD, TOKEN = "geo-user", "pw-s3cret", "tok-s3cret"


class DataServer(http.server.ThreadingHTTPServer):
    """Serves the database files by name; remembers each request's path and
    Authorization header. Unknown names answer 404."""
    daemon_threads = True

    def __init__(self, files):
        self.files = files
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _DataHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def paths(self):
        with self.lock:
            return sorted(p for p, _ in self.requests)

    def reset(self):
        with self.lock:
            self.requests.clear()


class _DataHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        with self.server.lock:
            self.server.requests.append((path, self.headers.get("Authorization")))
        body = self.server.files.get(path.lstrip("/"))
        if body is None:
            self.send_error(404)
        else:
            send_body(self, body)

    def log_message(self, *args):
        pass


def pb_field(num, payload):
    """A length-delimited protobuf field (every length here is below 128)."""
    assert len(payload) < 128
    return bytes([num << 3 | 2, len(payload)]) + payload


def geoip_dat(code, net, prefix):
    cidr = pb_field(1, bytes(int(x) for x in net.split("."))) + bytes([2 << 3, prefix])
    return pb_field(1, pb_field(1, code.encode()) + pb_field(2, cidr))


def make_files(tmp):
    out = os.path.join(tmp, "served")
    os.mkdir(out)
    for kind, name, pair in [("country", "Country.mmdb", "127.0.1.0/24=CN"),
                             ("asn", "ASN.mmdb", "127.0.2.0/24=64512")]:
        subprocess.run(["perl", os.path.join(HERE, "loopback_mmdb.pl"), kind,
                        os.path.join(out, name), pair], check=True)
    # GeoSite.dat: "cn" holds example.cn and every name below it.
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/tools/make_geodata.py"), ROOT,
                    out], check=True, capture_output=True)
    files = {}
    for name in ("Country.mmdb", "ASN.mmdb", "GeoSite.dat"):
        with open(os.path.join(out, name), "rb") as f:
            files[name] = f.read()
    files["GeoIP.dat"] = geoip_dat("cn", "127.0.6.0", 24)
    return files


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def profile(mixed, base, geodata_mode, rules, providers=""):
    return f"""
mixed-port: {mixed}
log-level: info
geodata-mode: {str(geodata_mode).lower()}
geox-url:
  geoip: {base}/GeoIP.dat?t={TOKEN}
  mmdb: {base}/Country.mmdb?t={TOKEN}
  asn: {base}/ASN.mmdb?t={TOKEN}
  geosite: {base}/GeoSite.dat?t={TOKEN}
{providers}
hosts:
  '+.cn': 127.0.0.1
  '+.test': 127.0.0.1
rules:
""" + "".join(f"  - {r}\n" for r in rules + ["MATCH,DIRECT"])


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = geodata_tools_missing("curl", "perl", "protoc")
    if missing:
        e2elib.skip(missing)

    h = Harness(budget=52)
    server = None
    try:
        origins = {a: h.origin(a) for a in ADDRS}
        files = make_files(h.tmp)
        server = DataServer(files)
        base = f"http://{USER}:{PASSWORD}@127.0.0.1:{server.port}"
        auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

        def run(name, geodata_mode, rules, providers=""):
            """A first start in a fresh home folder; (process, home, mixed port, log path)."""
            home = os.path.join(h.tmp, name)
            os.mkdir(home)
            mixed = free_port()
            with open(os.path.join(home, "config.yaml"), "w") as f:
                f.write(profile(mixed, base, geodata_mode, rules, providers))
            server.reset()
            log = os.path.join(h.tmp, name + ".log")
            p = h.start([pandro, "-d", home], log=log)
            return p, home, mixed, log

        def started(p, mixed):
            try:
                wait_port(mixed, p, timeout=h.left(15))
                return True
            except RuntimeError:
                return False

        def route(mixed, host, addr="127.0.0.1"):
            o = origins[addr]
            before = len(o.peers)
            code = h.curl("--socks5-hostname", f"127.0.0.1:{mixed}",
                          f"http://{host}:{o.port}/")[0]
            if code == "200":
                return "DIRECT"
            return "REJECT" if len(o.peers) == before else f"failed {code}"

        def kept(home, names):
            return {n: os.path.exists(os.path.join(home, n)) for n in names}

        def log_text(log):
            with open(log, errors="replace") as f:
                return f.read()

        # -- country and ASN databases and GeoSite, geodata mode off -------------------------
        p, home, mixed, _ = run("mmdb", False,
                                ["GEOIP,CN,REJECT", "IP-ASN,64512,REJECT", "GEOSITE,cn,REJECT"])
        if h.check("first run with GEOIP, IP-ASN, GEOSITE starts", started(p, mixed), True):
            h.check("databases fetched", server.paths(),
                    ["/ASN.mmdb", "/Country.mmdb", "/GeoSite.dat"])
            with server.lock:
                h.check("credentials of geox-url sent as Basic authorisation",
                        {a for _, a in server.requests}, {auth})
            h.check("databases kept in the home folder",
                    kept(home, ["geoip.velldb", "ASN.mmdb", "GeoSite.dat", "GeoIP.dat"]),
                    {"geoip.velldb": True, "ASN.mmdb": True, "GeoSite.dat": True,
                     "GeoIP.dat": False})
            for host, addr, want, why in [
                    ("127.0.1.1", "127.0.1.1", "REJECT", "GEOIP CN from the country database"),
                    ("127.0.2.1", "127.0.2.1", "REJECT", "IP-ASN 64512"),
                    ("www.example.cn", "127.0.0.1", "REJECT", "GEOSITE cn"),
                    ("plain.test", "127.0.0.1", "DIRECT", "no rule")]:
                h.check(f"{why}: {host}", route(mixed, host, addr), want)
        h.stop(p)

        # The second start finds the files and fetches nothing.
        server.reset()
        p = h.start([pandro, "-d", home], log=os.path.join(h.tmp, "mmdb-again.log"))
        if h.check("second start", started(p, mixed), True):
            h.check("second start fetches nothing", server.paths(), [])
            h.check("second start routes by the kept file", route(mixed, "127.0.1.1",
                                                                  "127.0.1.1"), "REJECT")
        h.stop(p)

        # -- geodata mode: GeoIP.dat, never the country database -----------------------------
        p, home, mixed, _ = run("dat", True, ["GEOIP,CN,REJECT"])
        if h.check("geodata mode first run starts", started(p, mixed), True):
            h.check("geodata mode fetches GeoIP.dat only", server.paths(), ["/GeoIP.dat"])
            h.check("GeoIP.dat kept", kept(home, ["GeoIP.dat", "geoip.velldb"]),
                    {"GeoIP.dat": True, "geoip.velldb": False})
            h.check("GEOIP cn from GeoIP.dat", route(mixed, "127.0.6.1", "127.0.6.1"), "REJECT")
            h.check("GeoIP.dat: outside cn", route(mixed, "127.0.1.1", "127.0.1.1"), "DIRECT")
        h.stop(p)

        # -- a rule set whose rules need GeoSite: fetched while the engine loads the rule set
        # (on the loop that pulls it), both as connections routed by the new rules ---------
        files["cls.txt"] = b"GEOSITE,cn\n"
        ctl = free_port()
        providers = (f"external-controller: 127.0.0.1:{ctl}\n"
                     "rule-providers:\n  cls: {type: http, behavior: classical, format: text, "
                     f"url: '{base}/cls.txt', path: cls.txt}}\n")
        p, home, mixed, log = run("ruleset", False, ["RULE-SET,cls,REJECT"], providers)

        def rule_count():
            code, body, _ = h.curl(f"http://127.0.0.1:{ctl}/providers/rules", timeout=2)
            if code != "200":
                return None
            return json.loads(body).get("providers", {}).get("cls", {}).get("ruleCount")

        # The rule set loads beside the listeners; its count turns 1 once it is in force.
        if h.check("rule set needing GeoSite starts", started(p, mixed), True) and \
                h.check("rule set loaded", wait_for(lambda: rule_count() == 1, h.left(15)), True):
            h.check("rule set: GeoSite.dat fetched", server.paths(), ["/GeoSite.dat", "/cls.txt"])
            h.check("rule set: GEOSITE cn", route(mixed, "www.example.cn"), "REJECT")
            h.check("rule set: no rule", route(mixed, "plain.test"), "DIRECT")
            h.check("rule set: both downloads went through the engine",
                    log_text(log).count(f"--> 127.0.0.1:{server.port} "), 2)

            # A reload through the controller that needs the country database fetches it
            # through the running engine.
            server.reset()
            inner = log_text(log).count(f"--> 127.0.0.1:{server.port} ")
            doc = profile(mixed, base, False, ["GEOIP,CN,REJECT", "RULE-SET,cls,REJECT"],
                          providers)
            code = h.curl("-X", "PUT", "-H", "Content-Type: application/json", "--data",
                          json.dumps({"payload": doc}), f"http://127.0.0.1:{ctl}/configs")[0]
            h.check("reload needing the country database", code, "204")
            h.check("reload: Country.mmdb fetched", "/Country.mmdb" in server.paths(), True)
            h.check("reload: GEOIP CN", route(mixed, "127.0.1.1", "127.0.1.1"), "REJECT")
            h.check("reload: the download went through the engine",
                    log_text(log).count(f"--> 127.0.0.1:{server.port} ") - inner,
                    len(server.paths()))
        h.stop(p)

        # -- failed downloads: the start stops with the file and the URL, no secrets -----------
        for name, mode, rule, file, served, label, body in [
                ("nommdb", False, "GEOIP,CN,REJECT", "geoip.velldb", "Country.mmdb", "MMDB", None),
                ("noasn", False, "IP-ASN,1,REJECT", "ASN.mmdb", "ASN.mmdb", "ASN.mmdb", None),
                # A 2xx answer that is no database is refused as well.
                ("badsite", False, "GEOSITE,cn,REJECT", "GeoSite.dat", "GeoSite.dat",
                 "GeoSite.dat", b"<html>sign in first</html>"),
                ("nodat", True, "GEOIP,CN,REJECT", "GeoIP.dat", "GeoIP.dat", "GeoIP.dat", None)]:
            good = files.pop(served)
            if body is not None:
                files[served] = body
            p, home, mixed, log = run(name, mode, [rule])
            try:
                rc = p.wait(h.left(10))
            except subprocess.TimeoutExpired:
                rc = None
            files[served] = good
            text = log_text(log)
            want = (f"can't download {label}: {os.path.join(home, file)} from "
                    f"http://127.0.0.1:{server.port}/{served}: " +
                    ("invalid database: " if body else "404 Not Found"))
            h.check(f"{name}: exits with an error", rc not in (None, 0), True)
            if not h.check(f"{name}: error names the file and the URL", want in text, True):
                print(text[-1500:])
            h.check(f"{name}: no credentials or query in the output",
                    [s for s in (PASSWORD, TOKEN, USER) if s in text], [])
            h.check(f"{name}: nothing half-written left", sorted(os.listdir(home)),
                    ["config.yaml"])
    finally:
        h.close()
        if server is not None:
            server.shutdown()
            server.server_close()
    return h.finish()


if __name__ == "__main__":
    sys.exit(main())
