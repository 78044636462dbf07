#!/usr/bin/env python3
"""Runs the editing and growth benchmarks several times, interleaved, and prints their ratios.

Usage:
  figures.py run [--build DIR] [--out DIR] [--runs N] [--capacities 960,320] [--no-growth]
                 [--baseline DIR]
  figures.py table [--out DIR]

`run` makes N rounds; each round runs vediz_editing_bench once at every page capacity (one
process each, VEDIZ_BENCH_RUNS=1, the capacities' order turned round every other round) and then
the positional rows of vediz_growth once, writing every process's JSON to the output folder
(editing-CAP-ROUND.json, growth-ROUND.json); then it prints the tables, as `table` does from a
folder of such files. With --baseline, the build folder of an earlier version, each process of
the editing rows is followed by one of that version's on the rows that should stay where they
were (BASELINE_FILTER), in editing-base-CAP-ROUND.json; the tables then give this version's time
over the earlier one's, process by process in the same round, and each version's ratio to LMDB
in its own process.

Every ratio is taken between rows of the same process, and each figure is the median of the
rounds with the smallest and largest in brackets. "Best peer" is the fastest in that run of the
peers as a user leaves them (LMDB on its fresh file, SQLite, RECNO and RECNO + txn at RECNO's
default page size); the churned LMDB file and the 64 KiB RECNO pages are named rows of their
own. The targets table says for every target whether the median meets it.
"""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
from collections import Counter, defaultdict

PLAIN = ["lmdb", "sqlite", "recno", "recno_txn"]

# The first table: (label, row of this library, the rows and engines the best peer is taken
# from, named engines shown one by one). A row of this library against another row: AppendBatch
# (this library in calls of a page of records) stands against the peers' Append.
WORKLOADS = [
    ("append 1M + durable commit, in calls of a page of records", "AppendBatch", "Append", PLAIN,
     ["lmdb", "sqlite", "recno"]),
    ("append 1M + durable commit, one record a call", "Append", "Append", PLAIN,
     ["lmdb", "sqlite", "recno"]),
    ("warm scan", "Scan", "Scan", PLAIN, ["lmdb", "lmdb_churned", "sqlite", "recno"]),
    ("random get", "Get", "Get", PLAIN, ["lmdb", "lmdb_churned", "sqlite", "recno"]),
    ("compaction: a packed copy, flushed", "Compact", "Compact", PLAIN,
     ["lmdb", "lmdb_churned", "sqlite"]),
    ("scan after reopen, cold", "ColdScan", "ColdScan", PLAIN,
     ["lmdb", "lmdb_churned", "sqlite", "recno"]),
    ("open", "Open", "Open", PLAIN, ["lmdb", "lmdb_churned", "sqlite", "recno"]),
    ("close after a 1M append + commit", "CloseAfterAppend", "CloseAfterAppend", PLAIN,
     ["lmdb", "sqlite", "recno"]),
    ("positional insert, ops only", "InsertOps", "InsertOps", ["recno"], ["recno_64k"]),
    ("positional delete, ops only", "DeleteOps", "DeleteOps", ["recno"], ["recno_64k"]),
    ("10,000 inserts + one commit, per op", "InsertCommit", "InsertCommit", ["recno_txn"],
     ["recno_txn_64k", "recno"]),
    ("10,000 deletes + one commit, per op", "DeleteCommit", "DeleteCommit", ["recno_txn"],
     ["recno_txn_64k", "recno"]),
    ("100 random updates + durable commit", "UpdateCommit", "UpdateCommit", PLAIN,
     ["lmdb", "lmdb_churned", "sqlite", "floor", "scatter"]),
]

