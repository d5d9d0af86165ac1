#!/usr/bin/env python3
"""A new user's road through the real window, one scenario per run:

    road.py --exe build/src/kelvors-mods --output test-output/e2e --scenario install

Each run makes its own temporary HOME with a VoD Ezuvove game folder, starts the fixture download
server, a virtual display and WebKitWebDriver, opens the application with --automation and acts only
through the page's own buttons. A screenshot of the window is saved as {output}/{scenario}.png (and
{scenario}-failure.png with the page's markup beside it when the scenario fails), together with the
driver's log, which holds the application's own output.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import download_server  # noqa: E402
import game_folder  # noqa: E402
import question_dialog  # noqa: E402
from scenario import ScenarioFailure, check, check_equal, limit_scenario  # noqa: E402
import update_server  # noqa: E402
from webdriver import (ESCAPE_KEY, SessionBus, VirtualDisplay, WebDriver, WebDriverError, free_port,  # noqa: E402
                       wait_until)

# A first start in an empty home: the settings in the XDG config home, everything else in the data home.
SETTINGS_DIR_PARTS = (".config", "com.kelvorsmods.app")
DATA_DIR_PARTS = (".local", "share", "com.kelvorsmods.app")
APP_VERSION = "0.1.23"
QUORRAL = "kelvors-quorral"      # not installed at first
LEDGER = "kelvors-ledger"        # installed at 2.2.0, the server offers 2.3.0
COMPASS = "kelvors-compass"      # installed at the version the server offers
WAYPOINTS = "kelvors-waypoints"  # not installed at first; its release comes with a Python companion
COMPANION_LABEL = "Kelvor's Quorral"  # the title of a companion's own window
UI_TIMEOUT = 30
START_TIMEOUT = 120
ACTION_TIMEOUT = 60
SCENARIO_LIMIT = 240  # seconds; the CTest time-out is 300


# Page probes: plain DOM reads, so the scenario's decisions are made on what the user sees.
CARD_JS = """
const card = document.querySelector('article.mod[aria-labelledby="mod-h-' + arguments[0] + '"]');
if (!card) return null;
const visible = el => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);
const buttons = [...card.querySelectorAll('button')].map(b => ({
  text: b.textContent.trim(), disabled: b.disabled, visible: visible(b),
  inMenu: !!b.closest('details.more')}));
return {
  text: card.innerText,
  installed: !!card.querySelector('.badge-installed'),
  pills: [...card.querySelectorAll('.pill')].map(p => p.textContent.trim()),
  primary: buttons.filter(b => !b.inMenu).map(b => b.text),
  menu: buttons.filter(b => b.inMenu).map(b => b.text),
  disabled: buttons.filter(b => b.disabled).map(b => b.text),
};
"""

CARD_BUTTON_JS = """
const card = document.querySelector('article.mod[aria-labelledby="mod-h-' + arguments[0] + '"]');
if (!card) return null;
return [...card.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[1]) || null;
"""

CARD_MENU_JS = """
const card = document.querySelector('article.mod[aria-labelledby="mod-h-' + arguments[0] + '"]');
return card ? card.querySelector('details.more > summary') : null;
"""

NOTICE_JS = """
const box = document.getElementById('notice');
if (!box || box.classList.contains('hidden')) return null;
const done = box.querySelector('.done-line');
return {kind: [...box.classList].filter(c => c !== 'notice').join(' '), text: box.innerText,
        done: done ? done.textContent.trim() : null,
        bold: [...box.querySelectorAll('b, strong')].map(b => b.textContent.trim()),
        paragraphs: [...box.querySelectorAll('p')].map(p => p.textContent.trim())};
"""


# Notes whether a click reached the element itself (not whatever moved under the pointer).
CLICK_WATCH_JS = """
window.__kmClicked = false;
arguments[0].addEventListener('click', () => { window.__kmClicked = true; }, {capture: true, once: true});
"""

COMPANION_JS = """
const block = document.getElementById('comp-' + arguments[0]);
if (!block) return null;
const visible = el => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);
const brainSwitch = block.querySelector('input.brain-switch');
return {
  text: block.innerText,
  pills: [...block.querySelectorAll('.pill')].map(p => p.textContent.trim()),
  buttons: [...block.querySelectorAll('button')].filter(visible).map(b => b.textContent.trim()),
  disabled: [...block.querySelectorAll('button')].filter(b => b.disabled).map(b => b.textContent.trim()),
  links: [...block.querySelectorAll('a')].map(a => a.textContent.trim()),
  brain: (block.querySelector('.brain-text') || {}).textContent || null,
  brainOn: brainSwitch ? brainSwitch.checked : null,
  notes: [...block.querySelectorAll('.comp-note')].map(p => p.textContent.trim()),
};
"""

COMPANION_CONTROL_JS = """
const block = document.getElementById('comp-' + arguments[0]);
if (!block) return null;
return [...block.querySelectorAll('button, a')].find(b => b.textContent.trim() === arguments[1]) || null;
"""

BUGS_JS = """
const bar = document.getElementById('bugs');
if (!bar) return null;
const send = document.getElementById('send-bugs');
return {hidden: bar.classList.contains('hidden'), text: bar.innerText,
        head: [...bar.querySelectorAll('b, strong')].map(b => b.textContent.trim()),
        send: send ? {text: send.textContent.trim(), disabled: send.disabled} : null,
        items: [...bar.querySelectorAll('li')].map(li => li.textContent.trim())};
"""

FOOTER_JS = """
const state = document.getElementById('app-state');
const button = document.getElementById('app-update');
return {state: state ? state.textContent.trim() : null, stateClass: state ? state.className : null,
        tooltip: state ? state.title : null,
        button: button ? {text: button.textContent.trim(), hidden: button.classList.contains('hidden'),
                          disabled: button.disabled} : null};
"""


class World:
    """What a scenario's computer holds besides the game folder and the three sample mods."""

    def __init__(self, companion=False, bug_reports=False, update_server=None, installed_copy=False,
                 crash_text=None, game_install=None):
        self.companion = companion            # Kelvor's Waypoints with its Python companion
        self.bug_reports = bug_reports        # two in-game reports of Kelvor's Ledger in SavedVariables
        self.update_server = update_server    # None, "good" or "bad_signature"
        self.installed_copy = installed_copy  # run a copy of the executable in its own folder
        self.crash_text = crash_text          # last-crash.txt in the data folder before the start
        self.game_install = game_install      # the install folder under HOME; None: ~/Applications


