#!/usr/bin/env python3
"""Where a sort of N names can be done: what the store takes to order them (by its index on the
name, and by lower-cased names without one) and to read one window of the order, beside the
round trips the page would make through the bridge for each window (a page of 100 rows by the
list's order, and 100 rows by id), in the real ovik window on the same store. The names are
numbered in a shuffled order, as real_window.py's "shuffled". A measurement, not a test.

    name_sort_store.py <ovik binary> <seed program> [N] [RUNS]
"""

import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import desktop, given, main, needs, needs_program, wait_for  # noqa: E402
from real_window import seed  # noqa: E402

SQL = {
    "first window by the name index": "SELECT * FROM downloads ORDER BY file_name COLLATE NOCASE, created_at DESC,"
                                      " id DESC LIMIT 100",
    "middle window by the name index": "SELECT * FROM downloads ORDER BY file_name COLLATE NOCASE, created_at DESC,"
                                       " id DESC LIMIT 100 OFFSET ?",
    "every id by the name index": "SELECT id FROM downloads ORDER BY file_name COLLATE NOCASE",
    "first window by lower(name), no index": "SELECT * FROM downloads ORDER BY lower(file_name) LIMIT 100",
    "first page in list order": "SELECT * FROM downloads ORDER BY created_at DESC, id DESC LIMIT 100",
}
# Per round trip: its median in the page, through the bridge.
TRIP = """
const done = arguments[arguments.length - 1];
const [cmd, args] = arguments;
const ms = [];
const go = () => { const t = performance.now();
  window.__OVIK_IPC__.invoke(cmd, args).then(() => { ms.push(performance.now() - t);
    ms.length < 9 ? go() : done(ms.sort((a, b) => a - b)[4]); }, (e) => done(String(e))); };
go();
"""


def run(ovik, seeder, n, runs, work, log):
    seed(seeder, n, work, shuffled=True)
    db = os.path.join(work, "data", "downloads.db")
    con = sqlite3.connect(db)
    print(f"store, {n} names, median of {runs}, load average {os.getloadavg()[0]:.1f}")
    for what, sql in SQL.items():
        ms = []
        for _ in range(runs):
            t = time.perf_counter()
            con.execute(sql, (n // 2,) if "?" in sql else ()).fetchall()
            ms.append(1000 * (time.perf_counter() - t))
        print(f"  {what:40} {statistics.median(ms):8.1f} ms")
    ids = [r[0] for r in con.execute("SELECT id FROM downloads LIMIT 100")]
    con.close()
    until = time.monotonic() + 600
    with desktop(work, log, until, ovik) as d:
        wait_for("the first row", lambda: d.wd.script("return !!document.querySelector('[role=row][data-key]')"),
                 until, 0.05)
        time.sleep(3)
        trips = {
            "a page of 100 through the bridge": ("download_list_page", {"afterCreatedAt": None, "afterId": None,
                                                                        "limit": 100}),
            "100 rows by id through the bridge": ("download_list_by_ids", {"ids": ids}),
        }
        print(f"real window, median of 9, load average {os.getloadavg()[0]:.1f}")
        for what, (cmd, args) in trips.items():
            got = d.wd.call("POST", "/execute/async", {"script": TRIP, "args": [cmd, args]}, timeout=120)
            print(f"  {what:40} {got:8.1f} ms" if isinstance(got, (int, float)) else f"  {what}: {got}")


def check(ovik, seeder):
    needs_program(ovik, seeder)
    needs("Xvfb", "WebKitWebDriver")


if __name__ == "__main__":
    ovik, seeder, n, runs = given(["", "", "100000", "5"])
    sys.exit(main("ovik-namesort-", lambda work, log: run(ovik, seeder, int(n), int(runs), work, log),
                  lambda: check(ovik, seeder)))
