#!/usr/bin/env python3
"""A phone pairs with the real ovik window through a relay on 127.0.0.1.

The phone helper (tests/e2e/remote_phone.cpp: the test relay and the test phone of tests/support)
starts its relay first; ovik runs with DOWNLOADER_RELAY_URL pointing at it. In Settings > Remote
the test allows remote control, waits for "Ready", opens the pairing dialog, reads the QR code
shown there back with a real decoder (rsvg-convert, zbarimg) and hands that link to the phone,
which pairs. The dialog must turn into "Phone paired" and the phone be listed as connected.

    remote_e2e.py <ovik binary, or empty when it is not built> <phone helper program>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import base64
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    Failure, click_found, click_named, desktop, find, main, needs, needs_program, query, stop,
    wait_for)

DEADLINE_S = 120
PHONE_NAME = "Test phone"


class Phone:
    """The helper: says "relay URL" once its relay listens, pairs on "pair LINK", answers
    "paired ID" or "error TEXT", and keeps the phone connected until its input ends."""

    def __init__(self, program, log, until):
        self.proc = subprocess.Popen([program, PHONE_NAME], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        line = wait_for("the relay to listen", lambda: self._line("relay "), until, 0.05)
        self.relay = line.split(" ", 1)[1]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def _line(self, prefix):
        return next((l for l in self.lines if l.startswith(prefix)), None)

    def pair(self, link, until):
        self.proc.stdin.write(f"pair {link}\n")
        self.proc.stdin.flush()
        line = wait_for("the phone's pairing", lambda: self._line("paired ") or self._line("error "), until)
        if line.startswith("error "):
            raise Failure(f"the phone could not pair: {line[6:]}")
        return line.split(" ", 1)[1]

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        stop(self.proc)


def decode_qr(src, work):
    """The text a QR reader finds in the image the dialog shows."""
    prefix = "data:image/svg+xml;base64,"
    if not src or not src.startswith(prefix):
        raise Failure(f"the pairing code is not an SVG image: {str(src)[:60]}")
    svg, png = os.path.join(work, "qr.svg"), os.path.join(work, "qr.png")
    with open(svg, "wb") as f:
        f.write(base64.b64decode(src[len(prefix):]))
    subprocess.run(["rsvg-convert", "-o", png, svg], check=True)
    out = subprocess.run(["zbarimg", "--quiet", "--raw", png], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def run(ovik, phone_program, work, log):
    until = time.monotonic() + DEADLINE_S
    db = os.path.join(work, "data", "downloads.db")
    phone = Phone(phone_program, log, until)
    try:
        with desktop(work, log, until, ovik, extra_env={"DOWNLOADER_RELAY_URL": phone.relay}) as d:
            wd = d.wd
            click_named(wd, "button", "Settings", until)
            click_named(wd, "tab", "Remote", until, "Settings")
            click_found(wd, 'the "Allow remote control" checkbox', lambda: wd.script(
                "return [...document.querySelectorAll('[role=dialog] label')]"
                ".find(l => l.textContent.includes('Allow remote control from paired phones')) || null"), until)
            wait_for("the relay connection", lambda: wd.script(
                "return document.body.innerText.includes('Ready: paired phones can reach this computer.')"), until)
            click_named(wd, "button", "Pair a phone", until, "Settings")
            src = wait_for("the pairing code", lambda: wd.script(
                "const i = document.querySelector('img[alt=\"Pairing QR code\"]'); return i && i.getAttribute('src')"), until)
            shown = wd.script("const e = document.querySelector('[title=\"Pairing link\"]'); return e && e.textContent")
            link = decode_qr(src, work)
            if link != shown:
                raise Failure(f"the QR code reads {link!r}, the dialog shows {shown!r}")
            device_id = phone.pair(link, until)

            wait_for("the dialog to say the phone paired", lambda: find(wd, "dialog", "Phone paired"), until)
            if PHONE_NAME not in wd.script("return document.body.innerText"):
                raise Failure("the paired dialog does not name the phone")
            click_named(wd, "button", "Done", until, "Phone paired")
            wait_for("the phone listed as connected", lambda: wd.script(
                "const li = [...document.querySelectorAll('[role=dialog] li')].find(l => l.textContent.includes(arguments[0]));"
                "return li && li.textContent.includes('Connected now')", PHONE_NAME), until)
            rows = query(db, "SELECT id, name FROM remote_devices WHERE revoked_at IS NULL")
            if rows != [(device_id, PHONE_NAME)]:
                raise Failure(f"the store holds {rows}, expected the phone {device_id}")
            print(f"e2e: ok, paired {PHONE_NAME} ({device_id}) from the QR code shown; listed as connected")
    finally:
        phone.close()


if __name__ == "__main__":
    ovik, phone_program = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-remote-", lambda work, log: run(ovik, phone_program, work, log),
                  lambda: (needs_program(ovik, phone_program),
                           needs("Xvfb", "WebKitWebDriver", "rsvg-convert", "zbarimg"))))
