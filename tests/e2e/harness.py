"""What every end-to-end script shares: a file server on 127.0.0.1, Xvfb, WebKitWebDriver
launching ovik with --automation under a test's own HOME and folders, finding elements by role
and name, waits, and the skip/fail/exit-status frame.

Exit status of every script: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import contextlib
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
CTRL = "\ue009"  # WebDriver's Control key: pressed once, released on the next press


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def payload(size, seed=b"ovik-e2e"):
    # Deterministic, incompressible enough that a misplaced range shows up in the hash.
    out = bytearray()
    block = hashlib.sha256(seed).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block * 64
    return bytes(out[:size])


# ---------------------------------------------------------------- file server


def serve(files, types=None, pace=None):
    """An HTTP/1.1 server on 127.0.0.1 port 0 serving each {name: bytes} at /name, ranges
    included; `types` gives a name its own Content-Type. With `pace` (chunk bytes, seconds) each
    answer sends a chunk, then waits, so downloads take their time. server.sent() counts the body
    bytes sent so far."""
    types = types or {}
    sent = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_body(self, head_only):
            name = self.path.split("?")[0].lstrip("/")
            data = files.get(name)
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
            self.send_header("Content-Type", types.get(name, "application/octet-stream"))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", '"e2e-1"')
            self.send_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
            self.end_headers()
            if head_only:
                return
            chunk, pause = pace or (end - start + 1, 0)
            try:
                for at in range(start, end + 1, max(chunk, 1)):
                    piece = data[at : min(at + chunk, end + 1)]
                    self.wfile.write(piece)
                    with lock:
                        sent[0] += len(piece)
                    if pause:
                        time.sleep(pause)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_HEAD(self):
            self.send_body(True)

        def do_GET(self):
            self.send_body(False)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.sent = lambda: sent[0]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def origin_of(server):
    return f"http://127.0.0.1:{server.server_address[1]}"


# ---------------------------------------------------------------- processes


def start_xvfb(log, screen="1280x800"):
    """Xvfb on the first free display; it writes the display number it took to a pipe."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{screen}x24", "-nolisten", "tcp"],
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


def test_env(work, display, extra=None, unset=()):
    """The environment of ovik and its helpers: a HOME, XDG folders, data and downloads folder and
    pipe name of the test's own (so the end-to-end tests can run side by side), the test data
    key, automation allowed, no proxy, no browser registration."""
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "HOME": os.path.join(work, "home"),
        "XDG_DATA_HOME": os.path.join(work, "xdg-data"),
        "XDG_CACHE_HOME": os.path.join(work, "xdg-cache"),
        "XDG_CONFIG_HOME": os.path.join(work, "xdg-config"),
        "DOWNLOADER_DATA_DIR": os.path.join(work, "data"),
        "DOWNLOADER_DOWNLOADS_DIR": os.path.join(work, "downloads"),
        "DOWNLOADER_NO_REGISTER": "1",
        "DOWNLOADER_IPC_NAME": os.path.basename(work),
        "DOWNLOADER_DATA_KEY": TEST_DATA_KEY,
        "DOWNLOADER_AUTOMATION": "1",
        "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
    })
    env.update(extra or {})
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "WAYLAND_DISPLAY", *unset):
        env.pop(k, None)
    return env


class Desktop:
    """Xvfb and WebKitWebDriver for one test; `wd` is the driver, `env` what ovik runs with."""

    def __init__(self, work, log, until, extra_env=None, unset=(), driver_args=(), screen="1280x800"):
        self.log, self.until, self.procs = log, until, []
        xvfb, self.display = start_xvfb(log, screen)
        self.procs.append(xvfb)
        self.env = test_env(work, self.display, extra_env, unset)
        port = free_port()
        driver = self.spawn(["WebKitWebDriver", f"--port={port}", *driver_args], stdout=log)
        self.wd = WebDriver(port)
        self.wd.wait_ready(driver, until)

    def spawn(self, args, **kw):
        """A helper process under the test's environment, stopped with the desktop."""
        kw.setdefault("stderr", self.log)
        proc = subprocess.Popen(args, env=kw.pop("env", self.env), **kw)
        self.procs.append(proc)
        return proc

    def close(self):
        self.wd.end()
        for p in reversed(self.procs):
            stop(p)


