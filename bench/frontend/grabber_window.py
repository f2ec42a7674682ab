#!/usr/bin/env python3
"""The Link Grabber of the real ovik window at 5,000 and 20,000 links, two builds side by side
in one run (a baseline and the one measured, in turn within each run, so that both meet the same
load). Each opening starts with an empty grabber and, but for the last below, the online checks
switched off in its store (so that every figure is the page's own and a run is bounded; the checks' traffic is what the
"grabber:checked" events below stand for), then:

- four pastes of 5,000 links (packages of 20 parts), each through the page's own paste handler
  (a paste event carrying the text, as a person's Ctrl+V brings it) to the first frame whose
  status line counts the new total: into an empty grabber, then into 5,000, 10,000 and 15,000
  links;
- at 5,000 and at 20,000 links, EVENTS "grabber:checked" batches of 64 changed rows handed to
  the page's own event path (the bridge's _emit), as the core sends them, each timed to the
  first frame that shows the change (the batch's first link is the list's first, in view; the
  other 63 lie anywhere), and the core's `grabber_list` answer as the page gets it;
- the web process's resident memory with the empty grabber and at 20,000 links (10 s after the
  last paste, before the patches);
- the floor of the frame measure: from a task to the next frame with nothing changed;
- in an opening of its own with the online checks on, one paste of 5,000 links that a local
  server answers (every link online, as fast as the checks go), with a command sent from the
  page every 25 ms and every frame counted from the paste until the view shows every link
  checked: the commands' waits, frames a second, the longest frame, and the CPU of ovik, of its
  web process and of that process's main thread (the page's own scripts, style and layout);
- the same once more into a grabber that holds 15,000 links checked before (a store made once
  by three pastes with the checks off, its links then marked offline in it), where the paste,
  the checks' pass and the pass's end meet a full grabber.

Prints the medians of the runs per build, the measured against the baseline, and the ratios the
goals are about (20,000 against 5,000; the last paste against the first). A measurement, not a
test.

    grabber_window.py <ovik binary> <baseline ovik binary> [RUNS] [EVENTS]
"""

import contextlib
import os
import shutil
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import Failure, desktop, given, main, needs, needs_program, origin_of, query, serve, wait_for  # noqa: E402
from window_load import COLLECT, PROBE, cpu_of, percentile, pids_of, usage  # noqa: E402

PER_PACKAGE = 20
PASTE = 5000  # the most one grabber_add_text takes
PASTES = 4
BATCH = 64
REFUSED = "http://127.0.0.1:9"  # the pastes' links where no check runs

# Paste number `k`: its own 5,000 links (packages of 20 parts), pasted as a person pastes them
# (a paste event with the text on the clipboard, at the element that holds the focus, which the
# page's own paste handler takes), to the frame whose status line counts them.
ADD = """
const [k, n, per, total, origin] = arguments;
const done = arguments[arguments.length - 1];
const lines = [];
for (let i = 0; i < n; i++) {
  const p = k * n / per + Math.floor(i / per);
  lines.push(`${origin}/d/${p}/archive${p}.part${String(i % per + 1).padStart(2, '0')}.rar`);
}
const want = new RegExp('^' + total + ' links in ');
const counted = () => [...document.querySelectorAll('[role=status]')].some((s) => want.test(s.textContent));
const clipboard = new DataTransfer();
clipboard.setData('text/plain', lines.join('\\n'));
const paste = new ClipboardEvent('paste', { clipboardData: clipboard, bubbles: true, cancelable: true });
const t0 = performance.now();
(document.activeElement || document.body).dispatchEvent(paste);
if (!paste.defaultPrevented) done([null, 'the page did not take the paste']);
else {
  let frames = 0;
  const step = () => requestAnimationFrame(() => setTimeout(() =>
    counted() ? done([performance.now() - t0, null]) : ++frames > 20000 ? done([null, 'never counted']) : step(), 0));
  step();
}
"""

