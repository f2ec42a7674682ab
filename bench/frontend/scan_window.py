#!/usr/bin/env python3
"""A page scan in the real ovik program, two builds side by side in one run (a baseline and the
one measured, in turn within each run, so that both meet the same load). Each opening starts
ovik under Xvfb on an empty store and calls `grabber_scan_page` from its own page, as the scan
dialog does, on 5 MiB pages served by a local server (127.0.0.1):

- "pages": 279,618 anchors, every one a link to another page (the scan counts them to the end
  and answers "No file links on that page (only 279618 links to other pages).");
- "files": the same page with its first 5,000 anchors linking to files (the scan hands those to
  the Link Grabber).

Each page is scanned in an opening of its own (memory a scan freed would hide the next one's).
Per page it records the command's time as the page sees it (from the call to its answer) and
ovik's peak resident memory over the command above its resident memory just before it (the
peak reset through /proc/PID/clear_refs). Prints the medians of the runs per build and the
measured against the baseline, with the load average. A measurement, not a test.

    scan_window.py <ovik binary> <baseline ovik binary> [RUNS]
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import Failure, desktop, given, main, needs, needs_program, origin_of, serve, wait_for  # noqa: E402
from window_load import pids_of  # noqa: E402

LINKS = 279618
PAGE_BYTES = 5 * 1024 * 1024 - 1024

# Calls the scan as the page does and answers [ms, answer or error].
SCAN = """
const [url] = arguments;
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__OVIK_IPC__.invoke('grabber_scan_page', {url}).then(
  (v) => done([performance.now() - t0, 'added ' + v.added.added]),
  (e) => done([performance.now() - t0, String(e.message || JSON.stringify(e))]));
"""


def page(files):
    """279,618 anchors (four base-36 letters per name), the first `files` to NAME.7z, the rest to
    /qNAME/ (pages), then text up to 5 MiB."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    parts = []
    for i in range(LINKS):
        n, name = i, ""
        for _ in range(4):
            name += digits[n % 36]
            n //= 36
        parts.append(f"<a href=/f{name}.7z>" if i < files else f"<a href=/q{name}/>")
    html = "".join(parts) + "<p>"
    filler = "words of text between the links, words. "
    html += filler * ((PAGE_BYTES - len(html)) // len(filler))
    return html.encode()


def kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))


def once(ovik, origin, name, work, log):
    until = time.monotonic() + 600
    out = {}
    with desktop(work, log, until, ovik) as d:
        d.wd.call("POST", "/timeouts", {"script": 300_000})
        wait_for("the window", lambda: d.wd.script(
            "return document.querySelector('[role=option]') ? true : null"), until, 0.05)
        time.sleep(2)  # the start-up's own work settles
        pid = pids_of(ovik, d.display)["ovik"]
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        before = kb(pid, "VmRSS:")
        ms, answer = d.wd.call("POST", "/execute/async",
                               {"script": SCAN, "args": [f"{origin}/{name}.html"]}, timeout=400)
        peak = kb(pid, "VmHWM:")
        out[f"{name}: scan (ms)"] = ms
        out[f"{name}: peak RSS above before (MB)"] = (peak - before) / 1024
        out[f"{name}: answer"] = answer
    return out


def run(ovik, baseline, runs, work, log):
    server = serve({"pages.html": page(0), "files.html": page(5000)},
                   types={"pages.html": "text/html", "files.html": "text/html"})
    origin = origin_of(server)
    builds = {"measured": ovik, "baseline": baseline}
    results = {b: [] for b in builds}
    load = []
    for r in range(runs):
        for label, binary in builds.items():
            figures = {}
            for name in ("pages", "files"):
                load.append(os.getloadavg()[0])
                folder = os.path.join(work, f"{label}-{name}-{r}")
                os.makedirs(folder)
                figures.update(once(binary, origin, name, folder, log))
            results[label].append(figures)
    server.shutdown()
    print(f"grabber_scan_page in the real program, median of {runs} runs, "
          f"load average {min(load):.1f}-{max(load):.1f}")
    for key in results["measured"][0]:
        if key.endswith("answer"):
            for label in builds:
                print(f"  {key} ({label}): {sorted(set(x[key] for x in results[label]))}")
            continue
        m = statistics.median(x[key] for x in results["measured"])
        b = statistics.median(x[key] for x in results["baseline"])
        ratio = f"{m / b:6.2f}x" if b else ""
        print(f"  {key:40} {m:9.1f}   (baseline: {b:9.1f})  {ratio}")


def check(ovik, baseline):
    needs("Xvfb", "WebKitWebDriver")
    needs_program(ovik, baseline)


if __name__ == "__main__":
    ovik, baseline, runs = given(["", "", "5"])
    sys.exit(main("ovik-scanwindow-", lambda work, log: run(ovik, baseline, int(runs), work, log),
                  lambda: check(ovik, baseline)))
