#!/usr/bin/env python3
"""The Debian package: built by cpack from the build tree, checked by lintian
and systemd-analyze, unpacked into a scratch root where each file must land
where Debian expects it, and its maintainer scripts run against stand-in
systemd tools with and without systemd running.

usage: package_test.py BUILD_DIR"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import e2elib  # noqa: E402
from e2elib import check  # noqa: E402

BUILD = sys.argv[1]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

EXPECTED = {
    # path in the package: executable
    "usr/bin/kelo": True,
    "usr/bin/kelo-headless": True,
    "usr/lib/kelo/kelo-tunneld": True,
    "usr/lib/kelo/libquarl.so": False,
    "lib/systemd/system/kelo-tunneld.socket": False,
    "lib/systemd/system/kelo-tunneld.service": False,
    "usr/share/polkit-1/actions/org.kelo.tunnel.policy": False,
    "usr/share/applications/kelo.desktop": False,
    "usr/share/icons/hicolor/scalable/apps/kelo.svg": False,
    "usr/share/man/man1/kelo.1.gz": False,
    "usr/share/man/man1/kelo-headless.1.gz": False,
    "usr/share/doc/kelo/copyright": False,
    "usr/share/doc/kelo/changelog.gz": False,
}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def build_package(work):
    r = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB",
             "-B", os.path.join(work, "out")])
    debs = glob.glob(os.path.join(work, "out", "kelo_*.deb"))
    check("cpack builds one package", (r.returncode, len(debs)), (0, 1))
    if r.returncode != 0 or len(debs) != 1:
        print(r.stdout[-3000:], r.stderr[-3000:])
        raise SystemExit(e2elib.finish())
    return debs[0]


def check_control(deb):
    fields = {}
    for name in ("Package", "Depends", "Section"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    check("package name", fields["Package"], "kelo")
    depends = [d.strip() for d in fields["Depends"].split(",")]
    for want in ("polkitd", "dbus", "fonts-noto-cjk | fonts-wqy-microhei", "libqt6svg6",
                 "qml6-module-qtquick-controls", "qml6-module-qtquick-layouts"):
        check(f"Depends names {want}", want in depends, True)
    # From dpkg-shlibdeps: the private library resolved inside the package
    # leaves the system's libraries to name.
    check("Depends carries the shared libraries", any(d.startswith("libqt6quick6") for d in depends), True)


def check_lintian(deb):
    r = run(["lintian", "--fail-on", "none", deb])
    tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
    check("lintian reports no errors or warnings", tags, [])


def check_layout(root):
    for path, executable in EXPECTED.items():
        full = os.path.join(root, path)
        got = (os.path.isfile(full), os.access(full, os.X_OK))
        check(f"{path} installed", got, (True, executable))
    # Nothing else: no test programs, headers or /usr/local paths.
    shipped = sorted(os.path.relpath(os.path.join(d, f), root)
                     for d, _, files in os.walk(root) for f in files)
    check("the package holds only these files", shipped, sorted(EXPECTED))

    # The executables load the private library from the package's own folder
    # (their run paths), not from the build tree: each prints its usage.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    for exe in ("usr/bin/kelo-headless", "usr/lib/kelo/kelo-tunneld"):
        r = run([os.path.join(root, exe), "--no-such-option"], env=env)
        check(f"{exe} starts from the package", (r.returncode, "usage:" in r.stderr), (2, True))
    for exe in ("usr/bin/kelo", "usr/bin/kelo-headless", "usr/lib/kelo/kelo-tunneld"):
        r = run(["ldd", os.path.join(root, exe)], env=env)
        quarl = [line for line in r.stdout.splitlines() if "libquarl.so" in line]
        want = os.path.join(root, "usr/lib/kelo/libquarl.so")
        check(f"{exe} finds libquarl.so in /usr/lib/kelo",
              len(quarl) == 1 and os.path.realpath(quarl[0].split("=>")[1].split()[0]) == os.path.realpath(want),
              True)

    service = open(os.path.join(root, "lib/systemd/system/kelo-tunneld.service")).read()
    check("the service starts the installed helper", "ExecStart=/usr/lib/kelo/kelo-tunneld\n" in service, True)
    policy = open(os.path.join(root, "usr/share/polkit-1/actions/org.kelo.tunnel.policy")).read()
    check("the polkit action is the helper's", 'id="org.kelo.tunnel.control"' in policy, True)
    check("active sessions authenticate as admin once",
          "<allow_active>auth_admin_keep</allow_active>" in policy, True)
    r = run(["xmllint", "--noout", os.path.join(root, "usr/share/polkit-1/actions/org.kelo.tunnel.policy")])
    check("the polkit action is well-formed XML", (r.returncode, r.stderr), (0, ""))
    r = run(["desktop-file-validate", os.path.join(root, "usr/share/applications/kelo.desktop")])
    check("desktop-file-validate", (r.returncode, r.stdout + r.stderr), (0, ""))


def check_units(root):
    # systemd-analyze resolves the units' dependencies (sockets.target,
    # sysinit.target) inside the root: give it the system's own units there.
    shutil.copytree("/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"), symlinks=True)
    units = ["/lib/systemd/system/kelo-tunneld.socket", "/lib/systemd/system/kelo-tunneld.service"]
    r = run(["systemd-analyze", "verify", "--root", root] + units)
    # Unknown keys are only warned about: any output is a fault.
    check("systemd-analyze verify", (r.returncode, r.stdout + r.stderr), (0, ""))


STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "$STUB_LOG"
if [ "$(basename "$0")" = deb-systemd-helper ] && [ "$2" = was-enabled ]; then
  exit "$WAS_ENABLED"
fi
exit 0
"""


