#!/usr/bin/env python3
"""The big list in the real ovik window, once: a store seeded with N paused downloads in
packages of 1,000 (links to 127.0.0.1 that are never started), then the window under Xvfb
through WebKitGTK's WebDriver: the time until the first row shows, the rows in the page,
a sort, a search and a jump to the end. Prints the figures; a one-off measurement, not a test.

    real_window.py <ovik binary> <seed program> [N]
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import TEST_DATA_KEY, desktop, find, main, needs, needs_program, wait_for  # noqa: E402

DEADLINE_S = 600
PER_PACKAGE = 1000

# The script runs in the page: time from an action to the frame after it.
TIMED = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
(%s)();
requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
"""


def timed(wd, action):
    return wd.call("POST", "/execute/async", {"script": TIMED % action, "args": []}, timeout=120)


def run(ovik, seeder, n, work, log):
    until = time.monotonic() + DEADLINE_S
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    os.makedirs(data_dir)
    db_path = os.path.join(data_dir, "downloads.db")
    t = time.monotonic()
    for p in range(0, n, PER_PACKAGE):
        folder = os.path.join(downloads_dir, f"batch-{p // PER_PACKAGE}")
        os.makedirs(folder)
        args = [seeder, db_path, downloads_dir, folder]
        for i in range(p, min(n, p + PER_PACKAGE)):
            args += [f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin"]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY))
    print(f"seeded {n} downloads in {time.monotonic() - t:.1f} s")
    with desktop(work, log, until, ovik) as d:
        wd = d.wd
        t = time.monotonic()
        wait_for("the first download row", lambda: wd.script(
            "return document.querySelector('[role=row][data-key]') ? true : null;"), until, 0.05)
        print(f"first row {time.monotonic() - t:.2f} s after the session started")
        wait_for("the whole list", lambda: wd.script(
            "const g = document.querySelector('[role=grid]');"
            f"return g && Number(g.getAttribute('aria-rowcount')) > {n} ? true : null;"), until, 0.1)
        print("rows:", wd.script("return document.querySelector('[role=grid]').getAttribute('aria-rowcount')"),
              "in the grid,", wd.script("return document.querySelectorAll('[role=row][data-key]').length"),
              "in the page")
        sorts = [timed(wd, "() => [...document.querySelectorAll('[role=columnheader]')]"
                           f".find((e) => e.textContent.startsWith('{c}')).click()")
                 for c in ["File name", "File name", "Size", "Added"]]
        print("sorts by name, name reversed, size, added:", ", ".join(f"{t:.1f}" for t in sorts), "ms")
        keys = []
        for text in ["f", "fi", "file-00", "file-0099", "file-009", "file-00", "fi", "f"]:
            keys.append(timed(wd, "() => { const i = document.querySelector('input[type=search]');"
                                  "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
                                  f".call(i, '{text}'); i.dispatchEvent(new Event('input', {{ bubbles: true }})); }}"))
        print("search keystrokes", ", ".join(f"{k:.1f}" for k in keys), "ms")
        timed(wd, "() => { const i = document.querySelector('input[type=search]');"
                  "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
                  "i.dispatchEvent(new Event('input', { bubbles: true })); }")
        jump = timed(wd, "() => { const g = document.querySelector('[role=grid]'); g.scrollTop = g.scrollHeight; }")
        print(f"jump to the end {jump:.1f} ms; last row:", wd.script(
            "const r = [...document.querySelectorAll('[role=row][data-key]')];"
            "return r.length ? r[r.length - 1].getAttribute('aria-rowindex') : null;"))
        if not find(wd, "button", "Add links"):
            print("the window lost its toolbar")
            sys.exit(1)


def check(ovik, seeder):
    needs_program(ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, seeder, n = (sys.argv[1:] + ["", "", "10000"])[:3]
    sys.exit(main("ovik-bigwindow-", lambda work, log: run(ovik, seeder, int(n), work, log),
                  lambda: check(ovik, seeder)))
