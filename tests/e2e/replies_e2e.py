#!/usr/bin/env python3
"""Thousands of commands that the core answers from its worker pool, sent by the page of the
real ovik window: every script reply the shell took is released on the main thread, none on a
worker (WebKit's and GLib's objects are not to be touched there).

A preloaded counter (reply_counter.cpp) counts the releases per thread while ovik runs. The
page keeps 8 commands in flight until 3,000 have been answered: download_list_page,
grabber_list and download_list_by_ids in turn.

    replies_e2e.py <ovik binary, or empty when it is not built> <reply counter library>

Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, desktop, main, needs, needs_program, wait_for  # noqa: E402

DEADLINE_S = 120
N = 3000

RUN = """
const ipc = window.__OVIK_IPC__, n = arguments[0];
const r = window.__replies = { answered: 0, failed: null };
const calls = [
  () => ipc.invoke('download_list_page', { limit: 50 }),
  () => ipc.invoke('grabber_list', {}),
  () => ipc.invoke('download_list_by_ids', { ids: ['none'] }),
];
let sent = 0;
const next = () => {
  if (sent >= n) return;
  const call = calls[sent++ % calls.length];
  call().then(() => { r.answered++; next(); }, (e) => { r.failed = String(e && e.message || e); });
};
for (let i = 0; i < 8; i++) next();
"""


def counts(path):
    try:
        with open(path) as f:
            words = f.read().split()
    except OSError:
        return None
    if len(words) != 4:
        return None
    return int(words[1]), int(words[3])


def run(ovik, counter, work, log):
    until = time.monotonic() + DEADLINE_S
    path = os.path.join(work, "reply-counts")
    env = {"LD_PRELOAD": counter, "OVIK_E2E_REPLY_COUNTS": path}
    with desktop(work, log, until, ovik, extra_env=env) as d:
        wd = d.wd
        wait_for("the page's first loads", lambda: counts(path), until)
        before = sum(counts(path))
        wd.script(RUN, N)
        got = wait_for("every answer", lambda: wd.script(
            "const r = window.__replies; return r.failed || r.answered >= arguments[0] ? r : null;", N),
            until, 0.1)
        if got["failed"]:
            raise Failure(f"a command failed: {got['failed']}")
        # Each answer's reply is released once the page has it: wait for all of them.
        main_count, other = wait_for("every reply released",
                                     lambda: (c := counts(path)) and sum(c) >= before + N and c, until, 0.1)
    if other:
        raise Failure(f"{other} of {main_count + other} script replies were released off the main thread")
    print(f"e2e: ok, {main_count} script replies released, all on the main thread")


if __name__ == "__main__":
    ovik, counter = (sys.argv[1:] + ["", ""])[:2]
    sys.exit(main("ovik-e2e-replies-", lambda work, log: run(ovik, counter, work, log),
                  lambda: (needs_program(ovik, counter), needs("Xvfb", "WebKitWebDriver"))))
