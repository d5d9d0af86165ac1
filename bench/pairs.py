#!/usr/bin/env python3
"""The benchmarks of bench/bench.sh: speed and memory as a player meets them.

    pairs.py --build BUILD_DIR --work WORK_DIR [--pairs 7] [--only sv,catalog,...]

Every measurement starts fresh processes: a player's first read, parse, load or install happens in a
program that has just started, with a fresh heap and nothing warmed up. Each pair sets one of our
drivers (bench/*_bench.cpp, one cold operation per process) against its yardstick, run in turn, pair
after pair; the one started first alternates from pair to pair (with more than two sides, the order
rotates), so a change in the machine's load falls on both alike. Before the pairs, each side runs once
untimed, so programs and inputs are in the page cache for both. For each pair it prints the inputs as
really measured, the median of the per-pair ratios with their range, the goal and whether it was met,
and the load average before and after. Figures marked "warm" come from repeated operations inside one
process and stand beside the cold ones for comparison. A missed goal is a figure, never a failure:
only a measurement that cannot be made is reported as such, and the others still run.

Whole-process figures run from just before the process is spawned until it has been waited for; peak
memory is the process's maximum resident set (wait4's ru_maxrss, the largest of the process and the
children it waited for).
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
MIN_PAIRS = 7

SECTIONS = ["sv", "catalog", "load_catalog", "sha256", "install_zip", "install_mod", "window"]


class NotMeasured(Exception):
    """A measurement that could not be made (a program missing, a driver that failed)."""


# ---- processes ----

class Run:
    def __init__(self, seconds, rss_kib, figures, text):
        self.seconds = seconds      # the whole process
        self.rss_kib = rss_kib      # its peak resident memory
        self.figures = figures      # the key=value words it printed
        self.text = text            # everything it printed


def parse_figures(text):
    figures = {}
    for word in text.split():
        key, sep, value = word.partition("=")
        if not sep:
            continue
        try:
            figures[key] = float(value)
        except ValueError:
            figures[key] = value
    return figures


def run(argv, scratch, env=None):
    """Runs argv as a fresh process (with `env` added to the environment), output to files; answers its
    Run. Raises NotMeasured on failure."""
    out_path, err_path = os.path.join(scratch, "out.txt"), os.path.join(scratch, "err.txt")
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
        (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
    ]
    start = time.perf_counter()
    try:
        pid = os.posix_spawnp(argv[0], argv, dict(os.environ, **(env or {})), file_actions=actions)
    except OSError as e:
        raise NotMeasured(f"{argv[0]} could not start: {e.strerror}")
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    with open(out_path, errors="replace") as f:
        text = f.read()
    if status != 0:
        with open(err_path, errors="replace") as f:
            err = f.read().strip().splitlines()
        raise NotMeasured(f"{' '.join(argv[:3])} failed (status {status}): {err[-1] if err else 'no message'}")
    return Run(seconds, usage.ru_maxrss, parse_figures(text), text)


def run_together(commands, scratch):
    """Starts every argv at once and waits for all; answers the Run of the whole group."""
    start = time.perf_counter()
    pids = []
    for i, argv in enumerate(commands):
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 2, os.path.join(scratch, f"err{i}.txt"),
                    os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)]
        pids.append(os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions))
    failed, rss = False, 0
    for pid in pids:
        _, status, usage = os.wait4(pid, 0)
        failed = failed or status != 0
        rss = max(rss, usage.ru_maxrss)
    seconds = time.perf_counter() - start
    if failed:
        raise NotMeasured(f"{commands[0][0]} failed in one of {len(commands)} processes")
    return Run(seconds, rss, {}, "")


def need(program):
    if shutil.which(program) is None:
        raise NotMeasured(f"{program} is not installed")


# The experiment beside some pairs: our side once more with the C library's heap on transparent huge
# pages, so a fresh heap costs one page fault for 2 MiB instead of one for 4 KiB. No goal: it shows how
# much of a first operation's time is the fresh memory's page faults.
HUGE_PAGES = {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}


def huge_pages_mode():
    """The kernel's transparent huge page mode (always, madvise or never), or "unknown"."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            chosen = [word for word in f.read().split() if word.startswith("[")]
    except OSError:
        return "unknown"
    return chosen[0].strip("[]") if chosen else "unknown"


