#!/usr/bin/env python3
"""Links reach the Link Grabber of the real ovik window from the X clipboard.

Switches "Add links I copy to the Link Grabber" on in Settings, then three programs copy in
turn (tests/e2e/clipboard_owner.cpp, which says when its text was read):
  - a text with a link while ovik's window has the focus, seen first: never taken (the first
    text only sets the watcher's starting point);
  - another such text while ovik's window still has the focus: never taken (a copy made in
    OVIK itself);
  - a text with two links from a program that took the focus first: both links arrive.
Each ignored copy is held until ovik has read it (twice while the focus matters), so the
watcher has judged it before the next one. The grabber must then hold exactly the two links, and the window show the clipboard toast.

    grabber_e2e.py <ovik binary, or empty when it is not built> <clipboard owner program>
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    Failure, click_found, click_named, desktop, find, invoke, main, needs, needs_program,
    origin_of, query, serve, stop, wait_for)

DEADLINE_S = 90
TOAST = "2 links from the clipboard added to the Link Grabber."


class Owner:
    """One clipboard owner; counts how often its text was read."""

    def __init__(self, desk, program, text, focus, until):
        args = [program] + (["--focus"] if focus else []) + [text]
        self.proc = desk.spawn(args, stdout=subprocess.PIPE, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        wait_for("the clipboard owner to take the clipboard", lambda: "ready" in self.lines, until, 0.05)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def wait_reads(self, n, until):
        wait_for(f"ovik to read the clipboard {n} times", lambda: self.lines.count("read") >= n, until, 0.05)


def grabber_urls(wd, until):
    state = invoke(wd, "grabber_list", {}, until)
    return sorted(link["url"] for link in state["links"])


def run(ovik, owner_program, work, log):
    until = time.monotonic() + DEADLINE_S
    server = serve({"first.bin": b"1" * 1000, "second.bin": b"2" * 2000, "ignored.bin": b"0"})
    origin = origin_of(server)
    wanted = [f"{origin}/first.bin", f"{origin}/second.bin"]
    db = os.path.join(work, "data", "downloads.db")
    try:
        with desktop(work, log, until, ovik) as d:
            wd = d.wd
            click_named(wd, "button", "Settings", until)
            click_found(wd, 'the "Add links I copy" checkbox', lambda: wd.script(
                "return [...document.querySelectorAll('[role=dialog] label')]"
                ".find(l => l.textContent.includes('Add links I copy to the Link Grabber')) || null"), until)
            click_named(wd, "button", "Save", until, "Settings")
            wait_for("the clipboard watch stored", lambda: query(
                db, "SELECT value FROM settings WHERE key = 'clipboard_watch'") == [("true",)], until)
            wait_for("the settings dialog to close", lambda: not find(wd, "dialog", "Settings"), until)
            if not wd.script("return document.hasFocus()"):
                raise Failure("ovik's window does not have the focus to begin with")

            # The first text is judged as soon as it is read; the focused one is read twice, so
            # the watcher has asked about the focus before another program takes it.
            owner = None
            for text, focus, reads in ((f"see {origin}/ignored.bin?first", False, 1),
                                       (f"copied in ovik {origin}/ignored.bin?focused", False, 2),
                                       (f"two links: {wanted[0]}\n{wanted[1]} ", True, 0)):
                if owner:
                    stop(owner.proc)
                owner = Owner(d, owner_program, text, focus, until)
                owner.wait_reads(reads, until)
            toast = wait_for("the clipboard toast", lambda: wd.script(
                "return document.body.innerText.includes(arguments[0])", TOAST), until)
            if wd.script("return document.hasFocus()"):
                raise Failure("ovik's window kept the focus although another program took it")
            got = grabber_urls(wd, until)
            if got != wanted:
                raise Failure(f"the Link Grabber holds {got}, expected exactly {wanted}")
            print(f"e2e: ok, first and focused copies ignored, {len(got)} links taken; toast shown")
    finally:
        server.shutdown()


if __name__ == "__main__":
    ovik, owner_program = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-grabber-", lambda work, log: run(ovik, owner_program, work, log),
                  lambda: (needs_program(ovik, owner_program), needs("Xvfb", "WebKitWebDriver"))))
