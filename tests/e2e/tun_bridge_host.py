#!/usr/bin/python3
"""A host of libquarl.so that owns its TUN device, run by tun_bridge_e2e.py
inside the client namespace: it opens the device, routes everything but
marked sockets into it, hands the descriptor over with startTUN, and marks
every socket the core passes to `protect` so that the core's own traffic
leaves by the main table. Prints one JSON line of what it saw.

usage: tun_bridge_host.py LIBQUARL HOME ORIGIN_URL
"""
import ctypes
import fcntl
import json
import os
import struct
import subprocess
import sys
import threading

MARK = 0x99
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
SOL_SOCKET, SO_MARK = 1, 36

lib = ctypes.CDLL(sys.argv[1])
home, url = sys.argv[2], sys.argv[3]
libc = ctypes.CDLL(None, use_errno=True)
libc.strdup.restype = ctypes.c_void_p
libc.strdup.argtypes = [ctypes.c_char_p]
libc.free.argtypes = [ctypes.c_void_p]

PROTECT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32)
RESOLVE = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                           ctypes.c_char_p, ctypes.c_int32)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
FREE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
RESULT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

lock = threading.Lock()
seen = {"protect": 0, "mark_failed": 0, "resolve": [], "released": [], "results": {}}
answered = threading.Event()


def on_protect(obj, fd):
    v = ctypes.c_int(MARK)
    ok = libc.setsockopt(fd, SOL_SOCKET, SO_MARK, ctypes.byref(v), 4) == 0
    with lock:
        seen["protect"] += 1
        seen["mark_failed"] += 0 if ok else 1


def on_resolve(obj, proto, src, dst, uid):
    with lock:
        seen["resolve"].append([proto, uid])
    return libc.strdup(b"tester")


def on_release(obj):
    with lock:
        seen["released"].append(obj)


def on_free(p):
    libc.free(p)


def on_result(obj, text):
    with lock:
        seen["results"][obj] = text.decode()
    answered.set()


callbacks = [PROTECT(on_protect), RESOLVE(on_resolve), RELEASE(on_release), FREE(on_free),
             RESULT(on_result)]
for name, cb in zip(["protectFunc", "resolveProcessFunc", "releaseObjectFunc", "freeStringFunc",
                     "resultFunc"], callbacks):
    ctypes.c_void_p.in_dll(lib, name).value = ctypes.cast(cb, ctypes.c_void_p).value

lib.quickSetup.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
lib.startTUN.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.c_void_p]
lib.startTUN.restype = ctypes.c_bool


def text(s):
    return libc.strdup(s.encode())


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=10)


lib.quickSetup(1, text(json.dumps({"home-dir": home})), text("{}"))
answered.wait(30)

fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"qtun0", IFF_TUN | IFF_NO_PI))
sh("ip", "addr", "add", "172.19.0.1/30", "dev", "qtun0")
sh("ip", "link", "set", "qtun0", "up")
sh("ip", "route", "add", "default", "dev", "qtun0", "table", "100")
sh("ip", "rule", "add", "lookup", "main", "suppress_prefixlength", "0", "pref", "100")
sh("ip", "rule", "add", "not", "fwmark", str(MARK), "lookup", "100", "pref", "101")

started = lib.startTUN(2, fd, text("SYSTEM"), text("172.19.0.1/30"), text("172.19.0.2"))
body = subprocess.run(["curl", "-s", "-m", "5", url], capture_output=True, text=True,
                      timeout=15).stdout
dig = subprocess.run(["dig", "+short", "+time=2", "+tries=2", "@172.19.0.2", "origin.test"],
                     capture_output=True, text=True, timeout=15).stdout.strip()
lib.stopTun()
links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
with lock:
    print(json.dumps({"started": started, "body": body, "dig": dig,
                      "device_left": "qtun0" in links, **seen}), flush=True)
os._exit(0)
