"""Turns the raw results of run.py into results.md and results.png."""

import statistics
from pathlib import Path

LIBRARY = "zodaroridiz"
PEERS_ORDER = ["picologging", "loguru", "structlog", "spdlog"]
CONSOLE_TEXT = {"devnull": "/dev/null", "file": "regular file", "pipe": "pipe"}


def median(result):
    if not result or "error" in result:
        return None
    return statistics.median(result["ns"])


def cell(result):
    """'median (min–max)' in ns, or the reason there is no figure."""
    if result is None:
        return "not run"
    if "error" in result:
        return f"error: {result['error'][:120]}"
    ns = result["ns"]
    return f"{statistics.median(ns):,.0f} ({min(ns):,.0f}–{max(ns):,.0f})"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}x"


def linear_fit(points):
    """Least-squares line through (bytes, ns); returns (slope, R²)."""
    xs, ys = zip(*points)
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    intercept = my - slope * mx
    residual = sum((y - intercept - slope * x) ** 2 for x, y in zip(xs, ys))
    total = sum((y - my) ** 2 for y in ys)
    return slope, 1 - residual / total if total else 1.0


def targets(data):
    """Rows (what, measured, goal, met) for the performance targets."""
    res, peers = data["results"], data["meta"]["peers"]
    acc = res["accepted"].get("devnull|unset", {})
    lib = median(acc.get(LIBRARY))
    floor_write = median(acc.get("floor_write"))
    floor_call = median(res.get("floor_call"))
    rows = []

    def row(what, value, goal, ok):
        rows.append((what, fmt_ratio(value), goal, "n/a" if value is None else ("yes" if ok(value) else "no")))

    row("accepted record (file + console to /dev/null, PYTHONUNBUFFERED unset) / floor writing the preformatted line",
        ratio(lib, floor_write), "≤ 1.5x", lambda r: r <= 1.5)
    row("standard logging / this library, same scenario",
        ratio(median(acc.get("logging")), lib), "≥ 80x", lambda r: r >= 80)
    peer_times = {p: median(acc.get(p)) for p in PEERS_ORDER if peers.get(p) is None}
    peer_times = {p: t for p, t in peer_times.items() if t is not None}
    if peer_times:
        fastest = min(peer_times, key=peer_times.get)
        row(f"fastest peer ({fastest}) / this library, same scenario",
            ratio(peer_times[fastest], lib), "≥ 3x", lambda r: r >= 3)
    else:
        rows.append(("fastest peer / this library", "n/a", "≥ 3x", "no peer installed"))
    for kind in ("threshold", "log_rank"):
        r = ratio(median(res["dropped"].get(kind, {}).get(LIBRARY)), floor_call)
        row(f"record dropped by {kind} / do-nothing floor", r, "≤ 1.25x", lambda r: r <= 1.25)
    alive = res.get("alive", {})
    if alive:
        most = max(alive, key=int)
        row(f"{most} other loggers alive / none", ratio(median(alive[most]), median(alive.get("0"))),
            "≈ 1x (flat)", lambda r: r <= 1.1)
    for kind in ("ascii", "non-ascii"):
        series = res["lengths"].get(f"{LIBRARY}|{kind}", {})
        points = [(int(n), median(r)) for n, r in series.items() if median(r) is not None]
        if len(points) >= 3:
            slope, r2 = linear_fit(points)
            floor = res["lengths"].get(f"floor_write|{kind}", {})
            ratios = [ratio(median(series[n]), median(floor.get(n))) for n in series]
            ratios = [r for r in ratios if r is not None]
            spread = f"; / floor at each length {min(ratios):.2f}x .. {max(ratios):.2f}x" if ratios else ""
            rows.append((f"message length {points[0][0]:,} B .. {points[-1][0]:,} B, {kind}",
                         f"{slope * 1024:,.0f} ns per KiB, R² = {r2:.3f} for a straight line{spread}",
                         "linear", "see the message-length table"))
    return rows


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def contender_label(name, data):
    version = ""
    for scenario in data["results"]["accepted"].values():
        r = scenario.get(name)
        if r and r.get("version"):
            version = " " + r["version"]
            break
    return {
        LIBRARY: f"{LIBRARY}{version} (this library)",
        "logging": "standard logging",
        "floor_write": "floor: call + write preformatted line",
        "floor_call": "floor: do-nothing call",
    }.get(name, name + version)


