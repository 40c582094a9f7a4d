"""The body of bench/app_gui.sh (run on a virtual display inside a private
session bus with an unlocked keyring)."""
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2elib  # noqa: E402
from demo_service import Demo  # noqa: E402

KELO, HEADLESS = sys.argv[1:3]
RUNS, IDLE_S = 5, 10


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def first_frame_ms(p, started, timeout=20):
    """Milliseconds from `started` to kelo's report of the dashboard's first frame."""
    end = time.monotonic() + timeout
    buf = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([p.stderr], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(p.stderr.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        for line in buf.decode(errors="replace").splitlines():
            if line.startswith("kelo: dashboard first frame at "):
                return int(line.rsplit(" ", 1)[1]) - started * 1000
    raise RuntimeError("kelo reported no dashboard frame:\n" + buf.decode(errors="replace")[-3000:])


def main():
    home = tempfile.mkdtemp(prefix="kelo-gui-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run", LANG="en_US.UTF-8",
               KELO_OFFLINE_CONTROLLER_PORT=str(e2elib.free_port()),
               KELO_TUNNEL_CONTROLLER_PORT=str(e2elib.free_port()),
               KELO_TUNNEL_SOCKET=f"{home}/no-helper.sock")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    demo = Demo(os.path.join(home, "demo"), quiet=True)
    demo.start()
    info = demo.info
    opts = ["--api-base", info["api_base"], "--ca", info["ca"], "--test-url", info["test_url"]]
    try:
        # Signed in once, with the consent given: the session in the keyring,
        # the profile cached.
        os.makedirs(f"{home}/config/kelo", exist_ok=True)
        sign_in = subprocess.run([HEADLESS] + opts + ["sign-in", info["email"]], env=env, text=True,
                                 input=f"{info['password']}\n{demo.code}\n", capture_output=True, timeout=60)
        if '"signed-in"' not in sign_in.stdout:
            raise SystemExit("sign-in failed: " + sign_in.stdout + sign_in.stderr)
        frames, rss = [], []
        for _ in range(RUNS):
            started = time.monotonic()
            p = subprocess.Popen([KELO] + opts, env=dict(env, KELO_REPORT_FIRST_FRAME="1"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            try:
                frames.append(first_frame_ms(p, started))
                time.sleep(IDLE_S)
                rss.append(rss_kib(p.pid) / 1024)
            finally:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        print(f"first dashboard frame: median {statistics.median(frames):.0f} ms "
              f"(runs {', '.join(f'{f:.0f}' for f in frames)}; goal <= 500)")
        print(f"RSS after {IDLE_S} s idle: median {statistics.median(rss):.1f} MiB "
              f"(runs {', '.join(f'{r:.1f}' for r in rss)}; goal <= 120)")
    finally:
        demo.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
