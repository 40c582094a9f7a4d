#!/usr/bin/env python3
"""kelo-tunneld started as systemd's socket unit starts it: it serves the
listening socket it is handed (systemd-socket-activate), refuses handed
sockets it cannot serve instead of binding over them, and binds its own path
when started by hand.

usage: socket_activation_test.py KELO_TUNNELD"""
import fcntl
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import e2elib  # noqa: E402
from e2elib import check  # noqa: E402

TUNNELD = sys.argv[1]


def status(path, timeout=10):
    """The helper's answer to a status request on `path`, once it connects."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout)
                s.connect(path)
                s.sendall(b'{"id":7,"op":"status"}\n')
                line = s.makefile("rb").readline()
                return json.loads(line)
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def stop(p):
    p.terminate()
    try:
        out, _ = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return p.returncode, out


def helper_args(work):
    return [TUNNELD, "--socket", os.path.join(work, "own.sock"), "--state-dir", os.path.join(work, "state")]


def activated(work):
    handed = os.path.join(work, "tunnel.sock")
    p = subprocess.Popen(["systemd-socket-activate", "-l", handed, "--"] + helper_args(work),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        # systemd-socket-activate binds first and starts the helper on the
        # first connection, as the socket unit does.
        reply = status(handed)
        check("activated: answers on the handed socket", (reply.get("id"), reply.get("ok")), (7, True))
        check("activated: binds no path of its own", os.path.exists(os.path.join(work, "own.sock")), False)
    finally:
        rc, out = stop(p)
    check("activated: SIGTERM stops it cleanly", rc, 0)
    check("activated: leaves systemd's socket in place", os.path.exists(handed) and stat.S_ISSOCK(os.lstat(handed).st_mode), True)
    if rc != 0:
        print(out[-3000:])


def refused(work, name, make, want):
    """Hands the helper the sockets `make` returns as systemd would (fd 3
    onwards, LISTEN_FDS and LISTEN_PID naming the helper)."""
    socks = make()
    n = len(socks)

    def as_systemd():
        # Out of the way first, so that placing one cannot close another.
        high = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 100) for s in socks]
        for i, fd in enumerate(high):
            os.dup2(fd, 3 + i)
        os.environ["LISTEN_FDS"] = str(n)
        os.environ["LISTEN_PID"] = str(os.getpid())

    try:
        r = subprocess.run(helper_args(work), capture_output=True, text=True, timeout=10,
                           preexec_fn=as_systemd, close_fds=False)
        got = (r.returncode, want in r.stderr)
    except subprocess.TimeoutExpired:
        got = "still running after 10 s"
    finally:
        for s in socks:
            s.close()
    check(f"{name}: refused", got, (1, True))
    check(f"{name}: binds no path of its own", os.path.exists(os.path.join(work, "own.sock")), False)


def unix_listening(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen()
    return s


def by_hand(work):
    own = os.path.join(work, "own.sock")
    p = subprocess.Popen(helper_args(work), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        reply = status(own)
        check("by hand: answers on its own path", (reply.get("id"), reply.get("ok")), (7, True))
        # Any user may connect; each request is checked against the caller.
        check("by hand: the socket is open to every user", stat.S_IMODE(os.stat(own).st_mode), 0o666)
    finally:
        rc, out = stop(p)
    check("by hand: SIGTERM stops it cleanly", rc, 0)


def main():
    if shutil.which("systemd-socket-activate") is None:
        e2elib.skip("systemd-socket-activate is not installed (package systemd)")
    if os.geteuid() != 0:
        e2elib.skip("kelo-tunneld runs as root only")
    work = tempfile.mkdtemp(prefix="kelo-tunneld-activation-")
    try:
        activated(work)
        refused(work, "two sockets", lambda: [unix_listening(os.path.join(work, "a.sock")),
                                              unix_listening(os.path.join(work, "b.sock"))],
                "systemd passed 2 sockets, expected one")
        tcp = lambda: [socket.create_server(("127.0.0.1", 0))]  # noqa: E731
        refused(work, "a TCP socket", tcp, "not a listening Unix stream socket")
        refused(work, "a Unix socket that is not listening",
                lambda: [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)],
                "not a listening Unix stream socket")
        by_hand(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return e2elib.finish()


if __name__ == "__main__":
    sys.exit(main())