def huge_pages_available():
    return huge_pages_mode() not in ("never", "unknown")


def load_average():
    return "%.2f %.2f %.2f" % os.getloadavg()


# ---- pairs and their figures ----

def interleaved(pairs, sides, prepare=None):
    """Runs each side (name -> function(pair index) -> Run) once untimed, then `pairs` times, the
    order rotating from pair to pair. `prepare(name, index)`, when given, runs untimed before each.
    Answers name -> [Run], one per pair."""
    names = list(sides)
    for name in names:
        if prepare:
            prepare(name, -1)
        sides[name](-1)
    runs = {name: [] for name in names}
    for i in range(pairs):
        shift = i % len(names)
        for name in names[shift:] + names[:shift]:
            if prepare:
                prepare(name, i)
            runs[name].append(sides[name](i))
    return runs


def spread(values, unit="", scale=1.0, digits=1):
    if not values:
        return "not measured"
    m, lo, hi = statistics.median(values) * scale, min(values) * scale, max(values) * scale
    return f"median {m:.{digits}f}{unit} (min {lo:.{digits}f}, max {hi:.{digits}f})"


SUMMARY = []


def ratio_line(label, numerators, denominators, goal=None, warm=False, summary=None):
    """Prints the median of the per-pair ratios with their range against the goal ("at most")."""
    ratios = [a / b for a, b in zip(numerators, denominators) if b > 0]
    if not ratios:
        print(f"  {label}: not measured")
        return
    m = statistics.median(ratios)
    text = f"  {label}: {m:.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}; median of {len(ratios)} per-pair ratios)"
    if warm:
        text += " [warm]"
    if goal is not None:
        verdict = "met" if m <= goal else "MISSED"
        text += f"  goal <= {goal:.2f}: {verdict}"
        if summary:
            SUMMARY.append((summary, f"{m:.2f} ({min(ratios):.2f}-{max(ratios):.2f})", f"<= {goal:.2f}", verdict))
    print(text)


def side_line(label, runs, key=None, rss=False):
    """A side's whole-process time (or the figure `key` it printed) and optionally its peak memory."""
    if key:
        values = [r.figures[key] for r in runs]
        text = f"    {label}: {spread(values, ' ms', 1e3)}"
    else:
        text = f"    {label}: whole process {spread([r.seconds for r in runs], ' ms', 1e3)}"
    if rss:
        text += f"; peak RSS {spread([r.rss_kib for r in runs], ' MiB', 1 / 1024)}"
    print(text)


def header(title, pairs):
    print(f"\n== {title}")
    print(f"  load average before: {load_average()}")
    note = "" if pairs >= MIN_PAIRS else f" (fewer than {MIN_PAIRS}: a smoke run)"
    print(f"  pairs: {pairs}{note}, interleaved, the side started first alternating; one untimed run of each first")


def footer():
    print(f"  load average after: {load_average()}")


def mib(n):
    return f"{n / 1048576:.1f} MiB"


def mb(n):
    return f"{n / 1e6:.1f} MB"


# ---- the sections ----

