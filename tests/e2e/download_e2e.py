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
import http.server
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
TEST_DATA_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
FILE_NAME = "payload-e2e.bin"
FILE_SIZE = 6 * 1024 * 1024 + 123  # several segments' worth, not a round number
DEADLINE_S = 100  # the whole run, start-up included


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def payload():
    # Deterministic, incompressible enough that a misplaced range shows up in the hash.
    out = bytearray()
    block = hashlib.sha256(b"ovik-e2e").digest()
    while len(out) < FILE_SIZE:
        block = hashlib.sha256(block).digest()
        out += block * 64
    return bytes(out[:FILE_SIZE])


# ---------------------------------------------------------------- file server


def serve(files):
    """An HTTP/1.1 server on 127.0.0.1 port 0 serving each {name: bytes} at /name, ranges included."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_body(self, head_only):
            data = files.get(self.path.split("?")[0].lstrip("/"))
            if data is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, end, status = 0, len(data) - 1, 200
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes=") and "," not in rng:
                a, _, b = rng[6:].partition("-")
                try:
                    if a:
                        start = int(a)
                        end = min(int(b), end) if b else end
                    else:
                        start = max(0, len(data) - int(b))
                except ValueError:
                    start = -1
                if start < 0 or start > end:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(data)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", '"e2e-1"')
            self.send_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
            self.end_headers()
            if not head_only:
                try:
                    self.wfile.write(data[start : end + 1])
                except (BrokenPipeError, ConnectionResetError):
                    pass

        def do_HEAD(self):
            self.send_body(True)

        def do_GET(self):
            self.send_body(False)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---------------------------------------------------------------- processes


def start_xvfb(log):
    """Xvfb on the first free display; it writes the display number it took to a pipe."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,),
        stdout=log,
        stderr=log,
    )
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise Failure("Xvfb did not report a display")
    return proc, ":" + number


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---------------------------------------------------------------- WebDriver


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise Failure(f"WebDriver {method} {path}: {value.get('error')}: {value.get('message')}")
        except OSError as e:  # refused, reset or timed out: the driver or the program is stuck
            raise Failure(f"WebDriver {method} {path}: {e}")

    def wait_ready(self, proc, until):
        while time.monotonic() < until:
            if proc.poll() is not None:
                raise Failure("WebKitWebDriver exited at start")
            try:
                if (self.call("GET", "/status", timeout=2) or {}).get("ready"):
                    return
            except Failure:
                pass
            time.sleep(0.1)
        raise Failure("WebKitWebDriver never became ready")

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps, timeout=60)["sessionId"]

    def end(self):
        if self.session:
            try:
                self.call("DELETE", "", timeout=10)
            except Failure:
                pass
            self.session = None

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def click(self, el):
        self.call("POST", f"/element/{element_id(el)}/click")

    def type(self, el, text):
        self.call("POST", f"/element/{element_id(el)}/value", {"text": text})


def element_id(el):
    return next(iter(el.values()))


# Finds the first visible element with this ARIA role (explicit or the tag's own) and accessible
# name (aria-label, aria-labelledby, a <label>, or its text), optionally inside an open dialog
# with this name. Mirrors the front end's own tests, which find elements by role and name.
FIND_JS = r"""
const [role, name, dialogName] = arguments;
const implicit = {BUTTON: "button", TEXTAREA: "textbox", TABLE: "grid", DIALOG: "dialog"};
const roleOf = (e) => e.getAttribute("role") ||
  (e.tagName === "INPUT" && ["text", "url", "search", ""].includes(e.type || "") ? "textbox" : implicit[e.tagName]);
const text = (e) => (e.textContent || "").replace(/\s+/g, " ").trim();
const nameOf = (e) => {
  if (e.getAttribute("aria-label")) return e.getAttribute("aria-label").trim();
  const by = e.getAttribute("aria-labelledby");
  if (by) return by.split(/\s+/).map((id) => document.getElementById(id)).filter(Boolean).map(text).join(" ");
  if (e.labels && e.labels.length) return text(e.labels[0]);
  return text(e);
};
const visible = (e) => e.getClientRects().length > 0;
let scope = document;
if (dialogName) {
  scope = [...document.querySelectorAll('[role="dialog"],[role="alertdialog"],dialog')]
    .find((d) => visible(d) && nameOf(d) === dialogName);
  if (!scope) return null;
}
return [...scope.querySelectorAll("*")].find((e) => roleOf(e) === role && visible(e) &&
  (name === null || nameOf(e) === name)) || null;
"""


def wait_for(what, fn, until, step=0.2):
    while time.monotonic() < until:
        value = fn()
        if value:
            return value
        time.sleep(step)
    raise Failure(f"timed out waiting for {what}")


