#!/usr/bin/env python3
"""Progress pop-outs in the real window: memory and CPU of ovik and every process under it
(WebKit's web and network processes) with 0, 1 and 5 pop-outs open while 5 downloads run, the
number of web processes, and each pop-out's title in its first seconds and its place on the
screen. ovik runs under Xvfb (1280x800) through the end-to-end harness, its downloads from a
paced server on 127.0.0.1 (one connection each at about 160 kB/s, so that progress events
flow for the whole run).

    bench/scripts/popout_bench.py <ovik> <e2e_seed_package> <e2e_window_tool> [CPU windows]

Prints one Markdown row per step: processes, web processes, summed PSS MiB, CPU % of one core
over each window and their median, and the pop-outs' titles and geometry.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
from harness import (  # noqa: E402
    TEST_DATA_KEY, desktop, invoke, ovik_processes, payload, query, serve, wait_for)

N = 5
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    try:
        f = open(f"/proc/{pid}/stat").read()
    except OSError:
        return 0
    fields = f[f.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def pss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(display, windows, seconds=5.0):
    procs = ovik_processes(display)
    pss = sum(pss_kib(p) for p in procs) / 1024
    shares = []
    for _ in range(windows):
        before = {p: cpu_ticks(p) for p in procs}
        t0 = time.monotonic()
        time.sleep(seconds)
        used = sum(cpu_ticks(p) - before[p] for p in procs) / TICK
        shares.append(100 * used / (time.monotonic() - t0))
    webs = sum(1 for n in procs.values() if n.startswith("WebKitWebProc"))
    return len(procs), webs, pss, shares


def toplevels(tool, env):
    """(title, x, y, width, height) of each shown top-level window with a title."""
    out = subprocess.run([tool, "boxes"], env=env, capture_output=True, text=True,
                         errors="replace").stdout
    wins = []
    for line in out.splitlines():
        x, y, w, h, title = line.split(" ", 4)
        wins.append((title, int(x), int(y), int(w), int(h)))
    return wins


def run(ovik, seeder, tool, windows):
    files = {f"pop-{i}.bin": payload(48 << 20, seed=bytes([i])) for i in range(N)}
    server = serve(files, pace=(16384, 0.1))
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    work = subprocess.run(["mktemp", "-d", "/tmp/ovik-popout-bench.XXXXXX"], capture_output=True,
                          text=True, check=True).stdout.strip()
    db = os.path.join(work, "data", "downloads.db")
    os.makedirs(os.path.dirname(db))
    os.makedirs(os.path.join(work, "downloads", "pop"))
    args = [seeder, db, os.path.join(work, "downloads"), os.path.join(work, "downloads", "pop")]
    for name in files:
        args += [f"{origin}/{name}", name]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY))
    ids = [r[0] for r in query(db, "SELECT id FROM downloads ORDER BY file_name")]
    until = time.monotonic() + 600
    with open(os.path.join(work, "log"), "w") as log, desktop(work, log, until, ovik) as d:
        wd = d.wd
        wait_for("the rows", lambda: wd.script("return !!document.querySelector('[role=row][data-key]')"), until)
        invoke(wd, "limits_set", {"patch": {"maxParallel": N}}, until)
        # One connection each, so that all five run at the server's pace for the whole run.
        invoke(wd, "settings_save", {"patch": {"connectionsPerDownload": 1}}, until)
        invoke(wd, "download_start", {"ids": ids}, until)
        wait_for("5 running", lambda: (query(db, "SELECT COUNT(*) FROM downloads WHERE status = 'downloading'")
                                       or [[0]])[0][0] == N, until)
        time.sleep(10)  # past the start's own work

        def running():
            return (query(db, "SELECT COUNT(*) FROM downloads WHERE status = 'downloading'") or [[0]])[0][0]

        rows = [("0 pop-outs", *measure(d.display, windows), running(), "")]
        for count in (1, N):
            for i in range(len(popouts(tool, d.env)), count):
                sent = time.monotonic()
                invoke(wd, "progress_window_open", {"id": ids[i]}, until)
                seen = []
                while time.monotonic() - sent < 6:
                    seen.append((time.monotonic() - sent, sorted(t[0] for t in popouts(tool, d.env))))
                    time.sleep(0.25)
                shown = [t for t, titles in seen if len(titles) > i]
                named_ovik = [t for t, titles in seen if "OVIK" in titles]
                when = f"{shown[0]:.1f} s after the command" if shown else "not within 6 s"
                print(f"pop-out {i + 1}: shown {when}, titled 'OVIK' "
                      f"{f'until {named_ovik[-1]:.1f} s' if named_ovik else 'never'}; titles seen: "
                      f"{sorted({n for _, titles in seen for n in titles})[:4]}", flush=True)
            time.sleep(3)
            rows.append((f"{count} pop-out{'s' if count > 1 else ''}", *measure(d.display, windows),
                         running(), "; ".join(f"{t[0]!r} at {t[1]},{t[2]} {t[3]}x{t[4]}" for t in popouts(tool, d.env))))
    print("| open | processes | web processes | PSS MiB | CPU % per window | median CPU % |"
          " still running |")
    print("|---|---|---|---|---|---|---|")
    for label, procs, webs, pss, shares, still, _ in rows:
        print(f"| {label} | {procs} | {webs} | {pss:.0f} | {' '.join(f'{s:.1f}' for s in shares)} |"
              f" {statistics.median(shares):.1f} | {still} |")
    for label, *_, where in rows:
        if where:
            print(f"{label}: {where}")
    subprocess.run(["rm", "-rf", work])


def popouts(tool, env):
    """The pop-outs: the top-level windows narrower than the main window's smallest width."""
    return [t for t in toplevels(tool, env) if t[3] < 600]


if __name__ == "__main__":
    ovik, seeder, tool = sys.argv[1:4]
    run(ovik, seeder, tool, int(sys.argv[4]) if len(sys.argv) > 4 else 3)