@contextlib.contextmanager
def desktop(work, log, until, binary=None, extra_env=None, unset=(), driver_args=(),
            screen="1280x800"):
    """A Desktop whose driver has started `binary` (ovik or a wrapper of it) when given, on a
    screen of `screen` pixels."""
    d = None
    try:
        d = Desktop(work, log, until, extra_env, unset, driver_args, screen)
        if binary:
            d.wd.start(binary)
        yield d
    finally:
        if d:
            d.close()
        elif log:
            log.flush()


def ovik_processes(display):
    """ovik on this display and every process under it (WebKit's): {pid: name}."""
    parents, names, ovik = {}, {}, None
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{p}/stat").read()
            env = open(f"/proc/{p}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        names[int(p)] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(p)] = int(stat[stat.rindex(")") + 2:].split()[1])
        if names[int(p)] == "ovik" and f"DISPLAY={display}".encode() in env:
            ovik = int(p)

    def under_ovik(pid):
        while pid > 1:
            if pid == ovik:
                return True
            pid = parents.get(pid, 0)
        return False
    return {p: n for p, n in names.items() if ovik is not None and under_ovik(p)}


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


def is_stale(e):
    return "stale element" in str(e)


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


# The first frame that has a download row, in the page's performance.now() (from its start). A
# driver's script runs only when the page's thread is free, which right after the first rows are
# drawn can be a while; so a poll that finds no row yet leaves a frame watcher behind, which notes
# the first frame with one.
FIRST_ROW = """
const has = () => !!document.querySelector('[role=row][data-key]');
let w = window.__firstRow;
if (!w) {
  if (has()) return performance.now();
  w = window.__firstRow = { at: null };
  const look = () => (has() ? (w.at = performance.now()) : requestAnimationFrame(look));
  requestAnimationFrame(look);
}
return w.at;
"""


def first_row(wd, until):
    return wait_for("the first download row", lambda: wd.script(FIRST_ROW), until, 0.02)


def wait_for(what, fn, until, step=0.2):
    """Calls fn until it returns something true. React may replace a node between the script
    that finds it and the call that uses it; that counts as "not there yet" and fn runs again."""
    while time.monotonic() < until:
        try:
            value = fn()
        except Failure as e:
            if not is_stale(e):
                raise
            value = None
        if value:
            return value
        time.sleep(step)
    raise Failure(f"timed out waiting for {what}")


# Every text a status or alert element of the page has shown, in order, kept by an observer of
# the page: a toast that the next message replaces between two polls has still been shown. Each
# wait_shown looks past what earlier waits took, so the messages must come in the test's order.
SHOWN_JS = r"""
if (!window.__e2e_shown) {
  const s = window.__e2e_shown = {list: [], from: 0, last: new WeakMap()};
  const note = () => document.querySelectorAll("[role=status],[role=alert]").forEach((e) => {
    const t = (e.textContent || "").trim();
    if (t && s.last.get(e) !== t) {
      s.last.set(e, t);
      s.list.push(t);
    }
  });
  new MutationObserver(note).observe(document.documentElement,
    {childList: true, subtree: true, characterData: true});
  note();
}
"""
TAKE_SHOWN_JS = r"""
const s = window.__e2e_shown;
const i = s.list.findIndex((t, k) => k >= s.from && t.includes(arguments[0]));
if (i < 0) return null;
s.from = i + 1;
return true;
"""


def watch_shown(wd):
    """Starts keeping the page's messages; call it before the action whose message a test awaits."""
    wd.script(SHOWN_JS)


def wait_shown(wd, what, text, until):
    """Waits until a status or alert message holding `text` has been shown since watch_shown (or
    since the last wait_shown's message)."""
    def taken():
        wd.script(SHOWN_JS)  # a reloaded page keeps its messages again
        return wd.script(TAKE_SHOWN_JS, text)
    try:
        wait_for(what, taken, until, 0.1)
    except Failure as e:
        shown = wd.script("return window.__e2e_shown ? window.__e2e_shown.list.slice(-8) : []")
        raise Failure(f"{e}; the last messages shown: {shown}") from None


def find(wd, role, name, dialog=None):
    try:
        return wd.script(FIND_JS, role, name, dialog)
    except Failure as e:
        if is_stale(e):
            return None
        raise


def click_found(wd, what, finder, until):
    """Clicks what finder finds, finding it again when it was replaced before the click."""
    def attempt():
        el = finder()
        if not el:
            return None
        wd.click(el)
        return True
    wait_for(what, attempt, until)


