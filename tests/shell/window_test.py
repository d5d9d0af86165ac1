#!/usr/bin/env python3
"""The real window under a virtual display, driven through WebKitWebDriver:

    window_test.py --exe build/src/kelvors-mods [unittest options]

Every application run gets its own temporary HOME whose settings point every address at a closed
port on 127.0.0.1, so nothing leaves the machine.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import question_dialog  # noqa: E402
import x11_client  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from webdriver import SessionBus, VirtualDisplay, WebDriver, spawn, stop, wait_until  # noqa: E402

EXECUTABLE = None
SETTINGS_DIR_PARTS = (".config", "com.kelvorsmods.app")
DATA_DIR_PARTS = (".local", "share", "com.kelvorsmods.app")
URL_REFUSED = ": only https addresses (or http ones on this computer) open in the browser"
FAKE_COMPANION = os.path.join(HERE, "..", "fixtures", "fake_companion")
NO_DISPLAY = ("Kelvor's Mods needs a graphical desktop session: no display could be opened (DISPLAY or "
              "WAYLAND_DISPLAY names none that answers), so start it from a desktop, not over ssh or on a server.")

# A script's navigation starts a task after the script, and its policy question goes to the
# application over the connection everything else from that page takes: whatever the page sends
# from a later task, the application reads after it. So when the answer below is back, the
# application has decided on the navigation, and a navigation it let through would already show
# as the view's address. The answer is the address the page's own document still has.
NAVIGATE_THEN_ANSWER = ("const done = arguments[arguments.length - 1];"
                        "window.location.href = arguments[0];"
                        "setTimeout(() => done(location.href), 0);")
# The same, with the later message a command the application must answer.
NAVIGATE_THEN_ASK_THE_APP = ("const done = arguments[arguments.length - 1];"
                             "window.location.href = arguments[0];"
                             "setTimeout(() => kmShell.call('game_info', {}).then("
                             "v => done(location.href), e => done('game_info failed: ' + e)), 0);")


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of the driver counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class RunningApp:
    """One application run: temporary HOME, virtual display, driver and session."""

    def __init__(self, accessibility=False, catalog_url=None, home=None):
        """`home`: a HOME of an earlier run to start again in (the caller removes it), else a new one."""
        self.accessibility = accessibility
        self.bus = None
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="km-window-")
        self.settings_dir = os.path.join(self.home, *SETTINGS_DIR_PARTS)
        self.data_dir = os.path.join(self.home, *DATA_DIR_PARTS)
        os.makedirs(self.settings_dir, exist_ok=True)
        dead = f"http://127.0.0.1:{closed_port()}"
        catalog_url = catalog_url or dead + "/catalog.json"
        settings = {"game_dir": None, "catalog_url": catalog_url, "beta": False,
                    "auto_send_bugs": False, "bug_api": dead, "app_update_base": dead,
                    "optional_off": {}, "notify_updates": True, "notified": {}}
        with open(os.path.join(self.settings_dir, "settings.json"), "w") as f:
            json.dump(settings, f, indent=2)
        self.env = dict(os.environ, HOME=self.home, KELVORS_MODS_CATALOG=catalog_url,
                        KELVORS_MODS_BUG_API=dead, NO_AT_BRIDGE="1")
        for name in ("WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env.pop(name, None)
        self.display = VirtualDisplay()
        self.driver = None
        self.session = None

    def __enter__(self):
        self.display.__enter__()
        self.env["DISPLAY"] = self.display.display
        if self.accessibility:
            # A private session bus carries the accessibility bus through which the native
            # dialog's buttons are found and pressed.
            self.env.pop("NO_AT_BRIDGE", None)
            self.env["XDG_RUNTIME_DIR"] = os.path.join(self.home, "runtime")
            os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
            self.bus = SessionBus(self.env).__enter__()
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.driver = WebDriver(env=self.env, log_path=os.path.join(self.home, "driver.log"))
        self.driver.__enter__()
        self.session = self.driver.new_session(EXECUTABLE, args=["--automation"])
        wait_until(lambda: self.session.execute("return document.readyState") == "complete", 30,
                   what="the page to load")
        return self

    def __exit__(self, *exc):
        if self.session:
            self.session.delete()
        if self.driver:
            self.driver.__exit__(*exc)
        self.display.__exit__(*exc)
        if self.bus:
            self.bus.__exit__(*exc)
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    @property
    def marker(self):
        return os.path.join(self.data_dir, "running.marker")

    def app_pid(self):
        with open(self.marker) as f:
            return int(f.read().rsplit(" pid ", 1)[1])

    def settle(self, expression):
        """Awaits the promise `expression` in the page: ("ok", value) or ("err", rejection)."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"Promise.resolve().then(() => {expression}).then("
                  "v => done(['ok', v]), e => done(['err', e]));")
        return tuple(self.session.execute_async(script, timeout=30))

    def post_raw(self, message):
        """Posts JSON text straight to the bridge's message handler, as a hostile script could."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.webkit.messageHandlers.kmShell.postMessage(arguments[0]).then("
                  "v => done(['ok', v]), e => done(['err', String(e)]));")
        return tuple(self.session.execute_async(script, json.dumps(message), timeout=30))


class MainWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = RunningApp().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def test_opens_at_its_size_on_the_embedded_page(self):
        session = self.app.session
        rect = session.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (980, 720))
        self.assertEqual(session._call("GET", "/url"), "km://app/index.html")
        self.assertEqual(session._call("GET", "/title"), "Kelvor's Mods")
        # The style sheet, the script and the logo all came from the app's scheme under its policy.
        self.assertGreater(session.execute(
            "return Array.from(document.styleSheets).reduce((n, s) => n + s.cssRules.length, 0)"), 0)
        # The page script is modules: the one it starts with answers as a module of the page.
        self.assertEqual(session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "import('./app.js').then((m) => done(typeof m.refresh), (e) => done(String(e)));", timeout=30), "function")
        wait_until(lambda: session.execute("return document.querySelector('img.logo').naturalWidth") > 0, 10,
                   what="the logo")

    def test_cannot_be_made_smaller_than_its_minimum(self):
        session = self.app.session
        try:
            session._call("POST", "/window/rect", {"width": 400, "height": 300})
            rect = session.window_rect()
            self.assertGreaterEqual(rect["width"], 720)
            self.assertGreaterEqual(rect["height"], 520)
        finally:
            session._call("POST", "/window/rect", {"width": 980, "height": 720})

    def test_the_bridge_is_one_frozen_global(self):
        session = self.app.session
        shape = session.execute(
            "const d = Object.getOwnPropertyDescriptor(window, 'kmShell');"
            "window.kmShell = 1; try { kmShell.call = null; } catch (e) {}"
            "let redefined = true; try { Object.defineProperty(window, 'kmShell', {value: 2}); }"
            " catch (e) { redefined = false; }"
            "return [d.writable, d.configurable, Object.isFrozen(d.value), typeof kmShell.call, redefined,"
            " Object.keys(kmShell).sort()];")
        self.assertEqual(shape, [False, False, True, "function", False,
                                 ["ask", "call", "onFileDrop", "openUrl", "pickFiles", "pickFolder"]])

    def test_set_beta_resolves_and_is_saved(self):
        self.assertEqual(self.app.settle("kmShell.call('set_beta', {on: true})"), ("ok", True))
        with open(os.path.join(self.app.settings_dir, "settings.json")) as f:
            self.assertIs(json.load(f)["beta"], True)
        self.assertEqual(self.app.settle("kmShell.call('set_beta', {on: false})"), ("ok", False))

    def test_replies_reach_the_page_with_their_keys_in_written_order(self):
        status, keys = self.app.settle("kmShell.call('game_info', {}).then(v => Object.keys(v))")
        self.assertEqual(status, "ok")
        self.assertEqual(keys, ["game_dir", "addons_dir", "found", "candidates", "current", "catalog_url",
                                "app_version", "beta", "auto_send_bugs", "notify_updates", "picker_dir",
                                "game_dir_unusable", "first_start", "home_dir"])

    def test_unknown_commands_are_rejected_by_name(self):
        cases = [
            ("nope", "command nope not found"),
            ("Set_beta", "command Set_beta not found"),
            ("set_beta ", "command set_beta  not found"),
            # A hostile name comes back as the same characters: answers are data, never script.
            ("x\"'</script><b>\u2028\u2029\\${1}", "command x\"'</script><b>\u2028\u2029\\${1} not found"),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                self.assertEqual(self.app.settle(f"kmShell.call({json.dumps(name)}, {{}})"), ("err", text))

    def test_argument_errors_name_the_key_and_the_command(self):
        cases = [
            ("kmShell.call('set_beta', {})",
             "invalid args `on` for command `set_beta`: command set_beta missing required key on"),
            ("kmShell.call('set_beta', {on: 'true'})",
             "invalid args `on` for command `set_beta`: invalid type: string \"true\", expected a boolean"),
            ("kmShell.call('set_beta', [true])", "the arguments of command set_beta must be a JSON object"),
        ]
        for expression, text in cases:
            with self.subTest(expression=expression):
                self.assertEqual(self.app.settle(expression), ("err", text))
        with open(os.path.join(self.app.settings_dir, "settings.json")) as f:
            self.assertIs(json.load(f)["beta"], False)

    def test_operations_the_page_does_not_use_are_refused(self):
        for op in ("notify", "notification", "writeClipboard", "clipboard", "relaunch", "updater", "setBadge"):
            with self.subTest(op=op):
                status, reply = self.app.post_raw({"id": 41, "op": op, "args": {"title": "t", "text": "x"}})
                self.assertEqual(status, "ok")
                self.assertEqual(json.loads(reply), {
                    "id": 41, "ok": False, "error": f"the page may not use the shell operation {op}"})
        status, reply = self.app.post_raw({"op": "call"})
        self.assertEqual(json.loads(reply)["error"],
                         "invalid message from the page: missing field `id` at line 1 column 14")

    def test_open_url_refuses_everything_but_web_addresses(self):
        cases = [
            ("file:///etc/passwd", "could not open file:///etc/passwd" + URL_REFUSED),
            ("http://example.com/", "could not open http://example.com/" + URL_REFUSED),
            ("km://app/index.html", "could not open km://app/index.html" + URL_REFUSED),
            ("javascript:alert(1)", "could not open javascript:alert(1): it is not a web address"),
        ]
        for url, text in cases:
            with self.subTest(url=url):
                self.assertEqual(self.app.settle(f"kmShell.openUrl({json.dumps(url)})"), ("err", text))

    def test_the_view_stays_on_the_page_and_opens_no_windows(self):
        session = self.app.session
        # The new window is refused while window.open runs: it answers null.
        self.assertIsNone(session.execute("return window.open('https://example.com/')"))
        for url in ("file:///etc/passwd", "https://example.com/"):
            with self.subTest(url=url):
                self.assertEqual(session.execute_async(NAVIGATE_THEN_ASK_THE_APP, url, timeout=30),
                                 "km://app/index.html")
                self.assertEqual(session._call("GET", "/url"), "km://app/index.html")
        self.assertEqual(session.execute("return typeof window.kmShell"), "object")
        self.assertEqual(len(session._call("GET", "/window/handles")), 1)


class CompanionWindowTest(unittest.TestCase):
    """The companion's page in a window of its own: started through the page's commands, found
    again by its label, and with nothing of the app's bridge in it."""

    MOD = "kelvors-quorral"

    @classmethod
    def setUpClass(cls):
        port = closed_port()
        cls.page = f"http://127.0.0.1:{port}"
        mod = {"id": cls.MOD, "name": "Kelvor's Quorral", "description": "Routes and a companion.",
               "folders": ["KelvorQuorral"], "versions": ["1.0.0"],
               "companion": {"version": "1.0", "url": "https://example.invalid/c.zip", "sha256": "0" * 64,
                             "module": "fake_companion", "page": cls.page,
                             "args": ["--port", str(port), "--max-life", "180"]}}
        cls.server = DownloadServer(mods=[mod], time_limit=600).start()
        cls.app = RunningApp(catalog_url=cls.server.catalog_url)
        # Installed and current, so the start runs it as it is.
        install = os.path.join(cls.app.data_dir, "companion", cls.MOD)
        shutil.copytree(FAKE_COMPANION, install)
        with open(os.path.join(install, ".version"), "w") as f:
            f.write("1.0")
        cls.app.__enter__()
        cls.main_handle = cls.app.session._call("GET", "/window")

    @classmethod
    def tearDownClass(cls):
        # The exit handling stops the companion; its --max-life ends it in any case.
        cls.app.__exit__(None, None, None)
        cls.server.stop()

    def call(self, command, args):
        return self.app.settle(f"kmShell.call({json.dumps(command)}, {json.dumps(args)})")

    def top_level_windows(self):
        """(title, width, height) of every mapped top-level window on the display."""
        listing = subprocess.run(["xwininfo", "-root", "-children"], env=self.app.env, capture_output=True,
                                 text=True, timeout=30, check=True).stdout
        found = []
        for line in listing.splitlines():
            line = line.strip()
            if not line.startswith("0x") or '"' not in line:
                continue
            window_id = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", window_id], env=self.app.env, capture_output=True,
                                  text=True, timeout=30).stdout
            if "Map State: IsViewable" not in info:
                continue
            title = line.split('"', 2)[1]
            width = int(info.split("Width:", 1)[1].split()[0])
            height = int(info.split("Height:", 1)[1].split()[0])
            found.append((title, width, height))
        return sorted(found)

    def companion_handle(self):
        handles = self.app.session._call("GET", "/window/handles")
        others = [h for h in handles if h != self.main_handle]
        return others[0] if len(others) == 1 and len(handles) == 2 else None

    def in_companion_window(self, script):
        session = self.app.session
        session._call("POST", "/window", {"handle": self.companion_handle()})
        try:
            return session.execute(script)
        finally:
            session._call("POST", "/window", {"handle": self.main_handle})

    def test_the_companion_page_opens_in_its_own_window_without_the_bridge(self):
        status, catalog = self.call("load_catalog", {})
        self.assertEqual(status, "ok", catalog)
        status, started = self.call("companion_start", {"id": self.MOD})
        self.assertEqual(status, "ok", started)
        self.assertEqual((started["running"], started["ours"], started["page"]), (True, True, self.page))

        self.assertEqual(self.call("open_companion_page", {"id": self.MOD}), ("ok", None))
        wait_until(self.companion_handle, 30, what="the companion window")
        wait_until(lambda: ("Kelvor's Quorral", 980, 720) in self.top_level_windows(), 30,
                   what="a window titled Kelvor's Quorral at 980 by 720")
        self.assertIn(("Kelvor's Mods", 980, 720), self.top_level_windows())
        wait_until(lambda: self.in_companion_window(
            "return document.readyState === 'complete' && document.title"), 30, what="the companion page")
        self.assertEqual(self.in_companion_window("return [location.href, document.title]"),
                         [self.page + "/", "Quorral Companion"])

        # Nothing of the app reaches the companion's page: no bridge, no message channel, no page files.
        self.assertEqual(self.in_companion_window(
            "return [typeof window.kmShell, typeof (window.webkit && window.webkit.messageHandlers)]"),
            ["undefined", "undefined"])
        session = self.app.session
        session._call("POST", "/window", {"handle": self.companion_handle()})
        try:
            fetched = session.execute_async(
                "const done = arguments[arguments.length - 1];"
                "fetch('km://app/index.html').then(r => r.text()).then(t => done('read ' + t.length),"
                " e => done('refused'));", timeout=30)
            self.assertEqual(fetched, "refused")
            # Not even as an image, which needs no permission of the page's origin.
            image = session.execute_async(
                "const done = arguments[arguments.length - 1]; const img = new Image();"
                "img.onload = () => done('loaded'); img.onerror = () => done('refused');"
                "img.src = 'km://app/logo.png';", timeout=30)
            self.assertEqual(image, "refused")
            for url in ("km://app/index.html", "http://127.0.0.1:9/"):
                with self.subTest(url=url):
                    self.assertEqual(session.execute_async(NAVIGATE_THEN_ANSWER, url, timeout=30), self.page + "/")
                    self.assertEqual(session._call("GET", "/url"), self.page + "/")
            # Marks this document: the second open below loads the page again in this window.
            session.execute("window.__before_second_open = true; return null;")
        finally:
            session._call("POST", "/window", {"handle": self.main_handle})

        # A second open brings up the same window; the main page's commands still work. The window
        # calls behind the answer run on the main thread before it comes, so the new document in
        # the same window shows that a window would have been made by now.
        companion = self.companion_handle()
        self.assertEqual(self.call("open_companion_page", {"id": self.MOD}), ("ok", None))
        wait_until(lambda: self.in_companion_window(
            "return document.readyState === 'complete' && window.__before_second_open === undefined"), 30,
            what="the companion page loaded again in its window")
        self.assertEqual(self.companion_handle(), companion)
        self.assertEqual(len(session._call("GET", "/window/handles")), 2)
        self.assertEqual([w for w in self.top_level_windows() if w[0] == "Kelvor's Quorral"],
                         [("Kelvor's Quorral", 980, 720)])
        status, info = self.call("game_info", {})
        self.assertEqual((status, info["app_version"]), ("ok", "0.1.23"))
        self.assertEqual(session.execute("return typeof window.kmShell"), "object")

        # It cannot be made smaller than its minimum; closed, it is made anew at its size by the
        # next open.
        session._call("POST", "/window", {"handle": self.companion_handle()})
        self.assertEqual(session.window_rect()["width"], 980)
        session._call("POST", "/window/rect", {"width": 400, "height": 300})
        rect = session.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (720, 520))
        session.close_window()
        session._call("POST", "/window", {"handle": self.main_handle})
        wait_until(lambda: len(session._call("GET", "/window/handles")) == 1, 30, what="the window to close")
        self.assertEqual(self.call("open_companion_page", {"id": self.MOD}), ("ok", None))
        wait_until(self.companion_handle, 30, what="the new companion window")
        wait_until(lambda: [w for w in self.top_level_windows() if w[0] == "Kelvor's Quorral"] ==
                   [("Kelvor's Quorral", 980, 720)], 30, what="one companion window at 980 by 720")

        # Ctrl+W, pressed in it, closes the companion window alone; the app and its page go on.
        with x11_client.Display(self.app.display.display) as display:
            pid = self.app.app_pid()
            titled = wait_until(lambda: [w for w in display.windows_of(pid) if display.title(w) == "Kelvor's Quorral"],
                                30, what="the companion window on the display")
            display.focus(titled[0])
            display.press("Control_L", "w")
            wait_until(lambda: len(session._call("GET", "/window/handles")) == 1, 30, what="Ctrl+W to close it")
            self.assertEqual([display.title(w) for w in display.windows_of(pid)], ["Kelvor's Mods"])
        self.assertTrue(pid_alive(pid))
        status, info = self.call("game_info", {})
        self.assertEqual((status, info["app_version"]), ("ok", "0.1.23"))

        status, stopped = self.call("companion_stop", {"id": self.MOD})
        self.assertEqual(status, "ok", stopped)
        self.assertEqual(stopped["running"], False)


