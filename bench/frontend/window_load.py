#!/usr/bin/env python3
"""The real ovik window under load and at rest, one program beside another (a baseline build
and this one), the two in turn within each run so that both meet the same load. A measurement,
not a test.

    window_load.py <baseline ovik> <ovik> <seed program> <case> [RUNS]

Cases:
  idle-10000     10,000 paused downloads (packages of 1,000, links never started), the window
                 open and left alone for 60 s
  idle-package   one package of 3 paused downloads of unknown size, left alone for 60 s
  refused-2000   "Start queue" over 2,000 downloads (one package) whose server refuses
  served-2000    "Start queue" over 2,000 small files served by a local server, 20 at once
  running-20     20 downloads of large paced files running at once, 20 s
  first-row-N    N paused downloads: the first row and the whole list after the page's start
  handover-2000  5 browser hand-overs of 2,000 links each over the pipe, one after another, the
                 links dialog left open: each shown after how long, a command sent meanwhile
                 (10,000 links in all: as many as may wait for the person at once)
  delete-2000    2,000 finished downloads removed with their files through the window (select
                 all, Del, "Also delete finished files"): the command's answer, the store without
                 a row, the grid without a row, and the files gone
  one-of-N       N paused downloads, one of them a large paced file: that one resumed, paused
                 and removed through the toolbar, each from the press to the frame that shows its
                 row changed (or gone) and to the answer of its command, and the rows the page
                 read meanwhile
  first-to-whole-N  N paused downloads: from the first row to the whole list, a command sent
                 every 25 ms and the frames counted, and the CPU time of the page's thread (the
                 first row's own figures: first-row-N)

Per program and case it prints the medians of the runs: CPU of the web process and of ovik in
% of one core, their wake-ups a second (context switches over all threads), and for the queue
runs a command sent every 25 ms from the page (its wait: median, p99, worst), frames a second
and the longest frame, and how long after the store settled the view showed the same.
"""

import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import (CTRL, TEST_DATA_KEY, Failure, click_named, desktop, find, first_row, given,  # noqa: E402
                     main, needs, needs_program, query, serve, origin_of, wait_for)

DEADLINE_S = 3600
HZ = os.sysconf("SC_CLK_TCK")

# Sends a cheap command every 25 ms and counts frames, into window.__load, until stopped.
PROBE = """
const s = window.__load = { waits: [], frames: [], stop: false, t0: performance.now() };
const send = () => { if (s.stop) return; const t = performance.now();
  window.__OVIK_IPC__.invoke('limits_get').then(() => s.waits.push(performance.now() - t),
    () => s.waits.push(performance.now() - t)); setTimeout(send, 25); };
const frame = (t) => { if (s.stop) return; s.frames.push(t); requestAnimationFrame(frame); };
send(); requestAnimationFrame(frame);
"""
COLLECT = """
const s = window.__load; s.stop = true; s.t1 = performance.now();
return { waits: s.waits, frames: s.frames, span: s.t1 - s.t0 };
"""
# The first package row's summary and the sidebar's Active count, as the view shows them.
VIEW = """
const p = document.querySelector('[role=row][data-key^="p:"]');
const active = [...document.querySelectorAll('[role=option]')].find((e) => e.textContent.startsWith('Active'));
return [p ? p.textContent : '', active ? active.textContent : ''];
"""


def seed(seeder, work, links, per_package=1000):
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    os.makedirs(data_dir, exist_ok=True)
    db_path = os.path.join(data_dir, "downloads.db")
    for p in range(0, len(links), per_package):
        folder = os.path.join(downloads_dir, f"batch-{p // per_package}")
        os.makedirs(folder, exist_ok=True)
        args = [seeder, db_path, downloads_dir, folder]
        for url, name in links[p:p + per_package]:
            args += [url, name]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY))
    return db_path