# The batches of "grabber:checked" for one size, picked once from the state the core answers
# (so that setting up an event loads no list): batch e holds 64 links from place e * 997 on,
# its first being the list's first link (in view), each with the size 1000 + e KB.
PICK = """
const [events] = arguments;
const done = arguments[arguments.length - 1];
window.__OVIK_IPC__.invoke('grabber_list').then((s) => {
  window.__grabberBatches = [];
  for (let e = 0; e < events; e++) {
    const from = (e * 997) % Math.max(1, s.links.length - BATCH);
    const picked = s.links.slice(from, from + BATCH);
    if (!picked.includes(s.links[0])) picked[0] = s.links[0];
    const size = 1024 * (1000 + e);
    window.__grabberBatches.push([JSON.stringify({ links: picked.map((l) => ({ ...l, sizeBytes: size })) }),
                                  picked[0].name, (size / 1024).toFixed(0) + ' KB']);
  }
  done(s.links.length);
}, (e) => done(String(e)));
""".replace("BATCH", str(BATCH))

# One batch delivered as the shell delivers it; from the call to the first frame whose rows
# show the first changed link's new size.
CHECKED = """
const [e] = arguments;
const done = arguments[arguments.length - 1];
const [text, name, want] = window.__grabberBatches[e];
const shown = () => [...document.querySelectorAll('[role=row]')].some((r) =>
  r.textContent.includes(name) && r.textContent.includes(want));
const t0 = performance.now();
window.__OVIK_IPC__._emit('grabber:checked', text);
let frames = 0;
const step = () => requestAnimationFrame(() => setTimeout(() =>
  shown() || ++frames > 2000 ? done([performance.now() - t0, frames]) : step(), 0));
step();
"""

# The floor of the measure: from a task to the first frame after it, with nothing changed.
FRAME = """
const done = arguments[arguments.length - 1];
setTimeout(() => {
  const t0 = performance.now();
  requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
}, 200);
"""

# The core's `grabber_list` answer as the page gets it (what a "grabber:changed" loads).
LIST = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__OVIK_IPC__.invoke('grabber_list').then((v) => done([performance.now() - t0, v.links.length]),
  (e) => done([null, String(e)]));
