#!/usr/bin/env python3
"""One window program per player on every road, and a start that says what is wrong, with the real
executable under virtual displays:

    one_window.py --exe build/src/kelvors-mods --output test-output/e2e --bus [--no-lock-shim LIB]
    one_window.py --exe ... --output ... --no-bus [--no-lock-shim LIB]
    one_window.py --exe ... --output ... --as-root     (run as root: a start as root, then the player's)

Every case runs at the same time as the others, each with a display, a session bus (or an address
where none answers) and homes of its own, since most of what they do is wait for a window program
to start or end:

- different data folders: with the program's id held on the bus, starts that would use another data
  folder (a terminal's XDG_DATA_HOME, the defaults, the legacy folder moved away) hand over and
  change nothing;
- a copy that is ending (its window closed, a companion taking its 2 s to stop): a start meanwhile
  waits for it and becomes the window program;
- a lock that cannot be taken (a read-only data folder, instance.lock a link or a folder, a file
  system without locks): with the bus every second start hands over; without it the start says why
  it cannot run, or (no locks) the first copy goes on and its diagnostics say so;
- a folder the program cannot write: the message window's exact words, the same on the standard
  error, status 1, no crash recorded, nothing written;
- an operation whose write fails in the settings or data folder names that folder, not AddOns;
- the page's web process killed: the page is back with a line saying so, and killed again within a
  minute the window says so with WebKit's reason;
- Ctrl-C while a start waits to hand over to a frozen copy ends it at once.

With --as-root, run by root: a start as root (as with sudo and the player's HOME) leaves the data
folder root's, and the player's start (uid 65534) says so, with the command that mends it; once that
command has run, the player's start opens the window. A root start in the player's own folder leaves
root's files in it, named the same way.
"""

import argparse
import fcntl
import json
import os
import pwd
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import download_server  # noqa: E402
import game_folder  # noqa: E402
import question_dialog  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from scenario import ScenarioFailure, check, check_equal, limit_scenario, tree_of  # noqa: E402
from webdriver import SessionBus, VirtualDisplay, WebDriver, _end_with_parent, free_port, stop, wait_until  # noqa: E402
import x11_client  # noqa: E402

EXE = None
NO_LOCK_SHIM = None
APP_ID = "com.kelvorsmods.app"
DATA_PARTS = (".local", "share", APP_ID)
SETTINGS_PARTS = (".config", APP_ID)
LEGACY_PARTS = ("Library", "Application Support", APP_ID)
ALREADY_RUNNING = "Kelvor's Mods is already running, and its window is open.\n"
PAGE_RESTARTED = "The page stopped unexpectedly (its web process ended) and was loaded again."
PAGE_STOPPED_AGAIN = "The window's page stopped again."
PAGE_STOPPED_AGAIN_DETAILS = (
    "Its web process ended twice within a minute (WebKit says: the web process crashed). Load the page again; if "
    "it keeps stopping, quit Kelvor's Mods and start it again, and send a problem report if that does not help.")
NO_GAME_FOUND = "No VoD Ezuvove install was found in the usual places."
START_LIMIT = 60  # seconds for a window program to come up on a loaded two-core machine
HAND_OVER_LIMIT = 30  # a start that hands over ends at once; this only bounds a hang
SCENARIO_LIMIT = 270  # seconds; the CTest time-out is 300
PLAYER = 65534  # the player of --as-root

# struct flock for F_OFD_GETLK: type, whence, start, length, pid.
FLOCK = "hhqqi4x"
F_WRLCK, F_UNLCK = 1, 2


# -- processes ---------------------------------------------------------------------------------------------
def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def pid_running(pid):
    """True while the process exists and is no zombie."""
    try:
        return proc_stat(pid)[0] != "Z"
    except OSError:
        return False


def children_of(pid):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if int(proc_stat(name)[1]) == pid:
                    found.append(int(name))
            except (OSError, IndexError):
                pass
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_processes_of(pid):
    return [child for child in children_of(pid) if command_name(child).startswith("WebKitWebProces")]


