#!/usr/bin/env python3
"""Updates through the real ovik program, run from a folder of its own so that it can be
replaced: a release manifest and its artifact served from 127.0.0.1, signed by the real minisign
program under a key made here and trusted through the setting updater_pubkey.

update_check offers 0.2.0 with its notes and date; an artifact changed after signing is refused
with "The update didn't install: ..." and the program stays as it was; the signed artifact
replaces the program, and ovik starts the new one with its own arguments (the new "program" is a
script that writes them down).

    update_e2e.py <ovik binary>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import base64
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    INVOKE_JS, TEST_DATA_KEY, Failure, desktop, invoke, main, needs, needs_program, origin_of, serve,
    sha256_of, wait_for)

DEADLINE_S = 120


def signed_release(work, restarted):
    """The key, the artifact (a tar.gz holding the new "ovik") and its signature file."""
    keys = os.path.join(work, "keys")
    new = os.path.join(work, "release")
    os.makedirs(keys)
    os.makedirs(new)
    subprocess.run(["minisign", "-G", "-W", "-p", f"{keys}/k.pub", "-s", f"{keys}/k.sec"], check=True,
                   capture_output=True)
    program = os.path.join(new, "ovik")
    with open(program, "w") as f:
        # It notes the data key it was handed: the old one took the key out of its environment,
        # and the new one needs it to open the store's secrets.
        f.write(f'#!/bin/sh\nprintf %s "$DOWNLOADER_DATA_KEY" > "{restarted}.key"\n'
                f'echo "$@" > "{restarted}"\n')
    os.chmod(program, 0o755)
    artifact = os.path.join(keys, "ovik-0.2.0.tar.gz")
    subprocess.run(["tar", "-czf", artifact, "-C", new, "ovik"], check=True)
    subprocess.run(["minisign", "-S", "-s", f"{keys}/k.sec", "-m", artifact, "-t", "ovik 0.2.0"], check=True,
                   capture_output=True)
    read = lambda p: open(p, "rb").read()  # noqa: E731
    return read(f"{keys}/k.pub"), read(artifact), read(artifact + ".minisig")


def manifest(origin, name, signature):
    return json.dumps({
        "version": "0.2.0", "notes": "Tray icon.\nSigned updates.", "pub_date": "2026-11-20T08:30:00Z",
        "platforms": {"linux-x86_64": {"url": f"{origin}/{name}", "signature": base64.b64encode(signature).decode()}},
    }).encode()


def run(ovik, work, log):
    until = time.monotonic() + DEADLINE_S
    restarted = os.path.join(work, "restarted-with")
    pub, artifact, signature = signed_release(work, restarted)
    tampered = bytearray(artifact)
    tampered[len(tampered) // 2] ^= 1
    files = {"good.tar.gz": artifact, "tampered.tar.gz": bytes(tampered)}
    server = serve(files)
    origin = origin_of(server)
    files["updates/tampered.json"] = manifest(origin, "tampered.tar.gz", signature)
    files["updates/latest.json"] = manifest(origin, "good.tar.gz", signature)

    # The program runs from a folder the test owns, so the update may replace it there.
    programs = os.path.join(work, "programs")
    os.makedirs(programs)
    binary = os.path.join(programs, "ovik")
    shutil.copy2(ovik, binary)
    before = sha256_of(binary)
    db = os.path.join(work, "data", "downloads.db")
    extra = {"DOWNLOADER_UPDATE_URL": f"{origin}/updates/tampered.json"}
    try:
        with desktop(work, log, until, binary, extra) as d:
            wd = d.wd
            wait_for("the page's bridge", lambda: wd.script("return !!window.__OVIK_IPC__"), until)
            wait_for("the store", lambda: os.path.exists(db), until)
            con = sqlite3.connect(db, timeout=10)
            with con:
                con.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, 0)",
                            ("updater_pubkey", json.dumps(base64.b64encode(pub).decode())))
            con.close()

            info = invoke(wd, "update_check", {}, until)
            want = {"configured": True, "current": "0.1.0", "version": "0.2.0",
                    "notes": "Tray icon.\nSigned updates.", "date": "2026-11-20 8:30:00.0 +00:00:00"}
            if info != want:
                raise Failure(f"update_check answered {info}")

            slot = "__e2e_install"
            wd.script(INVOKE_JS, "update_install", {}, slot)
            answer = wait_for("the refusal", lambda: wd.script("return window[arguments[0]]", slot), until)
            message = (answer.get("err") or {}).get("message", "")
            if not message.startswith("The update didn't install: ") or sha256_of(binary) != before:
                raise Failure(f"a tampered artifact was answered {answer}")
            if sorted(os.listdir(programs)) != ["ovik"]:
                raise Failure(f"the program folder holds {os.listdir(programs)}")

            # The same release signed as it was: it replaces the program, which then starts anew.
            # The address is switched by replacing what the tampered manifest says.
            files["updates/tampered.json"] = files["updates/latest.json"]
            wd.script(INVOKE_JS, "update_install", {}, slot)
            args = wait_for("the new program to start", lambda: os.path.exists(restarted) and open(restarted).read(),
                            until)
            if "--automation" not in args:
                raise Failure(f"the new program was started with {args!r}")
            if sha256_of(binary) == before:
                raise Failure("the program was not replaced")
            if open(restarted + ".key").read() != TEST_DATA_KEY:
                raise Failure("the new program was started without the data key")
            print(f"e2e: ok, tampered artifact refused ({message}), the signed one restarted ovik with {args.strip()!r}")
    finally:
        server.shutdown()


if __name__ == "__main__":
    ovik = sys.argv[1] if len(sys.argv) > 1 else ""
    sys.exit(main("ovik-e2e-update-", lambda work, log: run(ovik, work, log),
                  lambda: (needs_program(ovik), needs("Xvfb", "WebKitWebDriver", "minisign", "tar"))))