class QuestionTest(unittest.TestCase):
    """The yes/no question is a native dialog whose texts are plain text, never markup."""

    def ask_and_press(self, app, options, button):
        app.session.execute(
            "window.answer = undefined;"
            "kmShell.ask('Remove <b>Ledger</b>?', arguments[0]).then(v => { window.answer = v; },"
            " e => { window.answer = 'rejected: ' + e; }); return null;", options)
        question_dialog.press_button(button, app.env, timeout=30)
        return wait_until(lambda: app.session.execute(
            "return window.answer === undefined ? null : [window.answer]"), 15, what="the answer")[0]

    def test_custom_labels_answer_yes_and_no(self):
        with RunningApp(accessibility=True) as app:
            options = {"title": "Uninstall", "kind": "warning", "okLabel": "Uninstall <i>now</i>",
                       "cancelLabel": "Keep_it"}
            # Found by their exact texts: a mnemonic would drop the "_", markup the tags.
            self.assertIs(self.ask_and_press(app, options, "Keep_it"), False)
            self.assertIs(self.ask_and_press(app, options, "Uninstall <i>now</i>"), True)
            self.assertIs(self.ask_and_press(app, {}, "OK"), True)


class ExitTest(unittest.TestCase):
    def test_closing_the_window_removes_the_run_marker(self):
        with RunningApp() as app:
            self.assertTrue(os.path.exists(app.marker))
            pid = app.app_pid()
            app.session.close_window()
            wait_until(lambda: not pid_alive(pid), 30, what="the application to end")
            self.assertFalse(os.path.exists(app.marker))
            self.assertTrue(os.path.exists(os.path.join(app.settings_dir, "settings.json")))
            # A Linux home gets no macOS folder.
            self.assertFalse(os.path.exists(os.path.join(app.home, "Library")))

    def test_a_killed_application_leaves_the_run_marker(self):
        with RunningApp() as app:
            pid = app.app_pid()
            os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not pid_alive(pid), 30, what="the application to end")
            with open(app.marker) as f:
                self.assertEqual(f.read(), f"0.1.23 pid {pid}")

    def test_without_a_display_it_says_so_and_the_next_start_offers_no_crash_report(self):
        app = RunningApp()
        env = {k: v for k, v in app.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        ended = subprocess.run([EXECUTABLE], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((ended.returncode, ended.stderr, ended.stdout), (1, NO_DISPLAY + "\n", ""))
        # Neither a crash record nor a run marker: nothing beside the settings was written.
        self.assertEqual(os.listdir(app.settings_dir), ["settings.json"])
        self.assertFalse(os.path.exists(app.data_dir))
        with app:
            state, targets = app.settle("kmShell.call('report_targets', {})")
            self.assertEqual(state, "ok", targets)
            self.assertIsNone(targets["last_crash"])


def entries_under(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


class WindowHabitsTest(unittest.TestCase):
    """What a Linux player expects of the window beside its page, seen on the display and done with
    real key presses: the desktop's startup notification ended, the icon in every size the install
    step puts in the icon theme, the size and zoom it was left at, and the shortcuts."""

    STARTUP_ID = "kelvors-mods-1234-desktop_TIME5678"

    @staticmethod
    def press(app_display, window, *keys):
        app_display.focus(window)
        app_display.press(*keys)

    def test_the_start_the_desktop_announced_ends_with_the_window_up_with_its_icons_and_ctrl_q_quits(self):
        app = RunningApp()
        self.addCleanup(shutil.rmtree, app.home, True)
        with app.display, x11_client.Display(app.display.display) as display:
            display.watch_startup_messages()
            env = dict(app.env, DISPLAY=app.display.display, DESKTOP_STARTUP_ID=self.STARTUP_ID)
            process = spawn([EXECUTABLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.addCleanup(process.stderr.close)
            try:
                windows = wait_until(lambda: display.windows_of(process.pid), 60, what="the window on the display")
                self.assertEqual(len(windows), 1)
                window = windows[0]

                def ended():
                    display.read_events(0.1)
                    return f'remove: ID="{self.STARTUP_ID}"' in display.startup_messages
                wait_until(ended, 30, what="the startup notification to end")
                # The window names the start it comes from, by which the desktop gives it the focus.
                self.assertEqual(display.property(window, "_NET_STARTUP_ID"), (8, self.STARTUP_ID.encode()))
                self.assertEqual(display.icon_sizes(window), [(32, 32), (128, 128), (256, 256)])

                wait_until(lambda: os.path.exists(app.marker), 60, what="the start to finish")
                self.press(display, window, "Control_L", "q")
                self.assertEqual(process.wait(60), 0, process.stderr.read().decode())
            finally:
                stop(process)
            # The exit handling ran: the run marker is gone, and the window's size is kept beside the
            # settings.
            self.assertFalse(os.path.exists(app.marker))
            with open(os.path.join(app.settings_dir, "window.json")) as f:
                self.assertEqual(json.load(f), {"width": 980, "height": 720, "maximized": False, "zoom_percent": 100})

    def test_it_comes_back_at_the_size_and_zoom_it_was_left_at_and_ctrl_w_closes_it(self):
        home = tempfile.mkdtemp(prefix="km-window-")
        self.addCleanup(shutil.rmtree, home, True)
        page_width = "return window.innerWidth"

        with RunningApp(home=home) as app, x11_client.Display(app.display.display) as display:
            session = app.session
            pid = app.app_pid()
            window = wait_until(lambda: display.windows_of(pid), 30, what="the window")[0]
            session._call("POST", "/window/rect", {"width": 1100, "height": 800})
            wait_until(lambda: session.execute(page_width) == 1100, 30, what="the page 1100 px wide")
            # Ctrl and the plus key, with and without Shift, on the keyboard and the keypad: one step
            # each (110 %, 125 %, 150 %); Ctrl+minus one step back (125 %). The page then has fewer CSS
            # pixels across.
            steps = ((("Control_L", "Shift_L", "plus"), 1000), (("Control_L", "equal"), 880),
                     (("Control_L", "KP_Add"), 733), (("Control_L", "minus"), 880))
            for keys, width in steps:
                with self.subTest(keys=keys):
                    self.press(display, window, *keys)
                    wait_until(lambda: session.execute(page_width) == width, 30, what=f"the page {width} px wide")
            self.press(display, window, "Control_L", "w")
            wait_until(lambda: not pid_alive(pid), 60, what="the application to end")
            app.session = None
        with open(os.path.join(home, *SETTINGS_DIR_PARTS, "window.json")) as f:
            self.assertEqual(json.load(f), {"width": 1100, "height": 800, "maximized": False, "zoom_percent": 125})

        with RunningApp(home=home) as app, x11_client.Display(app.display.display) as display:
            session = app.session
            rect = session.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (1100, 800))
            wait_until(lambda: session.execute(page_width) == 880, 30, what="the page at 125 %")
            pid = app.app_pid()
            window = wait_until(lambda: display.windows_of(pid), 30, what="the window")[0]
            self.press(display, window, "Control_L", "0")
            wait_until(lambda: session.execute(page_width) == 1100, 30, what="the page at 100 %")


class CommandLineTest(unittest.TestCase):
    """--version, --help and a wrong option, as a player types them: no window, no display."""

    def run_program(self, *args, arrange=None, **variables):
        home = tempfile.mkdtemp(prefix="km-cli-")
        self.addCleanup(shutil.rmtree, home, True)
        if arrange is not None:
            arrange(home)
        before = entries_under(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME")}
        env["HOME"] = home
        env.update({name: value.format(home=home) for name, value in variables.items()})
        ended = subprocess.run([EXECUTABLE, *args], env=env, cwd=home, capture_output=True, text=True, timeout=60)
        # Nothing is written: no settings, no data folder, no crash record, no self-test report.
        self.assertEqual(entries_under(home), before)
        return ended.returncode, ended.stdout.replace(home, "~"), ended.stderr.replace(home, "~")

    def test_version_and_help_print_and_end_with_status_0(self):
        self.assertEqual(self.run_program("--version"), (0, "Kelvor's Mods 0.1.23\n", ""))
        status, usage, errors = self.run_program("--help")
        self.assertEqual((status, errors), (0, ""))
        self.assertTrue(usage.startswith("Usage: kelvors-mods [--version | --help]\n"
                                         "       kelvors-mods --selftest [report] [catalog address]\n"), usage)
        for variable in ("KELVORS_MODS_CATALOG", "KELVORS_MODS_BUG_API", "KELVORS_MODS_PYTHON",
                         "KELVORS_MODS_TEST_REPORTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.assertIn("\n  " + variable + " ", usage)
        for line in ("\n  -V, --version  print the version and end\n", "\n  -h, --help     print this text and end\n"):
            self.assertIn(line, usage)
        # The short forms, and the same after --selftest, which then runs nothing and writes no report
        # (the folder it runs in stays empty).
        version = (0, "Kelvor's Mods 0.1.23\n", "")
        for args, answer in ((("--automation", "--help"), (0, usage, "")), (("-h",), (0, usage, "")),
                             (("-V",), version), (("--selftest", "--help"), (0, usage, "")),
                             (("--selftest", "-h"), (0, usage, "")), (("--selftest", "--version"), version),
                             (("--selftest", "report.txt", "https://127.0.0.1:9/catalog.json", "-V"), version)):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(*args), answer)

    def test_help_names_the_folders_this_home_uses(self):
        legacy = os.path.join("Library", "Application Support", "com.kelvorsmods.app")
        cases = [
            ("the XDG defaults", None, {},
             "In this home:\n"
             "  settings.json is in  ~/.config/com.kelvorsmods.app\n"
             "  everything else in   ~/.local/share/com.kelvorsmods.app\n"),
            ("XDG folders set", None, {"XDG_CONFIG_HOME": "{home}/conf", "XDG_DATA_HOME": "{home}/data"},
             "In this home:\n"
             "  settings.json is in  ~/conf/com.kelvorsmods.app\n"
             "  everything else in   ~/data/com.kelvorsmods.app\n"),
            ("the folder of an earlier build", lambda home: os.makedirs(os.path.join(home, legacy)),
             {"XDG_CONFIG_HOME": "{home}/conf"},
             "This home keeps the settings and everything else in the folder of an earlier build:\n"
             "  ~/Library/Application Support/com.kelvorsmods.app\n"),
        ]
        for what, arrange, variables, folders in cases:
            with self.subTest(what):
                status, usage, errors = self.run_program("--help", arrange=arrange, **variables)
                self.assertEqual((status, errors), (0, ""))
                self.assertTrue(usage.endswith("\n\n" + folders), usage)

    def test_an_unknown_option_is_refused_with_the_usage_and_status_2(self):
        _, usage, _ = self.run_program("--help")
        for args in (("--verbose",), ("-v",), ("--SELFTEST",), ("--selftest", "--verbose"),
                     ("--selftest", "report.txt", "--automation")):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(*args),
                                 (2, "", f"kelvors-mods: unknown option {args[-1]}\n\n" + usage))


def main():
    global EXECUTABLE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    EXECUTABLE = os.path.abspath(args.exe)
    if not os.access(EXECUTABLE, os.X_OK):
        print(f"no executable at {args.exe}", file=sys.stderr)
        return 1
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
