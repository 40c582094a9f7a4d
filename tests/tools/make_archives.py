#!/usr/bin/python3
"""Writes dashboard archive fixtures, sound and hostile, for the updater tests.

    make_archives.py <out dir>

Sound: good.zip (one top folder), good.tar.gz (one top folder), flat.zip.
Hostile (each must be refused): dotdot, abs, symlink in both kinds, and a
hard link in a tar.gz.
"""
import io
import os
import sys
import tarfile
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def zip_file(name, entries):
    with zipfile.ZipFile(os.path.join(out, name), "w") as z:
        for info, data in entries:
            z.writestr(info, data)


def zinfo(name, mode=0o100644):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = mode << 16
    return i


def tgz(name, entries):
    with tarfile.open(os.path.join(out, name), "w:gz") as t:
        for info, data in entries:
            if data is not None:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)


def tinfo(name, kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name)
    i.type = kind
    i.linkname = link
    i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    return i


zip_file("good.zip", [(zinfo("dash/", 0o40755), b""), (zinfo("dash/index.html"), b"<html>zip"),
                      (zinfo("dash/js/app.js"), b"app()")])
zip_file("flat.zip", [(zinfo("index.html"), b"<html>flat"), (zinfo("css/a.css"), b"a{}")])
tgz("good.tar.gz", [(tinfo("dist", tarfile.DIRTYPE), None), (tinfo("dist/index.html"), b"<html>tgz"),
                    (tinfo("dist/assets/a.js"), b"a()")])

zip_file("dotdot.zip", [(zinfo("ok.txt"), b"ok"), (zinfo("a/../../evil-zip.txt"), b"evil")])
zip_file("abs.zip", [(zinfo(os.path.join(out, "abs-zip.txt")), b"evil")])
zip_file("symlink.zip", [(zinfo("link", 0o120777), b"/etc"), (zinfo("link/passwd"), b"evil")])
tgz("dotdot.tar.gz", [(tinfo("../evil-tgz.txt"), b"evil")])
tgz("abs.tar.gz", [(tinfo(os.path.join(out, "abs-tgz.txt")), b"evil")])
tgz("symlink.tar.gz", [(tinfo("link", tarfile.SYMTYPE, "/etc"), None), (tinfo("link/x"), b"evil")])
tgz("hardlink.tar.gz", [(tinfo("hl", tarfile.LNKTYPE, "/etc/passwd"), None)])
