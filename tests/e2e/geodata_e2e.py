#!/usr/bin/python3
"""End-to-end: pandro routes by GEOIP, GEOSITE, IP-ASN and RULE-SET rules
against databases and rule sets written at test time, and survives hostile
geodata and rule-set files under a memory limit.

Every outbound leaves a mark at the origin: DIRECT dials from 127.0.0.1, two
microsocks peers from 127.0.0.5 and 127.0.0.6, REJECT never arrives.

usage: geodata_e2e.py PATH/TO/pandro PATH/TO/prs_write
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2elib  # noqa: E402
from api_harness import Harness, free_port, geodata_tools_missing, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = {"127.0.0.1": "DIRECT", "127.0.0.5": "socks-a", "127.0.0.6": "socks-b"}
# Loopback addresses the databases and rule sets name; origins listen on each.
ADDRS = ["127.0.0.1", "127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1", "127.0.5.1",
         "127.0.6.1", "127.0.7.1"]


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def make_fixtures(home, prs_write):
    subprocess.run(["perl", os.path.join(HERE, "loopback_mmdb.pl"), "country",
                    os.path.join(home, "Country.mmdb"), "127.0.1.0/24=XA", "127.0.6.0/23=XB"],
                   check=True)
    subprocess.run(["perl", os.path.join(HERE, "loopback_mmdb.pl"), "asn",
                    os.path.join(home, "ASN.mmdb"), "127.0.2.0/24=64512"], check=True)
    # GeoSite.dat: "cn" holds example.cn (and below), exact.cn, anything with
    # "baidu", ^cn[0-9]+\.test$; "GOOGLE" holds google0.com .. google39.com.
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/tools/make_geodata.py"), ROOT,
                    home], check=True, capture_output=True)
    rules = os.path.join(home, "rules")
    os.makedirs(rules)
    write(os.path.join(rules, "dom.txt"), "# text, domain\n+.textdom.test\n")
    write(os.path.join(rules, "dom.yaml"), "payload:\n  - 'yamldom.test'\n")
    write(os.path.join(rules, "ip.txt"), "127.0.3.0/24\n")
    write(os.path.join(rules, "ip.yaml"), "payload:\n  - '127.0.4.0/24'\n")
    write(os.path.join(rules, "classic.txt"), "DOMAIN-SUFFIX,classic.test\nIP-CIDR,127.0.5.0/24\n")
    write(os.path.join(rules, "classic.yaml"), "payload:\n  - DOMAIN-KEYWORD,yclassic\n")
    for kind, name, lines in [("domain", "dom.prs", "+.prsdom.test\n"),
                              ("ipcidr", "ip.prs", "127.0.7.0/24\n")]:
        subprocess.run([prs_write, kind, os.path.join(rules, name)], input=lines.encode(),
                       check=True)


PROVIDERS = [  # name, behavior, format, file
    ("tdom", "domain", "text", "dom.txt"), ("ydom", "domain", "yaml", "dom.yaml"),
    ("pdom", "domain", "prs", "dom.prs"), ("tip", "ipcidr", "text", "ip.txt"),
    ("yip", "ipcidr", "yaml", "ip.yaml"), ("pip", "ipcidr", "prs", "ip.prs"),
    ("tcls", "classical", "text", "classic.txt"), ("ycls", "classical", "yaml", "classic.yaml"),
]


def profile(mixed, ctl, socks_a, socks_b, dead, providers=PROVIDERS, rules=None):
    prov = "".join(f"  {n}: {{type: file, behavior: {b}, format: {f}, path: rules/{p}}}\n"
                   for n, b, f, p in providers)
    rules = rules if rules is not None else """
  - RULE-SET,pip,socks-b
  - GEOIP,XA,socks-a
  - GEOIP,XB,REJECT
  - IP-ASN,64512,socks-b
  - GEOSITE,cn,socks-a
  - GEOSITE,GOOGLE,REJECT
  - RULE-SET,tdom,socks-b
  - RULE-SET,ydom,socks-a
  - RULE-SET,pdom,REJECT
  - RULE-SET,tip,socks-a
  - RULE-SET,yip,REJECT
  - RULE-SET,tcls,socks-b
  - RULE-SET,ycls,socks-a
  - MATCH,DIRECT"""
    return f"""
mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
log-level: debug
geodata-mode: false
geox-url:
  geoip: http://127.0.0.1:{dead}/GeoIP.dat
  mmdb: http://127.0.0.1:{dead}/Country.mmdb
  asn: http://127.0.0.1:{dead}/ASN.mmdb
  geosite: http://127.0.0.1:{dead}/GeoSite.dat
proxies:
  - {{name: socks-a, type: socks5, server: 127.0.0.1, port: {socks_a}}}
  - {{name: socks-b, type: socks5, server: 127.0.0.1, port: {socks_b}}}
