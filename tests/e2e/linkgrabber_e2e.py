#!/usr/bin/env python3
"""Links through the Link Grabber of the real ovik window, from a paste and from a page scan.

A program holds a text with three links served from 127.0.0.1 on the X clipboard
(tests/e2e/clipboard_owner.cpp); Ctrl+V in the window's Link Grabber view takes them as one
package. The rows must turn "Online" as the core's checks answer, "Start all" must give three
downloads whose files have the served SHA-256 and whose rows read "Finished". Then "Scan a page"
reads an HTML page from the same server; its two file links arrive, turn "Online" and "Add all to
list" puts them into the download list.

    linkgrabber_e2e.py <ovik binary, or empty when it is not built> <clipboard owner program>
"""

import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CTRL, Failure, click_found, click_named, desktop, find, main, needs, needs_program, origin_of,
    payload, query, serve, sha256_of, wait_for, wait_shown, watch_shown)

DEADLINE_S = 120
PASTED = {"alpha.bin": 3 * 1024 * 1024 + 17, "beta.bin": 700_001, "gamma.bin": 1_500_000}
SCANNED = {"manual.pdf": 120_000, "tools.zip": 250_000}
PAGE = ("<!doctype html><html><head><title>OVIK test page</title></head><body>"
        '<a href="manual.pdf">Manual</a> <a href="files/tools.zip">Tools</a> '
        '<a href="other.html">Another page</a></body></html>')

STATUS_JS = ("return [...document.querySelectorAll('[role=status]')]"
             ".map(s => s.textContent).find(t => / in \\d+ package/.test(t)) || null")
ROW_JS = ("const [table, name, word] = arguments;"
          "const t = [...document.querySelectorAll('[role=grid],[role=table],table')]"
          ".find(t => t.getAttribute('aria-label') === table);"
          "if (!t) return null;"
          "const r = [...t.querySelectorAll('[role=row]')].find(r => r.textContent.includes(name));"
          "return r && r.textContent.includes(word) ? r.textContent : null;")


def press_paste(wd):
    """Ctrl+V as a key press, sent to whatever has the focus in the window."""
    keys = [{"type": "keyDown", "value": CTRL}, {"type": "keyDown", "value": "v"},
            {"type": "keyUp", "value": "v"}, {"type": "keyUp", "value": CTRL}]
    wd.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
    wd.call("DELETE", "/actions")


def open_grabber(wd, until):
    click_found(wd, 'the "Link Grabber" entry', lambda: wd.script(
        "return [...document.querySelectorAll('[role=option]')]"
        ".find(o => o.textContent.includes('Link Grabber')) || null"), until)


def wait_status(wd, text, until):
    seen = []

    def shown():
        seen.append(wd.script(STATUS_JS))
        return seen[-1] == text
    try:
        wait_for(f'the status line "{text}"', shown, until, 0.1)
    except Failure as e:
        raise Failure(f"{e}; it reads {seen[-1]!r}") from None


def wait_row(wd, table, name, word, until):
    return wait_for(f"{name} to read {word!r} in {table!r}",
                    lambda: wd.script(ROW_JS, table, name, word), until, 0.1)


def wait_toast(wd, text, until):
    wait_shown(wd, f'the toast "{text}"', text, until)


def check_finished(db, wd, origin, files, until):
    for name, data in files.items():
        url = f"{origin}/{name}"

        def complete():
            rows = query(db, "SELECT status, save_dir, file_name FROM downloads WHERE url = ?", url)
            if rows and rows[0][0] in ("error", "needs_refresh"):
                raise Failure(f"{name} stopped with status {rows[0][0]}")
            return rows[0] if rows and rows[0][0] == "complete" else None

        _, save_dir, file_name = wait_for(f"{name} to complete", complete, until, 0.25)
        path = os.path.join(save_dir, file_name)
        got = sha256_of(path)
        if got != sha256(data):
            raise Failure(f"SHA-256 of {path} is {got}, expected {sha256(data)}")
        wait_row(wd, "Downloads", file_name, "Finished", until)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run(ovik, owner_program, work, log):
    until = time.monotonic() + DEADLINE_S
    pasted = {name: payload(size, name.encode()) for name, size in PASTED.items()}
    scanned = {name: payload(size, name.encode()) for name, size in SCANNED.items()}
    served = dict(pasted)
    served["manual.pdf"] = scanned["manual.pdf"]
    served["files/tools.zip"] = scanned["tools.zip"]
    served["page.html"] = PAGE.encode()
    server = serve(served, {"page.html": "text/html; charset=utf-8"})
    origin = origin_of(server)
    db = os.path.join(work, "data", "downloads.db")
    try:
        with desktop(work, log, until, ovik) as d:
            wd = d.wd
            open_grabber(wd, until)
            empty = wait_for('"Nothing waiting"', lambda: wd.script(
                "return [...document.querySelectorAll('h2')].find(h => h.textContent === 'Nothing waiting') || null"), until)
            wd.click(empty)  # the paste goes to the page, not to a field
            watch_shown(wd)

            text = "three files:\n" + "\n".join(f"{origin}/{n}" for n in pasted) + "\n"
            owner = d.spawn([owner_program, text], stdout=subprocess.PIPE, text=True)
            if owner.stdout.readline().strip() != "ready":
                raise Failure("the clipboard owner did not take the clipboard")
            press_paste(wd)
            wait_toast(wd, "3 links added to the Link Grabber.", until)
            wait_status(wd, "3 links in 1 package · 3 online", until)
            for name in pasted:
                wait_row(wd, "Links waiting to download", name, "Online", until)
            click_named(wd, "button", "Start all", until)
            wait_toast(wd, "3 files started.", until)
            check_finished(db, wd, origin, pasted, until)

            open_grabber(wd, until)
            click_named(wd, "button", "Scan a page", until)
            box = wait_for('the "Page" box', lambda: find(wd, "textbox", "Page", "Scan a page"), until)
            wd.type(box, f"{origin}/page.html")
            click_named(wd, "button", "Scan", until, "Scan a page")
            wait_toast(wd, '2 file links from "OVIK test page" added to the Link Grabber.', until)
            wait_status(wd, "2 links in 1 package · 2 online", until)
            click_named(wd, "button", "Add all to list", until)
            wait_toast(wd, "2 files added to your list.", until)
            for name, path in (("manual.pdf", "manual.pdf"), ("tools.zip", "files/tools.zip")):
                rows = wait_for(f"{name} in the download list", lambda: query(
                    db, "SELECT status, file_name FROM downloads WHERE url = ?", f"{origin}/{path}"), until)
                if rows != [("paused", name)]:
                    raise Failure(f"{name} reached the list as {rows}, expected one paused download")
                wait_row(wd, "Downloads", name, "Paused", until)
            left = query(db, "SELECT count(*) FROM grabbed_links")
            if left != [(0,)]:
                raise Failure(f"the grabber still holds {left} links")
            print(f"e2e: ok, {len(pasted)} pasted links downloaded and verified, "
                  f"{len(scanned)} scanned links in the list")
    finally:
        server.shutdown()


if __name__ == "__main__":
    ovik, owner_program = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-linkgrabber-", lambda work, log: run(ovik, owner_program, work, log),
                  lambda: (needs_program(ovik, owner_program), needs("Xvfb", "WebKitWebDriver"))))
