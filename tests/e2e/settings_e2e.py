#!/usr/bin/env python3
"""Sets OVIK up through the real window's settings dialog and speed menu, then watches downloads
follow the new settings.

Through WebKitGTK's WebDriver (the harness of download_e2e.py): opens Settings, picks the dark
theme and 2 connections per download, saves, and sees the theme applied and the setting stored;
adds a category for .qcow2 files with a folder of its own and sees a new .qcow2 download land there;
then, while a large download runs (the test server sends at most 4 MB/s), sets a 1 MB/s limit in
the speed menu and measures what its file grows by over 10 s: within 10 % of the limit.

    settings_e2e.py <ovik binary, or empty when it is not built>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (  # noqa: E402
    CTRL, FIND_LIKE_JS, Failure, desktop, find, main, needs, needs_program, wait_for)

DEADLINE_S = 120
BIG_SIZE = 400 * 1024 * 1024   # never finishes within the run
SERVER_RATE = 4 * 1024 * 1024  # the server's own pace, bytes per second
LIMIT_MB = 1


class Server:
    """127.0.0.1 port 0: /image.qcow2 (small) and /big.bin (paced), ranges included; counts the
    body bytes it has sent."""

    def __init__(self):
        self.sent = 0
        self.lock = threading.Lock()
        outer = self
        small = os.urandom(300 * 1024)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, head_only):
                path = self.path.split("?")[0]
                size = len(small) if path == "/image.qcow2" else BIG_SIZE if path == "/big.bin" else None
                if size is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start, end, status = 0, size - 1, 200
                rng = self.headers.get("Range", "")
                if rng.startswith("bytes=") and "," not in rng:
                    a, _, b = rng[6:].partition("-")
                    start, end, status = int(a or 0), min(int(b), size - 1) if b else size - 1, 206
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("ETag", '"s1"')
                self.send_header("Content-Length", str(end - start + 1))
                if status == 206:
                    self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
                self.end_headers()
                if head_only:
                    return
                try:
                    if path == "/image.qcow2":
                        self.wfile.write(small[start:end + 1])
                        return
                    chunk = b"\x5a" * 16384
                    left = end - start + 1
                    began = time.monotonic()
                    done = 0
                    while left > 0:
                        n = min(left, len(chunk))
                        self.wfile.write(chunk[:n])
                        left -= n
                        done += n
                        with outer.lock:
                            outer.sent += n
                        # Per connection, so the sum stays near SERVER_RATE for a few connections.
                        ahead = done / (SERVER_RATE / 2) - (time.monotonic() - began)
                        if ahead > 0:
                            time.sleep(ahead)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def do_HEAD(self):
                self.answer(True)

            def do_GET(self):
                self.answer(False)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def bytes_sent(self):
        with self.lock:
            return self.sent


def query(db_path, sql, *args):
    rows = harness.query(db_path, sql, *args)
    return rows[0] if rows else None


def run(ovik, work, log):
    until = time.monotonic() + DEADLINE_S
    server = Server()
    iso_dir = os.path.join(work, "images")
    db = os.path.join(work, "data", "downloads.db")
    try:
        with desktop(work, log, until, ovik) as d:
            try:
                steps(d.wd, server, db, iso_dir, until)
            except Failure:
                if os.environ.get("OVIK_E2E_SHOT"):
                    import base64
                    with open(os.environ["OVIK_E2E_SHOT"], "wb") as f:
                        f.write(base64.b64decode(d.wd.call("GET", "/screenshot")))
                raise
    finally:
        server.httpd.shutdown()


def steps(wd, server, db, iso_dir, until):
    def like(role, pattern, dialog=None, what=None):
        return wait_for(what or pattern, lambda: wd.script(FIND_LIKE_JS, role, pattern, dialog), until)

    def exact(role, name, dialog=None):
        return wait_for(f"{role} {name!r}", lambda: find(wd, role, name, dialog), until)

    def click(el):
        # Controls low in a scrolled panel: scroll them into view first.
        wd.script("arguments[0].scrollIntoView({block: 'center'})", el)
        wd.click(el)

    def fill(el, text):
        wd.type(el, CTRL + "a" + CTRL + text)  # typed text replaces what the box holds

    # Theme and connections in one opening, one Save.
    click(exact("button", "Settings"))
    click(like("button", "Theme", "Settings"))
    click(like("option", "^Dark$"))
    # No progress or finished windows over the main window while downloads come and go.
    for label in ("Show the progress window when a download starts", "Show a window when a download finishes"):
        box = like("checkbox", "^" + label, "Settings")
        click(wd.script("return arguments[0].closest('label')", box))
        wait_for(f"{label!r} off", lambda: wd.script("return !arguments[0].checked", box), until)
    click(exact("tab", "Connections", "Settings"))
    fill(exact("textbox", "Connections per download", "Settings"), "2")
    click(exact("button", "Save", "Settings"))
    wait_for("the dark theme", lambda: wd.script(
        "return document.documentElement.getAttribute('data-theme') === 'dark'"), until)
    wait_for("2 connections stored", lambda: (query(db, "SELECT value FROM settings WHERE key = ?",
                                                    "connections_per_download") or [None])[0] == "2", until)

    # A category of its own for .qcow2 files.
    click(exact("button", "Settings"))
    click(exact("tab", "Folders", "Settings"))
    click(exact("button", "Add category", "Settings"))
    fill(exact("textbox", "Name", "New category"), "Disk images")
    fill(exact("textbox", "File types", "New category"), "qcow2")
    fill(exact("textbox", "Folder", "New category"), iso_dir)
    click(exact("button", "Save", "New category"))
    wait_for("the new category in Folders",
             lambda: wd.script("return document.body.innerText.includes(arguments[0])", iso_dir), until)
    click(exact("button", "Cancel", "Settings"))

    def add_link(url):
        click(exact("button", "Add links"))
        wd.type(exact("textbox", "Links", "Add links"), url)
        click(exact("button", "Continue", "Add links"))
        click(exact("button", "Download", "New download"))

    image_url = server.url("/image.qcow2")
    add_link(image_url)
    done = wait_for("the .qcow2 download to finish", lambda: query(
        db, "SELECT save_dir, file_name FROM downloads WHERE url = ? AND status = 'complete'", image_url), until)
    if os.path.realpath(done[0]) != os.path.realpath(iso_dir) or not os.path.isfile(os.path.join(iso_dir, done[1])):
        raise Failure(f"the .qcow2 download went to {done[0]}, not {iso_dir}")

    # A running download follows a limit set in the speed menu.
    big_url = server.url("/big.bin")
    add_link(big_url)
    wait_for("the big download to run", lambda: server.bytes_sent() > 2 * 1024 * 1024, until)
    click(like("button", "No speed limit", what="the speed menu"))
    switch = like("switch", "Limit download speed", what="the limit switch")
    click(wd.script("return arguments[0].closest('label')", switch))
    speed = exact("textbox", "Speed limit")
    fill(speed, str(LIMIT_MB))
    limit = LIMIT_MB * 1024 * 1024
    wait_for("the limit stored", lambda: (query(db, "SELECT value FROM settings WHERE key = ?",
                                                 "global_speed_limit_bps") or [None])[0] == str(limit), until)
    # What reaches the file, not what the server sent: the sockets' buffers between them hold
    # megabytes and go on filling at the server's pace long after the limit took hold.
    row = wait_for("the big download's row", lambda: query(
        db, "SELECT save_dir, file_name FROM downloads WHERE url = ?", big_url), until)
    part = os.path.join(row[0], row[1] + ".part")

    def written():
        return os.stat(part).st_blocks * 512  # the file is sparse: its allocated blocks

    time.sleep(3)  # what was received before the limit reaches the file
    first, began = written(), time.monotonic()
    time.sleep(10)
    rate = (written() - first) / (time.monotonic() - began)
    if abs(rate - limit) > 0.1 * limit:
        raise Failure(f"the running download took {rate:.0f} B/s under a limit of {limit} B/s")
    print(f"e2e: ok, theme dark, 2 connections, .qcow2 filed in its category, "
          f"{rate / limit * 100:.1f} % of a {LIMIT_MB} MB/s limit over 10 s")


if __name__ == "__main__":
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    sys.exit(main("ovik-settings-e2e-", lambda work, log: run(ovik, work, log),
                  lambda: (needs_program(ovik), needs("Xvfb", "WebKitWebDriver"))))