rule-providers:
{prov}
hosts:
  '+.cn': 127.0.0.1
  '+.test': 127.0.0.1
  'google5.com': 127.0.0.1
  'resolves-xa.test': 127.0.1.1
rules:{rules}
"""


# -- hostile files -----------------------------------------------------------------------------
def prs(behavior, count, extra_len, payload=b"", extra=b""):
    return zstd(b"PRS\x01" + bytes([behavior]) + struct.pack(">qq", count, extra_len) + extra +
                payload)


HUGE = (1 << 62)
HOSTILE = [  # name, file under home, content, provider entry (or None), rule line
    ("prs: huge extra length", "rules/h.prs", prs(0, 1, HUGE), ("h", "domain", "prs", "h.prs"),
     "RULE-SET,h,REJECT"),
    ("prs: huge leaf count", "rules/h.prs", prs(0, 1, 0, b"\x01" + struct.pack(">q", HUGE)),
     ("h", "domain", "prs", "h.prs"), "RULE-SET,h,REJECT"),
    ("prs: huge range count", "rules/h.prs", prs(1, 1, 0, b"\x01" + struct.pack(">q", HUGE)),
     ("h", "ipcidr", "prs", "h.prs"), "RULE-SET,h,REJECT"),
    ("prs: truncated stream", "rules/h.prs", None, ("h", "domain", "prs", "h.prs"),
     "RULE-SET,h,REJECT"),
    # Field 1 (an entry), length 2^56 as a varint, then a few bytes.
    ("GeoSite: huge entry length", "GeoSite.dat", b"\x0a" + b"\xff" * 7 + b"\x7f" + b"x" * 16,
     None, "GEOSITE,cn,REJECT"),
    ("GeoSite: truncated", "GeoSite.dat", None, None, "GEOSITE,cn,REJECT"),
    ("Country.mmdb: truncated", "Country.mmdb", None, None, "GEOIP,XA,REJECT"),
    ("ASN.mmdb: truncated", "ASN.mmdb", None, None, "IP-ASN,64512,REJECT"),
]
MEMORY_LIMIT_KB = 4 * 1024 * 1024


def under_asan(binary):
    """AddressSanitizer reserves terabytes of address space at start, so such a
    build cannot run under `ulimit -v`; its own allocator limits stand in."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in out


def limited(binary, home):
    """The command and environment that start `binary` under the memory limit."""
    if not under_asan(binary):
        return ["/bin/sh", "-c", f'ulimit -v {MEMORY_LIMIT_KB}; exec "$0" -d "$1"', binary,
                home], None
    mb = MEMORY_LIMIT_KB // 1024
    opts = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    opts += [f"malloc_limit_mb={mb}", f"hard_rss_limit_mb={mb}"]
    return [binary, "-d", home], dict(os.environ, ASAN_OPTIONS=":".join(opts))


