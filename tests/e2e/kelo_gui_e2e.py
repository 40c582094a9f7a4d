#!/usr/bin/python3
"""The desktop application as a person uses it, on a virtual X display with a
window manager (openbox), a tray host (trayer) and a private session bus: the
real kelo against the demo service (the fake account API, microsocks
servers). What to click is found in the accessibility tree (AT-SPI) by the
names a screen reader hears; xdotool moves the pointer, clicks and types.

Road, once in Chinese (the language guessed from LANG) and once in English,
each a first start on a display, session bus and keyring of its own:
first start -> data notice -> sign-in with an e-mailed code -> dashboard ->
pick a server -> the other screens -> the statistics screen (today, 7 days)
-> connections screen -> close the window
(the tray keeps it running) -> "Open Window" from the tray -> settings, a
new local proxy port -> landing nodes -> account page -> sign out -> quit
from the tray menu. A second start on the way hands over to the first. Every screen
is saved as SHOTS/<screen>-<lang>.png. A last display has no tray host:
there closing the window quits.

    kelo_gui_e2e.py KELO SHOTS
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import check  # noqa: E402

KELO = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TOOLS = ("xvfb-run", "dbus-run-session", "gnome-keyring-daemon", "openbox", "trayer", "xdotool", "import", "microsocks")


def strings():
    """The screens' own texts, {key: (en, zh)}, from Strings.qml."""
    with open(os.path.join(ROOT, "app", "qt", "qml", "Strings.qml"), encoding="utf-8") as f:
        text = f.read()
    return {k: (e, z) for k, e, z in re.findall(r'(\w+): \["((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\]', text)}


TEXT = strings()


def reexec_on_display():
    missing = e2elib.missing_tools(*TOOLS)
    if missing:
        e2elib.skip(f"{', '.join(missing)} missing (scripts/deps installs it)")
    if not os.path.exists(BUS_LAUNCHER):
        e2elib.skip("at-spi2-core is not installed")
    try:
        import dbus  # noqa: F401
    except ImportError:
        e2elib.skip("python3-dbus is not installed")
    rc = 0
    # Each language on a first start of its own: its own display, session bus and keyring.
    for lang in ("zh", "en", "notray"):
        home = tempfile.mkdtemp(prefix="kelo-gui-e2e-")
        try:
            os.makedirs(os.path.join(home, "run"), mode=0o700)
            env = dict(os.environ, KELO_E2E_INNER=lang, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"))
            for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
                env.pop(k, None)
            rc |= subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
                                  "/usr/bin/python3", os.path.abspath(__file__), KELO, SHOTS], env=env).returncode
        finally:
            shutil.rmtree(home, ignore_errors=True)
    return rc


class Atspi:
    """The accessibility tree of the one kelo process on the session's a11y bus."""

    def __init__(self):
        import dbus
        self.dbus = dbus
        session = dbus.SessionBus()
        addr = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
        self.bus = dbus.bus.BusConnection(addr)

    def _nodes(self):
        dbus = self.dbus
        root = self.bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        todo = list(dbus.Interface(root, "org.a11y.atspi.Accessible").GetChildren())
        while todo:
            name, path = todo.pop(0)
            try:
                o = self.bus.get_object(name, path, introspect=False)
                acc = dbus.Interface(o, "org.a11y.atspi.Accessible")
                label = str(o.Get("org.a11y.atspi.Accessible", "Name", dbus_interface=dbus.PROPERTIES_IFACE))
                role = str(acc.GetRoleName())
                x, y, w, h = (int(v) for v in dbus.Interface(o, "org.a11y.atspi.Component").GetExtents(
                    dbus.UInt32(0)))
                states = [int(s) for s in acc.GetState()]
                todo.extend(acc.GetChildren())
            except dbus.DBusException:
                continue
            # State bit 30 is "showing": on screen, not just built.
            showing = bool(states and states[0] & (1 << 30))
            yield {"name": label, "role": role, "x": x, "y": y, "w": w, "h": h, "showing": showing}

    def find(self, name, role=None, timeout=15):
        """The first showing node called `name` (and of `role`), waiting for it."""
        end = time.monotonic() + timeout
        while True:
            for n in self._nodes():
                if n["name"] == name and (role is None or n["role"] == role) and n["showing"] and n["w"] > 0:
                    return n
            if time.monotonic() > end:
                seen = [(n["role"], n["name"]) for n in self._nodes() if n["showing"]]
                raise RuntimeError(f"nothing called {name!r} ({role or 'any role'}) is on screen; seen {seen}")
            time.sleep(0.2)

    def names(self):
        return [n["name"] for n in self._nodes() if n["showing"]]