class Road:
    """One scenario's world: HOME, game folder, download server, display, driver, window."""

    def __init__(self, exe, output, scenario, world=None, signing_key=None, tls_dir=None):
        self.exe = exe
        self.output = output
        self.scenario = scenario
        self.world = world or World()
        self.signing_key = signing_key
        self.tls_dir = tls_dir
        self.root = tempfile.mkdtemp(prefix=f"km-e2e-{scenario}-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.flavor = game_folder.make_game_folder(self.home, install=self.world.game_install)
        self.addons = game_folder.addons_dir(self.flavor)
        game_folder.install_sample_addons(self.flavor)
        if self.world.bug_reports:
            game_folder.queue_sample_bug_reports(self.flavor, *download_server.LEDGER_BUG_SOURCE)
        self.settings_dir = os.path.join(self.home, *SETTINGS_DIR_PARTS)
        self.data_dir = os.path.join(self.home, *DATA_DIR_PARTS)
        self.companion_port = free_port() if self.world.companion else None
        self.server = None
        self.updates = None
        self.display = None
        self.driver = None
        self.session = None
        self.env = None
        self.bus = None

    def fixture_mods(self):
        mods = download_server.sample_mods()
        if self.world.bug_reports:
            mods = [download_server.with_bug_source(m, *download_server.LEDGER_BUG_SOURCE)
                    if m["id"] == LEDGER else m for m in mods]
        if self.world.companion:
            mods.append(download_server.companion_mod(self.companion_port, max_life=SCENARIO_LIMIT + 60))
        return mods

    # -- set-up and tear-down -----------------------------------------------------------------------
    def __enter__(self):
        self.server = download_server.DownloadServer(mods=self.fixture_mods(), time_limit=900).start()
        if self.world.update_server:
            if not self.signing_key or not self.tls_dir:
                raise RuntimeError("this scenario needs the test build's signing key and certificates "
                                   "(--signing-key, --tls-dir)")
            self.updates = update_server.UpdateServer(self.signing_key, self.tls_dir, time_limit=900).start()
            if self.world.update_server == "bad_signature":
                self.updates.sign_wrongly()
        if self.world.installed_copy:
            self.exe = self.install_copy_of_application()
        self.write_first_start_settings()
        if self.world.crash_text is not None:
            with open(os.path.join(self.data_dir, "last-crash.txt"), "w", encoding="utf-8") as f:
                f.write(self.world.crash_text)
        self.display = VirtualDisplay().__enter__()
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "KELVORS_MODS_CATALOG", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "HOME": self.home,
            "DISPLAY": self.display.display,
            "KELVORS_MODS_CATALOG": self.server.catalog_url,
            "KELVORS_MODS_BUG_API": self.server.bug_api,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        env.pop("NO_AT_BRIDGE", None)
        env.pop("KELVORS_MODS_PYTHON", None)
        self.bus = SessionBus(env).__enter__()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.env = env
        self.driver = WebDriver(env, log_path=self.artifact("driver.log")).__enter__()
        self.session = self.driver.new_session(self.exe)
        return self

    def write_first_start_settings(self):
        """The settings a first start finds: no game folder yet. Only the addresses are set, to
        the fixture server, so that no part of the application reaches past this computer."""
        nowhere = self.server.url + "/nowhere"
        settings = {"game_dir": None, "catalog_url": self.server.catalog_url, "beta": False,
                    "auto_send_bugs": False, "bug_api": self.server.bug_api,
                    "app_update_base": self.updates.base if self.updates else nowhere,
                    "optional_off": {}, "notify_updates": True, "notified": {}}
        os.makedirs(self.settings_dir)
        os.makedirs(self.data_dir)
        with open(os.path.join(self.settings_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2)

    def install_copy_of_application(self):
        """The application as a user installs it, with the README's install step (`cmake --install`
        of this build tree into a prefix): the install path <prefix>/lib/kelvors-mods, a link to the
        build folder kelvors-mods-{version} beside it holding the executable and the install
        folder's marker (an application update puts its build beside it and switches the link), and
        the link <prefix>/bin/kelvors-mods. The installed program is then replaced by the test
        build, which trusts the fixture update server. Answers the bin link, which the window is
        started from, as a user would start it."""
        import subprocess
        build = os.path.dirname(os.path.abspath(self.exe))
        while not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
            parent = os.path.dirname(build)
            if parent == build:
                raise RuntimeError(f"no build tree holds {self.exe}")
            build = parent
        prefix = os.path.join(self.root, "prefix")
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        if done.returncode != 0:
            raise ScenarioFailure(f"the install step failed: {done.stdout}")
        folder = os.path.join(prefix, "lib", "kelvors-mods")
        check_equal(os.readlink(folder), f"kelvors-mods-{APP_VERSION}", "the install path made by the install step")
        check_equal(sorted(os.listdir(folder)), [update_server.EXECUTABLE_NAME, update_server.INSTALL_MARKER],
                    "the build folder made by the install step")
        shutil.copy2(self.exe, os.path.join(folder, update_server.EXECUTABLE_NAME))
        link = os.path.join(prefix, "bin", update_server.EXECUTABLE_NAME)
        check_equal(os.readlink(link), "../lib/kelvors-mods/kelvors-mods", "the install step's link")
        return link

    @property
    def installed_folder(self):
        """The install path: the folder (or the link to the build folder) that holds the program."""
        return os.path.dirname(os.path.abspath(os.path.join(os.path.dirname(self.exe), os.readlink(self.exe)))
                               if os.path.islink(self.exe) else os.path.abspath(self.exe))

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is not None and self.session is not None:
                self.save_failure_artifacts()
            if self.session is not None:
                self.close_window_quietly()
                self.session.delete()
        finally:
            if self.driver:
                self.driver.__exit__(None, None, None)
            if self.display:
                self.display.__exit__(None, None, None)
            self.stop_companions_left()
            if self.server:
                self.server.stop()
            if self.updates:
                self.updates.stop()
            if self.bus:
                self.bus.__exit__(None, None, None)
            if exc_type is None:
                shutil.rmtree(self.root, ignore_errors=True)
            else:
                print(f"kept the scenario's HOME for a look: {self.home}", file=sys.stderr)

    def stop_companions_left(self):
        """A companion that outlived the application (a failed scenario) is ended here, so nothing
        started by the scenario survives it; a passing scenario has checked that none is left."""
        for pid in self.companion_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def companion_processes(self):
        """Live processes of this scenario's companion: their command line names the module and
        their working folder is inside this scenario's folder."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    command = f.read().split(b"\0")
                cwd = os.readlink(f"/proc/{name}/cwd")
                with open(f"/proc/{name}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            if download_server.COMPANION_MODULE.encode() in command and cwd.startswith(self.root):
                found.append(int(name))
        return found

    def artifact(self, suffix):
        return os.path.join(self.output, f"{self.scenario}-{suffix}" if suffix else self.scenario)

    def screenshot(self, name=None):
        """Saves the window as it looks now: waits for two painted frames first, because the
        snapshot is the view's last painted frame."""
        path = os.path.join(self.output, (name or self.scenario) + ".png")
        self.session.execute_async(
            "const done = arguments[arguments.length - 1]; let n = 0;"
            "const tick = () => (++n >= 3 ? setTimeout(done, 200) : requestAnimationFrame(tick));"
            "requestAnimationFrame(tick); setTimeout(done, 2000);", timeout=10)
        self.session.screenshot(path)
        return path

    def save_failure_artifacts(self):
        try:
            self.screenshot(f"{self.scenario}-failure")
        except Exception as e:  # the window may be gone; the failure itself matters more
            print(f"no failure screenshot: {e}", file=sys.stderr)
        try:
            html = self.session.execute("return document.documentElement.outerHTML;")
            with open(self.artifact("page.html"), "w", encoding="utf-8") as f:
                f.write(html or "")
        except Exception as e:
            print(f"no page markup: {e}", file=sys.stderr)

    def close_window_quietly(self):
        try:
            self.session.close_window()
        except (WebDriverError, OSError):
            pass
        # The exit handling removes the run marker; give it the time a normal quit takes.
        try:
            wait_until(lambda: not os.path.exists(self.marker_path), 10, what="the window to close")
        except TimeoutError:
            pass

    # -- files --------------------------------------------------------------------------------------
    @property
    def marker_path(self):
        return os.path.join(self.data_dir, "running.marker")

    def settings(self):
        with open(os.path.join(self.settings_dir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def toc_version(self, folder, base=None):
        path = os.path.join(base or self.addons, folder, folder + ".toc")
        if not os.path.isfile(path):
            return None
        with open(path, encoding="utf-8") as f:
            found = re.findall(r"^## Version: (.*)$", f.read(), re.M)
        return found[-1] if found else None

    def addons_tree(self):
        tree = {}
        for top, dirs, files in os.walk(self.addons):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    tree[os.path.relpath(path, self.addons)] = hashlib.sha256(f.read()).hexdigest()
            for name in dirs:
                tree[os.path.relpath(os.path.join(top, name), self.addons) + "/"] = "folder"
        return tree

    # -- page ---------------------------------------------------------------------------------------
    def card(self, mod_id):
        return self.session.execute(CARD_JS, mod_id)

    def notice(self):
        return self.session.execute(NOTICE_JS)

    def wait_for_cards(self, ids, timeout=UI_TIMEOUT):
        def all_there():
            cards = {i: self.card(i) for i in ids}
            return cards if all(cards.values()) else None
        try:
            return wait_until(all_there, timeout, what=f"the cards of {', '.join(ids)}")
        except TimeoutError as e:
            page = self.session.execute("return document.body.innerText;")
            raise ScenarioFailure(f"{e}; the page shows: {page!r}; {self.diagnose()}") from None

    def diagnose(self):
        """Only for a failure's message: what the two commands behind the start answer now."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.kmShell.call(arguments[0], {}).then(() => done('answers'),"
                  " e => done('fails: ' + String(e)));")
        found = []
        for command in ("game_info", "load_catalog"):
            try:
                found.append(f"{command} {self.session.execute_async(script, command, timeout=30)}")
            except (WebDriverError, OSError) as e:
                found.append(f"{command} could not be asked ({e})")
        return "; ".join(found)

    def wait_for_card(self, mod_id, condition, what, timeout=UI_TIMEOUT):
        def probe():
            card = self.card(mod_id)
            return card if card and condition(card) else None
        try:
            return wait_until(probe, timeout, what=f"{mod_id}'s card {what}")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the card now: {self.card(mod_id)}") from None

    def wait_for_notice(self, kind, replacing=None, timeout=ACTION_TIMEOUT):
        """Waits for a message of the kind; with `replacing`, one that is not that earlier message."""
        other = {"ok": "error", "error": "ok"}.get(kind)

        def probe():
            notice = self.notice()
            if not notice or (replacing is not None and notice["text"] == replacing["text"]):
                return None
            kinds = notice["kind"].split()
            if other in kinds:
                raise ScenarioFailure(f"expected an {kind} message, the page says: {notice['text']!r}")
            return notice if kind in kinds else None
        try:
            return wait_until(probe, timeout, what=f"an {kind} message")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the message box now: {self.notice()}") from None

    def click_card_button(self, mod_id, text):
        """Clicks the card's button once it is enabled: a card's buttons stay disabled from an
        action's start until the list is redrawn, and a click on them then does nothing."""
        def enabled_button():
            button = self.session.execute(CARD_BUTTON_JS, mod_id, text)
            return button if button is not None and self.session.enabled(button) else None
        def clicked():
            try:
                button = wait_until(enabled_button, UI_TIMEOUT, what=f"{mod_id}'s button {text!r}")
                # A busy machine may drop a synthesized click; the page then saw none, and the
                # button is clicked again.
                self.session.execute(CLICK_WATCH_JS, button)
                self.session.click(button)
                return self.session.execute("return window.__kmClicked === true;")
            except WebDriverError as e:
                if e.error != "stale element reference":  # redrawn between finding and clicking
                    raise
                return False
        try:
            wait_until(clicked, UI_TIMEOUT, what=f"a click on {mod_id}'s button {text!r}")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the card now: {self.card(mod_id)}") from None

    def click_menu_entry(self, mod_id, text):
        summary = self.session.execute(CARD_MENU_JS, mod_id)
        check(summary is not None, f"{mod_id}'s card has no '...' menu: {self.card(mod_id)}")
        self.session.click(summary)
        self.click_card_button(mod_id, text)

    def click_refresh(self):
        self.session.click(self.session.find_css("#refresh"))

    def answer_question(self, yes_label):
        """Answers the page's yes/no question with its yes button: the shell's native dialog
        through the accessibility bus, or a script dialog through WebDriver."""
        def script_dialog():
            try:
                self.session.accept_alert()
                return True
            except WebDriverError:
                return False
        question_dialog.press_button(yes_label, self.env, timeout=UI_TIMEOUT, also_try=script_dialog)

    def companion(self, mod_id=WAYPOINTS):
        return self.session.execute(COMPANION_JS, mod_id)

    def wait_for_companion(self, condition, what, timeout=UI_TIMEOUT, mod_id=WAYPOINTS):
        def probe():
            block = self.companion(mod_id)
            return block if block and condition(block) else None
        try:
            return wait_until(probe, timeout, interval=0.25, what=f"the companion block {what}")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the block now: {self.companion(mod_id)}") from None

    def click(self, element, attempts=3):
        """Clicks an element after scrolling it to the middle of the window, clear of the fixed
        footer that covers the window's last line. A busy machine may drop a synthesized click;
        when the page saw none, the click is made again."""
        self.session.execute("arguments[0].scrollIntoView({block: 'center'});", element)
        for _ in range(attempts):
            self.session.execute("arguments[0].scrollIntoView({block: 'center'});", element)
            self.session.execute(CLICK_WATCH_JS, element)
            self.session.click(element)
            if self.session.execute("return window.__kmClicked === true;"):
                return
        raise ScenarioFailure(f"the page saw none of {attempts} clicks on {element}")

    def click_css(self, selector):
        self.click(self.session.find_css(selector))

    def click_companion_control(self, text, mod_id=WAYPOINTS):
        def enabled_control():
            control = self.session.execute(COMPANION_CONTROL_JS, mod_id, text)
            return control if control is not None and self.session.enabled(control) else None
        def clicked():
            try:
                self.click(wait_until(enabled_control, UI_TIMEOUT, what=f"the companion's {text!r}"))
                return True
            except WebDriverError as e:
                if e.error != "stale element reference":  # a poll redrew the block meanwhile
                    raise
                return False
        try:
            wait_until(clicked, UI_TIMEOUT, what=f"a click on the companion's {text!r}")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the block now: {self.companion(mod_id)}") from None

    def bugs(self):
        return self.session.execute(BUGS_JS)

    def wait_for_bugs(self, condition, what, timeout=UI_TIMEOUT):
        def probe():
            bar = self.bugs()
            return bar if bar and condition(bar) else None
        try:
            return wait_until(probe, timeout, interval=0.25, what=f"the bug report bar {what}")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the bar now: {self.bugs()}") from None

    def footer(self):
        return self.session.execute(FOOTER_JS)

    def wait_for_footer(self, condition, what, timeout=UI_TIMEOUT):
        def probe():
            footer = self.footer()
            return footer if footer and condition(footer) else None
        try:
            return wait_until(probe, timeout, interval=0.25, what=f"the footer {what}")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the footer now: {self.footer()}") from None

    def companion_dir(self):
        return os.path.join(self.data_dir, "companion")

    def companion_pid(self):
        """The companion's process id from its pid file (its first line), or None."""
        try:
            with open(os.path.join(self.companion_dir(), WAYPOINTS + ".pid"), encoding="utf-8") as f:
                return int(f.readline().strip())
        except (OSError, ValueError):
            return None

    def wait_for_companion_page(self, timeout=15):
        try:
            wait_until(self.companion_page_answers, timeout, interval=0.25, what="the companion's page to answer")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; companions running: {self.companion_processes()}") from None

    def companion_page_answers(self):
        """True when the companion's own page answers on its address with its marker text."""
        import urllib.request
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.companion_port}/", timeout=2) as reply:
                return b"Quorral Companion" in reply.read(65536)
        except OSError:
            return False

    # -- shared steps -------------------------------------------------------------------------------
    def start_page(self):
        # The first cards wait for the whole start: the first web process, the page, the game folder
        # search and the catalog fetch, which on a loaded two-core machine can take well over the
        # time one later step of the page gets.
        return self.wait_for_cards([QUORRAL, LEDGER, COMPASS], timeout=START_TIMEOUT)

    def install_waypoints(self):
        self.wait_for_cards([QUORRAL, LEDGER, COMPASS, WAYPOINTS])
        earlier = self.notice()
        self.click_card_button(WAYPOINTS, "Install")
        notice = self.wait_for_notice("ok", replacing=earlier)
        check(notice["done"] is not None and notice["done"].startswith("Kelvor's Waypoints 1.0.0 installed."),
              f"the install's done line: {notice}")
        check_equal(self.toc_version("KelvorWaypoints"), "1.0.0", "AddOns/KelvorWaypoints TOC version")
        install = os.path.join(self.companion_dir(), WAYPOINTS)
        with open(os.path.join(install, ".version"), encoding="utf-8") as f:
            check_equal(f.read().strip(), download_server.COMPANION_VERSION, "the installed companion's .version")
        check(os.path.isfile(os.path.join(install, download_server.COMPANION_MODULE, "__main__.py")),
              "the companion's program was unpacked into its folder")
        check_equal(self.server.count(f"/companions/{WAYPOINTS}-{download_server.COMPANION_VERSION}.zip"), 1,
                    "companion downloads")
        return self.wait_for_companion(lambda b: "Stopped" in b["pills"] and "Start" in b["buttons"],
                                       "to show the companion stopped with Start")

    def start_companion(self):
        self.click_companion_control("Start")
        block = self.wait_for_companion(lambda b: "Running" in b["pills"] and "Stop" in b["buttons"],
                                        "to show the companion running with Stop", timeout=ACTION_TIMEOUT)
        self.wait_for_companion_page()
        pid = self.companion_pid()
        check(pid is not None and pid in self.companion_processes(),
              f"the pid file names the running companion: {pid} of {self.companion_processes()}")
        return block, pid

    def install_quorral(self):
        earlier = self.notice()
        self.click_card_button(QUORRAL, "Install")
        notice = self.wait_for_notice("ok", replacing=earlier)
        check_equal(notice["done"], "Kelvor's Quorral 1.0.0 installed. Restart the game to load it.",
                    "the install's done line")
        self.wait_for_card(QUORRAL, lambda c: c["installed"] and "Install" not in c["primary"],
                           "to show the mod installed")

    def update_quorral(self):
        self.server.publish(QUORRAL, "1.1.0")
        self.click_refresh()
        self.wait_for_card(QUORRAL, lambda c: "Update to 1.1.0" in c["primary"],
                           "to offer the update")
        installed = self.notice()
        self.click_card_button(QUORRAL, "Update to 1.1.0")
        notice = self.wait_for_notice("ok", replacing=installed)
        check(notice["done"] is not None and notice["done"].startswith(
            "Kelvor's Quorral updated to 1.1.0. "), f"the update's done line: {notice}")
        self.wait_for_card(QUORRAL, lambda c: "Update to 1.1.0" not in c["primary"]
                           and "Go back to 1.0.0" in c["menu"], "to show 1.1.0 with a way back")


# The found game folder's bar: its text, and the path as shown (from "~") and in its tooltip (the whole
# AddOns path).
GAME_PATH_JS = """
const bar = document.getElementById('game');
const code = bar.querySelector('code');
return {text: bar.innerText, shown: code ? code.textContent : null, title: code ? code.title : null};
"""


def home_shown(road, path):
    """`path` as the page shows a path in the home folder: from "~"."""
    return "~" + path[len(road.home):] if path.startswith(road.home + "/") else path


def check_game_bar_names(road, what):
    bar = road.session.execute(GAME_PATH_JS)
    check("VoD Ezuvove" in bar["text"] and bar["shown"] == home_shown(road, road.flavor)
          and bar["title"] == road.flavor + "/Interface/AddOns",
          f"the game folder bar names VoD Ezuvove and {what}: {bar!r}")


# -- the seven scenarios ----------------------------------------------------------------------------
def scenario_first_start(road):
    cards = road.start_page()
    # The game folder was adopted and saved.
    check_equal(road.settings().get("game_dir"), road.flavor, "settings.json game_dir")
    check_game_bar_names(road, "the folder")
    # Each card shows its state.
    quorral, ledger, compass = cards[QUORRAL], cards[LEDGER], cards[COMPASS]
    check(not quorral["installed"] and "Install" in quorral["primary"]
          and "Stable 1.0.0" in quorral["pills"], f"Quorral offers Install of 1.0.0: {quorral}")
    check(ledger["installed"] and "Update to 2.3.0" in ledger["primary"]
          and "Update available: 2.3.0" in ledger["text"], f"Ledger offers its update: {ledger}")
    check(compass["installed"] and not compass["primary"]
          and "Reinstall" in compass["menu"] and "Uninstall" in compass["menu"],
          f"Compass is installed and current: {compass}")
    # The run marker says which version runs, and the catalog was cached for offline use.
    with open(road.marker_path, encoding="utf-8") as f:
        marker = f.read()
    check(re.fullmatch(re.escape(APP_VERSION) + r" pid \d+", marker), f"running.marker: {marker!r}")
    check(os.path.isfile(os.path.join(road.data_dir, "catalog-cache.json")), "catalog-cache.json")
    check(road.server.count("/catalog.json") >= 1, "the catalog was fetched from the fixture server")


def scenario_first_start_wine(road):
    """A Linux player's first start: the game lives in a Lutris game's Wine prefix, nowhere else."""
    road.start_page()
    check_equal(road.settings().get("game_dir"), road.flavor, "settings.json game_dir")
    check_game_bar_names(road, "the prefix's folder")


def scenario_install(road):
    road.start_page()
    road.install_quorral()
    for folder in ("KelvorQuorral", "KelvorQuorral_Routes"):
        check_equal(road.toc_version(folder), "1.0.0", f"AddOns/{folder} TOC version")
    card = road.card(QUORRAL)
    check("Stable 1.0.0" in card["pills"], f"the card shows the installed version: {card}")
    check_equal(road.settings().get("game_dir"), road.flavor, "settings.json game_dir after install")
    # A first install moves nothing out: no backup, and no staging or temporary folder is left.
    check(not os.path.exists(os.path.join(road.data_dir, "backups", QUORRAL)),
          "no backup after a first install")
    check(not os.path.exists(os.path.join(road.data_dir, "backups", QUORRAL + ".new")),
          "no temporary backup folder left")
    check(not os.path.exists(os.path.join(road.data_dir, "staging", QUORRAL)),
          "no staging folder left")
    check(road.server.count(f"/zips/{QUORRAL}-1.0.0.zip") == 1, "the zip was downloaded once")


def scenario_update(road):
    road.start_page()
    road.install_quorral()
    road.update_quorral()
    for folder in ("KelvorQuorral", "KelvorQuorral_Routes"):
        check_equal(road.toc_version(folder), "1.1.0", f"AddOns/{folder} TOC version after update")
    backup = os.path.join(road.data_dir, "backups", QUORRAL)
    with open(os.path.join(backup, "meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    check_equal(meta.get("version"), "1.0.0", "the backup's meta.json version")
    check_equal(meta.get("folders"), ["KelvorQuorral", "KelvorQuorral_Routes"], "backed-up folders")
    check_equal(meta.get("uninstalled", False), False, "the backup is not an uninstall")
    for folder in ("KelvorQuorral", "KelvorQuorral_Routes"):
        check_equal(road.toc_version(folder, base=backup), "1.0.0", f"backup {folder} TOC version")


def scenario_rollback_remove(road):
    road.start_page()
    road.install_quorral()
    road.update_quorral()
    updated = road.notice()
    road.click_menu_entry(QUORRAL, "Go back to 1.0.0")
    notice = road.wait_for_notice("ok", replacing=updated)
    check(notice["done"] in ("Kelvor's Quorral is back on 1.0.0. Restart the game to load it.",
                             "Kelvor's Quorral is back on 1.0.0. Type /reload in game."),
          f"the rollback's done line: {notice}")
    check_equal(road.toc_version("KelvorQuorral"), "1.0.0", "AddOns TOC version after rollback")
    road.wait_for_card(QUORRAL, lambda c: "Update to 1.1.0" in c["primary"],
                       "to offer 1.1.0 again after going back")

    rolled_back = road.notice()
    road.click_menu_entry(QUORRAL, "Uninstall")
    road.answer_question("Uninstall")
    notice = road.wait_for_notice("ok", replacing=rolled_back)
    check_equal(notice["done"], "Kelvor's Quorral removed. Your saved data was not touched. "
                "Restart the game.", "the uninstall's done line")
    for folder in ("KelvorQuorral", "KelvorQuorral_Routes"):
        check(not os.path.exists(os.path.join(road.addons, folder)), f"AddOns/{folder} is gone")
    check(os.path.isdir(os.path.join(road.addons, "KelvorLedger")), "other mods stay in AddOns")
    road.wait_for_card(QUORRAL, lambda c: not c["installed"] and "Install" in c["primary"],
                       "to offer Install again")


def scenario_bad_checksum(road):
    road.start_page()
    before = road.addons_tree()
    road.server.set_bad_checksum(QUORRAL)
    road.click_card_button(QUORRAL, "Install")
    notice = road.wait_for_notice("error")
    actual = hashlib.sha256(road.server.catalog.zip_bytes(QUORRAL, "1.0.0")).hexdigest()
    raw = (f"The download did not match its checksum (expected {download_server.WRONG_SHA256}, "
           f"got {actual}). Nothing was changed.")
    check("Kelvor's Quorral:" in notice["bold"], f"the error names the mod: {notice}")
    advice = [b for b in notice["bold"] if b.startswith("The download didn't match what ")]
    check(advice and advice[0].endswith(", so it wasn't installed. Try again in a minute."),
          f"the plain checksum advice: {notice}")
    check(raw in notice["paragraphs"], f"the raw checksum text {raw!r}: {notice}")
    check_equal(road.addons_tree(), before, "AddOns after the refused download")
    check(not os.path.exists(os.path.join(road.data_dir, "staging", QUORRAL)),
          "no staging folder left")
    road.wait_for_card(QUORRAL, lambda c: not c["installed"] and "Install" in c["primary"],
                       "to still offer Install")


def scenario_offline(road):
    road.start_page()
    check(os.path.isfile(os.path.join(road.data_dir, "catalog-cache.json")), "catalog-cache.json")
    road.server.stop()
    road.click_refresh()
    banner_js = ("const b = document.querySelector('#mods .offline');"
                 "return b ? b.innerText : null;")
    try:
        banner = wait_until(lambda: road.session.execute(banner_js), UI_TIMEOUT,
                            what="the offline banner")
    except TimeoutError as e:
        mods = road.session.execute("return document.getElementById('mods').innerText;")
        raise ScenarioFailure(f"{e}; the list now: {mods!r}") from None
    check("right now." in banner and "Showing the mod list from " in banner
          and "Installing and updating wait for the connection; everything else works. "
              "Trying again every 30 seconds." in banner, f"the offline banner: {banner!r}")
    check(road.server.catalog_url + ": " in banner, f"the banner shows the failure text: {banner!r}")
    cards = road.wait_for_cards([QUORRAL, LEDGER, COMPASS])
    check("Install" in cards[QUORRAL]["disabled"], f"Install waits for the connection: {cards[QUORRAL]}")
    check("Update to 2.3.0" in cards[LEDGER]["disabled"],
          f"Update waits for the connection: {cards[LEDGER]}")
    check("Uninstall" not in cards[COMPASS]["disabled"], f"Uninstall stays usable: {cards[COMPASS]}")


def scenario_close(road):
    road.start_page()
    check(os.path.isfile(road.marker_path), "running.marker while the window is open")
    road.screenshot()
    road.session.close_window()
    try:
        wait_until(lambda: not os.path.exists(road.marker_path), 20,
                   what="running.marker to be removed")
    except TimeoutError as e:
        raise ScenarioFailure(str(e)) from None
    check(road.settings().get("game_dir") == road.flavor, "settings.json survives the exit")


def scenario_companion(road):
    road.start_page()
    road.install_waypoints()
    block, pid = road.start_companion()
    check("Open companion window" in block["links"], f"the running block offers its window: {block}")
    # The stand-in companion answers its status with a local brain, model m1, ready.
    block = road.wait_for_companion(lambda b: b["brain"] is not None and "on this computer" in b["brain"],
                                    "to show the companion's brain")
    check_equal(block["brain"], "Kelvor's brain: on this computer, m1, ready", "the brain row")
    check_equal(block["brainOn"], True, "the brain switch")

    handles_before = road.session.window_handles()
    road.click_companion_control("Open companion window")
    def companion_window():
        if len(road.session.window_handles()) > len(handles_before):
            return "a window handle"
        return "an accessible window" if COMPANION_LABEL in question_dialog.window_titles(road.env) else None
    try:
        wait_until(companion_window, UI_TIMEOUT, interval=0.5, what="the companion's own window")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; windows: {question_dialog.window_titles(road.env)}") from None
    check(road.notice() is None or "error" not in road.notice()["kind"],
          f"opening the window shows no error: {road.notice()}")
    road.screenshot(f"{road.scenario}-running")

    road.click_companion_control("Stop")
    road.wait_for_companion(lambda b: "Stopped" in b["pills"] and "Start" in b["buttons"],
                            "to show the companion stopped again", timeout=ACTION_TIMEOUT)
    try:
        wait_until(lambda: pid not in road.companion_processes(), 10, what="the companion process to end")
    except TimeoutError as e:
        raise ScenarioFailure(str(e)) from None
    check(not road.companion_page_answers(), "the companion's page no longer answers")
    check(not os.path.exists(os.path.join(road.companion_dir(), WAYPOINTS + ".pid")), "the pid file is gone")

    # Closing the application stops a companion it runs.
    _, pid = road.start_companion()
    road.screenshot()
    road.session.close_window()
    try:
        wait_until(lambda: not os.path.exists(road.marker_path), 20, what="running.marker to be removed")
        wait_until(lambda: not road.companion_processes(), 10, what="the companion to end with the application")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; companions left: {road.companion_processes()}") from None


def scenario_companion_crash(road):
    road.start_page()
    road.install_waypoints()
    _, pid = road.start_companion()
    # The companion crashes: it dies by SIGSEGV, the way a fault in it would end it.
    os.kill(pid, signal.SIGSEGV)
    crashed = "The companion stopped unexpectedly (was stopped by signal 11 (crashed))"
    # The watchdog looks every 15 s and restarts after 15 s; the block's 5 s poll shows its notes.
    block = road.wait_for_companion(lambda b: any(n.startswith(crashed) for n in b["notes"]),
                                    "to show the crash note", timeout=60)
    road.screenshot(f"{road.scenario}-noticed")
    block = road.wait_for_companion(
        lambda b: f"{crashed} and was restarted." in b["notes"] and "Running" in b["pills"],
        "to show the restart note with the companion running", timeout=90)
    road.wait_for_companion_page()
    new_pid = road.companion_pid()
    check(new_pid not in (None, pid) and new_pid in road.companion_processes(),
          f"a new companion process runs: {new_pid}, was {pid}")


def scenario_bugs_send(road):
    road.start_page()
    bar = road.wait_for_bugs(lambda b: not b["hidden"] and b["send"] is not None, "to offer the reports")
    check("2 bug reports ready to send" in bar["head"], f"the bar's head: {bar}")
    check_equal(bar["send"], {"text": "Send", "disabled": False}, "the Send button")
    check_equal(bar["items"], [f"Kelvor's Ledger: {r['text']}" for r in game_folder.sample_bug_reports()],
                "what will be sent")
    road.screenshot(f"{road.scenario}-queued")
    earlier = road.notice()
    road.click_css("#send-bugs")
    notice = road.wait_for_notice("ok", replacing=earlier)
    check("Sent 2 bug reports. Thank you." in notice["paragraphs"], f"the send message: {notice}")
    check("kelvor/kelvors-mods/issues/1" in notice["text"] and "kelvor/kelvors-mods/issues/2" in notice["text"],
          f"the message lists both issues without the site's prefix: {notice}")
    received = road.server.received_bug_reports()
    check_equal([r.get("report_id") for r in received], [r["id"] for r in game_folder.sample_bug_reports()],
                "the reports the bug service received, in order")
    for report, sent in zip(game_folder.sample_bug_reports(), received):
        check_equal({k: sent.get(k) for k in report}, report, "a received report's own fields")
        check_equal(sent.get("schema"), 1, "a received report's schema")
    check_equal(road.server.bug_reports[0][0], "mods-app", "the X-Kelvors-Client header")
    with open(os.path.join(road.data_dir, "bugs-sent.json"), encoding="utf-8") as f:
        check_equal(json.load(f), {"ids": sorted(r["id"] for r in game_folder.sample_bug_reports())},
                    "bugs-sent.json")
    road.wait_for_bugs(lambda b: not b["hidden"] and b["send"] is None and "ready to send" not in b["text"],
                       "to show nothing waiting")


def scenario_bugs_busy(road):
    road.start_page()
    road.server.set_bug_service_busy()
    road.wait_for_bugs(lambda b: not b["hidden"] and "2 bug reports ready to send" in b["head"],
                       "to offer the reports")
    earlier = road.notice()
    road.click_css("#send-bugs")
    notice = road.wait_for_notice("error", replacing=earlier)
    check_equal(notice["paragraphs"][-1:], [f"Kelvor's Ledger: {download_server.BUG_SERVICE_BUSY_MESSAGE}"],
                "the busy service's words")
    check(not os.path.exists(os.path.join(road.data_dir, "bugs-sent.json")), "nothing was recorded as sent")
    check_equal(road.server.received_bug_reports(), [], "reports received")
    road.wait_for_bugs(lambda b: not b["hidden"] and "2 bug reports ready to send" in b["head"]
                       and b["send"] == {"text": "Send", "disabled": False}, "to keep both reports queued")


CRASH_TEXT = "panicked at src/addons/install.cpp:120: the staging folder vanished\n"


def wait_for_crash_offer(road):
    road.start_page()
    try:
        return wait_until(lambda: "Kelvor's Mods closed unexpectedly last time." in (road.notice() or {}).get(
            "text", "") and road.notice(), UI_TIMEOUT,
            what="the crash report offer")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; the message box now: {road.notice()}") from None


def scenario_crash_send(road):
    offer = wait_for_crash_offer(road)
    check("Send a report so it can be fixed? Nothing personal is included." in offer["paragraphs"],
          f"the offer's question: {offer}")
    road.screenshot(f"{road.scenario}-offer")
    road.click_css("#cr-send")
    notice = road.wait_for_notice("ok", replacing=offer)
    check_equal(notice["bold"], ["Thanks, the crash report is sent."], "the crash report's thanks")
    received = road.server.received_bug_reports()
    check_equal(len(received), 1, "crash reports received")
    check("the staging folder vanished" in json.dumps(received[0]), f"the report carries the crash: {received[0]}")
    check(not os.path.exists(os.path.join(road.data_dir, "last-crash.txt")), "last-crash.txt is gone")


def scenario_crash_dismiss(road):
    wait_for_crash_offer(road)
    road.click_css("#cr-no")
    try:
        wait_until(lambda: road.notice() is None, UI_TIMEOUT, what="the offer to go away")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; the message box now: {road.notice()}") from None
    check(not os.path.exists(os.path.join(road.data_dir, "last-crash.txt")), "last-crash.txt is gone")
    check_equal(road.server.received_bug_reports(), [], "reports received")


def write_screenshot_png(path):
    """A small valid PNG (one white pixel), the kind of file the picker and the drop accept."""
    import struct
    import zlib
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"\x00\xff\xff\xff")) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)
    return path


def scenario_problem_report(road):
    """The problem form from the footer, with one screenshot added through the native file picker
    (answered through the accessibility bus) and one dropped on the window from another program's
    drag: one report goes out with both attachments."""
    road.start_page()
    shots = [write_screenshot_png(os.path.join(road.home, name)) for name in ("quest-log.png", "minimap.png")]
    road.click_css("#report-app")
    try:
        wait_until(lambda: road.session.execute("return document.getElementById('rp-text');"), UI_TIMEOUT,
                   what="the problem form")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; the message box now: {road.notice()}") from None
    road.session.execute("document.getElementById('rp-target').value = 'app';"
                         "document.getElementById('rp-text').value = arguments[0];",
                         "The quest log forgets its place.")
    pills_js = "return [...document.querySelectorAll('#rp-shots .pill')].map(p => p.textContent.trim());"
    def wait_for_pills(count):
        try:
            wait_until(lambda: len(road.session.execute(pills_js)) == count, UI_TIMEOUT,
                       what=f"{count} screenshot pill(s)")
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the form now: {road.notice()}") from None
    road.click_css("#rp-shot")
    question_dialog.choose_file(shots[0], road.env, timeout=UI_TIMEOUT)
    wait_for_pills(1)
    # The second one is dropped on the window from outside, as from a file manager.
    check(question_dialog.drop_file(shots[1], road.env), "the drag of the second screenshot ended")
    wait_for_pills(2)
    pills = road.session.execute(pills_js)
    check(all(any(os.path.basename(shot) in p for p in pills) for shot in shots), f"the pills name both files: {pills}")
    road.screenshot(f"{road.scenario}-form")
    earlier = road.notice()
    # Send disables itself at once; a click the window did not take (it may still be giving the
    # focus back from the picker) leaves it enabled with nothing sent, and is made again.
    sent_js = "const b = document.getElementById('rp-send'); return !b || b.disabled;"
    for _ in range(3):
        road.click_css("#rp-send")
        try:
            wait_until(lambda: road.session.execute(sent_js) or road.server.count("/api/bug"), 5,
                       what="the send to start")
            break
        except TimeoutError:
            continue
    notice = road.wait_for_notice("ok", replacing=earlier)
    check(any(p.startswith("Thanks, it is filed") for p in notice["paragraphs"]), f"the thanks: {notice}")
    received = road.server.received_bug_reports()
    check_equal(len(received), 1, "problem reports received")
    check_equal(received[0].get("text"), "The quest log forgets its place.", "the report's text")
    check_equal(received[0].get("mod"), "app", "the report's target")
    check_equal(len(received[0].get("attachments") or []), 2, "the report's attachments")


GAME_BAR_JS = """
const bar = document.getElementById('game');
const heading = bar.querySelector('h2');
const gone = heading ? bar.querySelector('h2 + p span[title]') : null;
return {heading: heading ? heading.textContent : null, text: bar.innerText, gone: gone ? gone.title : null,
        installs: [...document.querySelectorAll('article.mod button[data-act="install"]')].map(b => ({
          text: b.textContent.trim(), disabled: b.disabled, title: b.title}))};
"""


def scenario_folder_moved(road):
    """The game folder goes away while the window is open (a Wine prefix moved, a re-install): Refresh
    shows the panel that helps find it, and no install into it is offered."""
    road.start_page()
    check_equal(road.session.execute(GAME_BAR_JS)["heading"], None, "the game bar before the move")
    os.rename(game_folder.install_root(road.home), game_folder.install_root(road.home) + " (old)")
    road.click_refresh()
    # The panel comes first, then the cards are drawn again from the catalog.
    def moved():
        bar = road.session.execute(GAME_BAR_JS)
        return bar if bar["heading"] == "The game folder has moved" and bar["installs"] and all(
            b["disabled"] for b in bar["installs"]) else None
    try:
        bar = wait_until(moved, UI_TIMEOUT, what="the game folder panel and the cards with no install on")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; the page now: {road.session.execute(GAME_BAR_JS)}") from None
    check(f"{home_shown(road, road.flavor)} is not there any more." in bar["text"] and bar["gone"] == road.flavor,
          f"the panel names the folder: {bar}")
    check(all(b["title"] == "Pick the game folder first" for b in bar["installs"]),
          f"every install says why it is off: {bar['installs']}")


FORM_JS = """
const text = document.getElementById('rp-text');
const shown = el => !!el && !el.classList.contains('hidden');
const aside = document.getElementById('notice-aside');
return {form: shown(document.getElementById('notice')) && !!text, text: text ? text.value : null,
        focus: document.activeElement ? document.activeElement.id : null,
        aside: shown(aside) ? aside.innerText : null};
"""


def scenario_report_draft(road):
    """A problem report being written keeps its words: Escape closes the form and it comes back whole,
    and a message that comes while it is open goes beside it."""
    road.start_page()
    words = "The quest log forgets its place."
    def form(condition, what):
        try:
            return wait_until(lambda: (lambda f: f if condition(f) else None)(road.session.execute(FORM_JS)),
                              UI_TIMEOUT, what=what)
        except TimeoutError as e:
            raise ScenarioFailure(f"{e}; the form now: {road.session.execute(FORM_JS)}") from None
    road.click_css("#report-app")
    form(lambda f: f["form"] and f["focus"] == "rp-text", "the problem form with the focus in its text")
    road.session.send_keys(road.session.find_css("#rp-text"), words)
    form(lambda f: f["text"] == words, "the typed words")
    road.session.send_keys(road.session.find_css("#rp-text"), ESCAPE_KEY)
    form(lambda f: not f["form"] and f["focus"] == "report-app", "Escape to close the form and give the focus back")
    road.click_css("#report-app")
    form(lambda f: f["form"] and f["text"] == words, "the form to come back with the words")
    road.click_css("#diag")
    after = form(lambda f: f["aside"] is not None and "Diagnostics copied." in f["aside"],
                 "the diagnostics message beside the form")
    check(after["form"] and after["text"] == words, f"the form stays with its words: {after}")


def scenario_app_update(road):
    road.start_page()
    before = tree_of(road.installed_folder)
    footer = road.wait_for_footer(lambda f: f["state"] == f"Update available: {update_server.NEW_VERSION}",
                                  "to offer the update", timeout=ACTION_TIMEOUT)
    check_equal(footer["button"], {"text": f"Update available: {update_server.NEW_VERSION}", "hidden": False,
                                   "disabled": False}, "the header's update button")
    road.screenshot()
    road.click_css("#app-update")
    expected = (f"Kelvor's Mods {update_server.NEW_VERSION} is ready.\n\nWhat's new:\n"
                f"{update_server.NEW_VERSION}: {update_server.NOTES}\n\n"
                "Install it now? The app restarts afterwards.")
    question_dialog.press_button("Update and restart", road.env, timeout=UI_TIMEOUT,
                                 expect_text=expected)
    started = os.path.join(road.installed_folder, "started.txt")
    try:
        wait_until(lambda: os.path.isfile(started), ACTION_TIMEOUT, interval=0.25, what="the new build to start")
    except TimeoutError as e:
        raise ScenarioFailure(f"{e}; the installed folder: {tree_of(road.installed_folder)}") from None
    with open(started, encoding="utf-8") as f:
        check_equal(f.read().splitlines()[0], f"{update_server.NEW_VERSION} started", "the new build's record")
    with open(os.path.join(road.installed_folder, "VERSION"), encoding="utf-8") as f:
        check_equal(f.read().strip(), update_server.NEW_VERSION, "the installed folder's VERSION")
    check(not os.path.exists(road.marker_path), "no running.marker is left by the old build")
    with open(os.path.join(road.installed_folder, update_server.INSTALL_MARKER), encoding="utf-8") as f:
        check_equal(f.read(), update_server.INSTALL_MARKER_TEXT, "the new build's install folder marker")
    # Once the new build has said that it started, the install path leads to it, and the previous
    # build stays beside it while it is on trial; it is removed once the new build has proven itself
    # (a clean quit after its 20 s trial).
    new_build = f"kelvors-mods-{update_server.NEW_VERSION}"
    try:
        wait_until(lambda: os.readlink(road.installed_folder) == new_build, ACTION_TIMEOUT, interval=0.25,
                   what="the install path to lead to the new build")
    except TimeoutError:
        pass
    check_equal(os.readlink(road.installed_folder), new_build, "the install path")
    beside = os.path.dirname(road.installed_folder)
    check(os.path.islink(os.path.join(beside, "kelvors-mods.previous")) or
          sorted(os.listdir(beside)) == ["kelvors-mods", new_build],
          f"the previous build's link during the trial: {sorted(os.listdir(beside))}")
    left = ["kelvors-mods", new_build]
    try:
        wait_until(lambda: sorted(os.listdir(beside)) == left, ACTION_TIMEOUT, interval=0.25,
                   what="the previous build to be removed")
    except TimeoutError:
        pass
    check_equal(sorted(os.listdir(beside)), left, f"only the install path and the new build (was {sorted(before)})")
    road.session = None  # the window is gone with the old build


def scenario_app_update_rolled_back(road):
    """Newer builds that fail on this computer, each served signed from 127.0.0.1 and installed through
    the page: one whose dispatcher fails a command of its page, one that crashes 2 s after its page
    is up, one whose window is closed before its page is up, one that says its page is up and
    crashes at once. Each time the install path stays on the running build; a window comes back
    unless the player closed it; and the page, started again, says in the update's place what became
    of the update and still offers it, for a deliberate new try."""
    roll_back_each(road, update_server.FAILING_BUILDS)


def scenario_app_update_failed_later(road):
    """A newer build that crashes 25 s after its page is up, after its 20 s trial: the install path
    goes back to the running build, nothing is started in its place, and the page, started again,
    says in the update's place that the update could not start, with the reason, and offers it
    again."""
    roll_back_each(road, update_server.FAILING_LATER_BUILDS)


def roll_back_each(road, builds):
    record = os.path.join(road.data_dir, "update-try.txt")
    installed_link = os.readlink(road.installed_folder)
    road.start_page()
    for n, (what, program, kind, reason) in enumerate(builds, start=1):
        road.updates.serve_program(program)
        offered = f"Update available: {update_server.NEW_VERSION}"
        road.wait_for_footer(lambda f: f["button"] and f["button"]["text"] == offered and not f["button"]["hidden"],
                             f"to offer the update before {what}", timeout=ACTION_TIMEOUT)
        road.click_css("#app-update")
        question_dialog.press_button("Update and restart", road.env, timeout=UI_TIMEOUT)
        ended, road.session = road.session, None  # the window goes with the relaunch
        recorded_kind = "failed" if kind == "failed-later" else kind
        expected = re.compile(re.escape(f"{recorded_kind}\n{update_server.NEW_VERSION}\n{APP_VERSION}\n") +
                              f"({reason})\n")

        def recorded():
            try:
                with open(record, encoding="utf-8") as f:
                    found = expected.fullmatch(f.read())
                    return found.group(1) if found else None
            except OSError:
                return None
        said = wait_until(recorded, ACTION_TIMEOUT, interval=0.25, what=f"the record of {what}")
        if kind == "failed":
            # The previous build's window comes back in the new one's place; it is closed here so
            # that the driver can start the next window.
            def back():
                try:
                    with open(road.marker_path, encoding="utf-8") as f:
                        return int(f.read().split(" pid ")[1])
                except (OSError, IndexError, ValueError):
                    return None
            pid = wait_until(back, ACTION_TIMEOUT, interval=0.25, what=f"the previous build to start after {what}")
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), ACTION_TIMEOUT, interval=0.25,
                       what="the previous build's window to close")
        else:
            # Nothing came back: the watcher recorded the close, or led the install path back after
            # the trial, and ended, starting nothing.
            check(not os.path.exists(road.marker_path), f"no window after {what}")
        check_equal(os.readlink(road.installed_folder), installed_link, f"the install path after {what}")

        ended.delete()
        road.session = road.driver.new_session(road.exe)
        road.start_page()
        message = (f"The update to {update_server.NEW_VERSION} was closed before it had started; {APP_VERSION} is "
                   "still installed.") if kind == "closed" else \
            f"The update to {update_server.NEW_VERSION} could not start on this computer; {APP_VERSION} is running again."
        footer = road.wait_for_footer(lambda f: f["state"] == message, f"to say what became of {what}",
                                      timeout=ACTION_TIMEOUT)
        check_equal(footer["tooltip"], f"{message} ({said})\nClick to try the update again.",
                    f"the footer's tooltip after {what}")
        road.screenshot(f"{road.scenario}-{n}")
    beside = os.path.dirname(road.installed_folder)
    check_equal(sorted(os.listdir(beside)), ["kelvors-mods", installed_link], "only the install path and its build")


