#!/usr/bin/env python3
"""A queue run through the real ovik window that ends by quitting the application.

Adds two links to the list without starting them, opens the scheduler with the toolbar's
"Schedule" button, picks "Then: Quit OVIK" and presses "Start queue now". Both files must
complete, the countdown alert must show, and ovik must end by itself with exit code 0. The
countdown is shortened to 3 s (DOWNLOADER_WHEN_DONE_S); the schedule tick notices the end of
the run within its 15 s. ovik runs under a small wrapper that records its exit code, since
WebKitWebDriver starts it and keeps the status to itself.

    schedule_e2e.py <ovik binary, or empty when it is not built>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_e2e import FILE_NAME, FILE_SIZE  # noqa: E402
from harness import (  # noqa: E402
    Failure, click_found, click_named, desktop, find, main, needs, needs_program, origin_of,
    payload, row_status, serve, sha256_of, wait_for)

DEADLINE_S = 120


def add_to_list(wd, url, until):
    click_named(wd, "button", "Add links", until)
    box = wait_for('the "Links" box', lambda: find(wd, "textbox", "Links", "Add links"), until)
    wd.type(box, url)
    click_named(wd, "button", "Continue", until, "Add links")
    click_named(wd, "button", "Add to list", until, "New download")
    wait_for("the dialog to close", lambda: not find(wd, "button", "Add to list", "New download"), until)


def run(ovik, work, log):
    until = time.monotonic() + DEADLINE_S
    # Two files of different names and sizes: the second is not taken for a continuation of the
    # first, unfinished one.
    data = payload(FILE_SIZE)
    files = {"first-" + FILE_NAME: data, "second-" + FILE_NAME: data[:-1]}
    wants = [hashlib.sha256(d).hexdigest() for d in files.values()]
    server = serve(files)
    urls = [f"{origin_of(server)}/{name}" for name in files]
    db = os.path.join(work, "data", "downloads.db")
    exit_file = os.path.join(work, "exit-code")
    wrapper = os.path.join(work, "ovik-wrapper")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n"$OVIK_E2E_BINARY" "$@"\necho $? > "$OVIK_E2E_EXIT_FILE"\n')
    os.chmod(wrapper, 0o755)
    extra = {"DOWNLOADER_WHEN_DONE_S": "3", "OVIK_E2E_BINARY": ovik, "OVIK_E2E_EXIT_FILE": exit_file}
    try:
        with desktop(work, log, until, wrapper, extra, unset=("DOWNLOADER_POWER_DRYRUN",)) as d:
            steps(d.wd, urls, wants, db, exit_file, until)
    finally:
        server.shutdown()


def steps(wd, urls, wants, db, exit_file, until):
    for url in urls:
        add_to_list(wd, url, until)
    wait_for("two paused rows", lambda: all((row_status(db, u) or [""])[0] == "paused" for u in urls), until)

    click_named(wd, "button", "Schedule", until)
    click_found(wd, 'the "Then" choice', lambda: wd.script(
        "return [...document.querySelectorAll('button')].find(b => b.textContent.includes('Nothing')"
        " && (b.getAttribute('aria-labelledby') || '').length > 0) || null"), until)
    click_named(wd, "option", "Quit OVIK", until)
    wait_for("the choice to be saved", lambda: wd.script(
        "return [...document.querySelectorAll('button')].some(b => b.textContent.includes('Quit OVIK'))"),
        until)
    click_named(wd, "button", "Start queue now", until, "Settings")

    def both_complete():
        rows = [row_status(db, u) for u in urls]
        for r in rows:
            if r and r[0] in ("error", "needs_refresh"):
                raise Failure(f"a download stopped with status {r[0]}")
        return rows if all(r and r[0] == "complete" for r in rows) else None

    rows = wait_for("both rows to complete", both_complete, until, 0.25)
    for (_, save_dir, file_name), want in zip(rows, wants):
        if sha256_of(os.path.join(save_dir, file_name)) != want:
            raise Failure(f"{file_name} does not hold the served bytes")

    countdown = wait_for("the countdown", lambda: wd.script(
        "const d = [...document.querySelectorAll('[role=alertdialog]')]"
        ".find(d => d.textContent.includes('Downloads finished'));"
        "return d ? d.textContent : null;"), until, 0.1)
    if "OVIK will quit in" not in countdown:
        raise Failure(f"the countdown reads {countdown!r}")

    code = wait_for("ovik to end by itself", lambda: os.path.exists(exit_file) and open(exit_file).read().strip(),
                    until, 0.2)
    if code != "0":
        raise Failure(f"ovik ended with exit code {code}")
    print(f"e2e: ok, two downloads complete, countdown shown ({countdown.strip()}), ovik exited 0")


if __name__ == "__main__":
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    sys.exit(main("ovik-e2e-schedule-", lambda work, log: run(ovik, work, log),
                  lambda: (needs_program(ovik), needs("Xvfb", "WebKitWebDriver"))))