def xdo(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout.strip()


def click(node, button="1"):
    x, y = node["x"] + node["w"] // 2, node["y"] + node["h"] // 2
    here = dict(re.findall(r"(\w+)=(\d+)", xdo("getmouselocation", "--shell")))
    # --sync waits for the pointer to move, which it does not when it is there already.
    if (int(here["X"]), int(here["Y"])) != (x, y):
        xdo("mousemove", "--sync", str(x), str(y))
    xdo("click", button)


def type_text(text):
    xdo("type", "--delay", "20", text)


class Road:
    def __init__(self, procs, demo, lang, home):
        self.procs, self.demo, self.lang = procs, demo, lang
        self.i = 0 if lang == "en" else 1
        env = dict(os.environ, LANG="en_US.UTF-8" if lang == "en" else "zh_CN.UTF-8", LANGUAGE="",
                   LC_ALL="", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   KELO_OFFLINE_CONTROLLER_PORT=str(e2elib.free_port()),
                   KELO_TUNNEL_CONTROLLER_PORT=str(e2elib.free_port()),
                   KELO_TUNNEL_SOCKET=os.path.join(home, "no-helper.sock"))
        os.makedirs(home, exist_ok=True)
        self.env = env
        self.log = open(os.path.join(home, "kelo.log"), "w")
        info = demo.info
        self.kelo = subprocess.Popen([KELO, "--api-base", info["api_base"], "--ca", info["ca"],
                                      "--test-url", info["test_url"]], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        procs.procs.append(self.kelo)
        self.ui = Atspi()

    def t(self, key):
        return TEXT[key][self.i]

    def days_label(self, n):
        return f"{n} days" if self.lang == "en" else f"近 {n} 天"

    def write_stats(self):
        """Day files for today and the six days before, as the core's store keeps them."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "kelo", "core", "stats")
        os.makedirs(folder, exist_ok=True)
        today = time.localtime()
        for back in range(7):
            day = time.localtime(time.mktime((today.tm_year, today.tm_mon, today.tm_mday - back, 12, 0, 0, 0, 0, -1)))
            date = time.strftime("%Y-%m-%d", day)
            hours = [{"u": (h % 5) * 40000 * (back + 1), "d": (h % 7) * 300000, "pu": (h % 5) * 30000,
                      "pd": (h % 7) * 200000} for h in range(24)]
            doc = {"date": date, "hours": hours, "net": {"wired": {"u": 1, "d": 5000000, "pu": 0, "pd": 0}},
                   "conns": 120 - back, "rejects": 3, "domains": [
                       {"n": "example.com", "c": 40, "u": 120000, "d": 4800000},
                       {"n": "kelo.example", "c": 12, "u": 9000, "d": 600000},
                       {"n": "93.184.216.34", "c": 3, "u": 800, "d": 2000}],
                   "apps": [{"n": "firefox", "c": 50, "u": 130000, "d": 5400000}], "updated": int(time.time())}
            with open(os.path.join(folder, date + ".json"), "w") as f:
                json.dump(doc, f, separators=(",", ":"))

    def core_choice(self, timeout=20):
        """The offline core's choice in the group "Proxy", through its controller."""
        cfg = os.path.join(self.env["XDG_DATA_HOME"], "kelo", "offline-core", "config.yaml")
        end = time.monotonic() + timeout
        while True:
            try:
                with open(cfg) as f:
                    secret = json.load(f).get("secret", "")
                req = urllib.request.Request(f"http://127.0.0.1:{self.env['KELO_OFFLINE_CONTROLLER_PORT']}"
                                             "/proxies/Proxy", headers={"Authorization": "Bearer " + secret})
                with urllib.request.urlopen(req, timeout=5) as r:
                    return json.loads(r.read()).get("now")
            except (OSError, ValueError):
                if time.monotonic() > end:
                    return None
                time.sleep(0.3)

    @staticmethod
    def window(required=True):
        """The main window's X id, or None when no such window is showing."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kelo$"], capture_output=True,
                               text=True).stdout.split()
        if not found and required:
            raise RuntimeError("no Kelo window is showing")
        return found[0] if found else None

    @staticmethod
    def tray_menu():
        """Opens the tray icon's menu: the icon sits in trayer's panel."""
        panel = xdo("search", "--class", "trayer").split()[-1]
        geo = dict(re.findall(r"(\w+)=(\d+)", xdo("getwindowgeometry", "--shell", panel)))
        click({"x": int(geo["X"]), "y": int(geo["Y"]), "w": 24, "h": int(geo["HEIGHT"])}, "3")
        time.sleep(1.5)

    def close_window(self):
        """Closes the main window as a person does: a click on its title bar
        gives it the focus, and the window manager's Alt+F4 closes it."""
        # On a loaded machine the click's focus can come after the key: a
        # window still showing after a few seconds gets both once more.
        for _ in range(2):
            win = self.window(required=False)
            if not win:
                break
            geo = dict(re.findall(r"(\w+)=(\d+)", xdo("getwindowgeometry", "--shell", win)))
            click({"x": int(geo["X"]), "y": int(geo["Y"]) - 16, "w": int(geo["WIDTH"]), "h": 16})
            time.sleep(0.3)
            xdo("key", "alt+F4")
            end = time.monotonic() + 8
            while self.window(required=False) and time.monotonic() < end:
                time.sleep(0.2)
        check(f"{self.lang}: the window closed", self.window(required=False), None)

    def without_tray(self):
        """No tray host: closing the main window quits, and the log says why."""
        self.ui.find(self.t("agree"), "push button", timeout=30)
        self.close_window()
        try:
            rc = self.kelo.wait(30)
        except subprocess.TimeoutExpired:
            rc = None
        check("without a tray: closing the window quits", rc, 0)
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            check("without a tray: the log says why", "no system tray: closing the main window quits" in f.read(),
                  True)

    def shot(self, screen):
        time.sleep(0.6)  # the last animation settles
        win = self.window()
        path = os.path.join(SHOTS, f"{screen}-{self.lang}.png")
        subprocess.run(["import", "-window", win, path], check=True)
        return path

    def stored(self, key, timeout=10):
        """A value of the application's settings file, waiting for it to be written."""
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "kelo", "settings.json")
        end = time.monotonic() + timeout
        value = None
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    value = json.load(f).get(key)
            except (OSError, ValueError):
                value = None
            if value is not None:
                return value
            time.sleep(0.2)
        return value

    def settings_and_account(self):
        """Settings -> a new local proxy port -> the landing nodes -> the
        account page -> sign out, back to the sign-in screen."""
        ui, t = self.ui, self.t
        click(ui.find(t("settings")))
        ui.find(t("closeOnSwitch"))
        self.shot("settings")
        # The port section sits below the others: the wheel brings it up.
        win = self.window()
        geo = dict(re.findall(r"(\w+)=(\d+)", xdo("getwindowgeometry", "--shell", win)))
        xdo("mousemove", "--sync", str(int(geo["X"]) + int(geo["WIDTH"]) * 2 // 3), str(int(geo["Y"]) + int(geo["HEIGHT"]) // 2))
        end = time.monotonic() + 30
        while True:
            try:
                field = ui.find(t("portRow"), "text", timeout=0.5)
                if field["y"] + field["h"] < int(geo["Y"]) + int(geo["HEIGHT"]) - 10:
                    break
            except RuntimeError:
                if time.monotonic() > end:
                    raise
            xdo("click", "--repeat", "3", "5")
            time.sleep(0.3)
        self.shot("settings-bypass")
        # The wheel's scrolling glides on a while: the field is clicked once
        # it has stopped, and a person whose typing went nowhere types again.
        for _ in range(3):
            while True:
                time.sleep(0.4)
                again = ui.find(t("portRow"), "text")
                if again["y"] == field["y"]:
                    break
                field = again
            click(field)
            time.sleep(0.5)
            xdo("key", "ctrl+a")
            type_text("17688")
            xdo("key", "Return")
            if self.stored("localProxyPort", timeout=5) == 17688:
                break
        check(f"{self.lang}: the new local proxy port is stored", self.stored("localProxyPort"), 17688)
        ui.find(("Restore default port (7688)", "恢复默认端口 (7688)")[self.i], "push button")
        self.shot("settings-port")

        click(ui.find(t("chain")))
        ui.find(t("addLanding"), "push button")
        self.shot("landing")

        click(ui.find(t("account")))
        ui.find(t("refresh"), "list item")
        self.shot("account")
        click(ui.find(t("signOut")))
        title = ui.find(t("signOutTitle"))
        # The dialog's button of that name is the first one below its title.
        below = [n for n in ui._nodes() if n["name"] == t("signOut") and n["showing"] and n["w"] > 0
                 and n["y"] > title["y"] and n["role"] == "push button"]
        check(f"{self.lang}: the sign-out dialog has its button", bool(below), True)
        confirm = min(below, key=lambda n: n["y"])
        self.shot("signout")
        click(confirm)
        ui.find(t("emailPlaceholder"), timeout=20)
        self.shot("login-after-signout")
        check(f"{self.lang}: signed out, the stored port stays", self.stored("localProxyPort"), 17688)

    def walk(self):
        ui, t = self.ui, self.t
        # First start: the data notice, in the guessed language.
        agree = ui.find(t("agree"), "push button", timeout=30)
        self.shot("consent")
        click(agree)

        # Sign-in with an e-mailed code.
        email = ui.find(t("emailPlaceholder"))
        self.shot("login")
        click(email)
        type_text(self.demo.info["email"])
        # On to the password by keyboard, and Return signs in.
        xdo("key", "Tab")
        type_text(self.demo.info["password"])
        xdo("key", "Return")
        field = ui.find(t("codePlaceholder"))
        self.shot("code")
        mail = os.path.join(self.demo.state, "mail.txt")
        end = time.monotonic() + 10
        while not (os.path.exists(mail) and open(mail).read()) and time.monotonic() < end:
            time.sleep(0.2)
        code = re.findall(r"code is (\d{6})", open(mail).read())[-1]
        click(field)
        type_text(code)  # six digits send themselves

        # The dashboard, with the offline core's servers.
        ui.find(t("connectSwitch"), timeout=20)
        check(f"{self.lang}: the offline core's first server", self.core_choice(), "Demo Local A")
        self.shot("dashboard")

        # A second start hands over to the first and ends.
        second = subprocess.run([KELO], env=self.env, capture_output=True, text=True, timeout=20)
        check(f"{self.lang}: a second start ends at once", second.returncode, 0)
        check(f"{self.lang}: the first instance keeps running", self.kelo.poll(), None)

        # Pick a server on the proxies screen; the dashboard shows it.
        click(ui.find(t("proxies")))
        click(ui.find("Demo Local B", "push button"))
        self.shot("proxies")
        end = time.monotonic() + 20
        while self.core_choice() != "Demo Local B" and time.monotonic() < end:
            time.sleep(0.2)
        check(f"{self.lang}: the server picked in the core", self.core_choice(), "Demo Local B")
        click(ui.find(t("home")))
        click(ui.find(t("currentNode")))
        ui.find(t("back"), "push button")
        self.shot("nodes")

        click(ui.find(t("rules")))
        ui.find(t("searchRules"))
        self.shot("rules")
        click(ui.find(t("chain")))
        self.shot("placeholder")

        # The statistics screen over a week of day files: today by hour, then
        # the last 7 days by day.
        self.write_stats()
        click(ui.find(t("stats")))
        ui.find(t("statsToday"), "page tab")
        ui.find(t("statsRefreshHelp"), "push button")
        time.sleep(1)  # the summary is read off the main thread
        self.shot("stats")
        click(ui.find(self.days_label(7), "page tab"))
        time.sleep(1)
        self.shot("stats-7days")
        click(ui.find(t("connections")))
        ui.find(t("connections"))
        self.shot("connections")

        # With a tray the application outlives its closed window, and the
        # tray's "Open Window" brings it back.
        self.close_window()
        time.sleep(1)
        check(f"{self.lang}: running on in the tray", self.kelo.poll(), None)
        # The widget menu is not in the tree: a person's keyboard walks it. Up
        # from the top lands on its last entry, "Quit"; once more is "Open Window".
        self.tray_menu()
        xdo("key", "Up", "Up", "Return")
        ui.find(t("connections"), timeout=15)
        check(f"{self.lang}: the window is back", self.window(required=False) is not None, True)

        self.settings_and_account()

        # Quit from the tray menu.
        self.tray_menu()
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, f"tray-{self.lang}.png")], check=True)
        xdo("key", "Up")
        time.sleep(0.3)
        xdo("key", "Return")
        try:
            rc = self.kelo.wait(30)
        except subprocess.TimeoutExpired:
            rc = None
        check(f"{self.lang}: quit from the tray", rc, 0)