def program_processes(home):
    """The live processes of the executable started with HOME `home`."""
    found = []
    real = os.path.realpath(EXE)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{name}/exe")
            if exe.removesuffix(" (deleted)") != real or not pid_running(name):
                continue
            with open(f"/proc/{name}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if ("HOME=" + home).encode() in environ:
            found.append(int(name))
    return sorted(found)


def window_programs(home):
    """The window programs of `home`: the program's processes that show a page (a web process of
    their own). A start that hands over, or shows why it cannot run, never has one."""
    return [pid for pid in program_processes(home) if web_processes_of(pid)]


def window_mark_free(data_dir):
    """True once no copy holds the mark of an open window on the data folder's lock file."""
    try:
        fd = os.open(os.path.join(data_dir, "instance.lock"), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return True
    try:
        answer = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack(FLOCK, F_WRLCK, os.SEEK_SET, 0, 1, 0))
        return struct.unpack(FLOCK, answer)[0] == F_UNLCK
    finally:
        os.close(fd)


def crash_records(folder):
    return sorted(os.path.join(top, name) for top, _dirs, files in os.walk(folder) for name in files
                  if name == "last-crash.txt")


def ended(process, limit=HAND_OVER_LIMIT):
    """Waits for a start to end: its status, standard output and standard error."""
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        stop(process)
        raise ScenarioFailure(f"a start still ran after {limit} s "
                              f"(window programs of its home: {window_programs(process.home)})") from None
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


# -- a desk: a display, a bus (or none) and the homes of one case ----------------------------------------------
class Desk:
    def __init__(self, name, bus, player=None):
        self.name = name
        self.with_bus = bus
        self.player = player  # a uid the player's processes run as (--as-root); None: this process's own
        self.root = tempfile.mkdtemp(prefix=f"km-e2e-one-{name}-")
        os.chmod(self.root, 0o755)
        self.display = None
        self.bus = None
        self.bus_address = None
        self.runtime = os.path.join(self.root, "runtime")
        self.processes = []
        self.drivers = []
        self.servers = []
        self.dead = f"http://127.0.0.1:{free_port()}"

    def as_player(self):
        if self.player is None:
            return {}
        return {"user": self.player, "group": self.player, "extra_groups": []}

    def give_to_player(self, path):
        if self.player is not None:
            for top, dirs, files in os.walk(path):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.lchown(name, self.player, self.player)

    def __enter__(self):
        self.display = VirtualDisplay().__enter__()
        os.makedirs(self.runtime, mode=0o700)
        self.give_to_player(self.runtime)
        if self.with_bus:
            self.bus = SessionBus(self.base_env(self.root), **self.as_player()).__enter__()
            self.bus_address = self.bus.address
        return self

    def __exit__(self, exc_type, exc, tb):
        for driver in self.drivers:
            try:
                driver.__exit__(None, None, None)
            except Exception:
                pass
        for process in self.processes:
            stop(process)
        for server in self.servers:
            server.stop()
        if self.bus:
            self.bus.__exit__(None, None, None)
        self.display.__exit__(None, None, None)
        if exc_type is None:
            subprocess.run(["chmod", "-R", "u+rwX", self.root], capture_output=True)
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print(f"kept the homes of {self.name} for a look: {self.root}", file=sys.stderr)

    def base_env(self, home, **changes):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": os.environ.get("LANG", "C.UTF-8"), "HOME": home,
               "DISPLAY": self.display.display if self.display else "", "XDG_RUNTIME_DIR": self.runtime,
               "GDK_BACKEND": "x11", "LIBGL_ALWAYS_SOFTWARE": "1", "TMPDIR": os.path.join(self.root, "tmp"),
               "KELVORS_MODS_CATALOG": self.dead + "/catalog.json", "KELVORS_MODS_BUG_API": self.dead}
        if self.with_bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address or ""
        else:
            # An address where no bus answers: GLib starts none of its own for it.
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
            env["NO_AT_BRIDGE"] = "1"
        for key, value in changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def home(self, name, settings_parts=SETTINGS_PARTS, catalog=None):
        """A player's home with settings that send every address to a closed port (or `catalog`)."""
        home = os.path.join(self.root, name)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        if settings_parts is not None:
            write_settings(os.path.join(home, *settings_parts), self.dead, catalog)
        self.give_to_player(self.root)
        return home

    def start(self, env, *args, preexec=None, user="player"):
        as_user = self.as_player() if user == "player" else {}

        def before():
            _end_with_parent()
            if preexec is not None:
                preexec()

        process = subprocess.Popen([EXE, *args], env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=before, **as_user)
        process.home = env["HOME"]
        self.processes.append(process)
        return process

    def window_program(self, env, what, **kwargs):
        """A start that becomes the window program of its home."""
        process = self.start(env, **kwargs)
        wait_until(lambda: window_programs(env["HOME"]) == [process.pid] or process.poll() is not None,
                   START_LIMIT, what=f"{what} to show its window")
        if process.poll() is not None:
            status, out, err = ended(process)
            raise ScenarioFailure(f"{what} ended with {status}: {out!r} {err!r}")
        return process

    def quit(self, process, what):
        """A normal quit (as a logout sends): status 0, nothing said."""
        process.send_signal(signal.SIGTERM)
        check_equal(ended(process, START_LIMIT), (0, "", ""), f"{what} after SIGTERM")

    def driven(self, env, what):
        """The window program under WebKitWebDriver: its session and process id."""
        driver = WebDriver(env, log_path=os.path.join(OUTPUT, f"one-window-{self.name}.log")).__enter__()
        self.drivers.append(driver)
        session = driver.new_session(EXE)
        check_equal(call(session, "game_info")[0], "ok", f"{what}: the window's first answer")
        pid = wait_until(lambda: window_programs(env["HOME"]), START_LIMIT, what=f"{what} to show its window")[0]
        return session, pid

    def bus_connection_of(self, pid, env):
        """True once the process `pid` has a connection of its own on the session bus."""
        def bus_call(method, *args):
            return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args], env=env,
                                  capture_output=True, text=True, timeout=30, **self.as_player()).stdout
        names = [line.split('"')[1] for line in bus_call("ListNames").splitlines() if '":' in line]
        for name in names:
            if name.startswith(":") and f"uint32 {pid}" in bus_call("GetConnectionUnixProcessID", f"string:{name}"):
                return True
        return False