# The targets: (label, row and field of this library, row and engine and field of the baseline,
# the largest ratio that meets the target, the capacities the target is set at).
TARGETS = [
    ("100 updates + durable commit: the round's bytes in one write + 2 syncs",
     ("UpdateCommit", "time"), ("UpdateCommit", "floor", "time"), 1.3, [320]),
    ("the same: ahead of SQLite", ("UpdateCommit", "time"), ("UpdateCommit", "sqlite", "time"),
     1.0, [320]),
    ("the same: LMDB after churn", ("UpdateCommit", "time"),
     ("UpdateCommit", "lmdb_churned", "time"), 1.5, [320]),
    ("the same: the round's bytes as scattered writes + 2 syncs (no target)",
     ("UpdateCommit", "time"), ("UpdateCommit", "scatter", "time"), None, [320]),
    ("positional insert, ops only, 1M: RECNO at its default page size",
     ("InsertOps", "time"), ("InsertOps", "recno", "time"), 1.3, [320]),
    ("positional delete, ops only, 1M: RECNO at its default page size",
     ("DeleteOps", "time"), ("DeleteOps", "recno", "time"), 1.3, [320]),
    ("10,000 inserts + one commit, per op: RECNO + txn", ("InsertCommit", "time"),
     ("InsertCommit", "recno_txn", "time"), 2.0, [320, 960]),
    ("10,000 deletes + one commit, per op: RECNO + txn", ("DeleteCommit", "time"),
     ("DeleteCommit", "recno_txn", "time"), 2.0, [320, 960]),
    ("cold scan: LMDB", ("ColdScan", "time"), ("ColdScan", "lmdb", "time"), 1.0, [320, 960]),
    ("open: LMDB", ("Open", "time"), ("Open", "lmdb", "time"), 1.2, [320, 960]),
    ("close after append: LMDB", ("CloseAfterAppend", "time"),
     ("CloseAfterAppend", "lmdb", "time"), 2.0, [320, 960]),
    ("files after 1,000 update rounds over the live bytes (not a ratio of times)",
     ("UpdateCommit1000", "file_per_live"), None, 1.5, [320, 960]),
]

# The rows an earlier version runs beside this one (--baseline): those that should stay where
# they were, with LMDB in the same process as a reference for the machine's drift.
BASELINE_FILTER = "^(AppendBatch/vediz|Append/lmdb|(Scan|Get|Compact)/(vediz|lmdb))/"
BASELINE_ROWS = [("append, in calls of a page of records", "AppendBatch", "Append"),
                 ("warm scan", "Scan", "Scan"), ("random get", "Get", "Get"),
                 ("compaction", "Compact", "Compact")]

# Files after 1,000 update rounds, against the records' bytes: every engine's own figure.
FILE_ENGINES = ["vediz", "lmdb", "lmdb_churned", "sqlite"]


def read_json(path):
    """The benchmark output in path, or None (with a note) when it is not whole yet: a process
    that is still running, or one that was stopped."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        print(f"figures.py: {path} left out: not a whole benchmark output", file=sys.stderr)
        return None


def load_editing(path):
    """One dict a repetition of the file: (row, engine) -> the row's numbers ("time" in ms)."""
    data = read_json(path)
    if data is None:
        return []
    by_rep = defaultdict(dict)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        row, engine = b["run_name"].split("/")[:2]
        entry = {k: v for k, v in b.items() if isinstance(v, (int, float))}
        entry["time"] = b["real_time"]
        by_rep[b.get("repetition_index", 0)][(row, engine)] = entry
    runs = [by_rep[i] for i in sorted(by_rep)]
    for run in runs:
        # The floors of a round stand beside the engines of the update row.
        if ("Floor", "CommitFloor") in run:
            run[("UpdateCommit", "floor")] = run[("Floor", "CommitFloor")]
        if ("Floor", "ScatterFloor") in run:
            run[("UpdateCommit", "scatter")] = run[("Floor", "ScatterFloor")]
    return runs


def get(run, row, engine, field="time"):
    e = run.get((row, engine))
    return None if e is None else e.get(field)


def best(run, row, peers, field="time"):
    """(the peer, its figure) fastest in the run among peers, or (None, None)."""
    seen = {p: get(run, row, p, field) for p in peers}
    seen = {p: v for p, v in seen.items() if v}
    if not seen:
        return None, None
    p = min(seen, key=seen.get)
    return p, seen[p]


def spread(values, digits=2):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    m = statistics.median(values)
    if len(values) == 1:
        return f"{m:.{digits}f}"
    return f"{m:.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def number(x):
    """x with three or so significant digits, thousands separated."""
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 1:
        return f"{x:.2f}"
    return f"{x:.3f}" if x >= 0.1 else f"{x:.4f}"


