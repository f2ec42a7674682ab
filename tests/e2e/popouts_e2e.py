#!/usr/bin/env python3
"""Progress pop-outs in the real window, on a screen 400 pixels high (less than a pop-out's
440): each pop-out is titled with its download's name from the moment it shows, it lies wholly on
the screen at no less than its smallest size, two of them add no web process to the main
window's one, and both turn dark when the main window's Settings switch to the dark theme.

    popouts_e2e.py <ovik binary> <e2e_window_tool>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    FIND_LIKE_JS, Failure, desktop, invoke, main, needs, needs_program, origin_of, ovik_processes,
    payload, serve, wait_for)

DEADLINE_S = 100
SCREEN_W, SCREEN_H = 1280, 400
MIN_W, MIN_H = 380, 320  # a pop-out's smallest inner size
NAMES = ("first.bin", "second.bin")


def boxes(tool, env):
    """(x, y, width, height, title) of each shown window with a title."""
    out = subprocess.run([tool, "boxes"], env=env, capture_output=True, text=True, timeout=10)
    rows = []
    for line in out.stdout.splitlines():
        x, y, w, h, title = line.split(" ", 4)
        rows.append((int(x), int(y), int(w), int(h), title))
    return rows


def popouts(tool, env):
    """The shown pop-outs: the windows narrower than the main window can be."""
    return [b for b in boxes(tool, env) if b[2] < 700]


def web_processes(display):
    """WebKit's web processes under ovik."""
    return sum(n.startswith("WebKitWebProc") for n in ovik_processes(display).values())


def theme_of(wd, handle):
    wd.call("POST", "/window", {"handle": handle})
    return wd.script("return document.documentElement.getAttribute('data-theme')")


def run(ovik, tool, work, log):
    until = time.monotonic() + DEADLINE_S
    server = serve({name: payload(1 << 20, seed=name.encode()) for name in NAMES})
    try:
        with desktop(work, log, until, ovik, screen=f"{SCREEN_W}x{SCREEN_H}") as d:
            wd = d.wd
            wait_for("the page", lambda: wd.script("return !!window.__OVIK_IPC__"), until)
            main_handle = wd.call("GET", "/window")
            ids = [invoke(wd, "download_add", {"input": {
                "url": f"{origin_of(server)}/{name}", "fileName": name, "startNow": False,
                "saveDir": os.path.join(work, "downloads")}}, until)["id"] for name in NAMES]

            for shown, id_ in enumerate(ids, start=1):
                invoke(wd, "progress_window_open", {"id": id_}, until)
                # From the moment it shows and for the next second, it bears its download's name.
                wait_for("the pop-out", lambda: len(popouts(tool, d.env)) == shown, until, 0.05)
                seen, end = set(), time.monotonic() + 1
                while not seen or time.monotonic() < end:
                    seen |= {b[4] for b in popouts(tool, d.env)}
                    time.sleep(0.05)
                if seen != set(NAMES[:shown]):
                    raise Failure(f"pop-outs were titled {sorted(seen)}")

            placed = popouts(tool, d.env)
            for x, y, w, h, title in placed:
                if x < 0 or y < 0 or x + w > SCREEN_W or y + h > SCREEN_H or w < MIN_W or h < MIN_H:
                    raise Failure(f"the pop-out {title!r} is at {x},{y} {w}x{h} on a "
                                  f"{SCREEN_W}x{SCREEN_H} screen")
            webs = web_processes(d.display)
            if webs != 1:
                raise Failure(f"{webs} web processes for the main window and two pop-outs")

            handles = wait_for("the pop-outs' pages", lambda: (
                h if len(h := wd.call("GET", "/window/handles")) == 3 else None), until)
            pops = [h for h in handles if h != main_handle]
            if any(theme_of(wd, h) for h in pops):
                raise Failure("a pop-out has a theme of its own before any was chosen")
            wd.call("POST", "/window", {"handle": main_handle})

            def like(role, pattern, dialog=None):
                return wait_for(f"{role} {pattern}", lambda: wd.script(
                    FIND_LIKE_JS, role, pattern, dialog), until)
            wd.click(like("button", "^Settings$"))
            wd.click(like("button", "Theme", "Settings"))
            wd.click(like("option", "^Dark$"))
            wd.click(like("button", "^Save$", "Settings"))
            for h in pops:
                wait_for("the pop-out's dark theme", lambda: theme_of(wd, h) == "dark", until)
    finally:
        server.shutdown()
    where = ", ".join(f"{w}x{h} at {x},{y}" for x, y, w, h, _ in placed)
    print(f"e2e: ok, {len(NAMES)} pop-outs titled at once, on a {SCREEN_W}x{SCREEN_H} screen "
          f"({where}), in the main window's web process, dark with it")


if __name__ == "__main__":
    ovik, tool = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-popouts-", lambda work, log: run(ovik, tool, work, log),
                  lambda: (needs_program(ovik, tool), needs("Xvfb", "WebKitWebDriver"))))