def write_settings(folder, dead, catalog=None):
    os.makedirs(folder, exist_ok=True)
    settings = {"game_dir": None, "catalog_url": catalog or dead + "/catalog.json", "beta": False,
                "auto_send_bugs": False, "bug_api": dead, "app_update_base": dead, "optional_off": {},
                "notify_updates": True, "notified": {}}
    with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2)


def call(session, command, args=None):
    """A command through the page's bridge, as the page makes it: ("ok", value) or ("err", text)."""
    script = ("const done = arguments[arguments.length - 1];"
              "kmShell.call(arguments[0], arguments[1]).then(v => done(['ok', v]), e => done(['err', String(e)]));")
    return tuple(session.execute_async(script, command, args or {}, timeout=120))


def folder_message(headline, *paragraphs):
    return headline + "\n" + "\n".join(paragraphs) + "\nThen start Kelvor's Mods again.\n"


def quoted(path):
    """A path as a command in the program's words quotes it for the shell: in single quotes."""
    return "'" + path.replace("'", "'\\''") + "'"


def read_only_words(subject, path):
    return (f"{subject} is read-only for you (mode 0555). To make it writable, run this in a terminal:\n"
            f"  chmod -R u+rwX {quoted(path)}")


def lock_file_words(data, what):
    lock = os.path.join(data, "instance.lock")
    return (f"The data folder {data} holds {lock}, which is {what}, not a file. Remove it (the app makes it again "
            f"as a file) by running this in a terminal:\n  rm -r {quoted(lock)}")


DATA_HEADLINE = "Kelvor's Mods can't start: it can't write to its data folder."
BOTH_HEADLINE = "Kelvor's Mods can't start: it can't write to its data and settings folders."


# -- 1: starts that would use another data folder -------------------------------------------------------------
def case_different_data_folders(desk):
    home = desk.home("folders", settings_parts=("xdg-config", APP_ID))
    first_env = desk.base_env(home, XDG_CONFIG_HOME=os.path.join(home, "xdg-config"),
                              XDG_DATA_HOME=os.path.join(home, "xdg-data"))
    first = desk.window_program(first_env, "the first copy")
    starts = 0

    def second_start_hands_over(env, what):
        nonlocal starts
        before = tree_of(home)
        check_equal(ended(desk.start(env)), (0, "", ""), f"{what}: status, output and error")
        check_equal(tree_of(home), before, f"{what}: the home (no folder made, nothing changed)")
        check_equal(window_programs(home), [first.pid], f"{what}: the window programs")
        starts += 1

    for n in range(1, 5):
        terminal = os.path.join(home, f"terminal-{n}")
        second_start_hands_over(desk.base_env(home, XDG_CONFIG_HOME=os.path.join(terminal, "config"),
                                              XDG_DATA_HOME=os.path.join(terminal, "data")),
                                f"a start from a terminal with XDG folders of its own ({n})")
    second_start_hands_over(desk.base_env(home), "a start with the XDG defaults")
    desk.quit(first, "the first copy")

    # A home of an earlier build's folder, which goes away while its copy runs: the next start
    # would use the XDG folders.
    write_settings(os.path.join(home, *LEGACY_PARTS), desk.dead)
    desk.give_to_player(home)
    first = desk.window_program(desk.base_env(home), "the copy on the legacy folder")
    for n in range(1, 6):
        os.rename(os.path.join(home, "Library"), os.path.join(home, "Library.away"))
        try:
            second_start_hands_over(desk.base_env(home), f"a start once the legacy folder has gone ({n})")
        finally:
            os.rename(os.path.join(home, "Library.away"), os.path.join(home, "Library"))
    desk.quit(first, "the copy on the legacy folder")
    return f"{starts} of {starts} starts that would use another data folder handed over; one window program"