def ratios(runs, mine, base):
    """This library's figure over the baseline's, run by run. mine = (row, field); base =
    (row, engine or "best", field), or None for this library's figure itself."""
    out = []
    for run in runs:
        v = get(run, mine[0], "vediz", mine[1])
        if base is None:
            # A figure of this library alone (the files against the live bytes).
            if v:
                out.append(v)
            continue
        if base[1] == "best":
            _, b = best(run, base[0], PLAIN, base[2])
        else:
            b = get(run, base[0], base[1], base[2])
        if v and b:
            out.append(v / b)
    return out


def per_op(runs, row, engine):
    return [get(run, row, engine, "us_per_op") for run in runs]


def editing_tables(by_cap):
    caps = sorted(by_cap, reverse=True)
    head = " | ".join(f"at {c}" for c in caps)
    print("## This library against the best peer of the same run (ratio of times)\n")
    at = " / ".join(map(str, caps))
    print(f"| workload | {head} | us per op, this library : best peer, at {at} | best peer (runs) "
          f"| ratio to each, at {at} |")
    print("|---|" + "---:|" * len(caps) + "---:|---|---|")
    for label, row, peer_row, peers, named in WORKLOADS:
        cells, who, per_op_cells = [], Counter(), []
        for c in caps:
            r, mine_us, peer_us = [], [], []
            for run in by_cap[c]:
                v = get(run, row, "vediz")
                p, b = best(run, peer_row, peers)
                if v and b:
                    r.append(v / b)
                    who[f"{p}"] += 1
                    mine_us.append(get(run, row, "vediz", "us_per_op"))
                    peer_us.append(get(run, peer_row, p, "us_per_op"))
            cells.append(spread(r))
            mine_us = [x for x in mine_us if x is not None]
            peer_us = [x for x in peer_us if x is not None]
            per_op_cells.append(
                f"{number(statistics.median(mine_us))} : {number(statistics.median(peer_us))}"
                if mine_us and peer_us else "n/a")
        cells.append(" / ".join(per_op_cells))
        each = []
        for n in named:
            per_cap = []
            for c in caps:
                r = [get(run, row, "vediz") / get(run, peer_row, n)
                     for run in by_cap[c] if get(run, row, "vediz") and get(run, peer_row, n)]
                per_cap.append(spread(r))
            if any(x != "n/a" for x in per_cap):
                each.append(f"{n} " + " / ".join(per_cap))
        peers_seen = ", ".join(f"{p} {k}" for p, k in who.most_common())
        print(f"| {label} | " + " | ".join(cells) + f" | {peers_seen} | {'; '.join(each)} |")

    print("\n## Targets (ratios of the same run)\n")
    print("| target | at | ratio: median (range) | bound | verdict |")
    print("|---|---:|---:|---:|---|")
    for label, mine, base, bound, at in TARGETS:
        for c in caps:
            if c not in at:
                continue
            r = ratios(by_cap[c], mine, base)
            b = bound.get(c) if isinstance(bound, dict) else bound
            if not r:
                verdict = "not measured"
            elif b is None:
                verdict = ""
            else:
                verdict = "met" if statistics.median(r) <= b else "missed"
            print(f"| {label} | {c} | {spread(r)} | {'' if b is None else f'{b:g}x'} | {verdict} |")

    print("\n## 1,000 update rounds: time per round (ms) and the files against the live bytes\n")
    print("| engine | at | first 100 rounds | last 100 rounds | files / live bytes |")
    print("|---|---:|---:|---:|---:|")
    for c in caps:
        for e in FILE_ENGINES:
            runs = by_cap[c]
            first = [get(r, "UpdateCommit1000", e, "ms_first100") for r in runs]
            last = [get(r, "UpdateCommit1000", e, "ms_last100") for r in runs]
            size = [get(r, "UpdateCommit1000", e, "file_per_live") for r in runs]
            if any(first):
                print(f"| {e} | {c} | {spread(first)} | {spread(last)} | {spread(size)} |")

    print("\n## Every row: median (range) of us_per_op, ms_per_round where it has one\n")
    for c in caps:
        runs = by_cap[c]
        print(f"At {c} records a page ({len(runs)} runs):")
        for row, engine in sorted({k for run in runs for k in run}):
            if row == "Floor" and engine in ("CommitFloor", "ScatterFloor"):
                continue  # shown as UpdateCommit/floor and /scatter
            text = f"  {row}/{engine}: {spread(per_op(runs, row, engine), 3)} us"
            rounds = [get(r, row, engine, "ms_per_round") for r in runs]
            if any(v is not None for v in rounds):
                text += f"; {spread(rounds)} ms a round"
            print(text)
        print()


