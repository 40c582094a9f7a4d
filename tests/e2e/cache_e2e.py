#!/usr/bin/python3
"""End-to-end: pandro's cache file across restarts. A selector's choice made
through the controller and the fake IPs handed out by the DNS listener are
the same after a restart on the same home; a garbage cache.db is replaced
and the core keeps working.

usage: cache_e2e.py PATH/TO/pandro
"""
import ipaddress
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import FAILURES, Procs, check, finish, free_port, missing_tools  # noqa: E402

SECRET = "cache-secret"
FAKE_RANGE = ipaddress.ip_network("198.18.0.0/16")


def main():
    pandro = os.path.abspath(sys.argv[1])
    missing = missing_tools("dig")
    if missing:
        e2elib.skip(f"{', '.join(missing)} not installed")
    tmp = tempfile.mkdtemp(prefix="pandro-cache-")
    home = os.path.join(tmp, "home")
    os.mkdir(home)
    log_path = os.path.join(tmp, "pandro.log")
    procs = Procs()
    mixed, ctl, dns = free_port(), free_port(), free_port()
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: {SECRET}
log-level: info
profile:
  store-selected: true
  store-fake-ip: true
dns:
  enable: true
  listen: 127.0.0.1:{dns}
  enhanced-mode: fake-ip
  fake-ip-range: {FAKE_RANGE}
  nameserver: [127.0.0.1:9]
proxies:
  - {{name: a, type: http, server: 127.0.0.1, port: 1}}
  - {{name: b, type: http, server: 127.0.0.1, port: 2}}
  - {{name: c, type: http, server: 127.0.0.1, port: 3}}
proxy-groups:
  - {{name: sel, type: select, proxies: [a, b, c]}}
rules:
  - MATCH,sel
""")

    def api(method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{ctl}{path}", method=method, data=data,
                                     headers={"Authorization": f"Bearer {SECRET}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                raw = r.read()
                return r.status, (json.loads(raw) if raw else None)
        except urllib.error.HTTPError as e:
            return e.code, None

    def now():
        status, body = api("GET", "/proxies/sel")
        return body.get("now") if status == 200 and body else None

    def resolve(name):
        r = subprocess.run(["dig", "@127.0.0.1", "-p", str(dns), "+short", "+time=2", "+tries=2",
                            name, "A"], capture_output=True, text=True, timeout=10)
        for line in r.stdout.split():
            try:
                return str(ipaddress.ip_address(line))
            except ValueError:
                pass
        return None

    def start():
        log = open(log_path, "a")
        core = procs.start([pandro, "-d", home], ctl, stdout=log)
        # The controller opens before the apply has finished: wait for the
        # group and the DNS listener.
        end = time.monotonic() + 10
        while time.monotonic() < end and (now() is None or resolve("ready.cache.test") is None):
            if core.poll() is not None:
                raise RuntimeError(f"pandro exited with {core.returncode}")
            time.sleep(0.1)
        return core

    try:
        core = start()
        check("first start: selector default", now(), "a")
        check("switch selector", api("PUT", "/proxies/sel", {"name": "c"})[0], 204)
        check("selector switched", now(), "c")
        first = {n: resolve(n) for n in ("one.cache.test", "two.cache.test")}
        for n, ip in first.items():
            check(f"{n} gets a fake IP",
                  ip is not None and ipaddress.ip_address(ip) in FAKE_RANGE, True)
        check("names get distinct fake IPs", len(set(first.values())), 2)
        check("first run exits on SIGTERM", Procs.stop(core), 0)

        core = start()
        check("restart: selector keeps its choice", now(), "c")
        for n, ip in first.items():
            check(f"restart: {n} keeps its fake IP", resolve(n), ip)
        fresh = resolve("three.cache.test")
        check("restart: a new name gets an unused fake IP",
              fresh is not None and fresh not in first.values(), True)
        check("second run exits on SIGTERM", Procs.stop(core), 0)
        check("a clean stop leaves everything in cache.db (no write-ahead log)",
              os.path.exists(os.path.join(home, "cache.db-wal")), False)

        # Garbage in place of the database: replaced, logged, and usable.
        with open(os.path.join(home, "cache.db"), "wb") as f:
            f.write(b"\x00garbage, not a database\xff" * 64)
        log_size = os.path.getsize(log_path)
        core = start()
        with open(log_path, errors="replace") as f:
            f.seek(log_size)
            check("garbage cache file replaced (logged)",
                  "remove invalid cache file" in f.read(), True)
        check("garbage: selector back to its default", now(), "a")
        check("garbage: DNS still answers",
              (lambda ip: ip is not None and ipaddress.ip_address(ip) in FAKE_RANGE)(
                  resolve("four.cache.test")), True)
        check("garbage: switch selector", api("PUT", "/proxies/sel", {"name": "b"})[0], 204)
        check("garbage: exits on SIGTERM", Procs.stop(core), 0)

        core = start()
        check("new cache file keeps the choice", now(), "b")
        check("last run exits on SIGTERM", Procs.stop(core), 0)
    except Exception:  # noqa: BLE001 - reported as a failure, cleanup still runs
        traceback.print_exc()
        FAILURES.append("unexpected error")
    finally:
        procs.stop_all()
        rc = finish(log_path)
        shutil.rmtree(tmp, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
