#!/usr/bin/env python3
"""A store in trouble at start-up, through the real ovik program under Xvfb.

Another program's SQLite file in the store's place: ovik shows a window that says so and where
the file is, and once the window is closed ends with code 1 and the same sentence on standard
error; the file is byte for byte what it was. A damaged store: ovik asks whether to start with a
new store; closing that window ends ovik with code 1, the store untouched and nothing set aside.
A second ovik on the data folder of one that runs (with a pipe of its own): it shows a window
that says OVIK is already running and ends with code 1 once it is closed, while the first runs
on; and no process the first started (WebKit's) has the data key in its environment.
Windows are closed as a window manager would (e2e_window_tool), since Xvfb has none.

    store_startup_e2e.py <ovik binary> <e2e_window_tool>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import glob
import os
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, main, needs, needs_program, start_xvfb, stop, test_env, wait_for  # noqa: E402

DEADLINE_S = 100
OVIK_MARK = 0x4F56494B


def foreign_store(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (body TEXT)")
        db.execute("INSERT INTO notes VALUES ('somebody else''s')")


def damaged_store(path):
    with sqlite3.connect(path) as db:
        db.execute(f"PRAGMA application_id = {OVIK_MARK}")
        db.execute("CREATE TABLE filler (body TEXT)")
        db.executemany("INSERT INTO filler VALUES (?)", [("x" * 200,)] * 400)
        page = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'filler'").fetchone()[0]
        size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    with open(path, "r+b") as f:
        f.seek((page - 1) * size)
        f.write(b"\x5a" * size)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def descendants(pid):
    """Every process below `pid`, by the parent each names in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, parent in parents.items() if parent == p]
        found += kids
        todo += kids
    return found


def environ_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def second_start(ovik, tool, work, display, log):
    env = test_env(os.path.join(work, "running"), display)
    os.makedirs(env["DOWNLOADER_DATA_DIR"])
    until = time.monotonic() + DEADLINE_S / 2

    def shown():
        out = subprocess.run([tool, "count", "OVIK"], env=env, capture_output=True, text=True,
                             timeout=10)
        return int(out.stdout.strip() or 0)

    first = subprocess.Popen([ovik], env=env, stdout=log, stderr=log)
    second = None
    try:
        wait_for("the first OVIK's window", lambda: shown() == 1, until)
        wait_for("the first OVIK's web view processes", lambda: descendants(first.pid), until)
        for pid in descendants(first.pid):
            if any(v.startswith(b"DOWNLOADER_DATA_KEY=") for v in environ_of(pid)):
                raise Failure(f"process {pid} of the first OVIK has the data key in its environment")
        err_path = os.path.join(work, "second-stderr")
        with open(err_path, "w") as err:
            second = subprocess.Popen([ovik], env=dict(env, DOWNLOADER_IPC_NAME="second-pipe"),
                                      stdout=log, stderr=err)
        wait_for("the window that says OVIK is already running", lambda: shown() == 2, until)
        subprocess.run([tool, "close-smallest", "OVIK"], env=env, check=True, timeout=10)
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the second OVIK ran on once its window was closed")
        stderr = open(err_path).read()
        if code != 1:
            raise Failure(f"the second OVIK ended with {code}, not 1; it said {stderr!r}")
        if "OVIK is already running with its store of downloads at" not in stderr:
            raise Failure(f"the second OVIK said {stderr!r}")
        if first.poll() is not None or shown() != 1:
            raise Failure("the first OVIK's window went with the second")
    finally:
        stop(second)
        stop(first)


def body(ovik, tool):
    def run(work, log):
        xvfb, display = start_xvfb(log)
        try:
            for name, make, said in [
                ("foreign", foreign_store, "belongs to another program"),
                ("damaged", damaged_store, None),
            ]:
                case = os.path.join(work, name)
                env = test_env(case, display)
                os.makedirs(env["DOWNLOADER_DATA_DIR"])
                store = os.path.join(env["DOWNLOADER_DATA_DIR"], "downloads.db")
                make(store)
                before = read(store)
                until = time.monotonic() + DEADLINE_S / 2
                err_path = os.path.join(case, "stderr")
                with open(err_path, "w") as err:
                    proc = subprocess.Popen([ovik], env=env, stdout=log, stderr=err)
                try:
                    def shown():
                        out = subprocess.run([tool, "count", "OVIK"], env=env, capture_output=True,
                                             text=True, timeout=10)
                        return out.stdout.strip() not in ("", "0")
                    wait_for(f"the {name} store's window", shown, until)
                    if proc.poll() is not None:
                        raise Failure(f"{name}: ovik ended while its window was up")
                    if read(store) != before:
                        raise Failure(f"{name}: the store was written while the window was up")
                    subprocess.run([tool, "close", "OVIK"], env=env, check=True, timeout=10)
                    code = proc.wait(timeout=30)
                finally:
                    stop(proc)
                stderr = open(err_path).read()
                if code != 1:
                    raise Failure(f"{name}: exit code {code}, not 1")
                line = [l for l in stderr.splitlines() if l.startswith("error while running the app: ")]
                if not line or store not in line[0] or (said and said not in line[0]):
                    raise Failure(f"{name}: standard error said {stderr!r}")
                if read(store) != before:
                    raise Failure(f"{name}: the store was written")
                if glob.glob(store + ".damaged-*"):
                    raise Failure(f"{name}: a store was set aside though the person quit")
            second_start(ovik, tool, work, display, log)
        finally:
            stop(xvfb)
    return run


if __name__ == "__main__":
    ovik, tool = (sys.argv[1:3] + ["", ""])[:2]

    def check():
        needs_program(ovik, tool)
        needs("Xvfb")

    sys.exit(main("ovik-store-e2e-", body(ovik, tool), check))