def baseline_table(by_cap, base_by_cap):
    caps = sorted(base_by_cap, reverse=True)
    print("## Against the earlier version (--baseline)\n")
    print("The verdict: as before or better when this build's time is at most 1.1x the earlier "
          "one's (the median of the rounds), the spread of repeated runs on a shared machine.\n")
    print("| workload | at | now over before, same round | now to LMDB | before to LMDB | verdict |")
    print("|---|---:|---:|---:|---:|---|")
    for label, row, lmdb_row in BASELINE_ROWS:
        for c in caps:
            now, before = by_cap.get(c, []), base_by_cap[c]
            over = [get(a, row, "vediz") / get(b, row, "vediz")
                    for a, b in zip(now, before) if get(a, row, "vediz") and get(b, row, "vediz")]
            to_now = [get(a, row, "vediz") / get(a, lmdb_row, "lmdb")
                      for a in now if get(a, row, "vediz") and get(a, lmdb_row, "lmdb")]
            to_before = [get(b, row, "vediz") / get(b, lmdb_row, "lmdb")
                         for b in before if get(b, row, "vediz") and get(b, lmdb_row, "lmdb")]
            verdict = "" if not over else (
                "as before or better" if statistics.median(over) <= 1.1 else "slower")
            print(f"| {label} | {c} | {spread(over)} | {spread(to_now)} | {spread(to_before)} | "
                  f"{verdict} |")
    print()


GROWTH = re.compile(r"^(InsertOps|DeleteOps)/(vediz|recno)(?:/cap:(\d+))?/records:(\d+)")


def load_growth(path):
    """One dict a repetition: (op, engine, capacity or 0, records) -> us_per_op."""
    data = read_json(path)
    if data is None:
        return []
    by_rep = defaultdict(dict)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        m = GROWTH.match(b["run_name"])
        if m and "us_per_op" in b:
            key = (m[1], m[2], int(m[3] or 0), int(m[4]))
            by_rep[b.get("repetition_index", 0)][key] = b["us_per_op"]
    return [by_rep[i] for i in sorted(by_rep)]