def main():
    pandro, prs_write = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = geodata_tools_missing("curl", "microsocks", "zstd", "perl", "protoc")
    if missing:
        e2elib.skip(missing)

    h = Harness(budget=52)
    try:
        origins = {a: h.origin(a) for a in ADDRS}
        socks = {}
        for name, bind in [("socks-a", "127.0.0.5"), ("socks-b", "127.0.0.6")]:
            socks[name] = free_port()
            h.start(["microsocks", "-i", "127.0.0.1", "-p", str(socks[name]), "-b", bind],
                    socks[name])
        dead = free_port()
        home = os.path.join(h.tmp, "home")
        os.mkdir(home)
        make_fixtures(home, prs_write)
        mixed, ctl = free_port(), free_port()
        write(os.path.join(home, "config.yaml"),
              profile(mixed, ctl, socks["socks-a"], socks["socks-b"], dead))
        core = h.start([pandro, "-d", home], log=os.path.join(h.tmp, "pandro.log"))
        wait_port(mixed, core)

        def path_of(host, addr="127.0.0.1"):
            """Which outbound carried a request for host (reaching the origin on addr)."""
            o = origins[addr]
            before = len(o.peers)
            code = h.curl("--socks5-hostname", f"127.0.0.1:{mixed}",
                          f"http://{host}:{o.port}/")[0]
            if code != "200":
                return "REJECT" if len(o.peers) == before else f"failed {code}"
            return PEERS.get(o.last_peer(), o.last_peer())

        cases = [  # host, origin address, expected outbound, why
            ("127.0.1.1", "127.0.1.1", "socks-a", "GEOIP XA"),
            ("resolves-xa.test", "127.0.1.1", "socks-a", "GEOIP XA after resolving"),
            ("127.0.6.1", "127.0.6.1", "REJECT", "GEOIP XB"),
            ("127.0.7.1", "127.0.7.1", "socks-b", "prs ipcidr before GEOIP"),
            ("127.0.2.1", "127.0.2.1", "socks-b", "IP-ASN 64512"),
            ("www.example.cn", "127.0.0.1", "socks-a", "GEOSITE cn root domain"),
            ("exact.cn", "127.0.0.1", "socks-a", "GEOSITE cn full"),
            ("a.exact.cn", "127.0.0.1", "DIRECT", "GEOSITE full is not a suffix"),
            ("www.baidu.test", "127.0.0.1", "socks-a", "GEOSITE cn keyword"),
            ("cn42.test", "127.0.0.1", "socks-a", "GEOSITE cn regex"),
            ("google5.com", "127.0.0.1", "REJECT", "GEOSITE GOOGLE"),
            ("a.b.textdom.test", "127.0.0.1", "socks-b", "text domain +."),
            ("textdom.test", "127.0.0.1", "socks-b", "text domain +. covers the name itself"),
            ("yamldom.test", "127.0.0.1", "socks-a", "yaml domain"),
            ("x.yamldom.test", "127.0.0.1", "DIRECT", "yaml domain is exact"),
            ("s.prsdom.test", "127.0.0.1", "REJECT", "prs domain"),
            ("127.0.3.1", "127.0.3.1", "socks-a", "text ipcidr"),
            ("127.0.4.1", "127.0.4.1", "REJECT", "yaml ipcidr"),
            ("x.classic.test", "127.0.0.1", "socks-b", "text classical DOMAIN-SUFFIX"),
            ("127.0.5.1", "127.0.5.1", "socks-b", "text classical IP-CIDR"),
            ("a-yclassic-b.test", "127.0.0.1", "socks-a", "yaml classical DOMAIN-KEYWORD"),
            ("plain.test", "127.0.0.1", "DIRECT", "no rule"),
        ]
        for host, addr, want, why in cases:
            h.check(f"{why}: {host}", path_of(host, addr), want)

        code, body, _ = h.curl(f"http://127.0.0.1:{ctl}/providers/rules")
        provs = json.loads(body).get("providers", {}) if code == "200" else {}
        h.check("/providers/rules formats",
                {n: (p.get("format"), p.get("ruleCount")) for n, p in provs.items()},
                {"tdom": ("TextRule", 1), "ydom": ("YamlRule", 1), "pdom": ("PrsRule", 1),
                 "tip": ("TextRule", 1), "yip": ("YamlRule", 1), "pip": ("PrsRule", 1),
                 "tcls": ("TextRule", 2), "ycls": ("YamlRule", 1)})
        h.stop(core)

        # -- hostile files under a memory limit ----------------------------------------------
        good = {}
        for rel in ("rules/dom.prs", "GeoSite.dat", "Country.mmdb", "ASN.mmdb"):
            with open(os.path.join(home, rel), "rb") as f:
                good[rel] = f.read()
        good["rules/h.prs"] = good["rules/dom.prs"]
        for name, rel, content, prov, rule in HOSTILE:
            if content is None:
                content = good[rel][: len(good[rel]) // 2]
            hhome = os.path.join(h.tmp, "hostile")
            shutil.rmtree(hhome, ignore_errors=True)
            shutil.copytree(home, hhome)
            write(os.path.join(hhome, rel), content)
            port, hctl = free_port(), free_port()
            write(os.path.join(hhome, "config.yaml"),
                  profile(port, hctl, socks["socks-a"], socks["socks-b"], dead,
                          providers=[prov] if prov else [],
                          rules=f"\n  - {rule}\n  - MATCH,DIRECT"))
            log = os.path.join(h.tmp, "hostile.log")
            cmd, env = limited(pandro, hhome)
            p = h.start(cmd, log=log, env=env)
            h.logs.remove(log)
            outcome = None
            end = time.monotonic() + 6
            while outcome is None and time.monotonic() < end:
                if p.poll() is not None:
                    outcome = "exited" if p.returncode > 0 else f"died rc={p.returncode}"
                else:
                    code = h.curl("--socks5-hostname", f"127.0.0.1:{port}",
                                  f"http://plain.test:{origins['127.0.0.1'].port}/",
                                  timeout=2)[0]
                    if code == "200":
                        outcome = "serving"
                    else:
                        time.sleep(0.2)
            h.stop(p)
            with open(log, errors="replace") as f:
                text = f.read()
            crashed = any(s in text for s in ("terminate called", "bad_alloc", "Segmentation",
                                              "AddressSanitizer", "malloc"))
            h.check(f"hostile {name}: starts or exits with an error",
                    (outcome in ("serving", "exited"), crashed), (True, False))
            if outcome != "serving" or crashed:
                print(text[-1500:])
    finally:
        h.close()
    return h.finish()


if __name__ == "__main__":
    sys.exit(main())
