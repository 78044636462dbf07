#!/usr/bin/env python3
"""Ratios of the editing benchmark's rows to the peers and floors of the same run.

Usage: editing_ratios.py RUN.json [RUN.json ...]

Each file is the --benchmark_out (JSON) of one vediz_editing_bench process. Every repetition in
a file is a run; a ratio is always taken between rows of the same run (the same file and
repetition), and the table gives the median of the runs' ratios with their minimum and maximum.
"Best peer" is the fastest, in that run, of the peers as a user leaves them: lmdb on its fresh
file, sqlite, and recno / recno_txn at RECNO's default page size. The churned LMDB file and the
64 KiB RECNO pages get ratios of their own in the last column. A run that lacks a row is left
out of that row's figures.
"""
import json
import statistics
import sys
from collections import Counter, defaultdict

PLAIN = ["lmdb", "sqlite", "recno", "recno_txn"]
READS = ["lmdb", "lmdb_churned", "sqlite", "recno"]

# (label, row, the peers the best is taken from, engines named one by one, field)
TABLE = [
    ("append + durable commit, one record a call", "Append", PLAIN, ["lmdb", "sqlite", "recno"], "time"),
    ("the same in calls of a page of records (this library's AppendBatch)", "AppendBatch", PLAIN,
     ["lmdb"], "time"),
    ("warm scan", "Scan", PLAIN, READS, "time"),
    ("random get", "Get", PLAIN, READS, "time"),
    ("compaction: a packed copy, flushed", "Compact", PLAIN, ["lmdb", "lmdb_churned", "sqlite"], "time"),
    ("scan after reopen, cold", "ColdScan", PLAIN, READS, "time"),
    ("open", "Open", PLAIN, READS, "time"),
    ("close after a 1M append + commit", "CloseAfterAppend", PLAIN, ["lmdb", "sqlite", "recno"], "time"),
    ("positional insert, ops only", "InsertOps", ["recno"], ["recno_64k"], "time"),
    ("positional delete, ops only", "DeleteOps", ["recno"], ["recno_64k"], "time"),
    ("10,000 inserts + one commit", "InsertCommit", ["recno_txn"], ["recno_txn_64k", "recno"], "time"),
    ("10,000 deletes + one commit", "DeleteCommit", ["recno_txn"], ["recno_txn_64k", "recno"], "time"),
    ("100 updates + durable commit", "UpdateCommit", ["floor"], ["sqlite", "lmdb", "lmdb_churned"], "time"),
    ("1,000 rounds of the same, per round", "UpdateCommit1000", ["lmdb", "sqlite"],
     ["sqlite", "lmdb", "lmdb_churned"], "time"),
    ("files after 1,000 rounds over the live bytes", "UpdateCommit1000", ["lmdb", "sqlite"],
     ["sqlite", "lmdb", "lmdb_churned"], "file_per_live"),
]


def load(paths):
    """One dict a run: (row, engine) -> the row's numbers, "time" its time in ms."""
    runs = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        by_rep = defaultdict(dict)
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            row, engine = b["run_name"].split("/")[:2]
            entry = {k: v for k, v in b.items() if isinstance(v, (int, float))}
            entry["time"] = b["real_time"]
            by_rep[b.get("repetition_index", 0)][(row, engine)] = entry
        runs.extend(by_rep[i] for i in sorted(by_rep))
    for run in runs:
        # The floor of a round stands beside the engines of the update row, and the page-sized
        # appends beside the peers' appends of one record a call.
        if ("Floor", "CommitFloor") in run:
            run[("UpdateCommit", "floor")] = run[("Floor", "CommitFloor")]
        for (row, engine), entry in list(run.items()):
            if row == "Append" and engine != "vediz":
                run[("AppendBatch", engine)] = entry
    return runs


def field_of(run, row, engine, field):
    e = run.get((row, engine))
    return None if e is None else e.get(field)


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    m = statistics.median(values)
    return f"{m:.2f}x" if len(values) == 1 else f"{m:.2f}x ({min(values):.2f}-{max(values):.2f})"


def line(runs, label, row, peers, named, field):
    best, who, mine = [], Counter(), []
    for run in runs:
        v = field_of(run, row, "vediz", field)
        times = {p: field_of(run, row, p, field) for p in peers}
        times = {p: t for p, t in times.items() if t}
        if v is None or not times:
            continue
        mine.append(v)
        p = min(times, key=times.get)
        who[p] += 1
        best.append(v / times[p])
    each = []
    for p in named:
        r = [field_of(run, row, "vediz", field) / field_of(run, row, p, field)
             for run in runs if field_of(run, row, "vediz", field) and field_of(run, row, p, field)]
        if r:
            each.append(f"{p} {spread(r)}")
    unit = "x live" if field == "file_per_live" else "ms"
    m = f"{statistics.median(mine):.4g} {unit}" if mine else "n/a"
    peers_seen = ", ".join(f"{p} {n}/{len(best)}" for p, n in who.most_common())
    return [label, m, spread(best), peers_seen, "; ".join(each)]


def main(paths):
    runs = load(paths)
    if not runs:
        sys.exit("editing_ratios.py: no runs in " + " ".join(paths))
    print(f"{len(runs)} runs\n")
    print("| workload | this library | ratio to the best peer | best peer (runs) | ratio to each |")
    print("|---|---:|---:|---|---|")
    for label, row, peers, named, field in TABLE:
        print("| " + " | ".join(line(runs, label, row, peers, named, field)) + " |")
    print("\nMedians of every row (ms for the whole row; Open is ten opens), with their range:")
    for row, engine in sorted({k for run in runs for k in run}):
        entries = [run[(row, engine)] for run in runs if (row, engine) in run]
        times = [e["time"] for e in entries]
        text = f"  {row}/{engine}: {statistics.median(times):.4g} ({min(times):.4g}-{max(times):.4g})"
        for c in ("us_per_op", "ms_per_round", "ms_first100", "ms_last100", "file_per_live",
                  "bytes_per_round"):
            vals = [e[c] for e in entries if c in e]
            if vals:
                text += f" {c}={statistics.median(vals):.4g}"
        print(text)


if __name__ == "__main__":
    main(sys.argv[1:])
