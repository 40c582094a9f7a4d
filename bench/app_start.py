"""The body of bench/app_start.sh (run inside a private session bus)."""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2elib  # noqa: E402

HEADLESS, PANDRO, FAKE = sys.argv[1:4]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def answers(port, secret):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/version",
                                 headers={"Authorization": f"Bearer {secret}"})
    try:
        with urllib.request.urlopen(req, timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def main():
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache")
    ports = [e2elib.free_port() for _ in range(6)]
    fake = subprocess.Popen(["/usr/bin/python3", FAKE, home] + [str(p) for p in ports],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    fake.stdout.readline()
    ctl, base = ports[0], f"https://127.0.0.1:{ports[1]}"

    def script(path, body, raw=False):
        data = json.dumps({"listener": "default", "path": path,
                           "responses": [{"status": 200, "body": body if raw else json.dumps(body)}]}).encode()
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{ctl}/script", data=data), timeout=5)

    profile = ("proxies:\n" + "".join(f"  - {{name: n{i}, type: socks5, server: 127.0.0.1, port: {1000 + i}}}\n"
                                      for i in range(50)) +
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" +
               ", ".join(f"n{i}" for i in range(50)) + "]}\nrules:\n  - MATCH,Proxy\n")
    script("/sub", profile, raw=True)
    script("/api/v1/portal/auth/login", {"data": {"auth_data": "tok"}})
    script("/api/v1/access/getSubscribe", {"data": {"subscribe_url": f"{base}/sub"}})
    script("/api/v1/access/openSubscribe", {"data": True})
    script("/api/v1/access/device/trust", {"data": True})
    offline = e2elib.free_port()
    env["KELO_OFFLINE_CONTROLLER_PORT"] = str(offline)
    opts = ["--api-base", base, "--ca", f"{home}/ca.pem"]
    p = subprocess.run([HEADLESS] + opts + ["sign-in", "bench@example.com"], input="pw\n", env=env,
                       capture_output=True, text=True)
    assert '"signed-in"' in p.stdout, p.stdout

    kelo_ms, kelo_rss, pandro_ms, pandro_rss = [], [], [], []
    cfg = f"{home}/data/kelo/offline-core/config.yaml"
    for _ in range(5):
        h = subprocess.Popen([HEADLESS] + opts + ["run"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, text=True)
        ev = json.loads(h.stdout.readline())
        kelo_ms.append(ev["ms"])
        time.sleep(10)  # idle RSS is measured 10 s after start
        kelo_rss.append(rss_kib(h.pid))
        h.stdin.close()
        h.wait(30)
        with open(cfg) as f:
            conf = json.load(f)
        pd = tempfile.mkdtemp(prefix="pandro-bench-", dir=home)
        with open(f"{pd}/config.yaml", "w") as f:
            json.dump(conf, f)
        start = time.monotonic()
        pr = subprocess.Popen([PANDRO, "-d", pd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not answers(offline, conf.get("secret", "")):
            time.sleep(0.002)
        pandro_ms.append(int((time.monotonic() - start) * 1000))
        time.sleep(10)
        pandro_rss.append(rss_kib(pr.pid))
        pr.terminate()
        pr.wait(30)
    fake.stdin.close()
    fake.wait(10)
    shutil.rmtree(home, ignore_errors=True)
    print(f"kelo-headless run: median {statistics.median(kelo_ms)} ms to a controller answer, "
          f"median idle RSS {statistics.median(kelo_rss) / 1024:.1f} MiB")
    print(f"pandro:            median {statistics.median(pandro_ms)} ms to a controller answer, "
          f"median idle RSS {statistics.median(pandro_rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