# -- 2: a start while the first copy ends ------------------------------------------------------------------------
def case_ending_copy(desk, rounds=3):
    port = free_port()
    mod = download_server.companion_mod(port, max_life=240)
    # The companion takes its 2 s to stop: it ignores SIGTERM until the exit handling kills it.
    mod["companion"]["args"].append("--ignore-term")
    server = DownloadServer(mods=[mod], time_limit=SCENARIO_LIMIT).start()
    desk.servers.append(server)
    home = desk.home("ending", catalog=server.catalog_url)
    data = os.path.join(home, *DATA_PARTS)
    install = os.path.join(data, "companion", mod["id"])
    shutil.copytree(os.path.join(HERE, "..", "fixtures", "fake_companion"), install)
    with open(os.path.join(install, ".version"), "w", encoding="utf-8") as f:
        f.write(download_server.COMPANION_VERSION)
    desk.give_to_player(home)
    env = desk.base_env(home, KELVORS_MODS_CATALOG=server.catalog_url)
    for n in range(1, rounds + 1):
        what = f"round {n}"
        session, first = desk.driven(env, f"{what}: the first copy")
        check_equal(call(session, "load_catalog")[0], "ok", f"{what}: the catalog")
        status, started = call(session, "companion_start", {"id": mod["id"]})
        check(status == "ok" and started["running"], f"{what}: the companion started: {started}")
        with open(os.path.join(data, "companion", mod["id"] + ".pid"), encoding="utf-8") as f:
            companion = int(f.readline())
        # The window closes (a normal quit); the exit handling stops the companion.
        os.kill(first, signal.SIGTERM)
        wait_until(lambda: window_mark_free(data), START_LIMIT, what=f"{what}: the first copy's window to close")
        check(pid_running(first), f"{what}: the first copy still runs its exit handling")
        second = desk.start(env)
        wait_until(lambda: not pid_running(first), START_LIMIT, what=f"{what}: the first copy to end")
        wait_until(lambda: window_programs(home) == [second.pid] or second.poll() is not None, START_LIMIT,
                   what=f"{what}: the start to become the window program")
        if second.poll() is not None:
            raise ScenarioFailure(f"{what}: the start meanwhile ended: {ended(second)}")
        with open(os.path.join(data, "running.marker"), encoding="utf-8") as f:
            check_equal(f.read(), f"0.1.23 pid {second.pid}", f"{what}: running.marker")
        check(not pid_running(companion), f"{what}: the first copy's companion has ended")
        try:
            session.delete()
        except Exception:
            pass  # its program has ended
        desk.quit(second, f"{what}: the start that waited")
    return f"{rounds} of {rounds} starts while the first copy ended became the window program"


# -- 3: a lock that cannot be taken --------------------------------------------------------------------------------
def replace_lock(data, make):
    lock = os.path.join(data, "instance.lock")
    aside = lock + ".aside"
    os.rename(lock, aside)
    make(lock)
    return lambda: (shutil.rmtree(lock) if os.path.isdir(lock) and not os.path.islink(lock) else os.remove(lock),
                    os.rename(aside, lock))


def case_lock_not_taken(desk, rounds=3):
    lines = []
    conditions = ["a read-only data folder", "instance.lock a link", "instance.lock a folder"]
    if NO_LOCK_SHIM:
        conditions.append("a file system without locks")
    for index, condition in enumerate(conditions):
        home = desk.home(f"lock-{index}")
        data = os.path.join(home, *DATA_PARTS)
        no_locks = condition == "a file system without locks"
        env = desk.base_env(home, LD_PRELOAD=NO_LOCK_SHIM if no_locks else None)
        if no_locks:
            session, first_pid = desk.driven(env, f"{condition}: the first copy")
            first = None
            lock = "~/" + os.path.relpath(os.path.join(data, "instance.lock"), home)
            problem = f"could not lock {lock}: No locks available (os error 37); another copy of the app could " \
                      "start beside this one"
            line = (f"One window program: the session bus's id only ({problem})" if desk.with_bus else
                    f"One window program: NOT KEPT: {problem}, and no session bus")
            status, text = call(session, "diagnostics", {"appUpdate": None})
            check(status == "ok" and "\n" + line + "\n" in text, f"{condition}: the diagnostics say {line!r}: {text}")
            lines.append(f"{condition}: the first copy went on, and its diagnostics say so")
            if not desk.with_bus:
                continue  # with neither a lock nor a bus nothing can keep a second copy out
            restore = lambda: None  # noqa: E731
        else:
            first = desk.window_program(env, f"{condition}: the first copy")
            first_pid = first.pid
            if condition == "a read-only data folder":
                os.chmod(data, 0o555)
                restore = lambda: os.chmod(data, 0o755)  # noqa: E731
                expected = folder_message(DATA_HEADLINE, read_only_words(f"The data folder {data}", data))
            elif condition == "instance.lock a link":
                target = os.path.join(home, "elsewhere")
                open(target, "w").close()
                restore = replace_lock(data, lambda lock: os.symlink(target, lock))
                expected = folder_message(DATA_HEADLINE, lock_file_words(data, "a link"))
            else:
                restore = replace_lock(data, os.mkdir)
                expected = folder_message(DATA_HEADLINE, lock_file_words(data, "a folder"))
        try:
            for n in range(1, rounds + 1):
                what = f"{condition}, second start {n}"
                second = desk.start(env)
                if desk.with_bus:
                    check_equal(ended(second), (0, "", ""), f"{what}: status, output and error")
                else:
                    # It says why it cannot run, in a message window, which the player closes.
                    with x11_client.Display(desk.display.display) as x:
                        windows = wait_until(lambda: x.windows_of(second.pid) or second.poll() is not None,
                                             START_LIMIT, what=f"{what}: its message window")
                        check_equal(window_programs(home), [first_pid], f"{what}: the window programs with it open")
                        for window in windows if isinstance(windows, list) else []:
                            x.close_window(window)
                    check_equal(ended(second), (1, "", expected), f"{what}: status, output and error")
                check_equal(window_programs(home), [first_pid], f"{what}: the window programs")
        finally:
            restore()
        if first is not None:
            desk.quit(first, f"{condition}: the first copy")
        how = "handed over" if desk.with_bus else "said why they could not run"
        lines.append(f"{condition}: {rounds} of {rounds} second starts {how}; one window program")
    return "; ".join(lines)