def pids_of(binary, display):
    """{"ovik": ovik started for this display, "web": its web process}, by name so that no caller
    can take one for the other."""
    ovik = None
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{p}/exe") != os.path.realpath(binary):
                continue
            env = open(f"/proc/{p}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"DISPLAY={display}".encode() in env:
            ovik = int(p)
    if ovik is None:
        raise Failure("ovik not found")
    # The web process is a descendant of ovik (its name cut to 15 characters by the kernel).
    procs = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            stat = open(f"/proc/{p}/stat").read()
        except OSError:
            continue
        procs[int(p)] = (stat[stat.index("(") + 1:stat.rindex(")")], int(stat[stat.rindex(")") + 2:].split()[1]))

    def under(pid):
        while pid > 1:
            pid = procs.get(pid, ("", 0))[1]
            if pid == ovik:
                return True
        return False
    webs = [p for p, (name, _) in procs.items() if name.startswith("WebKitWebProc") and under(p)]
    if not webs:
        raise Failure("web process not found")
    return {"ovik": ovik, "web": webs[0]}


def cpu_of(path):
    stat = open(path).read()
    f = stat[stat.rindex(")") + 2:].split()
    return (int(f[11]) + int(f[12])) / HZ


def usage(pid):
    """CPU seconds so far, and the context switches of each thread by id."""
    cpu = cpu_of(f"/proc/{pid}/stat")
    switches = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            n = 0
            for line in open(f"/proc/{pid}/task/{t}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
            switches[t] = n
        except OSError:
            pass
    return cpu, switches


def woken(before, after):
    """Wake-ups between two counts: each thread's growth, a thread started meanwhile whole."""
    return sum(n - before.get(t, 0) for t, n in after.items())


def over(pids, seconds):
    """CPU and wake-ups of each process over `seconds`; for the web process also its main thread
    alone (the page's scripts, style, layout and painting), apart from the threads that raster
    and composite (on a machine without a GPU, Mesa's software renderer)."""
    main_thread = f"/proc/{pids['web']}/task/{pids['web']}/stat"
    before = {k: (usage(p), time.monotonic()) for k, p in pids.items()}
    page0 = cpu_of(main_thread)
    time.sleep(seconds)
    out = {}
    for k, p in pids.items():
        (cpu0, sw0), t0 = before[k]
        cpu1, sw1 = usage(p)
        span = time.monotonic() - t0
        out[f"{k} CPU %"] = 100 * (cpu1 - cpu0) / span
        out[f"{k} wake-ups/s"] = woken(sw0, sw1) / span
        if k == "web":
            out["web main thread CPU %"] = 100 * (cpu_of(main_thread) - page0) / span
    return out


def idle(binary, work, log, settle=10, seconds=60):
    until = time.monotonic() + 900
    with desktop(work, log, until, binary) as d:
        first_row(d.wd, until)
        time.sleep(settle)
        return over(pids_of(binary, d.display), seconds)


def percentile(xs, q):
    s = sorted(xs)
    return s[min(len(s) - 1, int(q * len(s)))] if s else 0.0


def patient(wd):
    """Script calls that wait as long as a blocked page makes them (the figures say how long)."""
    wd.script = lambda source, *args: wd.call("POST", "/execute/sync", {"script": source, "args": list(args)},
                                              timeout=1200)
    return wd


def page_figures(got):
    """What the probe saw: the waits of its commands, frames a second and the longest frame."""
    waits, frames = got["waits"], got["frames"]
    gaps = [b - a for a, b in zip(frames, frames[1:])] or [got["span"]]
    return {
        "command wait median ms": statistics.median(waits) if waits else 0.0,
        "command wait p99 ms": percentile(waits, 0.99),
        "command wait worst ms": max(waits) if waits else 0.0,
        "frames/s": 1000 * len(frames) / got["span"],
        "longest frame ms": max(gaps),
    }


def queue_run(binary, work, log, db_path, n, done_sql, view_done, limit=None):
    until = time.monotonic() + 2400
    with desktop(work, log, until, binary) as d:
        wd = patient(d.wd)
        first_row(wd, until)
        if limit:
            wd.call("POST", "/execute/async", {"script":
                "const done = arguments[arguments.length - 1];"
                f"window.__OVIK_IPC__.invoke('limits_set', {{ patch: {{ maxParallel: {limit} }} }})"
                ".then(() => done(true), (e) => done(String(e)));", "args": []}, timeout=60)
        pids = pids_of(binary, d.display)
        time.sleep(2)
        wd.script(PROBE)
        cpu0 = {k: usage(p)[0] for k, p in pids.items()}
        main_thread = f"/proc/{pids['web']}/task/{pids['web']}/stat"
        page0 = cpu_of(main_thread)
        t0 = time.monotonic()
        button = wait_for("Start queue", lambda: find(wd, "button", "Start queue"), until)
        wd.call("POST", f"/element/{next(iter(button.values()))}/click", timeout=1200)
        wait_for("the store to settle", lambda: (query(db_path, done_sql) or [[0]])[0][0] >= n, until, 0.1)
        stored = time.monotonic()
        wait_for("the view to follow", lambda: view_done(wd.script(VIEW)), until, 0.05)
        followed = time.monotonic()
        got = wd.script(COLLECT)
        span = time.monotonic() - t0
        cpu = {f"{k} CPU %": 100 * (usage(p)[0] - cpu0[k]) / span for k, p in pids.items()}
        cpu["web main thread CPU %"] = 100 * (cpu_of(main_thread) - page0) / span
    return {
        "store settled s": stored - t0,
        "view behind store s": followed - stored,
        **page_figures(got),
        **cpu,
    }


# Each new title of the links dialog ("N links from ...") with the moment it was on screen, as
# epoch milliseconds of the page's clock, into window.__dialog: the start of the frame after the
# one that drew it (a frame's callbacks run before it is drawn).
DIALOG_WATCH = """
const w = window.__dialog = { shown: [], stop: false };
let last = null, drawn = null;
const look = () => { if (w.stop) return;
  if (drawn !== null) { w.shown.push([drawn, performance.timeOrigin + performance.now()]); drawn = null; }
  const h = [...document.querySelectorAll('[role=dialog] h2')].map((e) => e.textContent)
    .find((t) => / links? from /.test(t)) || '';
  if (h !== last) { last = h; drawn = h; }
  requestAnimationFrame(look); };
requestAnimationFrame(look);
"""


def pipe_request(path, request, timeout=600):
    """One request line to ovik's pipe, as the browser host sends it; the reply line."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
        got = b""
        while not got.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return json.loads(got or b"null")


def handovers(binary, work, log, n, times, pause=0.5):
    """`times` hand-overs of `n` links each (each batch its own links, from one site), each sent
    once the last one is shown, the dialog left open; each one's way to the frame that shows the
    links dialog with it, while a command goes every 25 ms."""
    until = time.monotonic() + 2400
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    with desktop(work, log, until, binary, extra_env={"XDG_RUNTIME_DIR": runtime}) as d:
        wd = patient(d.wd)
        wait_for("the main window", lambda: find(wd, "button", "Start queue"), until)
        pipe = os.path.join(runtime, d.env["DOWNLOADER_IPC_NAME"])
        pids = pids_of(binary, d.display)
        time.sleep(2)
        wd.script(PROBE)
        wd.script(DIALOG_WATCH)
        cpu0 = {k: usage(p)[0] for k, p in pids.items()}
        t_start = time.monotonic()
        shown_ms, answered_ms = [], []
        for k in range(times):
            links = [{"url": f"http://127.0.0.1:9/drop-{k}/file-{i:05d}.bin", "text": f"file {i}"}
                     for i in range(n)]
            want = f"{n * (k + 1):,}".replace(",", "")
            sent = time.time() * 1000
            reply = pipe_request(pipe, {"type": "add_links", "links": links,
                                        "pageUrl": f"http://pages.test/drop-{k}.html"})
            answered_ms.append(time.time() * 1000 - sent)
            if not reply or reply.get("count") != n:
                raise Failure(f"the pipe answered {reply} to hand-over {k}")

            def seen():
                for title, at in wd.script("return window.__dialog.shown"):
                    if title.replace(",", "").startswith(want + " links"):
                        return at
                return None
            shown_ms.append(wait_for(f"hand-over {k} in the dialog", seen, until, 0.05) - sent)
            time.sleep(pause)
        span = time.monotonic() - t_start
        got = wd.script(COLLECT)
        cpu = {f"{k} CPU %": 100 * (usage(p)[0] - cpu0[k]) / span for k, p in pids.items()}
    print(f"  {os.path.basename(work)}: shown after " + ", ".join(f"{x:.0f}" for x in shown_ms) + " ms",
          file=sys.stderr)
    return {
        "shown median ms": statistics.median(shown_ms),
        "shown worst ms": max(shown_ms),
        "shown first ms": shown_ms[0],
        "shown last ms": shown_ms[-1],
        "pipe answer median ms": statistics.median(answered_ms),
        **page_figures(got),
        **cpu,
    }


# Notes the time (the page's clock, epoch ms) each shell call of the given command was made and
# answered, by wrapping the channel the shell's bridge posts on; window.__calls.
CALL_WATCH = """
const [cmd] = arguments;
const ch = window.webkit.messageHandlers.ovik;
const c = window.__calls = [];
const post = ch.postMessage.bind(ch);
const now = () => performance.timeOrigin + performance.now();
ch.postMessage = (text) => { const m = JSON.parse(text); const p = post(text);
  if (m.cmd === cmd) { const e = { sent: now(), answered: null }; c.push(e);
    p.then(() => { e.answered = now(); }, () => { e.answered = now(); }); }
  return p; };
return true;
"""
# Epoch ms of the first frame on which the grid holds no download row, into window.__emptied.
EMPTY_WATCH = """
window.__emptied = null;
const look = () => { if (!document.querySelector('[role=row][data-key]'))
  window.__emptied = performance.timeOrigin + performance.now(); else requestAnimationFrame(look); };
requestAnimationFrame(look);
"""


def finished(db_path, downloads_dir, size=4096):
    """Makes every seeded download finished, with its file on disk."""
    con = sqlite3.connect(db_path)
    rows = con.execute("SELECT id, save_dir, file_name FROM downloads").fetchall()
    for _, folder, name in rows:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * size)
    con.execute("UPDATE downloads SET status = 'complete', size_bytes = ?1, downloaded_bytes = ?1,"
                " completed_at = created_at", (size,))
    con.commit()
    con.close()
    return [os.path.join(f, n) for _, f, n in rows]


def keys(wd, *values):
    """Presses and lets go of each key in turn; a list presses its keys together."""
    actions = []
    for v in values:
        down = v if isinstance(v, list) else [v]
        actions += [{"type": "keyDown", "value": k} for k in down]
        actions += [{"type": "keyUp", "value": k} for k in reversed(down)]
    wd.call("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]})


def delete_all(binary, work, log, db_path, files, n):
    until = time.monotonic() + 2400
    with desktop(work, log, until, binary) as d:
        wd = patient(d.wd)
        first_row(wd, until)
        wait_for("every row", lambda: wd.script(
            "const g = document.querySelector('[role=grid]');"
            f"return g && Number(g.getAttribute('aria-rowcount')) > {n};"), until, 0.1)
        pids = pids_of(binary, d.display)
        wd.click(wd.script("return document.querySelector('[role=row][data-key]')"))
        keys(wd, [CTRL, "a"], "\ue017")  # Ctrl+A, Delete
        wait_for("the remove dialog", lambda: wd.script(
            "return [...document.querySelectorAll('[role=alertdialog] h2')].map((e) => e.textContent)[0]"), until)
        box = wd.script("return [...document.querySelectorAll('[role=alertdialog] label')]"
                        ".find((e) => e.textContent.includes('Also delete finished files'))")
        wd.click(box)
        if not wait_for("the box ticked", lambda: wd.script(
                "return document.querySelector('[role=alertdialog] input[type=checkbox]').checked"), until):
            raise Failure("the files box did not tick")
        if not wd.script(CALL_WATCH, "download_delete"):
            raise Failure("could not watch the page's calls")
        time.sleep(1)
        wd.script(PROBE)
        cpu0 = {k: usage(p)[0] for k, p in pids.items()}
        t0 = time.monotonic()
        # Pressed from the page itself: WebDriver's click waits for the page's frames, which is
        # the driver's time, not the window's.
        wall0 = wd.script("const b = [...document.querySelectorAll('[role=alertdialog] button')]"
                          ".find((e) => e.textContent.trim() === 'Remove');"
                          "const t = performance.timeOrigin + performance.now(); b.click(); return t;")
        wd.script(EMPTY_WATCH)
        wait_for("the store without a row", lambda: (query(db_path, "SELECT COUNT(*) FROM downloads")
                                                     or [[1]])[0][0] == 0, until, 0.05)
        stored = time.time() * 1000
        sent, answered = wait_for("the answer", lambda: wd.script(
            "const c = window.__calls; return c.length && c[0].answered && [c[0].sent, c[0].answered];"),
            until, 0.05)
        emptied = wait_for("the grid without a row", lambda: wd.script("return window.__emptied"), until, 0.05)
        wait_for("the files gone", lambda: not any(os.path.exists(f) for f in files), until, 0.05)
        gone = time.time() * 1000
        span = time.monotonic() - t0
        got = wd.script(COLLECT)
        cpu = {f"{k} CPU %": 100 * (usage(p)[0] - cpu0[k]) / span for k, p in pids.items()}
    # From the moment the page sent the command: the click's own way to it is the page's.
    return {
        "command sent after the press ms": sent - wall0,
        "answer ms": answered - sent,
        "store without rows ms": stored - sent,
        "grid without rows ms": emptied - sent,
        "grid behind store ms": max(0.0, emptied - stored),
        "files gone ms": gone - sent,
        **page_figures(got),
        **cpu,
    }


# Counts the rows the page reads from the core, by wrapping the channel the shell's bridge posts
# on: per list command, the calls and the rows answered (and the ids asked for), and when the
# action's own command was answered, in window.__reads.
READ_WATCH = """
const ch = window.webkit.messageHandlers.ovik;
const r = window.__reads = { calls: 0, rows: 0, ids: [], whole: 0, answered: null };
const post = ch.postMessage.bind(ch);
const READS = ['download_list', 'download_list_page', 'download_list_by_ids'];
const ACTIONS = ['download_start', 'download_pause', 'download_delete'];
const now = () => performance.timeOrigin + performance.now();
ch.postMessage = (text) => { const m = JSON.parse(text); const p = post(text);
  if (ACTIONS.includes(m.cmd) && r.answered === null) p.then(() => { r.answered = now(); }, () => { r.answered = now(); });
  if (READS.includes(m.cmd)) { r.calls++;
    if (m.cmd !== 'download_list_by_ids') r.whole++;
    else r.ids.push(...JSON.parse(m.args).ids);
    p.then((t) => { const a = JSON.parse(t); if (Array.isArray(a.ok)) r.rows += a.ok.length; }, () => {}); }
  return p; };
return true;
"""
# Epoch ms of the start of the frame after the first one whose row `key` is as `want` says
# ("gone", or text it holds, or "!" and text it no longer holds), into window.__row.
# With a third argument, a button's words: the watch starts in the same script that presses it,
# so that no round trip of the driver falls between the press and the watch.
ROW_WATCH = """
const [key, want, press, scope] = arguments;
window.__row = null;
let seen = false;
const ok = () => { const r = document.querySelector(`[role=row][data-key="${key}"]`);
  if (want === 'gone') return !r;
  if (!r) return false;
  return want.startsWith('!') ? !r.textContent.includes(want.slice(1)) : r.textContent.includes(want); };
const look = () => { if (seen) { window.__row = performance.timeOrigin + performance.now(); return; }
  seen = ok(); requestAnimationFrame(look); };
requestAnimationFrame(look);
if (!press) return null;
const b = [...document.querySelectorAll(scope + ' button')].find((e) => e.textContent.trim() === press);
if (!b) return null;
const t = performance.timeOrigin + performance.now(); b.click(); return t;
"""
PRESS = """
const [name, scope] = arguments;
const b = [...document.querySelectorAll(scope + ' button')].find((e) => e.textContent.trim() === name);
if (!b) return null;
const t = performance.timeOrigin + performance.now(); b.click(); return t;
"""


def one_of(binary, work, log, n, name):
    """Resume, pause and remove of the download `name` among n: per action, the press to the
    frame that shows its row changed, and the rows read until a second after it."""
    until = time.monotonic() + 1200
    out = {}
    with desktop(work, log, until, binary) as d:
        wd = patient(d.wd)
        first_row(wd, until)
        wait_for("every row", lambda: wd.script(
            "const g = document.querySelector('[role=grid]');"
            f"return g && g.getAttribute('aria-busy') !== 'true' && Number(g.getAttribute('aria-rowcount')) > {n};"),
            until, 0.1)
        row = wait_for("its row", lambda: wd.script(
            "return [...document.querySelectorAll('[role=row][data-key]')].find((r) => r.textContent.includes(arguments[0]))",
            name), until)
        key = wd.script("return arguments[0].getAttribute('data-key')", row)
        wd.click(row)
        time.sleep(1)
        steps = [("resume", ["Resume"], "!Paused"), ("pause", ["Pause"], "Paused"),
                 ("remove", ["Remove", "Remove"], "gone")]
        for what, buttons, want in steps:
            if not wd.script(READ_WATCH):
                raise Failure("could not watch the page's reads")
            t0 = None
            for b in buttons:
                scope = "[role=alertdialog]" if t0 is not None else "[role=toolbar]"
                if t0 is not None:
                    wait_for("the remove dialog", lambda: wd.script(
                        "return document.querySelector('[role=alertdialog]') !== null"), until, 0.05)
                if b == buttons[-1]:
                    t = wd.script(ROW_WATCH, key, want, b, scope)
                else:
                    t = wd.script(PRESS, b, scope)
                if t is None:
                    raise Failure(f"no button {b} for {what}")
                t0 = t
            shown = wait_for(f"the row after {what}", lambda: wd.script("return window.__row"), until, 0.02)
            time.sleep(1.5)
            reads = wd.script("return window.__reads")
            out[f"{what}: row shown ms"] = shown - t0
            out[f"{what}: command answered ms"] = (reads["answered"] or shown) - t0
            out[f"{what}: rows read"] = reads["rows"]
            out[f"{what}: ids asked"] = len(reads["ids"])
            out[f"{what}: whole reads"] = reads["whole"]
            time.sleep(1)
    return out


def refused_links(n):
    """N links to a port that refuses, each with its own file name."""
    return [(f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin") for i in range(n)]


def case(name, seeder, work):
    """The measuring function of a case for one program's run folder."""
    if name == "idle-10000":
        links = refused_links(10000)
        return lambda b, w, log: (seed(seeder, w, links), idle(b, w, log))[1]
    if name == "idle-package":
        links = [(f"http://127.0.0.1:9/part-{i}.bin", f"part-{i}.bin") for i in range(3)]
        return lambda b, w, log: (seed(seeder, w, links), idle(b, w, log))[1]
    if name == "refused-2000":
        n = 2000
        links = refused_links(n)

        def refused(b, w, log):
            db = seed(seeder, w, links, per_package=n)
            return queue_run(b, w, log, db, n, "SELECT COUNT(*) FROM downloads WHERE status = 'error'",
                             lambda v: f"{n} failed" in v[0] and v[1].endswith("0"))
        return refused
    if name == "served-2000":
        n = 2000
        server = serve({f"f{i}.bin": b"x" * 4096 for i in range(n)})
        links = [(f"{origin_of(server)}/f{i}.bin", f"f{i}.bin") for i in range(n)]

        def served(b, w, log):
            db = seed(seeder, w, links, per_package=n)
            return queue_run(b, w, log, db, n, "SELECT COUNT(*) FROM downloads WHERE status = 'complete'",
                             lambda v: f"{n} of {n} done" in v[0] and v[1].endswith("0"), limit=20)
        return served
    if name == "running-20":
        server = serve({f"big{i}.bin": b"x" * (400 << 20) for i in range(1)}, pace=(16384, 0.01))
        links = [(f"{origin_of(server)}/big0.bin?{i}", f"big{i}.bin") for i in range(20)]

        def running(b, w, log):
            seed(seeder, w, links, per_package=20)
            return run_twenty(b, w, log)
        return running
    if name.startswith("handover-"):
        n = int(name.split("-")[-1])
        # Up to 10,000 handed-over links wait for the person at once; a sixth would be refused.
        return lambda b, w, log: handovers(b, w, log, n, min(5, 10000 // n))
    if name.startswith("delete-"):
        n = int(name.split("-")[-1])
        links = refused_links(n)

        def delete(b, w, log):
            db = seed(seeder, w, links)
            files = finished(db, os.path.join(w, "downloads"))
            return delete_all(b, w, log, db, files, n)
        return delete
    if name.startswith("one-of-"):
        n = int(name.split("-")[-1])
        server = serve({"served.bin": b"x" * (400 << 20)}, pace=(16384, 0.01))
        links = refused_links(n - 1)

        def one(b, w, log):
            db = seed(seeder, w, links)
            # The newest, so that its row is the first.
            seed(seeder, w, [(f"{origin_of(server)}/served.bin", "served.bin")])
            return one_of(b, w, log, n, "served.bin")
        return one
    if name.startswith("first-to-whole-"):
        n = int(name.split("-")[-1])
        template = os.path.join(work, "template")
        seed(seeder, template, refused_links(n))

        def whole(b, w, log):
            shutil.rmtree(w)
            shutil.copytree(template, w)
            until = time.monotonic() + 900
            with desktop(w, log, until, b) as d:
                wd = patient(d.wd)
                first = first_row(wd, until)
                wd.script(PROBE)
                pids = pids_of(b, d.display)
                page0 = cpu_of(f"/proc/{pids['web']}/task/{pids['web']}/stat")
                done = wait_for("the whole list", lambda: wd.script(
                    "const g = document.querySelector('[role=grid]');"
                    f"return g && Number(g.getAttribute('aria-rowcount')) > {n} ? performance.now() : null;"),
                    until, 0.05)
                page = cpu_of(f"/proc/{pids['web']}/task/{pids['web']}/stat") - page0
                got = wd.script(COLLECT)
            return {"first row to whole list s": (done - first) / 1000, **page_figures(got),
                    "web main thread CPU s": page}
        return whole
    if name.startswith("first-row-"):
        n = int(name.split("-")[-1])
        template = os.path.join(work, "template")
        seed(seeder, template, refused_links(n))

        def first(b, w, log):
            shutil.rmtree(w)
            shutil.copytree(template, w)
            until = time.monotonic() + 900
            with desktop(w, log, until, b) as d:
                # performance.now() counts from the page's navigation.
                out = {"first row ms": first_row(d.wd, until)}
                out["all rows s"] = wait_for("the whole list", lambda: d.wd.script(
                    "const g = document.querySelector('[role=grid]');"
                    f"return g && Number(g.getAttribute('aria-rowcount')) > {n} ? performance.now() : null;"),
                    until, 0.05) / 1000
            return out
        return first
    raise SystemExit(f"unknown case {name}")


def run_twenty(binary, work, log):
    until = time.monotonic() + 900
    with desktop(work, log, until, binary) as d:
        wd = d.wd
        first_row(wd, until)
        wd.call("POST", "/execute/async", {"script":
            "const done = arguments[arguments.length - 1];"
            "window.__OVIK_IPC__.invoke('limits_set', { patch: { maxParallel: 20 } })"
            ".then(() => done(true), (e) => done(String(e)));", "args": []}, timeout=60)
        wd.click(wait_for("Start queue", lambda: find(wd, "button", "Start queue"), until))
        wait_for("20 running", lambda: wd.script(VIEW)[1].endswith("20"), until, 0.2)
        time.sleep(3)
        pids = pids_of(binary, d.display)
        wd.script(PROBE)
        out = over(pids, 20)
        got = wd.script(COLLECT)
    out["frames/s"] = 1000 * len(got["frames"]) / got["span"]
    out["command wait p99 ms"] = percentile(got["waits"], 0.99)
    return out


def side_by_side(baseline, ovik, runs, work, measure, title, width):
    """`measure(program, folder)` of the baseline and of this build in turn, `runs` times, each in
    a fresh folder under `work` (both meet the same load); prints per figure the medians."""
    progs = {"baseline": baseline, "this": ovik}
    results = {k: [] for k in progs}
    load = []
    for r in range(runs):
        for k, b in progs.items():
            load.append(os.getloadavg()[0])
            w = os.path.join(work, f"{k}-{r}")
            os.makedirs(w)
            results[k].append(measure(b, w))
            load.append(os.getloadavg()[0])
    print(f"real window, {title}, median of {runs} runs, load average {min(load):.1f}-{max(load):.1f},"
          f" {os.cpu_count()} CPUs")
    med = {k: {f: statistics.median(x[f] for x in v) for f in v[0]} for k, v in results.items()}
    for f in med["this"]:
        a, b = med["baseline"][f], med["this"][f]
        ratio = f"{b / a:7.3f}x" if a else ""
        print(f"  {f:{width}} {b:10.2f}   (baseline: {a:10.2f})  {ratio}")
    # A goal that no command waits over a bound, or that the p99 stays under one, is about every
    # run, not the median.
    for f in ("command wait worst ms", "command wait p99 ms"):
        if f in med["this"]:
            def each(k):
                return ", ".join(f"{x[f]:.0f}" for x in results[k])
            print(f"  {f[:-3]} in each run: {each('this')}   (baseline: {each('baseline')})")


def run(baseline, ovik, seeder, name, runs, work, log):
    measure = case(name, seeder, work)
    side_by_side(baseline, ovik, runs, work, lambda b, w: measure(b, w, log), name, 24)


def check(baseline, ovik, seeder):
    needs_program(baseline, ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    baseline, ovik, seeder, name, runs = given(["", "", "", "", "1"])
    sys.exit(main("ovik-load-", lambda work, log: run(baseline, ovik, seeder, name, int(runs), work, log),
                  lambda: check(baseline, ovik, seeder)))
