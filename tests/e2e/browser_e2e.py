#!/usr/bin/env python3
"""A real browser hands a download and a page's links to OVIK, which its browser host starts.

Debian's chromium, in its new headless mode (which loads extensions), runs the unpacked test
extension of tests/e2e/extension under a HOME and XDG_CONFIG_HOME of the test's own; the key in
its manifest gives it a known id. Before the browser starts:
  - `ovik --register-browser-host` writes the five browser manifests and exits 0, with the test
    extension's id allowed through DOWNLOADER_EXTRA_EXTENSION_IDS; `--unregister-browser-host`
    removes them again; registering once more puts them back for the run.
Then, with no OVIK running but the socket file of a crashed one left behind:
  - a page on 127.0.0.1 starts a download; the extension cancels it and sends catch_download
    through native messaging; ovik-host finds no application, starts it through DOWNLOADER_APP
    (a wrapper that adds --automation and the inspector address WebKitWebDriver attaches to)
    and passes the catch on; the browser gets the catch id back;
  - the window the host started shows "New download"; pressing "Download" completes the file
    with the right SHA-256;
  - a second ovik started meanwhile writes "ipc: can't listen on ..." and runs on;
  - a page with links is opened; the extension sends its links (add_links) and the first
    window shows the links dialog with the page's downloadable links.

    browser_e2e.py <ovik binary, or empty when it is not built> <ovik-host binary>
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    Failure, Skip, click_named, desktop, find, free_port, main, needs, needs_program, origin_of,
    payload, row_status, serve, sha256_of, wait_for)

DEADLINE_S = 120  # the whole run, both browser starts included
EXTENSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extension")
HOST_NAME = "com.brunlax.host"
FILE_NAME = "caught-e2e.bin"
FILE_SIZE = 3 * 1024 * 1024 + 77
PAGE_FILES = ["report.pdf", "photos.zip", "notes.txt"]


def extension_id():
    """Chromium's id of an unpacked extension with a key: the first 128 bits of the SHA-256 of
    the public key, each hex digit written as a letter from a to p."""
    with open(os.path.join(EXTENSION, "manifest.json")) as f:
        key = base64.b64decode(json.load(f)["key"])
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(key).hexdigest()[:32])


def manifest_places(env):
    config = env["XDG_CONFIG_HOME"]
    file = HOST_NAME + ".json"
    return [os.path.join(config, d, "NativeMessagingHosts", file)
            for d in ("google-chrome", "microsoft-edge", "chromium", "BraveSoftware/Brave-Browser")] + [
        os.path.join(env["HOME"], ".mozilla", "native-messaging-hosts", file)]


def register(ovik, env, ext_id, log):
    """The registration flags of the real program, and the manifest chromium will read."""
    def flag(name):
        run = subprocess.run([ovik, name], env=env, stdout=log, stderr=subprocess.PIPE, text=True,
                             timeout=30)
        if run.returncode != 0:
            raise Failure(f"ovik {name} ended with {run.returncode}: {run.stderr.strip()}")
    places = manifest_places(env)
    flag("--register-browser-host")
    missing = [p for p in places if not os.path.isfile(p)]
    if missing:
        raise Failure(f"--register-browser-host wrote no manifest at {missing}")
    flag("--unregister-browser-host")
    left = [p for p in places if os.path.exists(p)]
    if left:
        raise Failure(f"--unregister-browser-host left {left}")
    flag("--register-browser-host")
    with open(places[2]) as f:
        manifest = json.load(f)
    if f"chrome-extension://{ext_id}/" not in manifest["allowed_origins"]:
        raise Failure(f"the test extension is not allowed: {manifest['allowed_origins']}")
    if not os.access(manifest["path"], os.X_OK):
        raise Failure(f"the manifest names no host program: {manifest['path']}")


class Site:
    """The pages the browser opens, on 127.0.0.1, and the replies the extension posts back."""

    def __init__(self, pages):
        self.replies, self.cond = [], threading.Condition()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = pages.get(self.path.split("?")[0], "").encode()
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with site.cond:
                    site.replies.append(json.loads(body))
                    site.cond.notify_all()
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = origin_of(self.server)

    def reply_to(self, kind, until):
        """What the extension posted back for this type: a native reply, or "ready"."""
        def got():
            with self.cond:
                return next((r for r in self.replies if r["type"] == kind), None)
        return wait_for(f"the browser's reply to {kind}", got, until, 0.1)


class Chromium:
    """Debian's chromium with the test extension, its DevTools endpoint to open pages."""

    def __init__(self, desk, site, until):
        self.profile = os.path.join(desk.env["XDG_CONFIG_HOME"], "chromium")
        os.makedirs(self.profile, exist_ok=True)
        self.proc = desk.spawn([
            "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", f"--user-data-dir={self.profile}",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
            f"--load-extension={EXTENSION}", f"{site.origin}/start.html"], stdout=desk.log)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        self.devtools = "http://127.0.0.1:" + wait_for(
            "chromium's DevTools port", lambda: self._first_line(port_file), until)
        site.reply_to("ready", until)  # the extension listens

    def _first_line(self, path):
        if self.proc.poll() is not None:
            raise Failure(f"chromium ended at start with {self.proc.returncode}")
        try:
            with open(path) as f:
                return f.readline().strip()
        except OSError:
            return None

    def open(self, url):
        req = urllib.request.Request(f"{self.devtools}/json/new?{url}", method="PUT")
        urllib.request.urlopen(req, timeout=10).read()


