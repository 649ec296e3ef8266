#!/usr/bin/env python3
"""Prints one table of the ratio counters of Google Benchmark JSON results (tools/bench.sh).

Usage: tools/bench-table.py <result stem>...   (reads <stem>.json)

Counter names say which way a ratio reads: `ratio_to_<ref>` is our speed over the reference's
(above 1: ours is faster); `ratio_vs_<ref>` and `ratio` are our time over the reference's (below 1:
ours is faster). The `speed` column turns both into our speed over the reference's. A counter
`<name>_spread` beside a ratio is the interquartile range of its repetitions.
"""
import json
import os
import sys


def rows(stem):
    program = os.path.basename(stem)
    try:
        with open(stem + ".json") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        yield (program, "-", "-", "no results: %s" % e, "", "")
        return
    for b in data.get("benchmarks", []):
        name = b.get("name", "?")
        if b.get("error_occurred"):
            yield (program, name, "-", "skipped: %s" % b.get("error_message", ""), "", "")
            continue
        for key, value in b.items():
            if not isinstance(value, (int, float)) or key.endswith("_spread"):
                continue
            if not (key == "ratio" or key.startswith("ratio_")):
                continue
            spread = b.get(key + "_spread")
            speed = value if key.startswith("ratio_to_") else (1.0 / value if value else float("inf"))
            yield (program, name, key, "%.3f" % value, "" if spread is None else "%.3f" % spread, "%.2f" % speed)


def main():
    table = [("program", "benchmark", "counter", "value", "spread", "speed")]
    for stem in sys.argv[1:]:
        table.extend(rows(stem))
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for r in table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
