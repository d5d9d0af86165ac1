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
from webdriver import SessionBus, VirtualDisplay, WebDriver, WebDriverError, wait_until  # noqa: E402

DATA_DIR_PARTS = ("Library", "Application Support", "com.kelvorsmods.app")
APP_VERSION = "0.1.23"
QUORRAL = "kelvors-quorral"      # not installed at first
LEDGER = "kelvors-ledger"        # installed at 2.2.0, the server offers 2.3.0
COMPASS = "kelvors-compass"      # installed at the version the server offers
UI_TIMEOUT = 30
ACTION_TIMEOUT = 60
SCENARIO_LIMIT = 240  # seconds; the CTest time-out is 300


class ScenarioFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise ScenarioFailure(f"{what}: expected {expected!r}, got {actual!r}")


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


class Road:
    """One scenario's world: HOME, game folder, download server, display, driver, window."""

    def __init__(self, exe, output, scenario):
        self.exe = exe
        self.output = output
        self.scenario = scenario
        self.root = tempfile.mkdtemp(prefix=f"km-e2e-{scenario}-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.flavor = game_folder.make_game_folder(self.home)
        self.addons = game_folder.addons_dir(self.flavor)
        game_folder.install_sample_addons(self.flavor)
        self.data_dir = os.path.join(self.home, *DATA_DIR_PARTS)
        self.server = None
        self.display = None
        self.driver = None
        self.session = None
        self.env = None
        self.bus = None

    # -- set-up and tear-down -----------------------------------------------------------------------
    def __enter__(self):
        self.server = download_server.DownloadServer(time_limit=900).start()
        self.write_first_start_settings()
        self.display = VirtualDisplay().__enter__()
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "KELVORS_MODS_CATALOG", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "HOME": self.home,
            "DISPLAY": self.display.display,
            "KELVORS_MODS_CATALOG": self.server.catalog_url,
            "KELVORS_MODS_BUG_API": self.server.url + "/nowhere",
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        env.pop("NO_AT_BRIDGE", None)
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
                    "auto_send_bugs": False, "bug_api": nowhere, "app_update_base": nowhere,
                    "optional_off": {}, "notify_updates": True, "notified": {}}
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2)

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
            if self.server:
                self.server.stop()
            if self.bus:
                self.bus.__exit__(None, None, None)
            if exc_type is None:
                shutil.rmtree(self.root, ignore_errors=True)
            else:
                print(f"kept the scenario's HOME for a look: {self.home}", file=sys.stderr)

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
        with open(os.path.join(self.data_dir, "settings.json"), encoding="utf-8") as f:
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
                self.session.click(wait_until(enabled_button, UI_TIMEOUT,
                                              what=f"{mod_id}'s button {text!r}"))
                return True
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

    # -- shared steps -------------------------------------------------------------------------------
    def start_page(self):
        return self.wait_for_cards([QUORRAL, LEDGER, COMPASS])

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


# -- the seven scenarios ----------------------------------------------------------------------------
def scenario_first_start(road):
    cards = road.start_page()
    # The game folder was adopted and saved.
    check_equal(road.settings().get("game_dir"), road.flavor, "settings.json game_dir")
    game_bar = road.session.execute("return document.getElementById('game').innerText;")
    check("VoD Ezuvove" in game_bar and road.flavor in game_bar,
          f"the game folder bar names VoD Ezuvove and the folder: {game_bar!r}")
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


SCENARIOS = {
    "first_start": scenario_first_start,
    "install": scenario_install,
    "update": scenario_update,
    "rollback_remove": scenario_rollback_remove,
    "bad_checksum": scenario_bad_checksum,
    "offline": scenario_offline,
    "close": scenario_close,
}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the built kelvors-mods executable")
    parser.add_argument("--output", required=True, help="folder for screenshots and logs")
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    if not args.exe or not os.access(args.exe, os.X_OK):
        print(f"FAIL {args.scenario}: the application is not built (no executable at {args.exe!r}; "
              "src/main.cpp and the window shell make it)", file=sys.stderr)
        return 1
    started = time.monotonic()
    # End well inside the test runner's time-out, so the clean-up below still runs.
    def out_of_time(signum, frame):
        raise TimeoutError(f"the scenario ran out of its {SCENARIO_LIMIT} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit("stopped by SIGTERM"))
    signal.alarm(SCENARIO_LIMIT)
    try:
        with Road(args.exe, args.output, args.scenario) as road:
            SCENARIOS[args.scenario](road)
            if args.scenario != "close":
                road.screenshot()
    except Exception as e:
        traceback.print_exc()
        print(f"FAIL {args.scenario}: {e}", file=sys.stderr)
        return 1
    print(f"PASS {args.scenario} ({time.monotonic() - started:.1f} s); screenshot in {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