def check_scripts(deb, work):
    control = os.path.join(work, "control")
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    stubs = os.path.join(work, "stubs")
    os.mkdir(stubs)
    for tool in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        with open(os.path.join(stubs, tool), "w") as f:
            f.write(STUB)
        os.chmod(os.path.join(stubs, tool), 0o755)
    enable = ["deb-systemd-helper unmask kelo-tunneld.socket",
              "deb-systemd-helper --quiet was-enabled kelo-tunneld.socket",
              "deb-systemd-helper enable kelo-tunneld.socket"]
    keep_disabled = enable[:2] + ["deb-systemd-helper update-state kelo-tunneld.socket"]
    start = ["systemctl --system daemon-reload", "deb-systemd-invoke start kelo-tunneld.socket"]
    cases = [
        # (name, script, args, systemd running, socket enabled before, calls)
        ("install without systemd", "postinst", ["configure", ""], False, True, enable),
        ("install with systemd", "postinst", ["configure", ""], True, True, enable + start),
        ("upgrade with systemd", "postinst", ["configure", "1.9.0"], True, True,
         enable + start + ["deb-systemd-invoke try-restart kelo-tunneld.service"]),
        ("upgrade keeps a disabled socket", "postinst", ["configure", "1.9.0"], False, False, keep_disabled),
        ("remove with systemd", "prerm", ["remove"], True, True,
         ["deb-systemd-invoke stop kelo-tunneld.service kelo-tunneld.socket"]),
        ("prerm of an upgrade", "prerm", ["upgrade", "1.11.0"], True, True, []),
        ("remove without systemd", "postrm", ["remove"], False, True,
         ["deb-systemd-helper mask kelo-tunneld.socket"]),
        ("purge", "postrm", ["purge"], False, True,
         ["deb-systemd-helper purge kelo-tunneld.socket", "deb-systemd-helper unmask kelo-tunneld.socket"]),
    ]
    for name, script, args, systemd, enabled, calls in cases:
        log = os.path.join(work, "calls")
        open(log, "w").close()
        # A mount namespace of its own: /run (where systemd's presence is
        # read) and /var/lib (which purge clears) are scratch for the script.
        setup = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/kelo"
        if systemd:
            setup += " && mkdir -p /run/systemd/system"
        body = (f'{setup} && sh "$1" "$2" "$3"; rc=$?; '
                f'if [ -d /var/lib/kelo ]; then echo state-kept >> "$STUB_LOG"; fi; exit $rc')
        env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], STUB_LOG=log,
                   WAS_ENABLED="0" if enabled else "1")
        r = run(["unshare", "--mount", "sh", "-c", body, "sh", os.path.join(control, script)] + args
                + [""] * (2 - len(args)), env=env)
        got = open(log).read().splitlines()
        want = calls + ([] if script == "postrm" and args[0] == "purge" else ["state-kept"])
        check(f"{name}: {script} {' '.join(args)}", (r.returncode, got), (0, want))


def main():
    missing = e2elib.missing_tools("cpack", "dpkg-deb", "lintian", "systemd-analyze", "desktop-file-validate",
                                   "xmllint", "unshare")
    if missing:
        e2elib.skip("missing " + ", ".join(missing) + " (scripts/deps installs them)")
    if os.geteuid() != 0:
        e2elib.skip("the maintainer scripts run in a mount namespace of their own: needs root")
    work = tempfile.mkdtemp(prefix="kelo-package-")
    try:
        deb = build_package(work)
        check_control(deb)
        check_lintian(deb)
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        check_layout(root)
        check_units(root)
        check_scripts(deb, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return e2elib.finish()


if __name__ == "__main__":
    sys.exit(main())