def find(wd, role, name, dialog=None):
    return wd.script(FIND_JS, role, name, dialog)


# ---------------------------------------------------------------- the run


def row_status(db_path, url):
    if not os.path.exists(db_path):
        return None
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(
            "SELECT status, save_dir, file_name FROM downloads WHERE url = ? ORDER BY created_at DESC",
            (url,)).fetchone()
    except sqlite3.OperationalError:
        return None  # busy or not created yet
    finally:
        con.close()


CTRL = "\ue009"  # WebDriver's Control key: pressed once, released on the next press


def run(ovik, clipboard_owner, work, log):
    until = time.monotonic() + DEADLINE_S
    data = payload()
    want = hashlib.sha256(data).hexdigest()
    server = serve({FILE_NAME: data})
    url = f"http://127.0.0.1:{server.server_address[1]}/{FILE_NAME}"
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    procs = []
    wd = None
    try:
        xvfb, display = start_xvfb(log)
        procs.append(xvfb)
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "HOME": os.path.join(work, "home"),
            "XDG_DATA_HOME": os.path.join(work, "xdg-data"),
            "XDG_CACHE_HOME": os.path.join(work, "xdg-cache"),
            "XDG_CONFIG_HOME": os.path.join(work, "xdg-config"),
            "DOWNLOADER_DATA_DIR": data_dir,
            "DOWNLOADER_DOWNLOADS_DIR": downloads_dir,
            "DOWNLOADER_NO_REGISTER": "1",
            "DOWNLOADER_DATA_KEY": TEST_DATA_KEY,
            "DOWNLOADER_AUTOMATION": "1",
            "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
        })
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        port = free_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=log)
        procs.append(driver)
        wd = WebDriver(port)
        wd.wait_ready(driver, until)
        wd.start(ovik)

        add = wait_for('the "Add links" button', lambda: find(wd, "button", "Add links"), until)
        if clipboard_owner:
            # A link copied in another program, with blanks around it, fills the box trimmed.
            owner = subprocess.Popen([clipboard_owner, f"  {url}\n"], env=env, stdout=subprocess.PIPE,
                                     stderr=log, text=True)
            procs.append(owner)
            if owner.stdout.readline().strip() != "ready":
                raise Failure("the clipboard owner did not take the clipboard")
        wd.click(add)
        box = wait_for('the "Links" box of "Add links"', lambda: find(wd, "textbox", "Links", "Add links"), until)
        if clipboard_owner:
            wait_for("the clipboard's link in the box",
                     lambda: wd.script("return arguments[0].value === arguments[1]", box, url), until)
            wd.type(box, CTRL + "a" + CTRL)  # typed text replaces it
        wd.type(box, url)
        wd.click(wait_for('"Continue" in "Add links"', lambda: find(wd, "button", "Continue", "Add links"), until))

        download = wait_for('"Download" in the "New download" dialog',
                            lambda: find(wd, "button", "Download", "New download"), until)
        wd.click(download)

        def finished():
            row = row_status(os.path.join(data_dir, "downloads.db"), url)
            if row and row[0] in ("error", "needs_refresh"):
                raise Failure(f"the download stopped with status {row[0]}")
            return row if row and row[0] == "complete" else None

        status, save_dir, file_name = wait_for("the row to complete", finished, until, 0.25)
        path = os.path.join(save_dir, file_name)
        if not os.path.isfile(path):
            raise Failure(f"the finished file is missing: {path}")
        with open(path, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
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
        if wd:
            wd.end()
        for p in reversed(procs):
            stop(p)
        server.shutdown()


def main():
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    clipboard_owner = sys.argv[2] if len(sys.argv) > 2 else ""
    try:
        if not ovik or not os.path.isfile(ovik):
            raise Skip("the desktop program ovik is not built")
        for tool in ("Xvfb", "WebKitWebDriver"):
            if not shutil.which(tool):
                raise Skip(f"{tool} is not installed (scripts/install-deps)")
        with open(ovik, "rb") as f:
            if b"DOWNLOADER_AUTOMATION" not in f.read():
                raise Skip("this ovik has no automation switch for WebDriver")
        work = tempfile.mkdtemp(prefix="ovik-e2e-")
        log_path = os.path.join(work, "e2e.log")
        try:
            with open(log_path, "w") as log:
                run(ovik, clipboard_owner, work, log)
        except Failure:
            with open(log_path) as f:
                sys.stderr.write(f.read()[-4000:])
            raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except Skip as e:
        print(f"e2e: skipped: {e}")
        return SKIP
    except Failure as e:
        print(f"e2e: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
