#!/usr/bin/env python3
"""The tray through the real ovik program on a private session bus.

Without a StatusNotifier watcher there is no tray: ovik says "tray icon: ..." on standard error,
the General tab says the window is minimised instead, closing the main window during a download
minimises it, the download finishes, and the window comes back when raised; a download's
pop-out closes when the download is deleted; with "close_to_tray" off, closing the main window
ends ovik, with a pop-out open too. With the test watcher (sn_watcher.py) the item
registers with its menu and the tooltip "OVIK", and again when the watcher restarts; "Start
queue" with nothing to start shows the core's refusal as a toast in the window; a download from
a slow server shows in the tooltip; closing the window during the download hides it and the
download goes on; "Show OVIK" and a left click (Activate) bring the window back with the
download still running; "Quit OVIK" ends ovik with exit code 0. Windows are closed, looked at
and minimised as a window manager would (e2e_window_tool), since Xvfb has none.

    dbus-run-session -- tray_e2e.py <ovik binary> <e2e_window_tool>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    Failure, Skip, click_named, desktop, invoke, main, needs, needs_program, origin_of, payload,
    query, row_text, serve, wait_for)

DEADLINE_S = 140
FILE_NAME = "slow.bin"
FILE_SIZE = 48 << 20
CHUNK, PAUSE_S = 16 << 10, 0.05  # about 320 KB/s per connection
ALONE_NAME, ALONE_SIZE = "alone.bin", 8 << 20
NO_TRAY_HINT = "This desktop shows no tray icon, so the window is minimised instead."


def wrapped(work, ovik, name):
    """A wrapper that records ovik's exit code, since the driver keeps it to itself."""
    exit_file = os.path.join(work, f"exit-{name}")
    wrapper = os.path.join(work, f"ovik-{name}")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"$OVIK_E2E_BINARY" "$@"\necho $? > "{exit_file}"\n')
    os.chmod(wrapper, 0o755)
    return wrapper, exit_file, {"OVIK_E2E_BINARY": ovik}


def exit_code(exit_file):
    return os.path.exists(exit_file) and open(exit_file).read().strip()


def window(tool, env, action="state", title="OVIK"):
    out = subprocess.run([tool, action, title], env=env, capture_output=True, text=True, timeout=10)
    if action == "close" and out.returncode != 0:
        raise Failure("no OVIK window to close")
    return out.stdout.strip()


def without_tray(ovik, tool, work, log):
    until = time.monotonic() + DEADLINE_S / 2
    server = serve({ALONE_NAME: payload(ALONE_SIZE)}, pace=(CHUNK, PAUSE_S))
    url = f"{origin_of(server)}/{ALONE_NAME}"
    wrapper, exit_file, extra = wrapped(work, ovik, "alone")
    # A store of its own: the setting changed at the end is not the next run's.
    extra["DOWNLOADER_DATA_DIR"] = os.path.join(work, "data-alone")
    db = os.path.join(extra["DOWNLOADER_DATA_DIR"], "downloads.db")
    try:
        with desktop(work, log, until, wrapper, extra) as d:
            wd = d.wd
            d.spawn([tool, "wm"])  # minimising needs a window manager; Xvfb has none
            wait_for("the main window", lambda: window(tool, d.env) == "shown", until)

            def said():
                log.flush()
                with open(log.name) as f:
                    return "tray icon: no StatusNotifier watcher" in f.read()
            wait_for('"tray icon: ..." on standard error', said, until)

            # The General tab says what closing does here.
            click_named(wd, "button", "Settings", until)
            wait_for("the hint that there is no tray icon", lambda: wd.script(
                "return document.body.innerText.includes(arguments[0])", NO_TRAY_HINT), until)
            click_named(wd, "button", "Cancel", until, "Settings")

            alone = invoke(wd, "download_add", {"input": {
                "url": url, "fileName": ALONE_NAME, "startNow": True,
                "saveDir": os.path.join(work, "downloads")}}, until)
            wait_for("the download to run", lambda: status(db, url) == "downloading", until)
            window(tool, d.env, "close")
            wait_for("the window to minimise", lambda: window(tool, d.env) == "minimised", until)
            wait_for("the download to finish while minimised",
                     lambda: exit_code(exit_file) or status(db, url) == "complete", until, 0.5)
            if exit_code(exit_file):
                raise Failure("ovik ended when its window closed")
            window(tool, d.env, "raise")
            wait_for("the window to come back when raised", lambda: window(tool, d.env) == "shown", until)
            row_text(wd, [ALONE_NAME, "Finished"], until, "the finished download in the list")

            # A pop-out goes with its download; it is titled with the download's name.
            def windows(title="OVIK"):
                return int(window(tool, d.env, "count", title) or 0)
            invoke(wd, "progress_window_open", {"id": alone["id"]}, until)
            wait_for("the pop-out titled with its download's name", lambda: windows(ALONE_NAME) == 1, until)
            if windows() != 1:
                raise Failure("the pop-out is titled like the main window")
            invoke(wd, "download_delete", {"ids": [alone["id"]], "deleteFiles": False}, until)
            wait_for("the pop-out to close with its download", lambda: windows(ALONE_NAME) == 0, until)

            # Without the setting, a close of the main window ends ovik, an open pop-out with it.
            kept = invoke(wd, "download_add", {"input": {
                "url": url, "fileName": ALONE_NAME, "startNow": False,
                "saveDir": os.path.join(work, "downloads")}}, until)
            invoke(wd, "progress_window_open", {"id": kept["id"]}, until)
            # The first file is still on disk: this one has a name of its own.
            wait_for("a pop-out of another download", lambda: windows(kept["fileName"]) == 1, until)
            invoke(wd, "settings_save", {"patch": {"closeToTray": False}}, until)
            window(tool, d.env, "close")  # the largest: the main window
            code = wait_for("ovik to end with its main window", lambda: exit_code(exit_file), until)
            if code != "0":
                raise Failure(f"ovik ended with exit code {code}")
    finally:
        server.shutdown()


