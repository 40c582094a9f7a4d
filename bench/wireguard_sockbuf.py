#!/usr/bin/env python3
"""Gives the UDP sockets a running process holds SIZE bytes of receive and
send buffer (SO_RCVBUFFORCE / SO_SNDBUFFORCE, root), for bench/wireguard.sh:
wireguard-go makes its sockets through Go's own system calls, so no preload
library reaches them; a copy of each descriptor (pidfd_getfd) sets the
options on the same socket. Prints what each socket holds afterwards.
  bench/wireguard_sockbuf.py PID SIZE"""
import ctypes
import os
import socket
import sys

SYS_PIDFD_GETFD = 438
SO_SNDBUFFORCE = 32
SO_RCVBUFFORCE = 33


def main():
    pid, size = int(sys.argv[1]), int(sys.argv[2])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    pidfd = os.pidfd_open(pid)
    done = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
        except OSError:
            continue
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
        if fd < 0:
            sys.exit(f"pidfd_getfd {pid}/{name}: {os.strerror(ctypes.get_errno())}")
        s = socket.socket(fileno=fd)
        try:
            if s.family not in (socket.AF_INET, socket.AF_INET6) or s.type != socket.SOCK_DGRAM:
                continue
            s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
            s.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, size)
            done += 1
            print(f"pid {pid} fd {name}: rcvbuf {s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)}"
                  f" sndbuf {s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)}")
        finally:
            s.close()
    os.close(pidfd)
    if done == 0:
        sys.exit(f"no UDP socket in process {pid}")


main()
