#!/usr/bin/env python3
"""The big list in the real ovik window beside a small one: a store seeded with N paused
downloads in packages of 1,000 (links to 127.0.0.1 that are never started) and one with 10,
each opened RUNS times under Xvfb through WebKitGTK's WebDriver, the two sizes in turn within
each run. Per size it prints the medians of the runs: the first row after navigation, the
core's list answer, sorts, search keystrokes and a jump to the end, and each against the
small store's figure. A measurement, not a test. With "shuffled" the file names are numbered
in a shuffled order rather than in the order the downloads were added, so that a sort by name
has to sort (names in the list's own order, or in its reverse, are a sort's easy case).

    real_window.py <ovik binary> <seed program> [N] [RUNS] [shuffled]
"""

import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import (TEST_DATA_KEY, Failure, desktop, find, first_row, given, main, needs, needs_program,  # noqa: E402
                     wait_for)
from side_by_side import side_by_side  # noqa: E402

DEADLINE_S = 1800
PER_PACKAGE = 1000
BASELINE = 10
SORTS = ["File name", "File name", "Size", "Added"]
KEYS = ["f", "fi", "file-00", "file-0099", "file-009", "file-00", "fi", "f"]

# Runs in the page: from an action to the first frame after it in which the grid shows its
# result (a grid that is still bringing its rows up to date marks itself aria-busy).
TIMED = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
(%s)();
const settled = () => { const g = document.querySelector('[role=grid]');
  return g && g.getAttribute('aria-busy') !== 'true' && (%s)(); };
let frames = 0;
const step = () => requestAnimationFrame(() => setTimeout(() =>
  settled() || ++frames > 600 ? done(performance.now() - t0) : step(), 0));
step();
"""

# The core's list answer as the page gets it (the bridge parses the answer's text), and its size.
LIST = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__OVIK_IPC__.invoke('download_list').then((v) => {
  const ms = performance.now() - t0;
  done([ms, JSON.stringify(v).length]);
}, (e) => done([null, String(e)]));
"""

TYPE = ("() => { const i = document.querySelector('input[type=search]');"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
        ".call(i, %r); i.dispatchEvent(new Event('input', { bubbles: true })); }")


def timed(wd, action, until="() => true"):
    return wd.call("POST", "/execute/async", {"script": TIMED % (action, until), "args": []}, timeout=120)


def seed(seeder, n, work, shuffled=False):
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    os.makedirs(data_dir)
    db_path = os.path.join(data_dir, "downloads.db")
    numbers = list(range(n))
    if shuffled:
        random.Random(1).shuffle(numbers)
    for p in range(0, n, PER_PACKAGE):
        folder = os.path.join(downloads_dir, f"batch-{p // PER_PACKAGE}")
        os.makedirs(folder)
        args = [seeder, db_path, downloads_dir, folder]
        for i in numbers[p:p + PER_PACKAGE]:
            args += [f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin"]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY))


def once(ovik, n, work, log):
    until = time.monotonic() + 600
    out = {}
    with desktop(work, log, until, ovik) as d:
        wd = d.wd
        out["first row"] = first_row(wd, until)
        wait_for("the whole list", lambda: wd.script(
            "const g = document.querySelector('[role=grid]');"
            f"return g && Number(g.getAttribute('aria-rowcount')) > {n} ? true : null;"), until, 0.05)
        time.sleep(1)
        answers = [wd.call("POST", "/execute/async", {"script": LIST, "args": []}, timeout=120) for _ in range(3)]
        if answers[0][0] is None:
            raise Failure(f"download_list failed: {answers[0][1]}")
        out["list answer"] = statistics.median(a[0] for a in answers)
        out["list KB"] = answers[0][1] / 1024
        sorts = [timed(wd, "() => [...document.querySelectorAll('[role=columnheader]')]"
                           f".find((e) => e.textContent.startsWith('{c}')).click()") for c in SORTS]
        out["sort by name"] = statistics.median(sorts[:2])
        out["sort by size"] = sorts[2]
        out["sort by added"] = sorts[3]
        keys = [timed(wd, TYPE % text) for text in KEYS]
        out["keystroke"] = statistics.median(keys)
        out["worst keystroke"] = max(keys)
        timed(wd, TYPE % "")
        out["jump to the end"] = timed(
            wd, "() => { const g = document.querySelector('[role=grid]'); g.scrollTop = g.scrollHeight; }",
            "() => { const r = [...document.querySelectorAll('[role=row][data-key]')];"
            " return r.some((e) => Number(e.getAttribute('aria-rowindex')) > "
            "Number(document.querySelector('[role=grid]').getAttribute('aria-rowcount')) - 3); }")
        out["rows in the page"] = wd.script("return document.querySelectorAll('[role=row][data-key]').length")
        if not find(wd, "button", "Add links"):
            raise Failure("the window lost its toolbar")
    return out


def run(ovik, seeder, n, runs, work, log, shuffled=False):
    for s in [BASELINE, n]:
        seed(seeder, s, os.path.join(work, str(s)), shuffled)
    side_by_side(BASELINE, n, runs, lambda s, _: once(ovik, s, os.path.join(work, str(s)), log),
                 f"real window, {n} downloads beside {BASELINE}", "rows", 18, each=["worst keystroke"])


def check(ovik, seeder):
    needs_program(ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, seeder, n, runs, order = given(["", "", "10000", "3", ""])
    if order not in ("", "shuffled"):
        sys.exit(f"the names' order is 'shuffled' or left out, not {order!r}")
    sys.exit(main("ovik-bigwindow-",
                  lambda work, log: run(ovik, seeder, int(n), int(runs), work, log, order == "shuffled"),
                  lambda: check(ovik, seeder)))
