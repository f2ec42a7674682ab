#!/usr/bin/env python3
"""A package of archives downloaded through the real ovik window is unpacked after its last
download, with a saved password and with one the person types when asked, and the window says so.

The package holds a RAR volume set, an AES-encrypted ZIP whose password is saved, a ZIP split into
volumes by `zip -s` (spanned.z01, spanned.z02, ..., spanned.zip), and a ZIP and a 7z with encrypted
names that share a password known nowhere, served from 127.0.0.1. The store is
seeded with the package before ovik starts (the window can't make a package of several links by
itself yet); the password is saved and the downloads are started through the window's command
bridge. The ZIP and the 7z end needing a password: the package's row offers "Enter". A wrong
password typed into "Archive password" is refused, and the window says so; the right one, typed
once, opens both. Then the extracted files are checked on disk, the passwords' use in the store
(the typed one saved once, with two uses), and the package row's "Unpacked (5 archives)".

    archive_e2e.py <ovik binary, or empty> <seed program> <RAR fixture folder>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    TEST_DATA_KEY, Failure, click_named, desktop, find, invoke, main, needs, needs_program, origin_of,
    query, row_text, serve, wait_for)

PASSWORD = "e2e Secret-7"
TYPED = "typed-in-the-window"  # opens locked.zip; saved nowhere until it is typed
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
    locked = os.path.join(scratch, "locked.zip")
    subprocess.run(["7zz", "a", "-tzip", "-bd", "-mem=AES256", "-p" + TYPED, locked, "notes/first.txt"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)
    with open(locked, "rb") as f:
        files["locked.zip"] = f.read()
    sealed = os.path.join(scratch, "sealed.7z")
    subprocess.run(["7zz", "a", "-t7z", "-bd", "-mhe=on", "-p" + TYPED, sealed, "notes/second.bin"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)
    with open(sealed, "rb") as f:
        files["sealed.7z"] = f.read()
    # A split ZIP: 64 KiB volumes of incompressible bytes, the last one the .zip itself.
    os.makedirs(os.path.join(src, "split"))
    inside["split/third.bin"] = os.urandom(200_000)
    with open(os.path.join(src, "split/third.bin"), "wb") as f:
        f.write(inside["split/third.bin"])
    subprocess.run(["zip", "-q", "-r", "-s", "64k", os.path.join(scratch, "spanned.zip"), "split"],
                   cwd=src, check=True)
    for name in sorted(os.listdir(scratch)):
        if name.startswith("spanned."):
            with open(os.path.join(scratch, name), "rb") as f:
                files[name] = f.read()
    if len([n for n in files if n.startswith("spanned.")]) < 3:
        raise Failure("zip -s made no volumes")
    return files, inside


def password_dialog(wd, until):
    """The text of the open "Archive password" dialog and its password box."""
    return wait_for('the "Password" box of "Archive password"', lambda: wd.script(
        "const d=[...document.querySelectorAll('[role=dialog]')].find(d=>d.textContent.includes('Archive password'));"
        "return d ? [d.textContent, d.querySelector('input[type=password]')] : null;"), until)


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
    spanned = sorted(n for n in files if n.startswith("spanned."))
    names = [f"poems.part{i}.rar" for i in range(1, 5)] + ["notes.zip", "locked.zip", "sealed.7z"] + spanned
    seed_args = [seeder, db_path, downloads_dir, folder]
    for n in names:
        seed_args += [f"{origin}/{n}", n]
    ids = subprocess.run(seed_args, check=True, capture_output=True, text=True,
                         env=dict(os.environ, DOWNLOADER_DATA_KEY=TEST_DATA_KEY)).stdout.split()
    try:
        with desktop(work, log, until, ovik) as d:
            wd = d.wd
            wait_for('the "Add links" button', lambda: find(wd, "button", "Add links"), until)
            # The password is saved and the downloads started through the window's command bridge;
            # the settings run goes through the dialog itself.
            listed = invoke(wd, "archive_password_add", {"value": PASSWORD}, until)
            if [p["length"] for p in listed] != [len(PASSWORD)]:
                raise Failure(f"archive_password_add answered {listed}")
            invoke(wd, "download_start", {"ids": ids}, until)

            def sets_are(statuses):
                def check():
                    rows = query(db_path, "SELECT name, status, error, extracted_to FROM archive_sets ORDER BY name")
                    if rows and any(r[1] == "failed" for r in rows):
                        raise Failure(f"an archive set failed: {rows}")
                    return rows if rows and [r[1] for r in rows] == statuses else None
                return check

            # locked.zip and sealed.7z open with none of the saved passwords: the window asks.
            wait_for("locked.zip and sealed.7z to need a password",
                     sets_are(["needs_password", "done", "done", "needs_password", "done"]), until, 0.25)
            row_text(wd, ["Archive set", "Needs a password"], until)
            # A wrong password is refused at once; the window says so instead of going quiet.
            click_named(wd, "button", "Enter", until)
            text, field = password_dialog(wd, until)
            asked = "locked" if "None of your saved passwords opened locked." in text else "sealed"
            wd.type(field, "not-the-password")
            click_named(wd, "button", "Unpack", until, "Archive password")
            wait_for("the window to say the typed password didn't work", lambda: wd.script(
                "return document.body.textContent.includes(arguments[0])",
                f"The password you typed for {asked} didn't work."), until)
            click_named(wd, "button", "Enter password", until)
            text, field = password_dialog(wd, until)
            if f"The password you typed didn't work for {asked}." not in text:
                raise Failure(f"the dialog asked again without saying so: {text}")
            # The right one, typed once, opens both locked archives of the package.
            wd.type(field, TYPED)
            click_named(wd, "button", "Unpack", until, "Archive password")
            sets = wait_for("every archive set to be unpacked", sets_are(["done"] * 5), until, 0.25)
            for kind, _, _, extracted_to in sets:
                if not os.path.realpath(extracted_to).startswith(os.path.realpath(folder)):
                    raise Failure(f"the {kind} set went outside the package folder: {extracted_to}")
            for name, data in inside.items():
                with open(os.path.join(folder, name), "rb") as f:
                    if f.read() != data:
                        raise Failure(f"{name} from its ZIP differs")
            poems = os.path.join(folder, "poems")
            for name, size in RAR_SIZES.items():
                if os.path.getsize(os.path.join(poems, name)) != size:
                    raise Failure(f"{name} from the RAR set has the wrong size")
            # Its one folder "notes" is taken by notes.zip's, so it lands beside it under a free name.
            with open(os.path.join(sets[0][3], "first.txt"), "rb") as f:
                if f.read() != inside["notes/first.txt"]:
                    raise Failure("first.txt from locked.zip differs")
            with open(os.path.join(sets[3][3], "second.bin"), "rb") as f:
                if f.read() != inside["notes/second.bin"]:
                    raise Failure("second.bin from sealed.7z differs")
            # The saved password opened notes.zip once; the typed one was remembered once, with
            # both of its uses.
            hits = query(db_path, "SELECT hits FROM archive_passwords ORDER BY sort_order")
            if hits != [(1,), (2,)]:
                raise Failure(f"the saved passwords' hits are {hits}, expected 1 and 2")

            # The package's row tells the state of all its sets.
            shown = row_text(wd, ["Unpacked (5 archives)"], until)
            print(f"e2e: ok, {len(sets)} archive sets unpacked, locked.zip by the typed password; row: {shown.strip()}")
    finally:
        server.shutdown()


def check(ovik, seeder):
    needs_program(ovik, seeder)
    needs("Xvfb", "WebKitWebDriver", "7zz", "zip")


if __name__ == "__main__":
    ovik, seeder, rar_dir = (sys.argv[1:] + ["", "", ""])[:3]
    sys.exit(main("ovik-e2e-archive-", lambda work, log: run(ovik, seeder, rar_dir, work, log),
                  lambda: check(ovik, seeder)))