# -- 4: a folder the program cannot write -------------------------------------------------------------------------
def userns_read_only_mount(path):
    """Before the exec of a start: `path` becomes an empty file system mounted read-only, in a user and
    mount namespace of the start's own (the player's uid mapped to itself)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()

    def mount():
        if libc.unshare(0x10000000 | 0x00020000) != 0:  # CLONE_NEWUSER | CLONE_NEWNS
            os._exit(97)
        for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{name}", "w") as f:
                f.write(text)
        if libc.mount(None, b"/", None, 0x4000 | 0x40000, None) != 0:  # MS_REC | MS_PRIVATE
            os._exit(98)
        if libc.mount(b"tmpfs", path.encode(), b"tmpfs", 1, None) != 0:  # MS_RDONLY
            os._exit(99)
    return mount


def user_namespaces_work():
    try:
        probe = subprocess.run(["unshare", "--user", "--map-current-user", "--mount", "true"], capture_output=True)
        return probe.returncode == 0
    except OSError:
        return False


def message_window(desk, env, what, expected_headline, expected_details, preexec=None, user="player"):
    """A start that cannot run: its message window's words (read and closed as the player would), the
    same on the standard error, status 1, and nothing written or recorded."""
    home = env["HOME"]
    before = tree_of(home)
    process = desk.start(env, preexec=preexec, user=user)
    shown = None
    deadline = time.monotonic() + START_LIMIT
    while shown is None and process.poll() is None and time.monotonic() < deadline:
        shown = question_dialog.press_once("Close", env, user=desk.player)
        if shown is None:
            time.sleep(0.3)
    if shown is None:
        raise ScenarioFailure(f"{what}: no message window ({ended(process)})")
    check_equal(shown, [expected_headline, expected_details], f"{what}: the message window's words")
    check_equal(ended(process), (1, "", expected_headline + "\n" + expected_details + "\n"),
                f"{what}: status, output and error")
    check_equal(tree_of(home), before, f"{what}: the home (nothing written)")
    check_equal(crash_records(home), [], f"{what}: crash records")
    check_equal(window_programs(home), [], f"{what}: window programs")


def case_folder_cannot_be_written(desk):
    user = pwd.getpwuid(os.geteuid() if desk.player is None else desk.player).pw_name
    again = "\nThen start Kelvor's Mods again."

    def cannot_be_made(data, parent_words):
        return f"The data folder {data} does not exist yet and cannot be made: {parent_words}{again}"

    def read_only(path, subject=None):
        return read_only_words(f"{subject} {path}" if subject else path, path)

    def data_of(base):
        return os.path.join(base, APP_ID)

    # Each row: its name, how its home is made (from the home's path), the XDG_DATA_HOME it starts
    # with (None: unset), the headline and the details the player reads.
    rows = [
        ("~/.local/share read-only", lambda h: os.makedirs(os.path.join(h, ".local/share"), 0o555), lambda h: None,
         DATA_HEADLINE,
         lambda h: cannot_be_made(data_of(os.path.join(h, ".local/share")),
                                  read_only(os.path.join(h, ".local/share")))),
        ("a read-only XDG_DATA_HOME", lambda h: os.makedirs(os.path.join(h, "xdg-data"), 0o555),
         lambda h: os.path.join(h, "xdg-data"), DATA_HEADLINE,
         lambda h: cannot_be_made(data_of(os.path.join(h, "xdg-data")), read_only(os.path.join(h, "xdg-data")))),
        ("a read-only data folder", lambda h: os.makedirs(os.path.join(h, *DATA_PARTS), 0o555), lambda h: None,
         DATA_HEADLINE, lambda h: read_only(os.path.join(h, *DATA_PARTS), "The data folder") + again),
        ("a file in the data folder's place",
         lambda h: (os.makedirs(os.path.join(h, *DATA_PARTS[:-1])), open(os.path.join(h, *DATA_PARTS), "w").close()),
         lambda h: None, DATA_HEADLINE,
         lambda h: f"The data folder {os.path.join(h, *DATA_PARTS)} is a file, not a folder. Move the file away or "
                   f"rename it.{again}"),
        ("a read-only settings folder", lambda h: os.makedirs(os.path.join(h, *SETTINGS_PARTS), 0o555),
         lambda h: None, "Kelvor's Mods can't start: it can't write to its settings folder.",
         lambda h: read_only(os.path.join(h, *SETTINGS_PARTS), "The settings folder") + again),
        ("the read-only folder of an earlier build", lambda h: os.makedirs(os.path.join(h, *LEGACY_PARTS), 0o555),
         lambda h: None, "Kelvor's Mods can't start: it can't write to its folder.",
         lambda h: read_only(os.path.join(h, *LEGACY_PARTS), "The app's folder") + again),
    ]
    if user != "root":
        rows.append(
            ("an XDG_DATA_HOME that belongs to root", lambda h: None, lambda h: "/usr/share", DATA_HEADLINE,
             lambda h: cannot_be_made(f"/usr/share/{APP_ID}",
                                      f"/usr/share belongs to root, not to you ({user}). A command run with sudo "
                                      f"leaves files so. To give them back to you, run this in a terminal:\n"
                                      f"  sudo chown -R {user}: '/usr/share'")))
    mounted = desk.player is None and user_namespaces_work()
    if mounted:
        rows.append(
            ("an XDG_DATA_HOME on a file system mounted read-only", lambda h: os.makedirs(os.path.join(h, "ro-data")),
             lambda h: os.path.join(h, "ro-data"), DATA_HEADLINE,
             lambda h: cannot_be_made(data_of(os.path.join(h, "ro-data")),
                                      f"{os.path.join(h, 'ro-data')} is on a file system mounted read-only. Mount it "
                                      "with write access, or set XDG_DATA_HOME to a folder you can write.")))
    for index, (name, arrange, xdg_data_home, headline, details) in enumerate(rows):
        home = desk.home(f"write-{index}", settings_parts=None)
        os.makedirs(home, exist_ok=True)
        arrange(home)
        desk.give_to_player(home)
        env = desk.base_env(home, XDG_DATA_HOME=xdg_data_home(home))
        mount = userns_read_only_mount(env["XDG_DATA_HOME"]) if "mounted read-only" in name else None
        message_window(desk, env, name, headline, details(home), preexec=mount)
    return (f"{len(rows)} of {len(rows)} starts in a folder they cannot write said why in a message window"
            + ("" if mounted else " (no user namespaces here: the read-only mount was left out)"))


# -- 5: an operation whose write fails in the app's folders ------------------------------------------------------
def case_folder_named_in_operations(desk):
    server = DownloadServer(mods=download_server.sample_mods(), time_limit=SCENARIO_LIMIT).start()
    desk.servers.append(server)
    home = desk.home("operations", catalog=server.catalog_url)
    flavor = game_folder.make_game_folder(home)
    other_flavor = game_folder.make_game_folder(home, install=game_folder.WINE_PREFIX_INSTALL)
    settings_dir = os.path.join(home, *SETTINGS_PARTS)
    data = os.path.join(home, *DATA_PARTS)
    desk.give_to_player(home)
    env = desk.base_env(home, KELVORS_MODS_CATALOG=server.catalog_url)
    session, pid = desk.driven(env, "the window program")
    wait_until(lambda: session.execute("return document.querySelectorAll('article.mod').length") >= 3, START_LIMIT,
               what="the mod cards")

    def named(subject, folder):
        return read_only_words(f"{subject} {folder}", folder) + "\nThen try again."

    check_equal(call(session, "set_game_dir", {"path": flavor, "force": False})[0], "ok", "the game folder")
    operations = 0
    os.chmod(settings_dir, 0o555)
    try:
        check_equal(call(session, "set_game_dir", {"path": other_flavor, "force": False}),
                    ("err", named("The settings folder", settings_dir)), "choosing the game folder")
        operations += 1
        # The Beta switch, as the player flips it: the message names the folder, not AddOns.
        session.click(session.find_css("#beta-on"))
        notice = wait_until(lambda: session.execute(
            "const n = document.querySelector('#notice');"
            "return n.classList.contains('hidden') ? '' : n.querySelector('.close + p').innerText"),
            START_LIMIT, what="the Beta switch's message")
        # The page shows the words as they came, in one paragraph.
        check_equal(notice.split(), named("The settings folder", settings_dir).split(), "the Beta switch's message")
        check("AddOns" not in notice, f"the Beta switch's message names no AddOns folder: {notice!r}")
        operations += 1
    finally:
        os.chmod(settings_dir, 0o755)
    os.chmod(data, 0o555)
    try:
        check_equal(call(session, "install_mod", {"id": download_server.sample_mods()[0]["id"]}),
                    ("err", named("The data folder", data)), "installing a mod")
        operations += 1
    finally:
        os.chmod(data, 0o755)
    check_equal(os.listdir(game_folder.addons_dir(flavor)), [], "AddOns after the refused install")
    session.delete()
    wait_until(lambda: not pid_running(pid), START_LIMIT, what="the window program to end")
    return f"{operations} of {operations} operations refused in the settings or data folder named that folder"


# -- 6: the page's web process ends ---------------------------------------------------------------------------------
def case_web_process_ends(desk):
    home = desk.home("web-process")
    env = desk.base_env(home)
    program = desk.window_program(env, "the window program")
    wait_until(lambda: question_dialog.shows_text(NO_GAME_FOUND, env), START_LIMIT, what="the page")
    took = []
    for n in (1, 2):
        web = web_processes_of(program.pid)
        check_equal(len(web), 1, f"kill {n}: web processes of the window program")
        os.kill(web[0], signal.SIGKILL)
        killed = time.monotonic()
        if n == 2:
            # Within a minute of the first end: the window says so, and loads the page once the
            # player has read it.
            question_dialog.press_button("Load the page again", env, timeout=START_LIMIT,
                                         expect_text=PAGE_STOPPED_AGAIN + "\n" + PAGE_STOPPED_AGAIN_DETAILS)
        # The page is back in a web process of its own, says what happened, and its commands are
        # answered (the game bar is drawn from the program's answer).
        wait_until(lambda: question_dialog.shows_text(PAGE_RESTARTED, env) and web_processes_of(program.pid)
                   and web_processes_of(program.pid) != web and question_dialog.shows_text(NO_GAME_FOUND, env),
                   START_LIMIT, what=f"kill {n}: the page to come back")
        took.append(time.monotonic() - killed)
        check(program.poll() is None, f"kill {n}: the window program still runs")
    desk.quit(program, "the window program")
    return (f"the page came back {took[0]:.1f} s after its web process was killed, and "
            f"{took[1]:.1f} s after a second kill (said in a message)")


# -- 7: Ctrl-C while a start waits to hand over --------------------------------------------------------------------
def case_quit_while_handing_over(desk):
    home = desk.home("quit")
    env = desk.base_env(home)
    first = desk.window_program(env, "the first copy")
    os.kill(first.pid, signal.SIGSTOP)  # frozen: it answers nothing
    try:
        second = desk.start(env)
        wait_until(lambda: desk.bus_connection_of(second.pid, env), HAND_OVER_LIMIT,
                   what="the second start to ask the frozen copy")
        second.send_signal(signal.SIGINT)
        # The request's own limit is 10 s; the quit ends the start well before it.
        try:
            status, out, err = second.wait(timeout=5), "", ""
        except subprocess.TimeoutExpired:
            raise ScenarioFailure("the start still waited 5 s after Ctrl-C") from None
        check_equal(status, -signal.SIGINT, "the start's end after Ctrl-C")
        check_equal(window_programs(home), [first.pid], "the window programs")
    finally:
        os.kill(first.pid, signal.SIGCONT)
    desk.quit(first, "the first copy")
    return "Ctrl-C ended a start waiting to hand over to a frozen copy at once"


# -- as root: a start as root, then the player's ------------------------------------------------------------------
def case_root_leftovers(desk):
    user = pwd.getpwuid(PLAYER).pw_name
    lines = []
    # A start as root with the player's HOME (as sudo -E gives it), without the player's bus.
    home = desk.home("root")
    data = os.path.join(home, *DATA_PARTS)
    root_env = desk.base_env(home, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(desk.root, "no-bus"),
                             NO_AT_BRIDGE="1")
    desk.quit(desk.window_program(root_env, "the start as root", user="root"), "the start as root")
    check_equal(os.stat(data).st_uid, 0, "the data folder's owner after the start as root")
    env = desk.base_env(home)
    command = f"sudo chown -R {user}: {quoted(data)}"
    # Its window's size, kept at its end, is root's file in the player's settings folder.
    settings = os.path.join(home, *SETTINGS_PARTS)
    window_place = os.path.join(settings, "window.json")
    check_equal(os.stat(window_place).st_uid, 0, "the kept window size's owner after the start as root")
    settings_command = f"sudo chown -R {user}: {quoted(settings)}"
    message_window(desk, env, "the player's start after the start as root", BOTH_HEADLINE,
                   f"The data folder {data} belongs to root, not to you ({user}). A command run with sudo leaves files "
                   f"so. To give them back to you, run this in a terminal:\n  {command}\n"
                   f"The settings folder {settings} holds {window_place}, which belongs to root, not to you ({user}). "
                   "A command run with sudo leaves files so. To give them back to you, run this in a terminal:\n"
                   f"  {settings_command}\nThen start Kelvor's Mods again.")
    # The player runs the commands the message gives; then the start opens the window.
    for mend in (command, settings_command):
        subprocess.run(shlex.split(mend.removeprefix("sudo ")), check=True)
    desk.quit(desk.window_program(env, "the player's start after the mend"), "the player's window program")
    lines.append("a data folder a start as root made: the player's start said so, and ran once mended")

    # A start as root in the player's own data folder leaves root's files in it.
    as_root = desk.window_program(root_env, "the second start as root", user="root")
    os.kill(as_root.pid, signal.SIGKILL)  # and it was killed: its run marker stays, root's
    as_root.communicate()
    foreign = first_foreign_entry(data)
    check(foreign is not None, "root's files in the player's data folder")
    message_window(desk, env, "the player's start after a start as root in their folder", DATA_HEADLINE,
                   f"The data folder {data} holds {foreign}, which belongs to root, not to you ({user}). A command run "
                   f"with sudo leaves files so. To give them back to you, run this in a terminal:\n  {command}\nThen "
                   "start Kelvor's Mods again.")
    lines.append("root's files in the player's data folder: named the same way")
    return "; ".join(lines)


def first_foreign_entry(folder):
    """The first entry, in the order the folder lists them, that is not the player's and that the
    player may not write (what the program names)."""
    for entry in os.scandir(folder):
        info = entry.stat(follow_symlinks=False)
        if stat.S_ISLNK(info.st_mode):
            continue
        if info.st_uid != PLAYER and not (info.st_mode & stat.S_IWOTH):
            return entry.path
        if stat.S_ISDIR(info.st_mode):
            found = first_foreign_entry(entry.path)
            if found:
                return found
    return None


def run_cases(cases):
    """Runs the cases at once, each in a thread of its own; answers the failures."""
    results, failures = {}, []

    def run(name, body):
        try:
            results[name] = body()
        except Exception as e:
            traceback.print_exc()
            failures.append(f"{name}: {e}")

    threads = [threading.Thread(target=run, args=case, daemon=True) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name, _body in cases:
        if name in results:
            print(f"  {name}: {results[name]}")
    return failures


OUTPUT = None


def main(argv=None):
    global EXE, NO_LOCK_SHIM, OUTPUT
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the built kelvors-mods executable")
    parser.add_argument("--output", required=True, help="folder for the drivers' logs")
    parser.add_argument("--no-lock-shim", help="a library that makes flock fail on instance.lock")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--bus", dest="mode", action="store_const", const="bus", help="with a private session bus")
    group.add_argument("--no-bus", dest="mode", action="store_const", const="no-bus", help="with no bus to reach")
    group.add_argument("--as-root", dest="mode", action="store_const", const="root", help="a start as root first")
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    EXE = os.path.abspath(args.exe)
    NO_LOCK_SHIM = os.path.abspath(args.no_lock_shim) if args.no_lock_shim else None
    OUTPUT = os.path.abspath(args.output)
    name = "one_window_" + args.mode.replace("-", "_")
    if args.mode == "root" and os.geteuid() != 0:
        print(f"SKIP {name}: a start as root needs root (scripts/test.sh runs it as root)")
        return 77
    started = time.monotonic()
    limit_scenario(SCENARIO_LIMIT)

    def at_desk(desk_name, body, **desk_args):
        def run():
            with Desk(desk_name, **desk_args) as desk:
                return body(desk)
        return (desk_name, run)

    if args.mode == "bus":
        cases = [at_desk("different data folders", case_different_data_folders, bus=True),
                 at_desk("a start while the first copy ends", case_ending_copy, bus=True),
                 at_desk("a lock that cannot be taken", case_lock_not_taken, bus=True),
                 at_desk("a folder the program cannot write", case_folder_cannot_be_written, bus=True),
                 at_desk("an operation refused in the app's folders", case_folder_named_in_operations, bus=True),
                 at_desk("the page's web process ends", case_web_process_ends, bus=True),
                 at_desk("Ctrl-C while handing over", case_quit_while_handing_over, bus=True)]
    elif args.mode == "no-bus":
        cases = [at_desk("a start while the first copy ends", case_ending_copy, bus=False),
                 at_desk("a lock that cannot be taken", case_lock_not_taken, bus=False)]
    else:
        cases = [at_desk("a start as root, then the player's", case_root_leftovers, bus=True, player=PLAYER)]
    failures = run_cases(cases)
    for failure in failures:
        print(f"FAIL {name}: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"PASS {name} ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
