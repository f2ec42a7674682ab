"""The real-window benches' comparison: a large case beside a small one, the two in turn within
each run so that both meet the same load, and each figure's median against the small case's."""

import os
import statistics


def side_by_side(small, large, runs, measure, heading, unit, width, each=()):
    """Calls measure(size, run) -> {figure: value} for `small` then `large` in each of `runs`
    runs, and prints `heading` with the runs and the load average, then per figure the large
    case's median beside the small one's (labelled with `unit`) and their ratio; and for the
    figures named in `each`, every run's value of both cases."""
    sizes = [small, large]
    results = {s: [] for s in sizes}
    load = []
    for r in range(runs):
        for s in sizes:
            load.append(os.getloadavg()[0])
            results[s].append(measure(s, r))
    print(f"{heading}, median of {runs} runs, load average {min(load):.1f}-{max(load):.1f}")
    med = {s: {k: statistics.median(x[k] for x in results[s]) for k in results[s][0]} for s in sizes}
    for k in results[large][0]:
        a, b = med[small][k], med[large][k]
        ratio = f"{b / a:6.2f}x" if a else ""
        print(f"  {k:{width}} {b:9.1f}   ({small} {unit}: {a:8.1f})  {ratio}")
    for k in each:
        def each_run(size):
            return ", ".join(f"{x[k]:.0f}" for x in results[size])
        print(f"  {k} in each run: {each_run(large)}   ({small} {unit}: {each_run(small)})")