def write_markdown(data, out, chart_note):
    meta, res = data["meta"], data["results"]
    consoles = ["devnull", "file", "pipe"]
    parts = [
        "# Benchmark results" + (" (smoke run: tiny counts, figures mean nothing)" if meta["smoke"] else ""),
        "",
        f"- Machine: {meta['cpu']}, {meta['cores']} cores, {meta['system']}; "
        f"load average {meta['load_before']:.2f} before the run, {meta['load']:.2f} at its end",
        f"- Python {meta['python']} ({meta['executable']}), nanobind {meta['nanobind']}",
        *([f"- **Other work kept the machine busy (load average {meta['load_before']:.1f} on {meta['cores']} "
           "cores before the run): these figures are not reliable; run again on a quiet machine.**"]
          if meta["load_before"] > 0.5 * meta["cores"] else []),
        f"- Command: `{meta['command']}` (runs `{meta['argv']}`), {meta['date']}, took {meta['seconds']} s",
        f"- Figures: nanoseconds per record as seen from Python, median over {meta['rounds']} rounds "
        "with the fastest and slowest round in brackets; "
        f"the contenders of one table run in turns, {meta['passes']} process(es) each. "
        + (f"Each round logs {meta['fixed_count']} records. " if meta["fixed_count"]
           else f"Each round logs as many records as take about {meta['round_seconds'] * 1000:.0f} ms "
                "(counted in a calibration pass). ")
        + "Every contender and scenario runs in a fresh process with an environment of its own "
        "(PATH, HOME, LANG=C.UTF-8, PYTHONHASHSEED=0, and PYTHONUNBUFFERED=1 only where a table says so). "
        "The record is logged at INFO (20) with the message (60 bytes with its line feed unless said otherwise) "
        "held in a local; the loop is unrolled ten times, so its own cost is a few ns per record.",
        "- Every contender writes the same line `2024-09-19 20:14:50,123 | bench | INFO | message` to a log file and to "
        "standard output, as far as it allows (spdlog writes the level in lower case; structlog and "
        "spdlog through their own sinks, loguru through its file and stream sinks, logging and picologging through "
        "FileHandler and StreamHandler(sys.stdout)). Peers add the line feed themselves; this library and the floors get it in the message.",
        "",
        "## Targets",
        "",
        table(["what", "measured", "target", "met"], targets(data)),
        "",
        "## Contenders",
        "",
        table(["contender", "status"],
              [(contender_label(LIBRARY, data), "measured"), ("standard logging", "measured")]
              + [(contender_label(p, data), "measured" if s is None else f"absent: {s}")
                 for p, s in meta["peers"].items()]
              + [("floors", "built by the suite: bench/floor/ with the package's nanobind options "
                  "(STABLE_ABI NB_STATIC) and its `int` caster")]),
        "",
    ]
    for state, text in (("unset", "PYTHONUNBUFFERED unset (the default: C and Python standard output block-buffered)"),
                        ("set", "PYTHONUNBUFFERED=1 (C standard output unbuffered, Python's sys.stdout write-through)")):
        names = list(res["accepted"].get(f"devnull|{state}", {}))
        parts += [
            f"## Accepted 60-byte record, log file + console; {text}",
            "",
            table(["contender", *[f"console → {CONSOLE_TEXT[c]}" for c in consoles]],
                  [(contender_label(n, data), *[cell(res["accepted"].get(f"{c}|{state}", {}).get(n)) for c in consoles])
                   for n in names]),
            "",
        ]
    dropped_names = list(res["dropped"].get("threshold", {}))
    parts += [
        "## Dropped records (console → /dev/null, PYTHONUNBUFFERED unset)",
        "",
        table(["contender", "below the threshold", "by log_rank"],
              [(contender_label(n, data), cell(res["dropped"]["threshold"].get(n)),
                cell(res["dropped"].get("log_rank", {}).get(n)) if n == LIBRARY else "—")
               for n in dropped_names]
              + [(contender_label("floor_call", data), cell(res.get("floor_call")), cell(res.get("floor_call")))]),
        "",
        "## Rank prefix on (`use_rank=True`, rank 3 of 8), console → /dev/null",
        "",
        table(["contender", "without prefix", "with prefix"],
              [(contender_label(LIBRARY, data), cell(res["rank_prefix"].get("without")),
                cell(res["rank_prefix"].get("with")))]),
        "",
        "## Message length (log file + console → /dev/null)",
        "",
        "From 1 KiB on, the file stream hands every record to the kernel in a write of its own "
        "(libstdc++'s file buffer passes writes of 1 KiB or more straight through), and from 4 KiB on "
        "the console does too; the floor's streams behave alike, hence the step between 100 B and 1 KiB. "
        "Non-ASCII messages are made of 3-byte characters. The same `str` object is logged every time, so after "
        "the first call CPython hands out its cached UTF-8 form; a fresh string would add its encoding once.",
        "",
    ]
    length_keys = list(res["lengths"])
    lengths = sorted({int(n) for k in length_keys for n in res["lengths"][k]})
    parts += [
        table(["message bytes", *[f"{contender_label(k.split('|')[0], data)}, {k.split('|')[1]}" for k in length_keys]],
              [(f"{n:,}", *[cell(res["lengths"][k].get(str(n))) for k in length_keys]) for n in lengths]),
        "",
        "## Loggers alive (this library; one of them logs, the others are idle)",
        "",
        table(["other loggers alive", "ns per record"],
              [(n, cell(r)) for n, r in res["alive"].items()]),
        "",
        "## 4 processes appending to one log file at once (console → /dev/null)",
        "",
        "Median of each process's median ns per record; every line of the shared file is checked against the record format.",
        "",
        table(["contender", "ns per record, per process", "lines in file / written", "malformed lines"],
              [(contender_label(n, data),
                r.get("error") and f"error: {r['error']}" or ", ".join(f"{x:,.0f}" for x in r["ns"]),
                "" if "error" in r else f"{r['lines']:,} / {r['expected']:,}",
                "" if "error" in r else r["bad"])
               for n, r in res["processes"].items()]),
        "",
    ]
    mem = res["memory"].get(LIBRARY, {})
    if "error" in mem:
        mem_row = [(f"error: {mem['error']}", "", "", "")]
    else:
        mem_row = [(f"{mem.get('count', 0):,}", f"{mem['rss_before_kib']:,}", f"{mem['rss_after_kib']:,}",
                    f"{mem['rss_after_kib'] - mem['rss_before_kib']:+,}")]
    parts += [
        "## Memory (this library, log file /dev/null, console → /dev/null)",
        "",
        table(["records", "RSS before (KiB)", "RSS after (KiB)", "change (KiB)"], mem_row),
        "",
        chart_note,
        "",
    ]
    (Path(out) / "results.md").write_text("\n".join(parts))