def attach(wd, until):
    """A WebDriver session on the ovik the host started: the driver was given its inspector."""
    def session():
        try:
            wd.session = None
            return wd.call("POST", "/session", {"capabilities": {}}, timeout=30)["sessionId"]
        except Failure:
            return None
    wd.session = wait_for("a WebDriver session on the started ovik", session, until, 0.5)


def catch_to_file(d, browser, site, pid_file, file_url, want, work, until):
    """The catch that starts ovik, its "New download" dialog and the finished file."""
    browser.open(f"{site.origin}/catch.html")
    caught = site.reply_to("catch_download", until)
    reply = caught["reply"] or {}
    if caught["error"] or sorted(reply) != ["accepted", "catchId", "ok"] or not reply["ok"]:
        raise Failure(f"the browser got {caught} for its catch")
    if not os.path.isfile(pid_file):
        raise Failure("the host reached an ovik it did not start")

    attach(d.wd, until)
    wait_for('the "New download" dialog', lambda: find(d.wd, "dialog", "New download"), until)
    click_named(d.wd, "button", "Download", until, "New download")

    def finished():
        row = row_status(os.path.join(work, "data", "downloads.db"), file_url)
        if row and row[0] in ("error", "needs_refresh"):
            raise Failure(f"the download stopped with status {row[0]}")
        return row if row and row[0] == "complete" else None

    _, save_dir, file_name = wait_for("the caught download to complete", finished, until, 0.25)
    got = sha256_of(os.path.join(save_dir, file_name))
    if got != want:
        raise Failure(f"SHA-256 of {file_name} is {got}, expected {want}")
    return reply["catchId"], file_name, got


def second_copy_runs_on(d, ovik, work, until):
    """Another ovik started meanwhile on a data folder of its own but the same pipe name can't
    take the pipe, says so and keeps running; the links that follow still reach the first one.
    (A second ovik on the first one's data folder is refused at start: store_startup_e2e.py.)"""
    env = dict(d.env, DOWNLOADER_DATA_DIR=os.path.join(work, "second-data"))
    second = d.spawn([ovik], stderr=subprocess.PIPE, text=True, env=env)
    lines = []
    threading.Thread(target=lambda: lines.extend(second.stderr), daemon=True).start()
    want = f"ipc: can't listen on {d.env['DOWNLOADER_IPC_NAME']} (another copy running?): "
    wait_for("the second copy's line about the pipe", lambda: any(l.startswith(want) for l in lines), until)
    if second.poll() is not None:
        raise Failure(f"the second copy ended with {second.returncode}: {''.join(lines)[-500:]}")


