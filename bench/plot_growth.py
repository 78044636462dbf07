#!/usr/bin/env python3
"""Draws the cost of each workload of vediz_growth as the table grows, as an SVG.

    ./build/bin/vediz_growth --benchmark_out=growth.json --benchmark_out_format=json
    python3 bench/plot_growth.py growth.json docs/growth.svg

x: records in the table (log scale); y: nanoseconds per item (log scale), where an item is a
record appended or walked, a random read, or a one-record insert or delete. VEDIZ32 is drawn
solid, the std::vector of the same records dashed, in the workload's colour. Needs nothing but
the Python standard library.
"""
import json
import math
import sys

WORKLOADS = [  # name in the benchmark, label, colour
    ("Append", "append", "#1f77b4"),
    ("Walk", "walk in order", "#2ca02c"),
    ("Read", "random read", "#d62728"),
    ("Insert", "random insert", "#9467bd"),
    ("Delete", "random delete", "#ff7f0e"),
]

W, H = 860, 560
LEFT, RIGHT, TOP, BOTTOM = 70, 230, 40, 60


def load(path):
    """{(workload, is_vector): [(records, ns per item)]} from a Google Benchmark JSON file."""
    with open(path) as f:
        data = json.load(f)
    series = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" or "items_per_second" not in b:
            continue
        name, arg = b["name"].split("/")[:2]
        records = int(arg.split(":")[1])
        base = name[len("BM_"):]
        vector = base.startswith("Vector")
        workload = base[len("Vector"):] if vector else base
        series.setdefault((workload, vector), []).append((records, 1e9 / b["items_per_second"]))
    for points in series.values():
        points.sort()
    return series


def si(v):
    """1000 -> 1k, 1e6 -> 1M, 0.1 -> 0.1."""
    for factor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= factor:
            return f"{v / factor:g}{suffix}"
    return f"{v:g}"


def ticks(lo, hi):
    """Powers of ten covering [lo, hi]."""
    return [10.0 ** e for e in range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1)]


def draw(series, out):
    xs = [x for pts in series.values() for x, _ in pts]
    ys = [y for pts in series.values() for _, y in pts]
    xt, yt = ticks(min(xs), max(xs)), ticks(min(ys), max(ys))
    x0, x1 = math.log10(xt[0]), math.log10(xt[-1])
    y0, y1 = math.log10(yt[0]), math.log10(yt[-1])
    pw, ph = W - LEFT - RIGHT, H - TOP - BOTTOM

    def px(x):
        return LEFT + (math.log10(x) - x0) / (x1 - x0) * pw

    def py(y):
        return TOP + ph - (math.log10(y) - y0) / (y1 - y0) * ph

    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{LEFT}" y="24" font-size="15">Cost per item as the table grows '
           f'(VEDIZ32 solid, std::vector dashed)</text>']
    for t in xt:
        svg.append(f'<line x1="{px(t):.1f}" y1="{TOP}" x2="{px(t):.1f}" y2="{TOP + ph}" '
                   f'stroke="#ddd"/>')
        svg.append(f'<text x="{px(t):.1f}" y="{TOP + ph + 18}" text-anchor="middle">'
                   f'{int(t):,}</text>')
    for t in yt:
        label = si(t)
        svg.append(f'<line x1="{LEFT}" y1="{py(t):.1f}" x2="{LEFT + pw}" y2="{py(t):.1f}" '
                   f'stroke="#ddd"/>')
        svg.append(f'<text x="{LEFT - 8}" y="{py(t) + 4:.1f}" text-anchor="end">{label}</text>')
    svg.append(f'<rect x="{LEFT}" y="{TOP}" width="{pw}" height="{ph}" fill="none" '
               f'stroke="#333"/>')
    svg.append(f'<text x="{LEFT + pw / 2}" y="{H - 18}" text-anchor="middle">records in the '
               f'table</text>')
    svg.append(f'<text transform="translate(22,{TOP + ph / 2}) rotate(-90)" '
               f'text-anchor="middle">nanoseconds per item</text>')
    row = 0
    for workload, label, colour in WORKLOADS:
        for vector in (False, True):
            pts = series.get((workload, vector))
            if not pts:
                continue
            dash = ' stroke-dasharray="6,4"' if vector else ""
            path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in pts)
            svg.append(f'<polyline points="{path}" fill="none" stroke="{colour}" '
                       f'stroke-width="2"{dash}/>')
            for x, y in pts:
                svg.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3" fill="{colour}"/>')
            ly = TOP + 10 + row * 20
            lx = LEFT + pw + 20
            svg.append(f'<line x1="{lx}" y1="{ly}" x2="{lx + 30}" y2="{ly}" stroke="{colour}" '
                       f'stroke-width="2"{dash}/>')
            svg.append(f'<text x="{lx + 38}" y="{ly + 4}">'
                       f'{"std::vector " if vector else ""}{label}</text>')
            row += 1
    svg.append("</svg>")
    with open(out, "w") as f:
        f.write("\n".join(svg) + "\n")


def table(series):
    """The figures as a Markdown table: ns per item and the ratio to std::vector."""
    sizes = sorted({x for pts in series.values() for x, _ in pts})
    lines = ["| workload | " + " | ".join(f"{n:,}" for n in sizes) + " |",
             "|---|" + "---:|" * len(sizes)]
    for workload, label, _ in WORKLOADS:
        own = dict(series.get((workload, False), []))
        vec = dict(series.get((workload, True), []))
        cells = []
        for n in sizes:
            if n in own and n in vec:
                cells.append(f"{own[n]:,.0f} ns ({own[n] / vec[n]:.2g}x)")
            elif n in own:
                cells.append(f"{own[n]:,.0f} ns")
            else:
                cells.append("")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_growth.py GROWTH.json OUT.svg")
    data = load(sys.argv[1])
    draw(data, sys.argv[2])
    print(table(data))
