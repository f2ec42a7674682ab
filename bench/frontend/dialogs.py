#!/usr/bin/env python3
"""Dialogs in the real ovik window, one program beside another (a baseline build and this one),
the two in turn within each run so that both meet the same load. A measurement, not a test.

    dialogs.py <baseline ovik> <ovik> <seed program> [RUNS] [DOWNLOADS]

Per program, with a store of DOWNLOADS paused downloads (default 10):
- open: each dialog opened from its button in the page (the press dispatched from the page
  itself, so that WebDriver's own way to the click is not counted) until the first frame after
  the one that drew it: "Add links", "Settings", the Settings on its Scheduler tab ("Schedule"),
  the remove confirmation of one download; OPENS opens of each, median per dialog;
- cycle: the CPU of the web process's main thread (the page's scripts, style, layout and paint)
  for one open and close of the Settings dialog, over CYCLES cycles;
- rest: the CPU and wake-ups of the web process and of ovik over REST_S seconds with nothing
  touched, for the main window alone and with the Settings dialog left open on its Folders and
  on its Scheduler tab.
It prints per figure the median of the runs for this program beside the baseline's.
"""

import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
sys.path.insert(0, here)
from harness import Failure, desktop, find, main, needs, needs_program, wait_for  # noqa: E402
from window_load import cpu_of, first_row, over, patient, pids_of, seed, side_by_side  # noqa: E402

OPENS = 5
CYCLES = 10
REST_S = 20

# Presses the button named arguments[0] (its text or its accessible name) from the page, then
# watches the frames: the epoch ms of the press and of the start of the frame after the one in
# which a dialog titled arguments[1] first stood in the page.
PRESS = """
const [name, title] = arguments;
const done = arguments[arguments.length - 1];
const now = () => performance.timeOrigin + performance.now();
const b = [...document.querySelectorAll('button')].find((e) =>
  e.getAttribute('aria-label') === name || e.textContent.trim() === name);
if (!b) { done(null); return; }
const there = () => [...document.querySelectorAll('[role=dialog],[role=alertdialog]')].some((d) =>
  (d.getAttribute('aria-label') || '').startsWith(title) ||
  [...d.querySelectorAll('h2')].some((h) => h.textContent.startsWith(title)));
let seen = false;
const t0 = now();
const look = () => { if (seen) { done([t0, now()]); return; }
  if (there()) seen = true; requestAnimationFrame(look); };
b.click();
look();
"""
# Esc on what has the focus, then the first frame with no dialog left in the page. A tooltip that
# the focus opened takes the first Esc for itself: while a dialog stays, Esc goes again each 0.5 s.
CLOSE = """
const done = arguments[arguments.length - 1];
const esc = () => (document.activeElement || document.body).dispatchEvent(
  new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
const again = setInterval(esc, 500);
const look = () => { if (document.querySelector('[role=dialog],[role=alertdialog]')) requestAnimationFrame(look);
  else { clearInterval(again); done(true); } };
esc();
requestAnimationFrame(look);
"""
SELECT_FIRST_ROW = """
const r = document.querySelector('[role=row][data-key]');
r.click();
return !!r;
"""
TAB = """
const t = [...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === arguments[0]);
if (t) t.click();
return !!t;
"""
DIALOGS = [("Add links", "Add links"), ("Settings", "Settings"), ("Schedule", "Settings"),
           ("Remove", "Remove")]


def async_script(wd, source, *args):
    return wd.call("POST", "/execute/async", {"script": source, "args": list(args)}, timeout=120)


def open_once(wd, button, title, until):
    got = async_script(wd, PRESS, button, title)
    if not got:
        raise Failure(f"no button {button!r}")
    async_script(wd, CLOSE)
    time.sleep(0.3)
    return got[1] - got[0]


def measure(binary, work, log):
    until = time.monotonic() + 900
    out = {}
    with desktop(work, log, until, binary) as d:
        wd = patient(d.wd)
        first_row(wd, until)
        wait_for("the toolbar", lambda: find(wd, "button", "Start queue"), until)
        pids = pids_of(binary, d.display)
        time.sleep(3)
        for button, title in DIALOGS:
            if button == "Remove":
                wd.script(SELECT_FIRST_ROW)
            times = [open_once(wd, button, title, until) for _ in range(OPENS)]
            out[f"open {button} ms"] = statistics.median(times)
        main_thread = f"/proc/{pids['web']}/task/{pids['web']}/stat"
        t0, page0 = time.monotonic(), cpu_of(main_thread)
        for _ in range(CYCLES):
            async_script(wd, PRESS, "Settings", "Settings")
            async_script(wd, CLOSE)
        span, page = time.monotonic() - t0, cpu_of(main_thread) - page0
        out["Settings open+close, page thread ms"] = 1000 * page / CYCLES
        out["Settings open+close, wall ms"] = 1000 * span / CYCLES
        time.sleep(2)
        for k, v in over(pids, REST_S).items():
            out[f"rest, main window: {k}"] = v
        for tab in ("Folders", "Scheduler"):
            async_script(wd, PRESS, "Settings", "Settings")
            if not wait_for(f"the {tab} tab", lambda: wd.script(TAB, tab), until):
                raise Failure(f"no tab {tab}")
            time.sleep(3)
            for k, v in over(pids, REST_S).items():
                out[f"rest, Settings on {tab}: {k}"] = v
            async_script(wd, CLOSE)
            time.sleep(1)
    return out


def run(baseline, ovik, seeder, runs, downloads, work, log):
    links = [(f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin") for i in range(downloads)]

    def measure_in(b, w):
        seed(seeder, w, links)
        return measure(b, w, log)

    side_by_side(baseline, ovik, runs, work, measure_in, f"dialogs at {downloads} downloads", 52)


def check(baseline, ovik, seeder):
    needs_program(baseline, ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    args = sys.argv[1:]
    baseline, ovik, seeder = (args + [""] * 3)[:3]
    runs, downloads = (args[3:] + ["1", "10"][len(args[3:]):])[:2]
    sys.exit(main("ovik-dialogs-", lambda work, log: run(baseline, ovik, seeder, int(runs), int(downloads),
                                                         work, log),
                  lambda: check(baseline, ovik, seeder)))
