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

Per program and case it prints the medians of the runs: CPU of the web process and of ovik in
% of one core, their wake-ups a second (context switches over all threads), and for the queue
runs a command sent every 25 ms from the page (its wait: median, p99, worst), frames a second
and the longest frame, and how long after the store settled the view showed the same.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import (TEST_DATA_KEY, Failure, desktop, find, main, needs, needs_program, query,  # noqa: E402
                     serve, origin_of, wait_for)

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


def first_row(wd, until):
    return wait_for("the first download row", lambda: wd.script(
        "return document.querySelector('[role=row][data-key]') ? performance.now() : null;"), until, 0.02)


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
    waits, frames = got["waits"], got["frames"]
    gaps = [b - a for a, b in zip(frames, frames[1:])] or [got["span"]]
    return {
        "store settled s": stored - t0,
        "view behind store s": followed - stored,
        "command wait median ms": statistics.median(waits) if waits else 0.0,
        "command wait p99 ms": percentile(waits, 0.99),
        "command wait worst ms": max(waits) if waits else 0.0,
        "frames/s": 1000 * len(frames) / got["span"],
        "longest frame ms": max(gaps),
        **cpu,
    }


def case(name, seeder, work):
    """The measuring function of a case for one program's run folder."""
    if name == "idle-10000":
        links = [(f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin") for i in range(10000)]
        return lambda b, w, log: (seed(seeder, w, links), idle(b, w, log))[1]
    if name == "idle-package":
        links = [(f"http://127.0.0.1:9/part-{i}.bin", f"part-{i}.bin") for i in range(3)]
        return lambda b, w, log: (seed(seeder, w, links), idle(b, w, log))[1]
    if name == "refused-2000":
        n = 2000
        links = [(f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin") for i in range(n)]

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
    if name.startswith("first-row-"):
        n = int(name.split("-")[-1])
        template = os.path.join(work, "template")
        seed(seeder, template, [(f"http://127.0.0.1:9/file-{i:06d}.bin", f"file-{i:06d}.bin") for i in range(n)])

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


def run(baseline, ovik, seeder, name, runs, work, log):
    measure = case(name, seeder, work)
    progs = {"baseline": baseline, "this": ovik}
    results = {k: [] for k in progs}
    load = []
    for r in range(runs):
        for k, b in progs.items():
            load.append(os.getloadavg()[0])
            w = os.path.join(work, f"{k}-{r}")
            os.makedirs(w)
            results[k].append(measure(b, w, log))
            load.append(os.getloadavg()[0])
    print(f"real window, {name}, median of {runs} runs, load average {min(load):.1f}-{max(load):.1f},"
          f" {os.cpu_count()} CPUs")
    med = {k: {f: statistics.median(x[f] for x in v) for f in v[0]} for k, v in results.items()}
    for f in med["this"]:
        a, b = med["baseline"][f], med["this"][f]
        ratio = f"{b / a:7.3f}x" if a else ""
        print(f"  {f:24} {b:10.2f}   (baseline: {a:10.2f})  {ratio}")


def check(baseline, ovik, seeder):
    needs_program(baseline, ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    baseline, ovik, seeder, name, runs = (sys.argv[1:] + [""] * 4 + ["1"])[:5]
    sys.exit(main("ovik-load-", lambda work, log: run(baseline, ovik, seeder, name, int(runs), work, log),
                  lambda: check(baseline, ovik, seeder)))
