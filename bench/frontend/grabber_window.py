#!/usr/bin/env python3
"""The Link Grabber of the real ovik window with N links beside one with 10: the page pastes N
links (packages of 20 parts; links to 127.0.0.1:9, whose checks are refused at once) and waits
until every check has answered. Then it hands the page's own event path (the bridge's _emit)
"grabber:checked" batches of 64 changed rows, as the core sends them, and times each to the
first frame that shows the change; the same for "grabber:changed" (a full reload) and the core's
`grabber_list` answer in the page. Each size opened RUNS times, the two in turn within a run;
medians of the runs and each against the small page's figure. A measurement, not a test.

    grabber_window.py <ovik binary> [N] [RUNS] [EVENTS]
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import Failure, desktop, main, needs, needs_program, wait_for  # noqa: E402
from side_by_side import side_by_side  # noqa: E402

PER_PACKAGE = 20
BASELINE = 10
BATCH = 64

ADD = """
const [n, per] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
const lines = [];
for (let i = 0; i < n; i++)
  lines.push(`http://127.0.0.1:9/d/${Math.floor(i / per)}/archive${Math.floor(i / per)}.part${String(i % per + 1).padStart(2, '0')}.rar`);
window.__OVIK_IPC__.invoke('grabber_add_text', { input: { text: lines.join('\\n') } })
  .then((r) => done(r.added), (e) => done(String(e && e.message || e)));
"""

# The settled status line: every link counted, none waiting.
STATUS = ("const s = [...document.querySelectorAll('[role=status]')].map((e) => e.textContent)"
          ".find((t) => / in \\d+ package/.test(t)); return s && !s.includes('checking') ? s : null;")

# One "grabber:checked" of up to 64 links taken from the state the core answers, each with a
# new size, delivered as the shell delivers it; from the call to the first frame whose rows
# show the first changed link's size. The table draws only the rows in view, so the batch's
# first link is the first of the list, which is in view; the rest lie anywhere.
CHECKED = """
const [from, size] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
window.__OVIK_IPC__.invoke('grabber_list').then((s) => {
  const picked = s.links.slice(from, from + %d);
  if (!picked.includes(s.links[0])) picked[0] = s.links[0];
  const links = picked.map((l) => ({ ...l, sizeBytes: size }));
  const text = JSON.stringify({ links });
  const want = (size / 1024).toFixed(0) + ' KB';
  const shown = () => [...document.querySelectorAll('[role=row]')].some((r) =>
    r.textContent.includes(links[0].name) && r.textContent.includes(want));
  const t0 = performance.now();
  window.__OVIK_IPC__._emit('grabber:checked', text);
  let frames = 0;
  const step = () => requestAnimationFrame(() => setTimeout(() =>
    shown() || ++frames > 600 ? done([performance.now() - t0, frames]) : step(), 0));
  step();
}, (e) => done([null, String(e)]));
""" % BATCH

# A "grabber:changed": the page loads the whole state again; to the first frame after the
# status line reads what the reloaded state says (the reload replaces every object).
CHANGED = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__OVIK_IPC__._emit('grabber:changed', 'null');
window.__OVIK_IPC__.invoke('grabber_list').then(() =>
  requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0)));
"""

LIST = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__OVIK_IPC__.invoke('grabber_list').then((v) => done([performance.now() - t0, v.links.length]),
  (e) => done([null, String(e)]));
"""


def settled(wd):
    try:
        return wd.call("POST", "/execute/sync", {"script": STATUS, "args": []}, timeout=300)
    except Failure as e:
        if "timed out" in str(e):
            return None
        raise


def once(ovik, n, events, work, log):
    until = time.monotonic() + 600
    out = {}
    with desktop(work, log, until, ovik) as d:
        wd = d.wd
        wd.call("POST", "/timeouts", {"script": 300_000})
        wait_for("the window", lambda: wd.script(
            "return document.querySelector('[role=option]') ? true : null"), until, 0.05)
        added = wd.call("POST", "/execute/async", {"script": ADD, "args": [n, PER_PACKAGE]}, timeout=120)
        if added != n:
            raise Failure(f"grabber_add_text: {added}")
        wd.script("[...document.querySelectorAll('[role=option]')]"
                  ".find((o) => o.textContent.includes('Link Grabber')).click()")
        out["checks settled"] = 0
        t0 = time.monotonic()
        # The page may be too busy drawing the checks' rows to answer a poll in time.
        wait_for("every check answered", lambda: settled(wd), until, 0.2)
        out["checks settled"] = (time.monotonic() - t0) * 1000
        time.sleep(1)
        times = []
        for e in range(events):
            ms, frames = wd.call("POST", "/execute/async", {
                "script": CHECKED, "args": [(e * BATCH) % max(1, n - BATCH), 1024 * (1000 + e)]}, timeout=300)
            if ms is None or frames > 600:
                raise Failure(f"grabber:checked never shown: {frames}")
            times.append(ms)
            print(f"  {n} links, grabber:checked {e}: {ms:.1f} ms", file=sys.stderr, flush=True)
        out["checked, median"] = statistics.median(times)
        out["checked, worst"] = max(times)
        out["changed, reloaded"] = statistics.median(
            wd.call("POST", "/execute/async", {"script": CHANGED, "args": []}, timeout=120) for _ in range(3))
        lists = [wd.call("POST", "/execute/async", {"script": LIST, "args": []}, timeout=120) for _ in range(3)]
        if lists[0][0] is None or lists[0][1] != n:
            raise Failure(f"grabber_list: {lists[0][1]}")
        out["grabber_list answer"] = statistics.median(a[0] for a in lists)
        out["rows in the page"] = wd.script("return document.querySelectorAll('[role=row]').length")
    return out


def run(ovik, n, runs, events, work, log):
    side_by_side(BASELINE, n, runs,
                 lambda s, r: once(ovik, s, events, os.path.join(work, f"{s}-{r}"), log),
                 f"real window, Link Grabber with {n} links beside {BASELINE}, {events} events a run",
                 "links", 20)


def check(ovik):
    needs_program(ovik)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, n, runs, events = (sys.argv[1:] + ["", "5000", "3", "10"])[:4]
    sys.exit(main("ovik-grabberwindow-", lambda work, log: run(ovik, int(n), int(runs), int(events), work, log),
                  lambda: check(ovik)))