def scenario_app_update_bad_signature(road):
    road.start_page()
    before = tree_of(road.installed_folder)
    road.wait_for_footer(lambda f: f["state"] == f"Update available: {update_server.NEW_VERSION}",
                         "to offer the update", timeout=ACTION_TIMEOUT)
    earlier = road.notice()
    road.click_css("#app-update")
    question_dialog.press_button("Update and restart", road.env, timeout=UI_TIMEOUT)
    notice = road.wait_for_notice("error", replacing=earlier, timeout=ACTION_TIMEOUT)
    check("The update could not be installed: The signature verification failed" in notice["text"],
          f"the message says why: {notice}")
    footer = road.wait_for_footer(lambda f: f["button"] and not f["button"]["disabled"], "to offer it again")
    check_equal(footer["state"], f"Update available: {update_server.NEW_VERSION}", "the footer's state")
    check_equal(tree_of(road.installed_folder), before, "the installed folder")
    check_equal(sorted(os.listdir(os.path.dirname(road.installed_folder))), ["kelvors-mods", f"kelvors-mods-{APP_VERSION}"],
                "nothing unpacked beside the installed folder")
    check(os.path.isfile(road.marker_path), "running.marker is back for the running build")


def tree_of(folder):
    tree = {}
    for top, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return tree