def click_named(wd, role, name, until, dialog=None):
    where = f" in {dialog!r}" if dialog else ""
    click_found(wd, f"{role} {name!r}{where}", lambda: find(wd, role, name, dialog), until)


# The first visible element of a role whose accessible name matches a pattern (inside a dialog
# of that name when given): the drop-downs' buttons are named by their value and label.
FIND_LIKE_JS = r"""
const [role, pattern, dialogName] = arguments;
const re = new RegExp(pattern);
const text = (e) => (e.textContent || "").replace(/\s+/g, " ").trim();
const nameOf = (e) => e.getAttribute("aria-label") || (e.getAttribute("aria-labelledby") || "")
  .split(/\s+/).map((id) => document.getElementById(id)).filter(Boolean).map(text).join(" ") || text(e);
let scope = document;
if (dialogName) scope = [...document.querySelectorAll('[role="dialog"]')].find((d) => nameOf(d) === dialogName);
if (!scope) return null;
const named = (e) => re.test(nameOf(e)) || (e.labels && e.labels.length && re.test(text(e.labels[0])));
const extra = {button: "button", checkbox: "input[type=checkbox]", switch: "input[type=checkbox]"}[role] || "x-none";
return [...scope.querySelectorAll(`[role="${role}"],${extra}`)]
  .find((e) => (e.getClientRects().length > 0 || e.tagName === "INPUT") && named(e)) || null;
"""


INVOKE_JS = r"""
const [cmd, args, slot] = arguments;
window[slot] = undefined;
window.__OVIK_IPC__.invoke(cmd, args).then(
  (v) => { window[slot] = {ok: v === undefined ? null : v}; },
  (e) => { window[slot] = {err: e}; });
"""


def invoke(wd, cmd, args, until):
    """Calls a command from the page as the front end does and waits for its answer."""
    slot = "__e2e_" + cmd
    wd.script(INVOKE_JS, cmd, args, slot)
    answer = wait_for(f"{cmd}'s answer", lambda: wd.script("return window[arguments[0]]", slot), until)
    if "err" in answer:
        raise Failure(f"{cmd} failed: {answer['err']}")
    return answer["ok"]


def row_text(wd, containing, until, what=None):
    """The text of the first table row holding every one of the given texts."""
    return wait_for(what or f"a row with {containing}", lambda: wd.script(
        "const r=[...document.querySelectorAll('[role=row]')]"
        ".find(r=>arguments[0].every(t=>r.textContent.includes(t)));"
        "return r ? r.textContent : null;", list(containing)), until)


# ---------------------------------------------------------------- the store


def query(db_path, sql, *args):
    """Rows of a read-only query, or None while the store is missing or busy."""
    if not os.path.exists(db_path):
        return None
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(sql, args).fetchall()
    except sqlite3.OperationalError:
        return None  # busy or not created yet
    finally:
        con.close()


def row_status(db_path, url):
    rows = query(db_path, "SELECT status, save_dir, file_name FROM downloads WHERE url = ? "
                          "ORDER BY created_at DESC", url)
    return rows[0] if rows else None


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---------------------------------------------------------------- the frame


def needs(*tools):
    for tool in tools:
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (scripts/install-deps)")


def needs_program(*paths):
    for path in paths:
        if not path or not os.path.isfile(path):
            raise Skip("the desktop program ovik is not built")


def given(defaults):
    """The command line's arguments, and for each one left off its default (`defaults` names
    them all, the required ones too)."""
    args = sys.argv[1:]
    return args + defaults[len(args):]


def main(prefix, body, check=None):
    """Runs body(work, log) in a fresh folder after check() (which raises Skip); on a failure the
    end of the log (Xvfb, the driver, ovik's stderr) goes to stderr. Returns the exit status."""
    try:
        if check:
            check()
        work = tempfile.mkdtemp(prefix=prefix)
        log_path = os.path.join(work, "e2e.log")
        try:
            with open(log_path, "w") as log:
                body(work, log)
        except (Failure, subprocess.CalledProcessError):
            with open(log_path) as f:
                sys.stderr.write(f.read()[-4000:])
            raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except Skip as e:
        print(f"e2e: skipped: {e}")
        return SKIP
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"e2e: FAILED: {e}", file=sys.stderr)
        return 1
    return 0
