#!/usr/bin/env python3
"""A burst of core events through the real ovik window: every state reaches the page, in the
order the core raised them, as a few script calls rather than one per event, and a command's
answer never overtakes the events raised before it.

200 paused downloads whose server refuses (127.0.0.1:9) run one at a time. The page sends
`limits_set` (one at a time; its "limits:changed" event goes out first) and `download_start`
for all of them in one go; the web process is then stopped until the store holds every error,
so the whole run's events wait in the shell, and let go again. The page counts the script calls
that brought state events by their microtask checkpoints: the events of one call are handed
over in one task.

    events_e2e.py <ovik binary, or empty when it is not built> <seed program>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    TEST_DATA_KEY, Failure, desktop, main, needs, needs_program, ovik_processes, query, wait_for)

DEADLINE_S = 240
N = 200
# Far below one call per event (about 2 N here), far above what the run's few answers can add.
MOST_CALLS = 20

RECORD = """
const r = window.__burst = { seen: [], calls: 0, open: false, answered: null };
const call = () => { if (!r.open) { r.open = true; r.calls++; queueMicrotask(() => { r.open = false; }); } };
window.__OVIK_IPC__.listen('download:state', (p) => { call(); r.seen.push([p.id, p.status]); });
window.__OVIK_IPC__.listen('download:states', (p) => { call(); for (const s of p.states) r.seen.push([s.id, s.status]); });
"""
START = """
const r = window.__burst, ipc = window.__OVIK_IPC__;
ipc.invoke('limits_set', { patch: { maxParallel: 1 } });
ipc.invoke('download_start', { ids: arguments[0] }).then(() => { r.answered = r.seen.slice(); },
  (e) => { r.answered = String(e && e.message || e); });
"""


def web_process_of(display):
    """The WebKitWebProcess under the ovik that runs on this display."""
    webs = [p for p, n in ovik_processes(display).items() if n.startswith("WebKitWebProc")]
    if len(webs) != 1:
        raise Failure(f"the web process of ovik on {display} not found")
    return webs[0]


def seed(seeder, work):
    db = os.path.join(work, "data", "downloads.db")
    folder = os.path.join(work, "downloads", "burst")
    os.makedirs(os.path.dirname(db), exist_ok=True)
    os.makedirs(folder, exist_ok=True)
    args = [seeder, db, os.path.join(work, "downloads"), folder]
    for i in range(N):
        args += [f"http://127.0.0.1:9/burst-{i:04d}.bin", f"burst-{i:04d}.bin"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY))
    return db


def run(ovik, seeder, work, log):
    until = time.monotonic() + DEADLINE_S
    db = seed(seeder, work)
    ids = [r[0] for r in query(db, "SELECT id FROM downloads ORDER BY file_name")]
    if len(ids) != N:
        raise Failure(f"seeded {len(ids)} downloads, not {N}")
    with desktop(work, log, until, ovik) as d:
        wd = d.wd
        wait_for("the first row", lambda: wd.script("return !!document.querySelector('[role=row][data-key]')"),
                 until)
        wd.script(RECORD)
        web = web_process_of(d.display)
        wd.script(START, ids)
        os.kill(web, signal.SIGSTOP)
        try:
            wait_for("the store to hold every error", lambda: (query(
                db, "SELECT COUNT(*) FROM downloads WHERE status = 'error'") or [[0]])[0][0] == N, until, 0.1)
        finally:
            os.kill(web, signal.SIGCONT)
        got = wait_for("the page to see every error", lambda: wd.script(
            "const r = window.__burst;"
            f"return r.answered && r.seen.filter((s) => s[1] === 'error').length >= {N} ? r : null;"),
            until, 0.1)
    check(ids, got)


def check(ids, got):
    seen, answered = got["seen"], got["answered"]
    if not isinstance(answered, list):
        raise Failure(f"download_start failed: {answered}")
    # Whole: each download's states as the core raises them for a refused one, nothing twice.
    by_id = {i: [] for i in ids}
    for i, status in seen:
        if i not in by_id:
            raise Failure(f"a state of an unknown download {i}")
        by_id[i].append(status)
    for i, statuses in by_id.items():
        if statuses[-1:] != ["error"] or statuses.count("error") != 1 or \
                statuses[0] not in ("queued", "downloading") or "downloading" not in statuses:
            raise Failure(f"download {i} went {statuses}")
    # In order: one slot, so a download is never seen starting before the one before it failed.
    running = set()
    for i, status in seen:
        if status == "downloading":
            running.add(i)
            if len(running) > 1:
                raise Failure(f"the page saw {sorted(running)} downloading at once: events out of order")
        elif status == "error":
            running.discard(i)
    # The answer came after the states the command raised: every download started or queued.
    told = {i for i, s in answered if s in ("queued", "downloading")}
    if told != set(ids):
        raise Failure(f"download_start answered when the page knew of {len(told)} of {N} started or queued")
    if got["calls"] > MOST_CALLS:
        raise Failure(f"{len(seen)} states came in {got['calls']} script calls (at most {MOST_CALLS})")
    print(f"e2e: ok, {len(seen)} states of {N} downloads in order, in {got['calls']} script calls;"
          f" the answer after {len(answered)} of them")


if __name__ == "__main__":
    ovik, seeder = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-events-", lambda work, log: run(ovik, seeder, work, log),
                  lambda: (needs_program(ovik, seeder), needs("Xvfb", "WebKitWebDriver"))))
