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

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    TEST_DATA_KEY, Failure, desktop, find, invoke, main, needs, needs_program, origin_of, query,
    serve, wait_for)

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


def run(ovik, seeder, rar_dir, work, log):
    until = time.monotonic() + DEADLINE_S
    files, inside = build_files(rar_dir, work)
    server = serve(files)
    origin = origin_of(server)
    data_dir, downloads_dir = os.path.join(work, "data"), os.path.join(work, "downloads")
    folder = os.path.join(downloads_dir, "Archive set")
    os.makedirs(data_dir)
    os.makedirs(folder)
    db_path = os.path.join(data_dir, "downloads.db")
    names = [f"poems.part{i}.rar" for i in range(1, 5)] + ["notes.zip"]
    seed_args = [seeder, db_path, downloads_dir, folder]
    for n in names:
        seed_args += [f"{origin}/{n}", n]
    ids = subprocess.run(seed_args, check=True, capture_output=True, text=True,
                         env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY)).stdout.split()
    try:
        with desktop(work, log, until, ovik) as d:
            wd = d.wd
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
        server.shutdown()


def check(ovik, seeder):
    needs_program(ovik, seeder)
    needs("Xvfb", "WebKitWebDriver", "7zz")


if __name__ == "__main__":
    ovik, seeder, rar_dir = (sys.argv[1:] + ["", "", ""])[:3]
    sys.exit(main("ovik-e2e-archive-", lambda work, log: run(ovik, seeder, rar_dir, work, log),
                  lambda: check(ovik, seeder)))
