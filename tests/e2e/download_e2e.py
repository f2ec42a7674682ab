#!/usr/bin/env python3
"""Downloads one file through the real ovik window and checks what landed on disk.

Starts Xvfb on a free display, an HTTP server on 127.0.0.1 serving a generated file, and
WebKitWebDriver, which launches ovik with --automation (ovik allows automation only with that flag
and DOWNLOADER_AUTOMATION=1 together). Through the window it presses "Add links", types the link
into the dialog's "Links" box, presses "Continue", then "Download" in the "New download" dialog,
waits for the row to finish, then checks the file's SHA-256, the store's row status and the row
shown in the page.

    download_e2e.py <ovik binary, or empty when it is not built> [<clipboard owner program>]

With the clipboard owner (tests/e2e/clipboard_owner.cpp) the link is on the clipboard first, and
the dialog must take it from there before the typed link replaces it.

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CTRL, Failure, Skip, click_named, desktop, find, main, needs, needs_program, origin_of, payload,
    row_status, serve, sha256_of, wait_for)

FILE_NAME = "payload-e2e.bin"
FILE_SIZE = 6 * 1024 * 1024 + 123  # several segments' worth, not a round number
DEADLINE_S = 100  # the whole run, start-up included


def run(ovik, clipboard_owner, work, log):
    until = time.monotonic() + DEADLINE_S
    data = payload(FILE_SIZE)
    want = hashlib.sha256(data).hexdigest()
    server = serve({FILE_NAME: data})
    url = f"{origin_of(server)}/{FILE_NAME}"
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    try:
        with desktop(work, log, until, ovik) as d:
            wd = d.wd
            add = wait_for('the "Add links" button', lambda: find(wd, "button", "Add links"), until)
            if clipboard_owner:
                # A link copied in another program, with blanks around it, fills the box trimmed.
                owner = d.spawn([clipboard_owner, f"  {url}\n"], stdout=subprocess.PIPE, text=True)
                if owner.stdout.readline().strip() != "ready":
                    raise Failure("the clipboard owner did not take the clipboard")
            wd.click(add)
            box = wait_for('the "Links" box of "Add links"', lambda: find(wd, "textbox", "Links", "Add links"), until)
            if clipboard_owner:
                wait_for("the clipboard's link in the box",
                         lambda: wd.script("return arguments[0].value === arguments[1]", box, url), until)
                wd.type(box, CTRL + "a" + CTRL)  # typed text replaces it
            wd.type(box, url)
            click_named(wd, "button", "Continue", until, "Add links")
            click_named(wd, "button", "Download", until, "New download")

            def finished():
                row = row_status(os.path.join(data_dir, "downloads.db"), url)
                if row and row[0] in ("error", "needs_refresh"):
                    raise Failure(f"the download stopped with status {row[0]}")
                return row if row and row[0] == "complete" else None

            status, save_dir, file_name = wait_for("the row to complete", finished, until, 0.25)
            path = os.path.join(save_dir, file_name)
            if not os.path.isfile(path):
                raise Failure(f"the finished file is missing: {path}")
            got = sha256_of(path)
            if got != want:
                raise Failure(f"SHA-256 of {path} is {got}, expected {want}")
            if not os.path.realpath(path).startswith(os.path.realpath(downloads_dir) + os.sep):
                raise Failure(f"the file was saved outside the downloads folder: {path}")

            shown = wait_for("the row to show Finished", lambda: wd.script(
                "const t=[...document.querySelectorAll('[role=grid],[role=table],table')]"
                ".find(t=>t.getAttribute('aria-label')==='Downloads');"
                "if(!t) return null;"
                "const r=[...t.querySelectorAll('[role=row]')].find(r=>r.textContent.includes(arguments[0]));"
                "return r && r.textContent.includes('Finished') ? r.textContent : null;", file_name), until)
            print(f"e2e: ok, {file_name} ({len(data)} bytes) complete, sha256 {got}; row: {shown.strip()}")
    finally:
        server.shutdown()


def check_ovik(ovik):
    needs_program(ovik)
    needs("Xvfb", "WebKitWebDriver")
    with open(ovik, "rb") as f:
        if b"DOWNLOADER_AUTOMATION" not in f.read():
            raise Skip("this ovik has no automation switch for WebDriver")


if __name__ == "__main__":
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    clipboard_owner = sys.argv[2] if len(sys.argv) > 2 else ""
    sys.exit(main("ovik-e2e-", lambda work, log: run(ovik, clipboard_owner, work, log),
                  lambda: check_ovik(ovik)))