def body(procs):
    os.makedirs(SHOTS, exist_ok=True)
    home = os.environ["HOME"]
    # An unlocked keyring as the Secret Service: the session is stored as on a desktop.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw", text=True,
                   capture_output=True, timeout=20)
    procs.start(["openbox"])
    # The window manager is up once it answers for the desktops (EWMH).
    end = time.monotonic() + 15
    while subprocess.run(["xdotool", "get_num_desktops"], capture_output=True).returncode != 0:
        if time.monotonic() > end:
            raise RuntimeError("openbox did not start")
        time.sleep(0.1)
    procs.start([BUS_LAUNCHER, "--launch-immediately"])
    time.sleep(0.5)
    lang = os.environ["KELO_E2E_INNER"]
    if lang != "notray":
        procs.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "24",
                     "--height", "24", "--SetDockType", "true"])
    from demo_service import Demo
    demo = Demo(os.path.join(home, "demo"), quiet=True)
    try:
        demo.start()
        road = Road(procs, demo, "en" if lang == "notray" else lang, os.path.join(home, lang))
        try:
            if lang == "notray":
                road.without_tray()
                return
            road.walk()
        except Exception:
            subprocess.run(["import", "-window", "root", os.path.join(SHOTS, f"failure-{lang}.png")])
            road.log.flush()
            with open(road.log.name, errors="replace") as f:
                sys.stdout.write(f.read()[-4000:])
            raise
        got = demo.control("/requests?listener=default")
        verify = [json.loads(r["body"]) for r in got if r["path"] == "/api/v1/portal/auth/deviceVerify"]
        check(f"{lang}: the e-mailed code was sent", [v.get("code") for v in verify], [demo.code])
    finally:
        demo.stop()


if __name__ == "__main__":
    if not os.environ.get("KELO_E2E_INNER"):
        sys.exit(reexec_on_display())
    sys.exit(e2elib.run(body))
