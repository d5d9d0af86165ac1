#!/usr/bin/env python3
"""One program per player, with the real executable under a virtual display:

    single_copy.py --exe build/src/kelvors-mods --output test-output/e2e --bus    (or --no-bus)

With a private session bus, or with one that cannot be reached: twenty second starts while the
first window is open each end with status 0 (with the bus the window is brought forward, taking
the input focus, and nothing is said; without it one sentence says that the program already runs), leave
running.marker naming the first copy, write no unclean-exit.txt and change no byte in the data
folder or AddOns, and the first window still answers; the self-test runs beside it (with the bus)
and changes nothing either. After a kill -9 of the first copy the next start opens its window at
once and offers the crash it noticed; then two starts at once leave one window program, which
ends normally on SIGTERM.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import game_folder  # noqa: E402
from scenario import ScenarioFailure, check, check_equal, limit_scenario, tree_of  # noqa: E402
from webdriver import SessionBus, VirtualDisplay, WebDriver, free_port, spawn, stop, wait_until  # noqa: E402

# A first start's places: the settings in the XDG config home, everything else in the data home.
DATA_DIR_PARTS = (".local", "share", "com.kelvorsmods.app")
SETTINGS_DIR_PARTS = (".config", "com.kelvorsmods.app")
ALREADY_RUNNING = "Kelvor's Mods is already running, and its window is open.\n"
SECOND_STARTS = 20
SECOND_START_LIMIT = 30  # seconds; a second start ends at once, this only bounds a hang
UI_TIMEOUT = 60
SCENARIO_LIMIT = 240  # seconds; the CTest time-out is 300


def pid_running(pid):
    """True while the process exists and is no zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Player:
    """One HOME with a game folder and two installed mods, a virtual display and a session bus
    (or an address where none answers)."""

    def __init__(self, exe, output, bus):
        self.exe = exe
        self.output = output
        self.with_bus = bus
        self.root = tempfile.mkdtemp(prefix="km-e2e-single-")
        self.home = os.path.join(self.root, "home")
        self.data_dir = os.path.join(self.home, *DATA_DIR_PARTS)
        self.settings_dir = os.path.join(self.home, *SETTINGS_DIR_PARTS)
        self.flavor = game_folder.make_game_folder(self.home)
        game_folder.install_sample_addons(self.flavor)
        self.addons = game_folder.addons_dir(self.flavor)
        dead = f"http://127.0.0.1:{free_port()}"
        settings = {"game_dir": self.flavor, "catalog_url": dead + "/catalog.json", "beta": False,
                    "auto_send_bugs": False, "bug_api": dead, "app_update_base": dead,
                    "optional_off": {}, "notify_updates": True, "notified": {}}
        os.makedirs(self.settings_dir)
        with open(os.path.join(self.settings_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2)
        self.dead = dead
        self.display = None
        self.bus = None
        self.env = None
        self.driver = None
        self.session = None
        self.processes = []

    def __enter__(self):
        self.display = VirtualDisplay().__enter__()
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_STARTUP_ID")
               and not k.startswith("KELVORS_MODS_")}
        env.update({
            "HOME": self.home,
            "DISPLAY": self.display.display,
            "KELVORS_MODS_CATALOG": self.dead + "/catalog.json",
            "KELVORS_MODS_BUG_API": self.dead,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
            "TMPDIR": os.path.join(self.root, "tmp"),
        })
        os.makedirs(env["TMPDIR"])
        if self.with_bus:
            self.bus = SessionBus(env).__enter__()
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        else:
            # An address where no bus answers: GLib starts none of its own for it.
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        self.env = env
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.close_driver()
            for process in self.processes:
                stop(process)
        finally:
            if self.display:
                self.display.__exit__(None, None, None)
            if self.bus:
                self.bus.__exit__(None, None, None)
            if exc_type is None:
                shutil.rmtree(self.root, ignore_errors=True)
            else:
                print(f"kept the player's HOME for a look: {self.home}", file=sys.stderr)

    @property
    def marker_path(self):
        return os.path.join(self.data_dir, "running.marker")

    def marker(self):
        try:
            with open(self.marker_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def marker_pid(self):
        text = self.marker()
        return int(text.rsplit(" pid ", 1)[1]) if text else None

    def focused_window(self):
        """The X input focus: ("pid", its process id and application id) when it is on a window,
        else xdpyinfo's word for it (under Xvfb, with no window manager, "PointerRoot")."""
        info = subprocess.run(["xdpyinfo"], env=self.env, capture_output=True, text=True, timeout=30).stdout
        focus = next(line for line in info.splitlines() if line.startswith("focus:")).split()
        if focus[1] != "window":
            return focus[1]
        window = focus[2].rstrip(",")
        props = subprocess.run(["xprop", "-id", window, "_NET_WM_PID", "_GTK_APPLICATION_ID"], env=self.env,
                               capture_output=True, text=True, timeout=30).stdout
        values = dict(line.split(" = ", 1) for line in props.splitlines() if " = " in line)
        return ("pid", values.get("_NET_WM_PID(CARDINAL)"), values.get("_GTK_APPLICATION_ID(UTF8_STRING)"))

    def snapshot(self):
        return {"data folder": tree_of(self.data_dir), "settings folder": tree_of(self.settings_dir),
                "AddOns": tree_of(self.addons)}

    # -- the window under WebKitWebDriver ------------------------------------------------------------
    def open_window(self, name):
        self.close_driver()
        self.driver = WebDriver(self.env, log_path=os.path.join(self.output, f"single-copy-{name}.log")).__enter__()
        self.session = self.driver.new_session(self.exe)
        check_equal(self.answer(), ("ok", True), "the window's first answer")
        pid = wait_until(self.marker_pid, UI_TIMEOUT, what="running.marker")
        check(pid_running(pid), f"the process running.marker names ({pid}) runs")
        return pid

    def answer(self):
        """A command through the page's bridge, as the page makes it: ("ok", true) when the window
        answers."""
        script = ("const done = arguments[arguments.length - 1];"
                  "kmShell.call('game_info', {}).then(v => done(['ok', v !== null && typeof v === 'object']),"
                  " e => done(['err', String(e)]));")
        return tuple(self.session.execute_async(script, timeout=UI_TIMEOUT))

    def close_driver(self):
        if self.session is not None:
            self.session.delete()
            self.session = None
        if self.driver is not None:
            self.driver.__exit__(None, None, None)
            self.driver = None

    # -- plain starts, as a menu entry or a double-click starts the program ---------------------------
    def start(self, *args):
        process = spawn([self.exe, *args], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def second_start(self):
        """A start while a copy runs: answers its exit status, its standard output and error."""
        started = time.monotonic()
        process = self.start()
        try:
            out, err = process.communicate(timeout=SECOND_START_LIMIT)
        except subprocess.TimeoutExpired:
            stop(process)
            raise ScenarioFailure(f"a second start still ran after {SECOND_START_LIMIT} s") from None
        return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), \
            time.monotonic() - started


def second_starts_change_nothing(player, first_pid):
    expected_error = "" if player.with_bus else ALREADY_RUNNING
    marker = player.marker()
    check_equal(marker, f"0.1.23 pid {first_pid}", "running.marker of the first window")
    before = player.snapshot()
    # Nothing has the focus yet under a display with no window manager; the window brought forward
    # takes it (GTK sets the X input focus itself there).
    check_equal(player.focused_window(), "PointerRoot", "the X input focus before the second starts")
    forward = ("pid", str(first_pid), '"com.kelvorsmods.app"')
    slowest = 0.0
    for n in range(1, SECOND_STARTS + 1):
        status, out, err, took = player.second_start()
        slowest = max(slowest, took)
        what = f"second start {n} of {SECOND_STARTS}"
        check_equal((status, out, err), (0, "", expected_error), f"{what}: status, output and error")
        if player.with_bus:
            focused = wait_until(lambda: player.focused_window() == forward and forward, UI_TIMEOUT,
                                 what="the first window to be brought forward")
            check_equal(focused, forward, f"{what}: the window with the X input focus")
        check_equal(player.marker(), marker, f"{what}: running.marker")
        check(not os.path.exists(os.path.join(player.data_dir, "unclean-exit.txt")), f"{what}: no unclean-exit.txt")
        check(not os.path.exists(os.path.join(player.data_dir, "last-crash.txt")), f"{what}: no last-crash.txt")
        check_equal(player.snapshot(), before, f"{what}: the data folder and AddOns")
    print(f"{SECOND_STARTS} of {SECOND_STARTS} second starts ended with status 0 and changed nothing "
          f"(the slowest took {slowest:.1f} s)")
    check(pid_running(first_pid), "the first window's process still runs")
    check_equal(player.answer(), ("ok", True), "the first window's answer after the second starts")


def selftest_beside_the_window(player):
    """The self-test works in its own temporary tree: it runs beside the open window (here against
    an address where no catalog answers, so it reports a failure) and changes nothing of the player's."""
    before = player.snapshot()
    marker = player.marker()
    report = os.path.join(player.root, "selftest-report.txt")
    process = player.start("--selftest", report, player.dead + "/catalog.json")
    out, err = process.communicate(timeout=120)
    check_equal(process.returncode, 1, "the self-test's exit code (its catalog does not answer)")
    with open(report, encoding="utf-8") as f:
        lines = f.read().splitlines()
    check_equal(lines[0], "kelvors-mods selftest 0.1.23 on linux-x86_64", "the self-test report's first line")
    check_equal(lines[-1], "FAILED 1 step(s)", "the self-test report's last line")
    check_equal(player.marker(), marker, "running.marker after the self-test")
    check_equal(player.snapshot(), before, "the data folder and AddOns after the self-test")
    check_equal(os.listdir(player.env["TMPDIR"]), [], "what the self-test left in the temporary folder")


def kill_then_start(player, first_pid):
    first_marker = player.marker()
    os.kill(first_pid, signal.SIGKILL)
    wait_until(lambda: not pid_running(first_pid), 30, what="the first copy to end")
    player.close_driver()
    next_pid = player.open_window("after-kill")
    check(next_pid != first_pid, "the next start is a process of its own")
    # The killed copy's end is noticed and offered until answered.
    with open(os.path.join(player.data_dir, "unclean-exit.txt"), encoding="utf-8") as f:
        check_equal(f.read(), first_marker, "unclean-exit.txt after the kill")
    check_equal(player.answer(), ("ok", True), "the window of the start after the kill")
    return next_pid


def two_starts_at_once(player):
    before_marker_gone = wait_until(lambda: player.marker() is None, UI_TIMEOUT,
                                    what="running.marker to go with the closed window")
    check(before_marker_gone, "no running.marker once the window is closed")
    first, second = player.start(), player.start()
    ended = wait_until(lambda: [p for p in (first, second) if p.poll() is not None], SECOND_START_LIMIT,
                       what="one of two starts at once to end")
    check_equal(len(ended), 1, "starts at once that ended")
    out, err = ended[0].communicate()
    check_equal((ended[0].returncode, out.decode(), err.decode() in ("", ALREADY_RUNNING)), (0, "", True),
                "the start that handed over")
    running = first if ended[0] is second else second
    pid = wait_until(player.marker_pid, UI_TIMEOUT, what="running.marker of the window program")
    check_equal(pid, running.pid, "the process running.marker names")
    status, out, err, _ = player.second_start()
    check_equal((status, out, err), (0, "", "" if player.with_bus else ALREADY_RUNNING), "a third start")
    running.send_signal(signal.SIGTERM)
    running.communicate(timeout=60)
    check_equal(running.returncode, 0, "the window program's status after SIGTERM")
    check_equal(player.marker(), None, "running.marker after the normal quit")
    check(not pid_running(running.pid), "the window program has ended")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the built kelvors-mods executable")
    parser.add_argument("--output", required=True, help="folder for the drivers' logs")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--bus", dest="bus", action="store_true", help="with a private session bus")
    group.add_argument("--no-bus", dest="bus", action="store_false", help="with no session bus to reach")
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    exe = os.path.abspath(args.exe)
    name = "single_copy" + ("" if args.bus else "_no_bus")
    started = time.monotonic()
    limit_scenario(SCENARIO_LIMIT)
    try:
        with Player(exe, args.output, args.bus) as player:
            first_pid = player.open_window("first")
            second_starts_change_nothing(player, first_pid)
            if args.bus:
                selftest_beside_the_window(player)
                check_equal(player.answer(), ("ok", True), "the first window's answer after the self-test")
            next_pid = kill_then_start(player, first_pid)
            player.session.close_window()
            wait_until(lambda: not pid_running(next_pid), UI_TIMEOUT, what="the closed window's program to end")
            player.close_driver()
            two_starts_at_once(player)
    except Exception as e:
        traceback.print_exc()
        print(f"FAIL {name}: {e}", file=sys.stderr)
        return 1
    print(f"PASS {name} ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
