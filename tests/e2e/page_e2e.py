#!/usr/bin/env python3
"""A download that finishes while the person types in a dialog, through the real ovik window.

A paused download of a paced file from 127.0.0.1 is started; "Add links" opens and a text is typed
into its box key by key (keys sent to whatever has the focus, as a person's keyboard sends them)
while the download finishes. Every key must land in the box, and "Download finished" must not
come while "Add links" is open. Once Esc closes "Add links", "Download finished" comes; Esc closes
it too, and the keyboard is back on the "Add links" button, where it was before the dialog.

    page_e2e.py <ovik binary, or empty when it is not built> <seed program>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    TEST_DATA_KEY, Failure, desktop, find, invoke, main, needs, needs_program, origin_of, query, serve,
    wait_for)

DEADLINE_S = 120
# 96 KiB in 8 KiB steps a quarter of a second apart: about 3 s, typed through.
FILE = os.urandom(96 * 1024)
PACE = (8 * 1024, 0.25)
TEXT = "https://example.com/a-link-typed-while-a-download-finishes-in-the-background "
ESC = "\ue00c"

FINISHED_OPEN = ("return [...document.querySelectorAll('[role=dialog]')]"
                 ".some((d) => d.textContent.includes('Download finished'))")
FOCUSED = ("const a = document.activeElement;"
           "return a ? [a.tagName, a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40),"
           " !!a.closest('[role=dialog]')] : null;")


def key(wd, k):
    wd.call("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
        {"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]}]})


def run(ovik, seeder, work, log):
    until = time.monotonic() + DEADLINE_S
    server = serve({"late.bin": FILE}, pace=PACE)
    url = f"{origin_of(server)}/late.bin"
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    os.makedirs(data_dir)
    os.makedirs(downloads_dir)
    db = os.path.join(data_dir, "downloads.db")
    ids = subprocess.run([seeder, db, downloads_dir, downloads_dir, url, "late.bin"], check=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY)).stdout.split()
    with desktop(work, log, until, ovik) as d:
        wd = d.wd
        wait_for("the download's row", lambda: wd.script(
            "return [...document.querySelectorAll('[role=row]')].some((r) => r.textContent.includes('late.bin'))"),
            until)
        add = wait_for('the "Add links" button', lambda: find(wd, "button", "Add links"), until)
        invoke(wd, "download_start", {"ids": ids}, until)
        wd.click(add)
        box = wait_for('the "Links" box', lambda: find(wd, "textbox", "Links", "Add links"), until)
        wait_for("the box to have the focus", lambda: wd.script("return document.activeElement === arguments[0]", box),
                 until)
        # Typed until ten keys after the download finished, however long a busy machine takes
        # to finish it.
        typed = ""
        typed_after_finish = 0
        while typed_after_finish < 10:
            if time.monotonic() > until:
                raise Failure(f"the download did not finish while {len(typed)} keys were typed")
            ch = TEXT[len(typed) % len(TEXT)]
            key(wd, ch)
            typed += ch
            if (query(db, "SELECT status FROM downloads") or [[""]])[0][0] == "complete":
                typed_after_finish += 1
            if wd.script(FINISHED_OPEN):
                raise Failure("\"Download finished\" came over \"Add links\" while it was typed in")
        value = wd.script("return arguments[0].value", box)
        if value != typed:
            raise Failure(f"keys went astray: the box holds {value!r}")
        key(wd, ESC)
        wait_for('"Download finished" after "Add links" closed', lambda: wd.script(FINISHED_OPEN), until)
        wait_for("the finished dialog to have the focus", lambda: (wd.script(FOCUSED) or [0, 0, False])[2], until)
        key(wd, ESC)
        wait_for('"Download finished" to close', lambda: not wd.script(FINISHED_OPEN), until)
        focused = wait_for("the focus back", lambda: wd.script(FOCUSED), until)
        if focused[:2] != ["BUTTON", "Add links"]:
            raise Failure(f"after Esc the focus is on {focused}, not on the \"Add links\" button")


def check(ovik, seeder):
    needs_program(ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, seeder = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-page-", lambda work, log: run(ovik, seeder, work, log), lambda: check(ovik, seeder)))