"""


def medians(wd, script, n=3):
    return statistics.median(wd.call("POST", "/execute/async", {"script": script, "args": []}, timeout=600)
                             for _ in range(n))


def listed(wd, n):
    answers = [wd.call("POST", "/execute/async", {"script": LIST, "args": []}, timeout=600) for _ in range(3)]
    if answers[0][0] is None or answers[0][1] != n:
        raise Failure(f"grabber_list: {answers[0][1]}")
    return statistics.median(a[0] for a in answers)


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        for c in kids.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def web_rss_mib(d):
    """Resident memory of the web processes under this desktop's driver, in MiB."""
    total = 0
    for pid in descendants(d.procs[-1].pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total / 1024


def edited_store(work, sql):
    """The data folder of `work` once `sql` has run on its store, checkpointed for a copy."""
    db = sqlite3.connect(os.path.join(work, "data", "downloads.db"))
    with db:
        db.execute(sql)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return os.path.join(work, "data")


def template(ovik, work, log):
    """A store made by a first start, with the online checks switched off."""
    until = time.monotonic() + 300
    with desktop(work, log, until, ovik) as d:
        wait_for("the window", lambda: d.wd.script(
            "return document.querySelector('[role=option]') ? true : null"), until, 0.1)
    return edited_store(work, "UPDATE settings SET value = 'false' WHERE key = 'grabber_check_online'")


def patches(wd, n, events, label):
    picked = wd.call("POST", "/execute/async", {"script": PICK, "args": [events]}, timeout=600)
    if picked != n:
        raise Failure(f"grabber_list: {picked}")
    time.sleep(1)
    times = []
    for e in range(events):
        time.sleep(0.2)
        ms, frames = wd.call("POST", "/execute/async", {"script": CHECKED, "args": [e]}, timeout=600)
        if ms is None or frames > 2000:
            raise Failure(f"grabber:checked never shown: {frames}")
        times.append(ms)
        print(f"  {label}, {n} links, grabber:checked {e}: {ms:.1f} ms", file=sys.stderr, flush=True)
    return times


@contextlib.contextmanager
def grabber_shown(ovik, work, log, until):
    """ovik started on the store in `work`, its Link Grabber shown."""
    with desktop(work, log, until, ovik) as d:
        d.wd.call("POST", "/timeouts", {"script": 900_000})
        wait_for("the window", lambda: d.wd.script(
            "return document.querySelector('[role=option]') ? true : null"), until, 0.05)
        d.wd.script("[...document.querySelectorAll('[role=option]')]"
                    ".find((o) => o.textContent.includes('Link Grabber')).click()")
        time.sleep(2)
        yield d


def once(ovik, data, events, work, log, label):
    shutil.copytree(data, os.path.join(work, "data"))
    until = time.monotonic() + 1500
    out = {}
    with grabber_shown(ovik, work, log, until) as d:
        wd = d.wd
        out["web process, empty (MiB)"] = web_rss_mib(d)
        out["an empty frame"] = medians(wd, FRAME, 5)
        for k in range(PASTES):
            total = PASTE * (k + 1)
            ms, why = wd.call("POST", "/execute/async",
                              {"script": ADD, "args": [k, PASTE, PER_PACKAGE, total, REFUSED]}, timeout=900)
            if ms is None:
                raise Failure(f"paste {k + 1}: {why}")
            out[f"paste {k + 1} (into {total - PASTE})"] = ms
            print(f"  {label}, paste into {total - PASTE}: {ms:.1f} ms", file=sys.stderr, flush=True)
            if total == PASTE:
                time.sleep(1)
                t = patches(wd, total, events, label)
                out["checked 64 at 5,000, median"] = statistics.median(t)
                out["checked 64 at 5,000, worst"] = max(t)
                out["grabber_list answer at 5,000"] = listed(wd, total)
        # Before the patches below, whose set-up loads the whole list into the page once more;
        # after a pause in which the page's allocator can give back what the reloads left.
        time.sleep(10)
        rss = web_rss_mib(d)
        out["web process, 20,000 (MiB)"] = rss
        out["KB a link, whole process"] = rss * 1024 / (PASTE * PASTES)
        out["KB a link, over the empty"] = (rss - out["web process, empty (MiB)"]) * 1024 / (PASTE * PASTES)
        t = patches(wd, PASTE * PASTES, events, label)
        out["checked 64 at 20,000, median"] = statistics.median(t)
        out["checked 64 at 20,000, worst"] = max(t)
        out["grabber_list answer at 20,000"] = listed(wd, PASTE * PASTES)
        out["rows in the page"] = wd.script("return document.querySelectorAll('[role=row]').length")
    return out


class AnyName:
    """Serves the same small file under every name, so that every pasted link checks online."""

    body = b"x" * 4096

    def get(self, name):
        return self.body


def full_store(ovik, data, work, log):
    """The store of `data` holding 15,000 links already checked (offline), pasted in three times."""
    shutil.copytree(data, os.path.join(work, "data"))
    until = time.monotonic() + 900
    with grabber_shown(ovik, work, log, until) as d:
        for k in range(PASTES - 1):
            ms, why = d.wd.call("POST", "/execute/async",
                                {"script": ADD, "args": [k, PASTE, PER_PACKAGE, PASTE * (k + 1), REFUSED]}, timeout=900)
            if ms is None:
                raise Failure(f"paste {k + 1}: {why}")
    return edited_store(
        work, "UPDATE grabbed_links SET availability = 'offline', error = 'refused', checked_at = 1")


def checking(ovik, data, origin, work, log, held=0, label="checks"):
    """One paste of 5,000 links that the online checks then answer (from the local server, as fast
    as the checks go), into a grabber that holds `held` links checked before, with a command sent
    from the page every 25 ms and every frame counted from the paste until the view shows every
    link checked; the web process's and ovik's CPU over it."""
    shutil.copytree(data, os.path.join(work, "data"))
    db_path = os.path.join(work, "data", "downloads.db")
    db = sqlite3.connect(db_path)
    with db:
        db.execute("UPDATE settings SET value = 'true' WHERE key = 'grabber_check_online'")
    db.close()
    until = time.monotonic() + 1500
    with grabber_shown(ovik, work, log, until) as d:
        wd = d.wd
        total = held + PASTE
        if held:
            wait_for("the links held", lambda: wd.script(
                "return [...document.querySelectorAll('[role=status]')].some((s) =>"
                f" s.textContent.startsWith('{held} links in')) ? true : null"), until, 0.05)
            time.sleep(2)
        pids = pids_of(ovik, d.display)
        main_thread = f"/proc/{pids['web']}/task/{pids['web']}/stat"
        cpu0 = {k: usage(p)[0] for k, p in pids.items()}
        page0 = cpu_of(main_thread)
        wd.script(PROBE)
        t0 = time.monotonic()
        ms, why = wd.call("POST", "/execute/async",
                          {"script": ADD, "args": [held // PASTE, PASTE, PER_PACKAGE, total, origin]}, timeout=900)
        if ms is None:
            raise Failure(f"paste: {why}")
        pending = "SELECT COUNT(*) FROM grabbed_links WHERE availability IN ('unknown', 'checking')"
        wait_for("the checks", lambda: (query(db_path, pending) or [[1]])[0][0] == 0 or None, until, 0.1)
        stored = time.monotonic()
        wait_for("the view to follow", lambda: wd.script(
            "return [...document.querySelectorAll('[role=status]')].some((s) =>"
            f" s.textContent.startsWith('{total} links in') && s.textContent.includes('· {PASTE} online'))"
            " ? true : null"), until, 0.05)
        followed = time.monotonic()
        got = wd.script(COLLECT)
        span = time.monotonic() - t0
        cpu = {f"{label}: {k} CPU %": 100 * (usage(p)[0] - cpu0[k]) / span for k, p in pids.items()}
        cpu[f"{label}: web main thread CPU %"] = 100 * (cpu_of(main_thread) - page0) / span
    waits = got["waits"] or [0.0]
    frames = got["frames"]
    return {
        f"{label}: paste to its frame": ms,
        f"{label}: paste to all checked (s)": stored - t0,
        f"{label}: view behind store (s)": followed - stored,
        f"{label}: command wait median": statistics.median(waits),
        f"{label}: command wait p99": percentile(waits, 0.99),
        f"{label}: command wait worst": max(waits),
        f"{label}: frames a second": 1000 * len(frames) / got["span"],
        f"{label}: longest frame": max((b - a for a, b in zip(frames, frames[1:])), default=got["span"]),
        **cpu,
    }


def run(ovik, baseline, runs, events, work, log):
    data = template(ovik, os.path.join(work, "template"), log)
    held = full_store(ovik, data, os.path.join(work, "full"), log)
    server = serve(AnyName())
    builds = [("baseline", baseline), ("measured", ovik)]
    results = {b: [] for b, _ in builds}
    load = []
    for r in range(runs):
        for b, binary in builds:
            load.append(os.getloadavg()[0])
            out = once(binary, data, events, os.path.join(work, f"{b}-{r}"), log, b)
            out.update(checking(binary, data, origin_of(server), os.path.join(work, f"{b}-{r}-checks"), log))
            out.update(checking(binary, held, origin_of(server), os.path.join(work, f"{b}-{r}-full"), log,
                                PASTE * (PASTES - 1), "checks into 15,000"))
            print(f"  {b}, online checks of {PASTE}: {out['checks: paste to all checked (s)']:.1f} s", file=sys.stderr,
                  flush=True)
            results[b].append(out)
    load.append(os.getloadavg()[0])
    print(f"real window, Link Grabber, 4 pastes of {PASTE} and {events} patches of {BATCH} rows at 5,000 and "
          f"20,000 links, median of {runs} runs, load average {min(load):.1f}-{max(load):.1f}")
    med = {b: {k: statistics.median(x[k] for x in results[b]) for k in results[b][0]} for b in results}
    print(f"  {'':44} {'measured':>10} {'baseline':>10}  measured/baseline")
    for k in results["measured"][0]:
        a, m = med["baseline"][k], med["measured"][k]
        print(f"  {k:44} {m:10.1f} {a:10.1f}  {m / a if a else 0:6.2f}x")
    for b in results:
        x = med[b]
        print(f"  {b}: checked at 20,000 / at 5,000 {x['checked 64 at 20,000, median'] / x['checked 64 at 5,000, median']:.2f}x;"
              f" paste into 15,000 / into empty {x['paste 4 (into 15000)'] / x['paste 1 (into 0)']:.2f}x;"
              f" with the checks, paste into 15,000 / into empty"
              f" {x['checks into 15,000: paste to its frame'] / x['checks: paste to its frame']:.2f}x")


def check(ovik, baseline):
    needs_program(ovik, baseline)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, baseline, runs, events = given(["", "", "3", "7"])
    sys.exit(main("ovik-grabberwindow-", lambda work, log: run(ovik, baseline, int(runs), int(events), work, log),
                  lambda: check(ovik, baseline)))