def draw_chart(data, out):
    """Writes results.png; returns the line that results.md shows for it."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "Chart not drawn: matplotlib is not installed in this environment."
    res = data["results"]
    panels = [
        ("PYTHONUNBUFFERED unset", [(f"accepted,\nconsole → {CONSOLE_TEXT[c]}", res["accepted"].get(f"{c}|unset", {}))
                                    for c in ("devnull", "file", "pipe")]
         + [("dropped by\nthreshold", {**res["dropped"].get("threshold", {}), "floor_call": res.get("floor_call")})]),
        ("PYTHONUNBUFFERED=1", [(f"accepted,\nconsole → {CONSOLE_TEXT[c]}", res["accepted"].get(f"{c}|set", {}))
                                for c in ("devnull", "file", "pipe")]),
    ]
    names = []
    for _, groups in panels:
        for _, results in groups:
            for n in results:
                if n not in names:
                    names.append(n)
    fig, axes = plt.subplots(1, 2, figsize=(15, 6), gridspec_kw={"width_ratios": [4, 3]}, sharey=True)
    width = 0.8 / len(names)
    colors = plt.get_cmap("tab10").colors
    for ax, (title, groups) in zip(axes, panels):
        for i, name in enumerate(names):
            xs, ys, lo, hi = [], [], [], []
            for g, (_, results) in enumerate(groups):
                r = results.get(name)
                if r and "error" not in r:
                    m = statistics.median(r["ns"])
                    xs.append(g + (i - (len(names) - 1) / 2) * width)
                    ys.append(m)
                    lo.append(m - min(r["ns"]))
                    hi.append(max(r["ns"]) - m)
            ax.bar(xs, ys, width, yerr=[lo, hi], capsize=2, color=colors[i % len(colors)],
                   label=contender_label(name, data) if ax is axes[0] else None)
        ax.set_xticks(range(len(groups)), [g for g, _ in groups])
        ax.set_yscale("log")
        ax.set_title(title)
        ax.grid(axis="y", which="both", alpha=0.3)
    axes[0].set_ylabel("ns per record (median; bars: fastest–slowest round)")
    fig.legend(loc="lower center", ncol=min(len(names), 5), fontsize="small", frameon=False)
    fig.suptitle(f"60-byte record to a log file and the console, Python {data['meta']['python']}"
                 + (" (smoke run)" if data["meta"]["smoke"] else ""))
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.savefig(Path(out) / "results.png", dpi=110)
    plt.close(fig)
    return "![ns per record by contender and scenario, log scale](results.png)"


def write(data, out):
    write_markdown(data, out, draw_chart(data, out))