def status(db, url):
    rows = query(db, "SELECT status FROM downloads WHERE url = ?", url)
    return rows[0][0] if rows else None


def with_tray(ovik, tool, work, log):
    from sn_watcher import Watcher

    until = time.monotonic() + DEADLINE_S * 2 / 3
    watcher = Watcher()
    server = serve({FILE_NAME: payload(FILE_SIZE)}, pace=(CHUNK, PAUSE_S))
    url = f"{origin_of(server)}/{FILE_NAME}"
    db = os.path.join(work, "data", "downloads.db")
    wrapper, exit_file, extra = wrapped(work, ovik, "tray")
    try:
        with desktop(work, log, until, wrapper, extra) as d:
            wd = d.wd
            wait_for("the item to register", watcher.item, until)
            menu = [label for _, label in watcher.menu()]
            if menu != ["Show OVIK", None, "Start queue", "Pause all", None, "Quit OVIK"]:
                raise Failure(f"the tray menu is {menu}")
            if watcher.tooltip() != "OVIK":
                raise Failure(f"the first tooltip is {watcher.tooltip()!r}")
            watcher.restart()
            wait_for("the item to register with a restarted watcher", watcher.item, until)

            wait_for("the page's bridge", lambda: wd.script("return !!window.__OVIK_IPC__"), until)
            # Nothing to start yet: the menu has no window of its own, so the page shows a toast.
            # The page may not listen yet at first; each press raises the toast again.
            def toast_after_press():
                if wd.script("return document.body.innerText.includes('Nothing to download')"):
                    return True
                watcher.click_menu("Start queue")
                return False
            wait_for("the toast of a refused queue start", toast_after_press, until, 1.0)
            invoke(wd, "download_add", {"input": {"url": url, "fileName": FILE_NAME, "startNow": True,
                                                  "saveDir": os.path.join(work, "downloads")}}, until)

            def still_running():
                if status(db, url) != "downloading":
                    raise Failure(f"the download is {status(db, url)!r}")
                return True

            wait_for("the download to run", lambda: status(db, url) == "downloading", until)
            shown = re.compile(r"^OVIK \u00b7 1 downloading \u00b7 \d+(\.\d)? (KB|MB)/s$")
            tip = wait_for("the speed in the tooltip",
                           lambda: (lambda t: t if shown.match(t) and not t.endswith(" 0 KB/s") else None)(
                               watcher.tooltip()), until, 0.5)

            window(tool, d.env, "close")
            wait_for("the window to hide", lambda: window(tool, d.env) == "hidden", until)
            if exit_code(exit_file):
                raise Failure("ovik ended when its window closed")
            before = server.sent()
            wait_for("the download to go on while hidden",
                     lambda: still_running() and server.sent() > before + (1 << 20), until, 0.5)

            watcher.click_menu("Show OVIK")
            wait_for("Show OVIK to bring the window back", lambda: window(tool, d.env) == "shown", until)
            still_running()
            window(tool, d.env, "close")
            wait_for("the window to hide again", lambda: window(tool, d.env) == "hidden", until)
            watcher.activate()
            wait_for("a left click to bring the window back", lambda: window(tool, d.env) == "shown", until)
            still_running()

            watcher.click_menu("Quit OVIK")
            code = wait_for("ovik to quit", lambda: exit_code(exit_file), until)
            if code != "0":
                raise Failure(f"Quit OVIK ended ovik with exit code {code}")
            print(f"e2e: ok, tooltip {tip!r}, the download ran on while the window was hidden")
    finally:
        server.shutdown()
        watcher.stop()


def check(ovik, tool):
    needs_program(ovik, tool)
    needs("Xvfb", "WebKitWebDriver")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise Skip("no private session bus (run under dbus-run-session)")
    try:
        import gi  # noqa: F401
    except ImportError:
        raise Skip("python3-gi is not installed (scripts/install-deps)")


def run(ovik, tool, work, log):
    without_tray(ovik, tool, work, log)
    with_tray(ovik, tool, work, log)


if __name__ == "__main__":
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    tool = sys.argv[2] if len(sys.argv) > 2 else ""
    sys.exit(main("ovik-e2e-tray-", lambda work, log: run(ovik, tool, work, log), lambda: check(ovik, tool)))
