#!/usr/bin/env python3
"""A package of archives downloaded through the real ovik window is unpacked after its last
download with a saved password, and the window says so.

The package holds a RAR volume set and an AES-encrypted ZIP, served from 127.0.0.1. The store is
seeded with the package before ovik starts (the window can't make a package of several links by
itself yet); the password is saved and the downloads are started through the window's command
bridge (the settings dialog needs settings commands the core doesn't have yet). Then the
extracted files are checked on disk, the saved password's use in the store, and the finished
row's "Unpacked (2 archives)" in the page.

    archive_e2e.py <ovik binary, or empty> <seed program> <RAR fixture folder>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import download_e2e as base  # noqa: E402

from download_e2e import Failure, Skip, find, stop, wait_for  # noqa: E402

PASSWORD = "e2e Secret-7"
DEADLINE_S = 100
RAR_PARTS = [f"rar5_multiarchive_solid.part0{i}.rar" for i in range(1, 5)]
RAR_SIZES = {"cebula.txt": 814, "test.bin": 1200, "elf-Linux-ARMv7-ls": 90808}


def build_files(rar_dir, scratch):
    files = {}
    for i, part in enumerate(RAR_PARTS, 1):
        with open(os.path.join(rar_dir, part), "rb") as f:
            files[f"poems.part{i}.rar"] = f.read()
    src = os.path.join(scratch, "zip-src")
    os.makedirs(os.path.join(src, "notes"))
    inside = {"notes/first.txt": b"first note\n" * 100, "notes/second.bin": os.urandom(200_000)}
    for name, data in inside.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    zip_path = os.path.join(scratch, "notes.zip")
    subprocess.run(["7zz", "a", "-tzip", "-bd", "-mem=AES256", "-p" + PASSWORD, zip_path, "notes"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)
    with open(zip_path, "rb") as f:
        files["notes.zip"] = f.read()
    return files, inside


def query(db_path, sql, *args):
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(sql, args).fetchall()
    except sqlite3.OperationalError:
        return None
    finally:
        con.close()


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


def run(ovik, seeder, rar_dir, work, log):
    until = time.monotonic() + DEADLINE_S
    files, inside = build_files(rar_dir, work)
    server = base.serve(files)
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    folder = os.path.join(downloads_dir, "Archive set")
    os.makedirs(data_dir)
    os.makedirs(folder)
    db_path = os.path.join(data_dir, "downloads.db")
    names = [f"poems.part{i}.rar" for i in range(1, 5)] + ["notes.zip"]
    seed_args = [seeder, db_path, downloads_dir, folder]
    for n in names:
        seed_args += [f"{origin}/{n}", n]
    env = dict(os.environ)
    env["DOWNLOADER_DATA_KEY"] = base.TEST_DATA_KEY
    ids = subprocess.run(seed_args, check=True, capture_output=True, text=True, env=env).stdout.split()
    procs, wd = [], None
    try:
        xvfb, display = base.start_xvfb(log)
        procs.append(xvfb)
        env.update({
            "DISPLAY": display,
            "HOME": os.path.join(work, "home"),
            "XDG_DATA_HOME": os.path.join(work, "xdg-data"),
            "XDG_CACHE_HOME": os.path.join(work, "xdg-cache"),
            "XDG_CONFIG_HOME": os.path.join(work, "xdg-config"),
            "DOWNLOADER_DATA_DIR": data_dir,
            "DOWNLOADER_DOWNLOADS_DIR": downloads_dir,
            "DOWNLOADER_NO_REGISTER": "1",
            "DOWNLOADER_AUTOMATION": "1",
            "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
        })
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        port = base.free_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=log)
        procs.append(driver)
        wd = base.WebDriver(port)
        wd.wait_ready(driver, until)
        wd.start(ovik)

        wait_for('the "Add links" button', lambda: find(wd, "button", "Add links"), until)
        # The password is saved and the downloads started through the window's command bridge:
        # the settings dialog needs settings commands the core doesn't have yet.
        listed = invoke(wd, "archive_password_add", {"value": PASSWORD}, until)
        if [p["length"] for p in listed] != [len(PASSWORD)]:
            raise Failure(f"archive_password_add answered {listed}")
        invoke(wd, "download_start", {"ids": ids}, until)

        def unpacked():
            rows = query(db_path, "SELECT kind, status, error, extracted_to FROM archive_sets")
            if rows and any(r[1] in ("failed", "needs_password") for r in rows):
                raise Failure(f"an archive set ended {rows}")
            return rows if rows and len(rows) == 2 and all(r[1] == "done" for r in rows) else None

        sets = wait_for("both archive sets to be unpacked", unpacked, until, 0.25)
        for kind, _, _, extracted_to in sets:
            if not os.path.realpath(extracted_to).startswith(os.path.realpath(folder)):
                raise Failure(f"the {kind} set went outside the package folder: {extracted_to}")
        notes = os.path.join(folder, "notes")
        for name, data in inside.items():
            with open(os.path.join(folder, name), "rb") as f:
                if f.read() != data:
                    raise Failure(f"{name} from the ZIP differs")
        poems = os.path.join(folder, "poems")
        for name, size in RAR_SIZES.items():
            if os.path.getsize(os.path.join(poems, name)) != size:
                raise Failure(f"{name} from the RAR set has the wrong size")
        hits = query(db_path, "SELECT hits FROM archive_passwords")
        if hits != [(1,)]:
            raise Failure(f"the saved password's hits are {hits}, expected one use")

        # The list groups the downloads under their package; the package's row (or, without
        # grouping, each finished download's row) shows the archive state.
        shown = wait_for('a row of the package to show "Unpacked (2 archives)"', lambda: wd.script(
            "const r=[...document.querySelectorAll('[role=row]')].find(r=>r.textContent.includes('Unpacked (2 archives)'));"
            "return r && r.textContent.includes('Unpacked (2 archives)') ? r.textContent : null;"), until)
        print(f"e2e: ok, {len(sets)} archive sets unpacked into {os.path.basename(notes)} and "
              f"{os.path.basename(poems)}; row: {shown.strip()}")
    finally:
        if wd:
            wd.end()
        for p in reversed(procs):
            stop(p)
        server.shutdown()


def main():
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    seeder = sys.argv[2] if len(sys.argv) > 2 else ""
    rar_dir = sys.argv[3] if len(sys.argv) > 3 else ""
    try:
        if not ovik or not os.path.isfile(ovik) or not seeder or not os.path.isfile(seeder):
            raise Skip("the desktop program ovik is not built")
        for tool in ("Xvfb", "WebKitWebDriver", "7zz"):
            if not shutil.which(tool):
                raise Skip(f"{tool} is not installed (scripts/install-deps)")
        work = tempfile.mkdtemp(prefix="ovik-e2e-archive-")
        log_path = os.path.join(work, "e2e.log")
        try:
            with open(log_path, "w") as log:
                run(ovik, seeder, rar_dir, work, log)
        except (Failure, subprocess.CalledProcessError):
            with open(log_path) as f:
                sys.stderr.write(f.read()[-4000:])
            raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except Skip as e:
        print(f"e2e: skipped: {e}")
        return base.SKIP
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"e2e: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