def page_links_to_dialog(d, browser, site, until):
    """A page's links, sent by the extension, shown in the links dialog."""
    browser.open(f"{site.origin}/links.html")
    links = site.reply_to("add_links", until)
    if links["reply"] != {"accepted": True, "count": len(PAGE_FILES), "ok": True}:
        raise Failure(f"the browser got {links} for the page's links")
    title = f"{len(PAGE_FILES)} links from {site.origin.removeprefix('http://')}"
    wait_for(f'the links dialog "{title}"', lambda: find(d.wd, "dialog", title), until)
    shown = d.wd.script("return [...document.querySelectorAll('[role=dialog] [role=row]')]"
                        ".map(r => r.textContent).join(' | ')")
    absent = [n for n in PAGE_FILES if n not in shown]
    if absent:
        raise Failure(f"the links dialog lacks {absent}: {shown}")


def run(ovik, work, log):
    ovik = os.path.abspath(ovik)
    until = time.monotonic() + DEADLINE_S
    ext_id = extension_id()
    data = payload(FILE_SIZE, b"browser-e2e")
    want = hashlib.sha256(data).hexdigest()
    files = serve({FILE_NAME: data, **{n: n.encode() * 10 for n in PAGE_FILES}})
    file_url = f"{origin_of(files)}/{FILE_NAME}"
    site = Site({
        "/start.html": "<p>OVIK end-to-end test</p>",
        "/catch.html": f'<a id="go" href="{file_url}">{FILE_NAME}</a>'
                       '<script>document.getElementById("go").click()</script>',
        "/links.html": "".join(f'<a href="{origin_of(files)}/{n}">{n}</a> ' for n in PAGE_FILES) +
                       '<a href="mailto:someone@example.invalid">mail</a>',
    })
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    pipe_name = f"ovik-e2e-{os.getpid()}"
    # A socket file left by a crashed copy: nobody answers on it, so the host starts ovik, which
    # replaces it.
    with socket.socket(socket.AF_UNIX) as stale:
        stale.bind(os.path.join(runtime, pipe_name))
    inspector = f"127.0.0.1:{free_port()}"
    # What the host starts: ovik itself, open to the driver that waits for it.
    app = os.path.join(work, "start-ovik")
    pid_file = os.path.join(work, "ovik.pid")
    with open(app, "w") as f:
        f.write(f'#!/bin/sh\necho $$ > "{pid_file}"\n'
                f'WEBKIT_INSPECTOR_SERVER={inspector} exec "{ovik}" --automation 2>>"{log.name}"\n')
    os.chmod(app, 0o755)
    extra = {"DOWNLOADER_APP": app, "DOWNLOADER_EXTRA_EXTENSION_IDS": ext_id,
             "DOWNLOADER_IPC_NAME": pipe_name, "XDG_RUNTIME_DIR": runtime}
    try:
        with desktop(work, log, until, extra_env=extra, driver_args=[f"--target={inspector}"]) as d:
            register(ovik, d.env, ext_id, log)
            browser = Chromium(d, site, until)
            try:
                catch_id, file_name, got = catch_to_file(d, browser, site, pid_file, file_url, want,
                                                         work, until)
                second_copy_runs_on(d, ovik, work, until)
                page_links_to_dialog(d, browser, site, until)
            finally:
                stop_started_ovik(pid_file)
        print(f"e2e: ok, catch {catch_id} from chromium started ovik; {file_name} complete, "
              f"sha256 {got}; links dialog shows {len(PAGE_FILES)} links")
    finally:
        files.shutdown()
        site.server.shutdown()


def stop_started_ovik(pid_file):
    """The host's ovik runs in a session of its own, outside the desktop's processes; it goes
    before the desktop does."""
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, 15)
        for _ in range(50):
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, 9)
    except ProcessLookupError:
        pass


def check(ovik, host):
    needs_program(ovik)
    if not host or not os.path.isfile(host):
        raise Skip("the browser host ovik-host is not built")
    if not shutil.which("chromium"):
        raise Skip("chromium is not installed (scripts/install-deps)")
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, host = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-browser-", lambda work, log: run(ovik, work, log), lambda: check(ovik, host)))