def growth_table(runs):
    shapes = sorted({(k[0], k[2]) for run in runs for k in run if k[1] == "vediz"},
                    key=lambda s: (s[0] != "InsertOps", -s[1]))
    print(f"## Positional edits as the table grows, ops only ({len(runs)} runs)\n")
    print("Time per op in us, median (range); the figure over the same row's at 100,000 records "
          "of the same run; RECNO at its default page size on a table of the same size, and the "
          "ratio to it. Target: within 1.5x of the 100,000 figure.\n")
    print("| edit | capacity | records | this library, us | over its 100k figure | RECNO, us | "
          "to RECNO | growth target |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for op, cap in shapes:
        sizes = sorted({k[3] for run in runs for k in run if k[:3] == (op, "vediz", cap)})
        for n in sizes:
            mine = [run.get((op, "vediz", cap, n)) for run in runs]
            grow = [run[(op, "vediz", cap, n)] / run[(op, "vediz", cap, sizes[0])]
                    for run in runs if (op, "vediz", cap, n) in run and
                    (op, "vediz", cap, sizes[0]) in run]
            peer = [run.get((op, "recno", 0, n)) for run in runs]
            to_peer = [run[(op, "vediz", cap, n)] / run[(op, "recno", 0, n)]
                       for run in runs if (op, "vediz", cap, n) in run and
                       run.get((op, "recno", 0, n))]
            verdict = ""
            if n != sizes[0] and grow:
                verdict = "met" if statistics.median(grow) <= 1.5 else "missed"
            print(f"| {op} | {cap} | {n:,} | {spread(mine)} | {spread(grow)} | {spread(peer)} | "
                  f"{spread(to_peer)} | {verdict} |")
    print()


def table(out):
    by_cap, base_by_cap = defaultdict(list), defaultdict(list)
    # editing-CAP-ROUND.json and editing-base-CAP-ROUND.json, in the order of their rounds.
    name = re.compile(r"^editing-(base-)?(\d+)-(\d+)\.json$")
    found = []
    for path in glob.glob(os.path.join(out, "editing-*.json")):
        m = name.match(os.path.basename(path))
        if m:
            found.append((int(m[3]), bool(m[1]), int(m[2]), path))
    for _, base, cap, path in sorted(found):
        (base_by_cap if base else by_cap)[cap].extend(load_editing(path))
    growth = []
    for path in sorted(glob.glob(os.path.join(out, "growth-*.json"))):
        growth.extend(load_growth(path))
    if not by_cap and not growth:
        sys.exit(f"figures.py: no editing-*.json or growth-*.json in {out}")
    if by_cap:
        editing_tables(by_cap)
    if base_by_cap:
        baseline_table(by_cap, base_by_cap)
    if growth:
        growth_table(growth)


def run(args):
    os.makedirs(args.out, exist_ok=True)
    caps = [int(c) for c in args.capacities.split(",")]
    editing = os.path.join(args.build, "bin", "vediz_editing_bench")
    grow = os.path.join(args.build, "bin", "vediz_growth")
    for i in range(args.runs):
        order = caps if i % 2 == 0 else list(reversed(caps))
        for c in order:
            env = dict(os.environ, VEDIZ_BENCH_RUNS="1", VEDIZ_BENCH_PAGE=str(c))
            out = os.path.join(args.out, f"editing-{c}-{i}.json")
            print(f"round {i + 1} of {args.runs}: editing rows at {c} records a page",
                  file=sys.stderr, flush=True)
            subprocess.run([editing, f"--benchmark_out={out}", "--benchmark_out_format=json",
                            f"--benchmark_filter={args.filter}"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            if args.baseline:
                out = os.path.join(args.out, f"editing-base-{c}-{i}.json")
                print(f"round {i + 1} of {args.runs}: the earlier version at {c} records a page",
                      file=sys.stderr, flush=True)
                subprocess.run([os.path.join(args.baseline, "bin", "vediz_editing_bench"),
                                f"--benchmark_out={out}", "--benchmark_out_format=json",
                                f"--benchmark_filter={BASELINE_FILTER}"],
                               env=env, check=True, stdout=subprocess.DEVNULL)
        if not args.no_growth:
            env = dict(os.environ, VEDIZ_BENCH_RUNS="1")
            out = os.path.join(args.out, f"growth-{i}.json")
            print(f"round {i + 1} of {args.runs}: growth rows", file=sys.stderr, flush=True)
            subprocess.run([grow, f"--benchmark_out={out}", "--benchmark_out_format=json",
                            "--benchmark_filter=^(InsertOps|DeleteOps)/"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
    table(args.out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="run the benchmarks, then print the tables")
    r.add_argument("--build", default="build", help="the build folder (default: build)")
    r.add_argument("--out", default="figures", help="where the JSON files go (default: figures)")
    r.add_argument("--runs", type=int, default=3, help="rounds (default: 3)")
    r.add_argument("--capacities", default="960,320", help="page capacities (default: 960,320)")
    r.add_argument("--filter", default=".", help="benchmark filter of the editing rows")
    r.add_argument("--no-growth", action="store_true", help="leave out the growth rows")
    r.add_argument("--baseline", help="the build folder of an earlier version to run beside")
    t = sub.add_parser("table", help="print the tables of a folder of runs")
    t.add_argument("--out", default="figures", help="the folder of JSON files (default: figures)")
    args = ap.parse_args()
    if args.cmd == "run":
        run(args)
    else:
        table(args.out)


if __name__ == "__main__":
    main()
