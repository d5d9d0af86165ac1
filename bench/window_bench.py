#!/usr/bin/env python3
"""Window start: the application against a bare WebKitGTK window, under one virtual display.

    window_bench.py --exe build-bench/src/kelvors-mods --bare build-bench/bench/bare_webkit_window [--runs 7]

bench/pairs.py imports window_pairs() for the window pair of bench/bench.sh. For each start it
measures, from the process start:
  - the application: the time until its page has loaded, run its script and had its first command
    answered far enough to fetch the catalog (the fixture server sees the request), and the resident
    memory of the whole process tree (the web and network processes included) one second later;
  - the bare window: the time until the same page (ui/ served on 127.0.0.1 by bench/file_server.py,
    since a web view runs no module script from a file address) has loaded and answered a script, and
    its process tree's resident memory one second later.
Started alone it prints the median and min-max of each and the median of the per-pair ratios with
their range (goal: at most 1.2 for both).
A measurement, never a test.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

from download_server import DownloadServer  # noqa: E402
from webdriver import VirtualDisplay  # noqa: E402


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    children = {}
    rss = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/status") as f:
                kib = next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
        except (OSError, StopIteration, IndexError, ValueError):
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
        rss[int(entry)] = kib
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        total += rss.get(p, 0)
        todo.extend(children.get(p, []))
    return total


# Every process a window start makes inherits this tag, by which its leftovers are found.
RUN_TAG = "KM_WINDOW_BENCH_RUN"


def started_with(tag):
    """The processes whose environment carries `tag`: the window's, and the session bus and
    accessibility bus processes it had started, which leave its process group."""
    wanted = f"{RUN_TAG}={tag}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def end_tree(process, env):
    """Ends the window's process group, then whatever else it started."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    for pid in started_with(env[RUN_TAG]):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def run_app(exe, env, server):
    home = tempfile.mkdtemp(prefix="km-window-bench-")
    try:
        app_env = dict(env, HOME=home, KELVORS_MODS_CATALOG=server.catalog_url)
        before = server.count("/catalog.json")
        start = time.monotonic()
        process = subprocess.Popen([exe], env=app_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = start + 60
            while server.count("/catalog.json") == before:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise RuntimeError("the application never asked for the catalog")
                time.sleep(0.002)
            ready = time.monotonic() - start
            time.sleep(1.0)
            return ready, tree_rss_kib(process.pid)
        finally:
            end_tree(process, env)
    finally:
        shutil.rmtree(home, ignore_errors=True)


class PageServer:
    """bench/file_server.py serving a folder on 127.0.0.1; entering it answers the address of its index.html."""

    def __init__(self, folder):
        self.folder = folder

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="km-window-bench-page-")
        port_file = os.path.join(self.work, "port")
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "file_server.py"), self.folder,
                                         port_file, "1800"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.__exit__(None, None, None)
                raise RuntimeError("the page server never listened")
            time.sleep(0.01)
        with open(port_file) as f:
            return f"http://127.0.0.1:{f.read().strip()}/index.html"

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def run_bare(bare, env, uri):
    start = time.monotonic()
    process = subprocess.Popen([bare, uri], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    try:
        line = process.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("the bare window never became ready")
        ready = time.monotonic() - start
        time.sleep(1.0)
        return ready, tree_rss_kib(process.pid)
    finally:
        end_tree(process, env)


def describe(values, unit, scale=1.0):
    return (f"median {statistics.median(values) * scale:.1f} {unit} "
            f"(min {min(values) * scale:.1f}, max {max(values) * scale:.1f})")


def window_pairs(exe, bare, pairs):
    """The application and the bare window started in turn, `pairs` times each, under one virtual
    display, the one started first alternating from pair to pair (after one untimed start of each,
    which warms the file cache). Answers [(app_seconds, app_kib, bare_seconds, bare_kib)], one per pair."""
    with VirtualDisplay() as display, PageServer(os.path.join(ROOT, "ui")) as uri:
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(DISPLAY=display.display, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        env[RUN_TAG] = f"{os.getpid()}-{time.monotonic_ns()}"
        server = DownloadServer(time_limit=600)
        server.start()
        try:
            run_app(exe, env, server)
            run_bare(bare, env, uri)
            measured = []
            for i in range(pairs):
                if i % 2 == 0:
                    app = run_app(exe, env, server)
                    plain = run_bare(bare, env, uri)
                else:
                    plain = run_bare(bare, env, uri)
                    app = run_app(exe, env, server)
                measured.append((app[0], app[1], plain[0], plain[1]))
        finally:
            server.stop()
    return measured


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    measured = window_pairs(args.exe, args.bare, args.runs)
    app_time, app_mem = [m[0] for m in measured], [m[1] for m in measured]
    bare_time, bare_mem = [m[2] for m in measured], [m[3] for m in measured]
    time_ratios = [m[0] / m[2] for m in measured]
    mem_ratios = [m[1] / m[3] for m in measured if m[3] > 0]
    print(f"window start, {args.runs} interleaved pairs, one virtual display")
    print(f"  application, page up and first command answered: {describe(app_time, 'ms', 1000)}")
    print(f"  bare WebKitGTK window, same page loaded and a script answered: {describe(bare_time, 'ms', 1000)}")
    print(f"  application process tree resident memory: {describe(app_mem, 'MiB', 1 / 1024)}")
    print(f"  bare window process tree resident memory: {describe(bare_mem, 'MiB', 1 / 1024)}")
    print(f"  time ratio, median of per-pair ratios: {describe(time_ratios, '')} (goal <= 1.2)")
    print(f"  memory ratio, median of per-pair ratios: {describe(mem_ratios, '')} (goal <= 1.2)")


if __name__ == "__main__":
    main()