class Bench:
    def __init__(self, build, work, pairs):
        self.bin = os.path.join(build, "bench")
        self.exe = os.path.join(build, "src", "kelvors-mods")
        self.work = work
        self.pairs = pairs
        self.scratch = os.path.join(work, "scratch")
        os.makedirs(self.scratch, exist_ok=True)

    def driver(self, name, *args):
        return [os.path.join(self.bin, name), *[str(a) for a in args]]

    def run(self, argv, env=None):
        return run(argv, self.scratch, env)

    def folder(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # SavedVariables, 20 MiB: our reader's first read against Lua 5.4's dofile, whole processes.
    def sv(self):
        need("lua5.4")
        header("SavedVariables: the first read of a 20 MiB file in a fresh process, against lua5.4 dofile", self.pairs)
        work = self.folder("sv")
        file, loader = os.path.join(work, "KelvorsQuorral.lua"), os.path.join(work, "load.lua")
        made = self.run(self.driver("luasv_bench", "make", file, 20))
        with open(loader, "w") as f:
            f.write("dofile((...))\n")
        print(f"  input: generated SavedVariables file, {int(made.figures['bytes']):,} bytes ({mib(made.figures['bytes'])}),"
              " valid UTF-8, in the page cache")
        print("  A: luasv_bench read (the bug queue's read of one file for its bug list: file bytes, UTF-8 check,"
              " reader, reports; freeing all of it)")
        print("  B: lua5.4 load.lua FILE (dofile; Lua frees its tables when it closes)")
        sides = {
            "ours": lambda i: self.run(self.driver("luasv_bench", "read", file)),
            "lua": lambda i: self.run(["lua5.4", loader, file]),
        }
        huge = huge_pages_available()
        if huge:
            print("  A': A with its heap on transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1) [experiment]")
            sides["huge"] = lambda i: self.run(self.driver("luasv_bench", "read", file), HUGE_PAGES)
        runs = interleaved(self.pairs, sides)
        ours, lua = runs["ours"], runs["lua"]
        side_line("A", ours, rss=True)
        side_line("A, the read's own time inside the process", ours, key="read")
        kib = lambda key: statistics.median(r.figures[key] for r in ours) / 1024
        print(f"    A's resident set (medians): {kib('rss_start'):.1f} MiB at the start, {kib('rss_reports'):.1f} MiB with"
              f" {int(ours[0].figures['reports']):,} reports listed, peak {kib('rss_peak'):.1f} MiB")
        side_line("B", lua, rss=True)
        ratio_line("time A/B, whole processes", [r.seconds for r in ours], [r.seconds for r in lua], 0.5,
                   summary="SavedVariables 20 MiB, time vs lua5.4 (whole processes)")
        ratio_line("peak RSS A/B", [r.rss_kib for r in ours], [r.rss_kib for r in lua], 1.5,
                   summary="SavedVariables 20 MiB, peak RSS vs lua5.4")
        if huge:
            side_line("A'", runs["huge"], rss=True)
            ratio_line("time A'/B [experiment, no goal]", [r.seconds for r in runs["huge"]], [r.seconds for r in lua])
        footer()

        # The same pair on one flat list of one-digit numbers: the most values per byte a file can hold.
        header("SavedVariables: the first read of a 20 MiB flat list in a fresh process, against lua5.4 dofile", self.pairs)
        flat = os.path.join(work, "KelvorsFlatList.lua")
        made = self.run(self.driver("luasv_bench", "make-flat", flat, 20))
        print(f"  input: one list of one-digit numbers, {int(made.figures['bytes']):,} bytes ({mib(made.figures['bytes'])}),"
              f" about {int(made.figures['bytes']) // 2:,} values, in the page cache")
        print("  A: luasv_bench read FILE KelvorsFlatList (the list read as the bug queue's variable); B: lua5.4 load.lua FILE")
        runs = interleaved(self.pairs, {
            "ours": lambda i: self.run(self.driver("luasv_bench", "read", flat, "KelvorsFlatList")),
            "lua": lambda i: self.run(["lua5.4", loader, flat]),
        })
        ours, lua = runs["ours"], runs["lua"]
        side_line("A", ours, rss=True)
        side_line("B", lua, rss=True)
        ratio_line("time A/B, whole processes", [r.seconds for r in ours], [r.seconds for r in lua], 0.5,
                   summary="SavedVariables 20 MiB flat list, time vs lua5.4")
        ratio_line("peak RSS A/B", [r.rss_kib for r in ours], [r.rss_kib for r in lua], 1.5,
                   summary="SavedVariables 20 MiB flat list, peak RSS vs lua5.4")
        footer()

    # The catalog: the first parse in a fresh process against RapidJSON's and Python's first parse.
    def catalog(self):
        header("catalog: the first parse of 5,000 mods in a fresh process, against RapidJSON's and Python's first parse",
               self.pairs)
        work = self.folder("catalog")
        file = os.path.join(work, "catalog.json")
        made = self.run(self.driver("catalog_bench", "make", file, 5000))
        warm = 5
        print(f"  input: generated catalog, {int(made.figures['mods']):,} mods, {int(made.figures['bytes']):,} bytes, "
              "in the page cache")
        print(f"  each process reads the file (untimed), times its first parse, then {warm} more [warm]")
        print("  A: catalog_bench ours (parse_catalog, every record check)")
        print("  B: catalog_bench rapidjson (RapidJSON DOM parse)")
        print("  C: python3 json.loads")
        print("  D: catalog_bench rows (build_catalog_rows + reply text, every tenth mod installed; no yardstick)")
        sides = {
            "ours": lambda i: self.run(self.driver("catalog_bench", "ours", file, warm)),
            "rapidjson": lambda i: self.run(self.driver("catalog_bench", "rapidjson", file, warm)),
            "rows": lambda i: self.run(self.driver("catalog_bench", "rows", file, os.path.join(work, "rows"), warm)),
        }
        huge = huge_pages_available()
        if huge:
            print("  A': A with its heap on transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1) [experiment]")
            sides["huge"] = lambda i: self.run(self.driver("catalog_bench", "ours", file, warm), HUGE_PAGES)
        have_python = shutil.which("python3") is not None
        if have_python:
            sides["python"] = lambda i: self.run([
                "python3", "-c",
                "import json, statistics, sys, time\n"
                "data = open(sys.argv[1], 'rb').read()\n"
                "def once():\n"
                "    start = time.perf_counter()\n"
                "    value = json.loads(data)\n"
                "    return time.perf_counter() - start\n"
                "first = once()\n"
                "warm = [once() for _ in range(int(sys.argv[2]))]\n"
                "print(f'first={first:.6f} warm={statistics.median(warm) if warm else 0:.6f}')\n",
                file, str(warm)])
        runs = interleaved(self.pairs, sides)
        ours, dom, rows = runs["ours"], runs["rapidjson"], runs["rows"]
        side_line("A first parse", ours, key="first")
        side_line("B first parse", dom, key="first")
        if have_python:
            side_line("C first parse", runs["python"], key="first")
        side_line("A", ours)
        side_line("B", dom)
        side_line("A warm parse [warm]", ours, key="warm")
        side_line("B warm parse [warm]", dom, key="warm")
        side_line("D first rows + reply text", rows, key="first")
        side_line("D rows + reply text [warm]", rows, key="warm")
        print(f"    D: {int(rows[0].figures['answer_bytes']):,} answer bytes")
        first = lambda rs: [r.figures["first"] for r in rs]
        ratio_line("first parse A/B", first(ours), first(dom), 1.3,
                   summary="catalog 5,000 mods, first parse vs RapidJSON's first parse")
        if have_python:
            ratio_line("first parse A/C", first(ours), first(runs["python"]), 0.33,
                       summary="catalog 5,000 mods, first parse vs Python json.loads' first")
        else:
            print("  first parse A/C: not measured (python3 is not installed)")
        ratio_line(f"whole processes A/B (file read, first parse and {warm} warm ones)", [r.seconds for r in ours],
                   [r.seconds for r in dom])
        ratio_line("warm parse A/B", [r.figures["warm"] for r in ours], [r.figures["warm"] for r in dom], 1.3, warm=True)
        if huge:
            side_line("A' first parse", runs["huge"], key="first")
            ratio_line("first parse A'/B [experiment, no goal]", first(runs["huge"]), first(dom))
        footer()

    # load_catalog: the share of the work after the last fetch, on a first load in a fresh process.
    def load_catalog(self):
        mods = 2000
        header(f"load_catalog: the first load of {mods:,} mods in a fresh process, from a server on 127.0.0.1",
               self.pairs)
        print("  (each process is one first load; the share has no yardstick)")
        work = self.folder("load_catalog")
        self.run(self.driver("load_catalog_bench", "make", work, mods))
        port_file = os.path.join(work, "port")
        server = subprocess.Popen(self.driver("load_catalog_bench", "serve", mods, port_file, 1800),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            port = wait_for_port(port_file, server)
            base = f"http://127.0.0.1:{port}"
            warm = 3
            sides = {"load": lambda i: self.run(self.driver("load_catalog_bench", "run", work, base, warm))}
            huge = huge_pages_available()
            if huge:
                sides["huge"] = lambda i: self.run(self.driver("load_catalog_bench", "run", work, base, 0), HUGE_PAGES)
            measured = interleaved(self.pairs, sides)
            loads = measured["load"]
        finally:
            stop(server)
        f = loads[0].figures
        print(f"  input: {mods:,} mods (every tenth installed, every twentieth with a backup), "
              f"{int(f['requests']):,} requests, catalog {int(f['catalog_bytes']):,} bytes, "
              f"reply {int(f['reply_bytes']):,} bytes; no offline cache before the load")
        side_line("load_catalog + reply text", loads, key="whole")
        side_line("after the last fetch", loads, key="after")
        shares = [r.figures["share"] for r in loads]
        m = statistics.median(shares)
        verdict = "met" if m <= 0.10 else "MISSED"
        print(f"  share after the last fetch: {spread(shares, '%', 100)} of {len(shares)} first loads"
              f"  goal <= 10%: {verdict}")
        SUMMARY.append((f"load_catalog {mods:,} mods, share after the last fetch (first load)",
                        f"{100 * m:.1f}% ({100 * min(shares):.1f}-{100 * max(shares):.1f}%)", "<= 10%", verdict))
        if huge:
            huge_shares = [r.figures["share"] for r in measured["huge"]]
            print(f"  the same with the heap on transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), loads"
                  f" interleaved with the above [experiment, no goal]: share {spread(huge_shares, '%', 100)}; whole load"
                  f" {spread([r.figures['whole'] for r in measured['huge']], ' ms', 1e3)}")
        print("  the parts of that work, each alone on the same results after the load [warm]:")
        for key, label in [("warm_cache_text", "catalog_cache_to_text"), ("warm_cache_write", "write_catalog_cache"),
                           ("warm_rows", "build_catalog_rows"),
                           ("warm_reply_tree", "catalog_reply_to_json (the tests' tree writer, not on the answer's path)"),
                           ("warm_reply_tree_text", "bridge_reply_json of that tree (not on the answer's path)"),
                           ("warm_reply_text", "catalog_reply_to_text + envelope")]:
            side_line(label, loads, key=key)
        footer()

    # SHA-256 of 200 MB: the application's way against openssl dgst, whole processes.
    def sha256(self):
        need("openssl")
        header("SHA-256 of 200 MB, against openssl dgst -sha256 (whole processes)", self.pairs)
        work = self.folder("sha256")
        file = os.path.join(work, "data.bin")
        made = self.run(self.driver("sha256_bench", "make", file, 200))
        print(f"  input: {int(made.figures['bytes']):,} pseudo-random bytes in one file, in the page cache")
        print("  A: sha256_bench hash (the file read piece by piece into the application's running SHA-256, as an"
              " install takes its download's digest)")
        print("  B: openssl dgst -sha256 FILE")
        runs = interleaved(self.pairs, {
            "ours": lambda i: self.run(self.driver("sha256_bench", "hash", file)),
            "openssl": lambda i: self.run(["openssl", "dgst", "-sha256", file]),
        })
        ours, theirs = runs["ours"], runs["openssl"]
        if ours[0].figures["sha256"] not in theirs[0].text:
            raise NotMeasured("the two digests differ: " + ours[0].figures["sha256"] + " / " + theirs[0].text.strip())
        side_line("A", ours)
        side_line("A, reading and hashing inside the process", ours, key="hash")
        side_line("B", theirs)
        print("  (the digests agree)")
        ratio_line("time A/B, whole processes", [r.seconds for r in ours], [r.seconds for r in theirs], 1.1,
                   summary="SHA-256 200 MB vs openssl dgst (whole processes)")
        footer()

    # The install of a large zip received as a download is, against unzip.
    def install_zip(self):
        need("unzip")
        need("sha256sum")
        header("install of a large add-on zip received as a download, against unzip (whole processes)", self.pairs)
        work = self.folder("install_zip")
        made = self.run(self.driver("install_bench", "make-split", work))
        f = made.figures
        zip_path, sha = os.path.join(work, "split.zip"), f["sha256"]
        with open(os.path.join(work, "split-names.txt")) as names_file:
            names = names_file.read().split("\n")[:-1]
        cores = len(os.sched_getaffinity(0))
        print(f"  input: {int(f['files']):,} files, {mb(f['unpacked'])} unpacked, {mb(f['packed'])} packed; "
              f"{cores} cores; the zip file in the page cache; sync before every run (untimed)")
        print("  A: install_bench zip (the zip read into memory piece by piece with its SHA-256, then"
              " install_from_hashed_zip: checksum, checks, unpacking, folders into AddOns)")
        print(f"  B: unzip -q, {cores} at once, each on its share of the entries (folders made beforehand, untimed)")
        print("  C: sha256sum + unzip -q of the whole zip")
        targets = {name: os.path.join(work, name) for name in ("ours", "split", "whole")}

        def prepare(name, i):
            shutil.rmtree(targets[name], ignore_errors=True)
            os.makedirs(targets[name])
            if name == "split":
                for entry in names:
                    os.makedirs(os.path.dirname(os.path.join(targets[name], entry)), exist_ok=True)
            os.sync()

        share = [names[len(names) * k // cores: len(names) * (k + 1) // cores] for k in range(cores)]
        runs = interleaved(self.pairs, {
            "ours": lambda i: self.run(self.driver("install_bench", "zip", zip_path, sha, targets["ours"])),
            "split": lambda i: run_together(
                [["unzip", "-q", "-o", zip_path, "-d", targets["split"], *part] for part in share], self.scratch),
            "whole": lambda i: self.run(["sh", "-c", f"sha256sum '{zip_path}' >/dev/null && "
                                                     f"unzip -q -o '{zip_path}' -d '{targets['whole']}'"]),
        }, prepare)
        for path in targets.values():
            shutil.rmtree(path, ignore_errors=True)
        side_line("A", runs["ours"])
        side_line("A, the install's own time inside the process", runs["ours"], key="install")
        side_line("B", runs["split"])
        side_line("C", runs["whole"])
        seconds = lambda name: [r.seconds for r in runs[name]]
        ratio_line("time A/B", seconds("ours"), seconds("split"), 1.2,
                   summary=f"zip install {int(f['files']):,} files vs {cores} x unzip at once")
        ratio_line("time A/C (no goal)", seconds("ours"), seconds("whole"))
        footer()

    # install_mod of a real add-on's shape from 127.0.0.1, against curl + sha256sum + unzip.
    def install_mod(self):
        for program in ("curl", "sha256sum", "unzip", "python3"):
            need(program)
        header("install_mod of a real add-on's shape over HTTP from 127.0.0.1, against curl + sha256sum + unzip "
               "(whole processes)", self.pairs)
        work = self.folder("install_mod")
        served = os.path.join(work, "served")
        os.makedirs(served)
        made = self.run(self.driver("install_bench", "make-real", served))
        f = made.figures
        port_file = os.path.join(work, "port")
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "file_server.py"), served, port_file, "1800"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            port = wait_for_port(port_file, server)
            zip_url = f"http://127.0.0.1:{port}/real.zip"
            with open(os.path.join(served, "release.json"), "w") as out:
                out.write('{"version":"9.1.0","url":"%s","sha256":"%s","changelog":"Bench release"}' % (zip_url, f["sha256"]))
            release_url = f"http://127.0.0.1:{port}/release.json"
            print(f"  input: {int(f['files']):,} files, {mb(f['unpacked'])} unpacked, {mb(f['packed'])} packed, "
                  "served from a file by bench/file_server.py (sendfile); sync before every run (untimed)")
            print("  A: install_bench mod (install_mod: release document, download, checksum, unpacking, folders"
                  " into place; a fresh state and HTTP client)")
            print("  B: sh -c 'curl -s -o FILE URL && sha256sum FILE && unzip -q -o FILE -d FOLDER'")
            print("  P: /bin/ps -axo comm= alone, the game-running check install_mod runs beside its download"
                  " (no goal: how much of A it is on this machine)")
            targets = {"ours": os.path.join(work, "ours"), "tools": os.path.join(work, "tools")}

            def prepare(name, i):
                if name not in targets:
                    return
                shutil.rmtree(targets[name], ignore_errors=True)
                os.makedirs(targets[name])
                os.sync()

            download = os.path.join(targets["tools"], "real.zip")
            unpacked = os.path.join(targets["tools"], "unpacked")
            sides = {
                "ours": lambda i: self.run(self.driver("install_bench", "mod", release_url, targets["ours"])),
                "tools": lambda i: self.run(["sh", "-c", f"curl -s -o '{download}' '{zip_url}' && sha256sum '{download}' "
                                                         f">/dev/null && unzip -q -o '{download}' -d '{unpacked}'"]),
            }
            if os.path.exists("/bin/ps"):
                sides["ps"] = lambda i: self.run(["/bin/ps", "-axo", "comm="])
            runs = interleaved(self.pairs, sides, prepare)
        finally:
            stop(server)
            for name in ("ours", "tools"):
                shutil.rmtree(os.path.join(work, name), ignore_errors=True)
        side_line("A", runs["ours"])
        side_line("A, install_mod's own time inside the process", runs["ours"], key="install")
        side_line("B", runs["tools"])
        if "ps" in runs:
            side_line("P", runs["ps"])
        ratio_line("time A/B, whole processes", [r.seconds for r in runs["ours"]], [r.seconds for r in runs["tools"]], 0.5,
                   summary=f"install_mod {int(f['files']):,} files from 127.0.0.1 vs curl + sha256sum + unzip")
        footer()

    # The window: the application against a bare WebKitGTK window.
    def window(self):
        header("window start: the application against a bare WebKitGTK window, one virtual display", self.pairs)
        sys.path.insert(0, HERE)
        try:
            import window_bench
        except Exception as e:  # a missing GI module, a missing fixture
            raise NotMeasured(f"window_bench could not be loaded: {e}")
        print("  input: ui/index.html; A: kelvors-mods until its first command fetches the catalog; B: bare_webkit_window"
              " until the same page has loaded and answered a script; memory of each process tree one second later")
        try:
            measured = window_bench.window_pairs(self.exe, os.path.join(self.bin, "bare_webkit_window"), self.pairs)
        except Exception as e:
            raise NotMeasured(f"the window pair could not run: {e}")
        print(f"    A: {spread([m[0] for m in measured], ' ms', 1e3)}; process tree RSS "
              f"{spread([m[1] for m in measured], ' MiB', 1 / 1024)}")
        print(f"    B: {spread([m[2] for m in measured], ' ms', 1e3)}; process tree RSS "
              f"{spread([m[3] for m in measured], ' MiB', 1 / 1024)}")
        ratio_line("time A/B", [m[0] for m in measured], [m[2] for m in measured], 1.2,
                   summary="window start time vs a bare WebKitGTK window")
        ratio_line("memory A/B", [m[1] for m in measured], [m[3] for m in measured], 1.2,
                   summary="window process tree memory vs a bare WebKitGTK window")
        footer()


def wait_for_port(port_file, process):
    for _ in range(3000):
        if process.poll() is not None:
            raise NotMeasured("the server stopped before it listened")
        try:
            with open(port_file) as f:
                return int(f.read())
        except (OSError, ValueError):
            time.sleep(0.01)
    raise NotMeasured("the server never listened")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--pairs", type=int, default=MIN_PAIRS)
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ",".join(SECTIONS))
    args = parser.parse_args()
    chosen = [s for s in args.only.split(",") if s]
    unknown = [s for s in chosen if s not in SECTIONS]
    if unknown:
        sys.exit(f"unknown section {unknown[0]}; the sections are {','.join(SECTIONS)}")

    started = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    bench = Bench(os.path.abspath(args.build), os.path.abspath(args.work), max(1, args.pairs))
    print(f"bench: {bench.pairs} pairs a measurement; {len(os.sched_getaffinity(0))} cores; transparent huge pages: "
          f"{huge_pages_mode()}; load average at the start: {load_average()}")
    for name in SECTIONS:
        if name not in chosen:
            continue
        try:
            getattr(bench, name)()
        except NotMeasured as e:
            print(f"  not measured: {e}")
            SUMMARY.append((name, "not measured", "", ""))
    print("\n== summary (cold: fresh processes; per-pair ratios, median (min-max))")
    width = max((len(s[0]) for s in SUMMARY), default=10)
    for what, figure, goal, verdict in SUMMARY:
        print(f"  {what:<{width}}  {figure:<18} {goal:<8} {verdict}")
    print(f"load average at the end: {load_average()}; the run took {time.monotonic() - started:.0f} s")
    shutil.rmtree(bench.scratch, ignore_errors=True)
    for name in SECTIONS:  # the inputs and installs each section wrote (a window start writes none here)
        shutil.rmtree(os.path.join(bench.work, name), ignore_errors=True)


if __name__ == "__main__":
    main()