def run_selftest(exe, output):
    """The command-line self-test against the fixture server: one mod with seed files and a Python
    companion among the sample mods. Its report must match line for line, byte for byte."""
    import subprocess
    root = tempfile.mkdtemp(prefix="km-e2e-selftest-")
    server = None
    try:
        home = os.path.join(root, "home")
        temp = os.path.join(root, "tmp")
        os.makedirs(home)
        os.makedirs(temp)
        flavor = game_folder.make_game_folder(home)
        port = free_port()
        mods = download_server.sample_mods() + [download_server.companion_mod(port, max_life=120)]
        server = download_server.DownloadServer(mods=mods, time_limit=300).start()
        report_path = os.path.join(root, "report.txt")
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELVORS_MODS_")}
        env.update({"HOME": home, "TMPDIR": temp})
        result = subprocess.run([exe, "--selftest", report_path, server.catalog_url], env=env, cwd=root,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        page = f"http://127.0.0.1:{port}"
        expected = "".join(line + "\n" for line in [
            f"kelvors-mods selftest {APP_VERSION} on linux-x86_64",
            f"info game folder found: {flavor}",
            "ok   resolve the picked World of Warcraft folder",
            f"ok   read the catalog {server.catalog_url}",
            'ok   kelvors-quorral: install Stable 1.0.0 (sha256 checked), TOC reads Some("1.0.0")',
            'ok   kelvors-ledger: install Stable 2.3.0 (sha256 checked), TOC reads Some("2.3.0")',
            'ok   kelvors-compass: install Stable 0.9.1 (sha256 checked), TOC reads Some("0.9.1")',
            'ok   kelvors-waypoints: install Stable 1.0.0 (sha256 checked), TOC reads Some("1.0.0")',
            "ok   kelvors-waypoints: seed files in place (1 of 1)",
            f"ok   kelvors-waypoints: companion {download_server.COMPANION_VERSION} unpacked (Python)",
            f"ok   kelvors-waypoints: companion started and answered at {page}",
            "ok   kelvors-waypoints: companion stopped",
            "PASS",
        ])
        printed = result.stdout.decode("utf-8", "replace")
        with open(os.path.join(output, "selftest-report.txt"), "w", encoding="utf-8") as f:
            f.write(printed)
        check_equal(printed, expected, "the printed report")
        with open(report_path, encoding="utf-8") as f:
            check_equal(f.read(), expected, "the report file")
        check_equal(result.returncode, 0, "the self-test's exit code")
        check_equal(os.listdir(temp), [], "what the self-test left in the temporary folder")
        check_equal(os.listdir(game_folder.addons_dir(flavor)), [], "the real game folder's AddOns")
    finally:
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


SCENARIOS = {
    "first_start": scenario_first_start,
    "first_start_wine": scenario_first_start_wine,
    "install": scenario_install,
    "update": scenario_update,
    "rollback_remove": scenario_rollback_remove,
    "bad_checksum": scenario_bad_checksum,
    "offline": scenario_offline,
    "close": scenario_close,
    "companion": scenario_companion,
    "companion_crash": scenario_companion_crash,
    "bugs_send": scenario_bugs_send,
    "bugs_busy": scenario_bugs_busy,
    "crash_send": scenario_crash_send,
    "crash_dismiss": scenario_crash_dismiss,
    "problem_report": scenario_problem_report,
    "folder_moved": scenario_folder_moved,
    "report_draft": scenario_report_draft,
    "app_update": scenario_app_update,
    "app_update_bad_signature": scenario_app_update_bad_signature,
    "app_update_rolled_back": scenario_app_update_rolled_back,
    "app_update_failed_later": scenario_app_update_failed_later,
}

WORLDS = {
    "first_start_wine": World(game_install=game_folder.WINE_PREFIX_INSTALL),
    "companion": World(companion=True),
    "companion_crash": World(companion=True),
    "bugs_send": World(bug_reports=True),
    "bugs_busy": World(bug_reports=True),
    "crash_send": World(crash_text=CRASH_TEXT),
    "crash_dismiss": World(crash_text=CRASH_TEXT),
    "app_update": World(update_server="good", installed_copy=True),
    "app_update_bad_signature": World(update_server="bad_signature", installed_copy=True),
    "app_update_rolled_back": World(update_server="good", installed_copy=True),
    "app_update_failed_later": World(update_server="good", installed_copy=True),
}

# Scenarios that end the application themselves, so the road takes no last screenshot.
ENDS_THE_APPLICATION = ("close", "companion", "app_update")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the built kelvors-mods executable")
    parser.add_argument("--output", required=True, help="folder for screenshots and logs")
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS) + ["selftest"])
    parser.add_argument("--signing-key", help="the minisign secret key whose public half the test build "
                        "carries (the update scenarios)")
    parser.add_argument("--tls-dir", help="the update server's certificate and key, signed by the "
                        "authority the test build trusts (the update scenarios)")
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    if args.exe:
        args.exe = os.path.abspath(args.exe)
    if not args.exe or not os.access(args.exe, os.X_OK):
        print(f"FAIL {args.scenario}: the application is not built (no executable at {args.exe!r}; "
              "src/main.cpp and the window shell make it)", file=sys.stderr)
        return 1
    started = time.monotonic()
    limit_scenario(SCENARIO_LIMIT)
    try:
        if args.scenario == "selftest":
            run_selftest(args.exe, args.output)
        else:
            with Road(args.exe, args.output, args.scenario, WORLDS.get(args.scenario),
                      args.signing_key, args.tls_dir) as road:
                SCENARIOS[args.scenario](road)
                if args.scenario not in ENDS_THE_APPLICATION:
                    road.screenshot()
    except Exception as e:
        traceback.print_exc()
        print(f"FAIL {args.scenario}: {e}", file=sys.stderr)
        return 1
    print(f"PASS {args.scenario} ({time.monotonic() - started:.1f} s); screenshot in {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
