"""Turns the raw results of run.py into results.md and results.png."""

import statistics
from pathlib import Path

LIBRARY = "zodaroridiz"
PEERS_ORDER = ["picologging", "logxide", "loguru", "structlog", "spdlog"]
CONSOLE_TEXT = {"devnull": "/dev/null", "file": "regular file", "pipe": "pipe"}
FLOOR_TOOLCHAINS = {"release": "release wheel's compiler (Zig's clang, libc++), like the module measured",
                    "system": "system's C++ compiler"}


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


def instructions(res, contender, mode, msg_bytes=60):
    result = res.get("callgrind", {}).get(f"{contender}|{mode}|{msg_bytes}")
    return None if not result or "error" in result else result["instructions"]


def grind_text(mine, theirs):
    """'0.53x callgrind (17,873 / 33,711 instructions)', or why there is none."""
    if mine is None or theirs is None:
        return "not counted"
    return f"{mine / theirs:.2f}x callgrind ({mine:,.0f} / {theirs:,.0f} instructions)"


def verdict(value, ok):
    return "n/a" if value is None else ("yes" if ok(value) else "no")


def fastest_peer(table, peers):
    """(name, median) of the fastest installed peer of a table, or None."""
    times = {p: median(table.get(p)) for p in PEERS_ORDER if peers.get(p) is None}
    times = {p: t for p, t in times.items() if t is not None}
    return min(times.items(), key=lambda item: item[1]) if times else None


def shared_file_ratios(result):
    """(per-process wall clock / alone, per-process CPU time / alone) of a
    shared-file result, or None when either run failed."""
    single, shared = result.get("single", {}), result.get("shared", {})
    if "error" in single or "error" in shared or not single or not shared:
        return None
    return tuple(statistics.median(shared[k]) / statistics.median(single[k]) for k in ("ns", "cpu_ns"))


def targets(data):
    """Rows (what, measured, goal, met) for the performance targets."""
    res, meta = data["results"], data["meta"]
    peers = meta["peers"]
    rows = []
    lengths = res["lengths"]
    for n in (60, 1024, 4096, 16384):
        walls = {kind: ratio(median(lengths.get(f"{LIBRARY}|{kind}", {}).get(str(n))),
                             median(lengths.get(f"floor_limit|{kind}", {}).get(str(n))))
                 for kind in ("ascii", "non-ascii")}
        mine, floor = instructions(res, LIBRARY, "accepted", n), instructions(res, "floor_limit", "accepted", n)
        rows.append((
            f"accepted record / limit floor, {n:,} B (log file + console → /dev/null)",
            f"{fmt_ratio(walls['ascii'])} ASCII, {fmt_ratio(walls['non-ascii'])} non-ASCII wall clock; "
            f"{grind_text(mine, floor)}, ASCII",
            "≤ 1.25x",
            f"wall clock: {verdict(walls['ascii'], lambda r: r <= 1.25)} ASCII, "
            f"{verdict(walls['non-ascii'], lambda r: r <= 1.25)} non-ASCII; "
            f"callgrind: {verdict(ratio(mine, floor), lambda r: r <= 1.25)}"))
    floor_call = median(res.get("floor_call"))
    call_instructions = instructions(res, "floor_call", "accepted")
    for kind in ("threshold", "log_rank"):
        wall = ratio(median(res["dropped"].get(kind, {}).get(LIBRARY)), floor_call)
        mine = instructions(res, LIBRARY, f"dropped_{kind}")
        rows.append((f"record dropped by {kind} / do-nothing floor",
                     f"{fmt_ratio(wall)} wall clock; {grind_text(mine, call_instructions)}", "≤ 1.25x",
                     f"wall clock: {verdict(wall, lambda r: r <= 1.25)}; "
                     f"callgrind: {verdict(ratio(mine, call_instructions), lambda r: r <= 1.25)}"))
    tables = (("peers as configured by default", res["accepted"].get("devnull|unset", {}), None),
              ("equal buffering", res.get("equal", {}).get("devnull", {}), 1))
    for label, scenario, judged in tables:
        lib = median(scenario.get(LIBRARY))
        r = ratio(median(scenario.get("logging")), lib)
        rows.append((f"standard logging / this library, {label}, console → /dev/null", fmt_ratio(r),
                     "≥ 40x" if judged else "report", verdict(r, lambda r: r >= 40) if judged else "reported"))
        fastest = fastest_peer(scenario, peers)
        if fastest is None:
            rows.append((f"fastest peer / this library, {label}", "n/a", "≥ 3x" if judged else "report",
                         "no peer installed"))
            continue
        r = ratio(fastest[1], lib)
        rows.append((f"fastest peer ({fastest[0]}) / this library, {label}, console → /dev/null", fmt_ratio(r),
                     "≥ 3x" if judged else "report", verdict(r, lambda r: r >= 3) if judged else "reported"))
    shared = res.get("processes", {}).get(LIBRARY, {})
    ratios = shared_file_ratios(shared)
    if ratios is None:
        rows.append(("4 processes appending to one file / one process alone", "n/a", "≤ 2x, 0 malformed", "n/a"))
    else:
        wall, cpu = ratios
        bad = shared["shared"]["bad"]
        rows.append((
            "4 processes appending to one file: per-process cost / one process alone",
            f"{cpu:.2f}x CPU time, {wall:.2f}x wall clock; {bad} malformed lines",
            "≤ 2x, 0 malformed",
            f"CPU time: {verdict(cpu, lambda r: r <= 2)}; wall clock: {verdict(wall, lambda r: r <= 2)}"
            + (f" (4 processes on {meta['cores']} cores: each gets at most "
               f"{min(1, meta['cores'] / 4):.0%} of a core)" if meta["cores"] < 4 else "")
            + f"; malformed: {'yes' if bad == 0 else 'no'}"))
    rows += stdlib_targets(res)
    rows += road_targets(res)
    rows += json_targets(res)
    alive = res.get("alive", {})
    if alive:
        most = max(alive, key=int)
        r = ratio(median(alive[most]), median(alive.get("0")))
        rows.append((f"{most} other loggers alive / none", fmt_ratio(r), "≈ 1x (flat)", verdict(r, lambda r: r <= 1.1)))
    for kind in ("ascii", "non-ascii"):
        series = lengths.get(f"{LIBRARY}|{kind}", {})
        points = [(int(n), median(r)) for n, r in series.items() if median(r) is not None]
        if len(points) >= 3:
            slope, r2 = linear_fit(points)
            rows.append((f"message length {points[0][0]:,} B .. {points[-1][0]:,} B, {kind}",
                         f"{slope * 1024:,.0f} ns per KiB, R² = {r2:.3f} for a straight line",
                         "linear", "see the message-length tables"))
    return rows


STDLIB_LABELS = {
    "stdlib_handler": "zodaroridiz.Handler (this library)",
    "stdlib_nothing": "a handler whose handle does nothing",
    "stdlib_stream_file": "StreamHandler(sys.stdout) + FileHandler, same line",
    "stdlib_stream_file_unflushed": "the same two, without a flush per record",
    "stdlib_forward": "a Python Handler whose emit calls CppLogger.log",
}


def stdlib_label(key):
    contender, mode = key.split("|")
    return STDLIB_LABELS[contender] + (", logThreads/Processes/Multiprocessing/AsyncioTasks off"
                                       if mode == "lean" else "")


def stdlib_targets(res):
    """Target rows of the logging-module scenario; none when it did not run."""
    table_ = res.get("stdlib", {})
    if not table_:
        return []
    ours = median(table_.get("stdlib_handler|accepted"))

    def grind(contender, mode="accepted"):
        return instructions(res, contender, mode)

    nothing_wall = ratio(ours, median(table_.get("stdlib_nothing|accepted")))
    nothing_grind = ratio(grind("stdlib_handler"), grind("stdlib_nothing"))
    rows = [("logging record through Handler / a handler whose handle does nothing",
             f"{fmt_ratio(nothing_wall)} wall clock; "
             f"{grind_text(grind('stdlib_handler'), grind('stdlib_nothing'))}",
             "≤ 1.25x",
             f"wall clock: {verdict(nothing_wall, lambda r: r <= 1.25)}; "
             f"callgrind: {verdict(nothing_grind, lambda r: r <= 1.25)}")]
    for contender, goal in (("stdlib_stream_file", 3), ("stdlib_stream_file_unflushed", 2.5)):
        r = ratio(median(table_.get(f"{contender}|accepted")), ours)
        rows.append((f"{STDLIB_LABELS[contender]} / Handler", fmt_ratio(r), f"≥ {goal}x",
                     verdict(r, lambda r: r >= goal)))
    for contender in ("stdlib_handler", "stdlib_nothing"):
        full, lean = (median(table_.get(f"{contender}|{mode}")) for mode in ("accepted", "lean"))
        saved = None if full is None or lean is None else full - lean
        grind_saved = (None if grind(contender) is None or grind(contender, "lean") is None
                       else grind(contender) - grind(contender, "lean"))
        rows.append((f"{STDLIB_LABELS[contender]}: saved per record by the four switches off",
                     ("n/a" if saved is None else f"{saved:,.0f} ns")
                     + ("" if grind_saved is None else f", {grind_saved:,.0f} instructions"),
                     "report", "reported"))
    return rows


def turns_table(res, scenario, ours, label, header):
    """The table of a scenario whose contenders took turns: each one's time,
    its ratio to the contender `ours` and its instructions."""
    table_ = res.get(scenario, {})
    mine = median(table_.get(ours))
    return table(header, [
        (label(key), cell(r), fmt_ratio(ratio(median(r), mine)),
         (lambda n: "not counted" if n is None else f"{n:,.0f}")(instructions(res, *key.split("|"))))
        for key, r in table_.items()])


def stdlib_section(data):
    return [
        "## Records of the logging module (console → /dev/null, log file)",
        "",
        "`logging.getLogger(\"bench\").info(\"step %d loss=%f\", 7, 0.5)` with one kind of handler each "
        "(the logger does not propagate); the contenders take turns. The lean rows turn off "
        "`logging.logThreads`, `logProcesses`, `logMultiprocessing` and `logAsyncioTasks` first.",
        "",
        turns_table(data["results"], "stdlib", "stdlib_handler|accepted", stdlib_label,
                    ["handler", "ns per record", "/ Handler", "instructions per record"]),
        "",
    ]


ROAD_LABELS = {
    "road_native": "after capture: the native road (this library)",
    "road_nothing": "the logging module to a handler whose handle does nothing",
    "road_direct": 'CppLogger.log("step %d loss=%.4f\\n" % (i, 0.25), 20)',
    "road_picologging": "picologging: FileHandler + StreamHandler(sys.stdout), same line",
    "road_logxide": "logxide: FileHandler + StreamHandler(sys.stdout), same line",
}


ROAD_MODES = {
    "accepted": "",
    "dropped": ", debug (dropped by the level)",
    "path": ', info("saved %s", pathlib.Path(...))',
    "frozen": ", under freezegun.freeze_time",
}


def road_label(key):
    contender, mode = key.split("|")
    return ROAD_LABELS[contender] + ROAD_MODES[mode]


def road_targets(res):
    """Target rows of the native-road scenario; none when it did not run."""
    table_ = res.get("road", {})
    if not table_:
        return []

    def wall(contender, mode="accepted"):
        return median(table_.get(f"{contender}|{mode}"))

    def grind(contender, mode="accepted"):
        return instructions(res, contender, mode)

    def row(what, mine, theirs, goal_text, ok):
        wall_r = ratio(wall(*mine), wall(*theirs))
        grind_r = ratio(grind(*mine), grind(*theirs))
        return (what, f"{fmt_ratio(wall_r)} wall clock; {grind_text(grind(*mine), grind(*theirs))}",
                goal_text, f"wall clock: {verdict(wall_r, ok)}; callgrind: {verdict(grind_r, ok)}")

    native = ("road_native", "accepted")
    rows = [
        row("do-nothing handler / native road", ("road_nothing", "accepted"), native, "≥ 10x",
            lambda r: r >= 10),
        row("native road / direct CppLogger.log of the same text", native,
            ("road_direct", "accepted"), "≤ 1.5x", lambda r: r <= 1.5),
        row("native road's dropped call / the logging module's own", ("road_native", "dropped"),
            ("road_nothing", "dropped"), "≤ 0.6x", lambda r: r <= 0.6),
    ]
    for peer in ("road_picologging", "road_logxide"):
        result = table_.get(f"{peer}|accepted")
        if result is not None and "error" in result:
            rows.append((f"{ROAD_LABELS[peer]} / native road", f"not run: {result['error'][:120]}",
                         "> 1x", "n/a"))
            continue
        rows.append(row(f"{ROAD_LABELS[peer]} / native road", (peer, "accepted"), native, "> 1x",
                        lambda r: r > 1))
    return rows


def road_section(data):
    return [
        "## The native road of logging.Logger (console → /dev/null, log file)",
        "",
        "`logging.getLogger(\"trainer.loop\").info(\"step %d loss=%.4f\", i, 0.25)` after "
        "`zodaroridiz.capture(log)`, against the same call through the logging module to a handler "
        "whose `handle` does nothing, the direct call of the same text, and peers writing the same "
        "line to the console and a log file; the contenders take turns.",
        "",
        turns_table(data["results"], "road", "road_native|accepted", road_label,
                    ["contender", "ns per call", "/ native road", "instructions per call"]),
        "",
    ]


def only_markdown(scenario, data):
    """results.md of a run of one scenario alone (stdlib, road or json)."""
    meta = data["meta"]
    title, targets, section = {
        "stdlib": ("records of the logging module", stdlib_targets, stdlib_section),
        "road": ("the native road of logging.Logger", road_targets, road_section),
        "json": ("records also to a JSON file", json_targets, json_section),
    }[scenario]
    return "\n".join([
        f"# Benchmark results: {title}"
        + (" (smoke run: tiny counts, figures mean nothing)" if meta["smoke"] else ""),
        "",
        f"- Machine: {meta['cpu']}, {meta['cores']} cores; load average {meta['load_before']:.2f} "
        f"before the run, {meta['load']:.2f} at its end; Python {meta['python']}",
        f"- Command: `{meta['argv']}`, {meta['date']}, took {meta['seconds']} s; median over "
        f"{meta['rounds']} rounds, fastest and slowest in brackets",
        "",
        "## Targets",
        "",
        table(["what", "measured", "target", "met"], targets(data["results"])),
        "",
        *section(data),
    ])


def json_targets(res):
    """The target row of the JSON-file scenario; none when it did not run."""
    table_ = res.get("json_file", {})
    if not table_:
        return []
    wall = ratio(median(table_.get("json_file")), median(table_.get("accepted")))
    mine, alone = (instructions(res, LIBRARY, mode) for mode in ("json_file", "accepted"))
    return [("record to the log file and json_file / to the log file alone, 60 B "
             "(console → /dev/null)",
             f"{fmt_ratio(wall)} wall clock; {grind_text(mine, alone)}", "≤ 1.5x",
             f"wall clock: {verdict(wall, lambda r: r <= 1.5)}; "
             f"callgrind: {verdict(ratio(mine, alone), lambda r: r <= 1.5)}")]


def json_section(data):
    table_ = data["results"].get("json_file", {})
    return [
        "## Records also to a JSON file (`json_file`), 60 B, console → /dev/null",
        "",
        table(["contender", "log file alone", "log file and JSON file"],
              [(LIBRARY, cell(table_.get("accepted")),
                cell(table_.get("json_file")))]),
        "",
    ]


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
        "floor_limit": "limit floor: head + message into 64 KiB blocks",
        "floor_call": "floor: do-nothing call",
    }.get(name, name + version)


def spread(values):
    return f"{statistics.median(values):,.0f} ({min(values):,.0f}–{max(values):,.0f})"


def shared_file_row(label, result):
    single, shared = result.get("single", {}), result.get("shared", {})
    failed = single.get("error") or shared.get("error")
    if failed:
        return (label, f"error: {failed}", "", "", "", "", "", "")
    wall, cpu = shared_file_ratios(result)
    return (label, spread(single["ns"]), spread(single["cpu_ns"]), spread(shared["ns"]), spread(shared["cpu_ns"]),
            f"{wall:.2f}x, {cpu:.2f}x", f"{shared['lines']:,} / {shared['expected']:,}", shared["bad"])


def write_markdown(data, out, chart_note):
    meta, res = data["meta"], data["results"]
    consoles = ["devnull", "file", "pipe"]
    parts = [
        "# Benchmark results" + (" (smoke run: tiny counts, figures mean nothing)" if meta["smoke"] else ""),
        "",
        f"- Machine: {meta['cpu']}, {meta['cores']} cores, {meta['system']}; "
        f"load average {meta['load_before']:.2f} before the run, {meta['load']:.2f} at its end",
        f"- Python {meta['python']} ({meta['executable']}), nanobind {meta['nanobind']}; "
        f"floors built by the {FLOOR_TOOLCHAINS[meta.get('floor_toolchain', 'system')]}",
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
                  "(STABLE_ABI NB_STATIC) and its `int` caster"),
                 (contender_label("floor_limit", data),
                  "the call, then the line's head (fixed, formatted once) and the message copied into two "
                  "64 KiB blocks, console and log file, each handed to the kernel in one write(2) when the next "
                  "record would not fit; a record larger than a block goes alone in one writev(2)")]),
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
    names = list(res.get("equal", {}).get("devnull", {}))
    parts += [
        "## Accepted 60-byte record, peers without a flush per record (equal buffering); PYTHONUNBUFFERED unset",
        "",
        "Each peer as close to this library's buffering as it allows, over the buffers its streams come with: "
        "standard logging and picologging with a FileHandler and a StreamHandler whose `flush` does nothing, "
        "over text streams whose `flush` does nothing (picologging's emit flushes the stream itself); "
        "loguru with its file sink block-buffered (`buffering=-1`; it is line-buffered by default) and a stream "
        "sink without a `flush`; structlog as in the default table (it never flushes per record); spdlog with "
        "its basic file sink opened on `/dev/stdout` as the console, since every console sink of its Python "
        "binding flushes after each record.",
        "",
        table(["contender", *[f"console → {CONSOLE_TEXT[c]}" for c in consoles]],
              [(contender_label(n, data), *[cell(res["equal"].get(c, {}).get(n)) for c in consoles])
               for n in names]),
        "",
        "## Peers / this library, as configured by default and at equal buffering (60-byte record, PYTHONUNBUFFERED unset)",
        "",
        table(["contender", *[f"default, console → {CONSOLE_TEXT[c]}" for c in consoles],
               *[f"equal buffering, console → {CONSOLE_TEXT[c]}" for c in consoles]],
              [(contender_label(n, data),
                *[fmt_ratio(ratio(median(table_.get(c, {}).get(n)), median(table_.get(c, {}).get(LIBRARY))))
                  for table_ in ({c: res["accepted"].get(f"{c}|unset", {}) for c in consoles}, res.get("equal", {}))
                  for c in consoles])
               for n in names if n != LIBRARY]),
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
        "### This library / limit floor by message length",
        "",
        "Wall clock from the table above; instructions per record under callgrind (ASCII message) count "
        "user space only: the kernel's work for a write(2) is not in them.",
        "",
        table(["message bytes", "wall clock, ASCII", "wall clock, non-ASCII", "callgrind, ASCII"],
              [(f"{n:,}",
                *[fmt_ratio(ratio(median(res["lengths"].get(f"{LIBRARY}|{kind}", {}).get(str(n))),
                                  median(res["lengths"].get(f"floor_limit|{kind}", {}).get(str(n)))))
                  for kind in ("ascii", "non-ascii")],
                grind_text(instructions(res, LIBRARY, "accepted", n), instructions(res, "floor_limit", "accepted", n)))
               for n in lengths]),
        "",
        "## Loggers alive (this library; one of them logs, the others are idle)",
        "",
        table(["other loggers alive", "ns per record"],
              [(n, cell(r)) for n, r in res["alive"].items()]),
        "",
        "## 4 processes appending to one log file at once (console → /dev/null)",
        "",
        f"One process alone and 4 at once take turns, {meta['passes']} time(s) each. A process's figure is the "
        "median of its rounds, in wall-clock and in CPU time (user and system) per record; the cells give the "
        "median over the processes, with the fastest and slowest in brackets. Every line of the shared file "
        "is checked against the record format.",
        "",
        table(["contender", "alone: wall clock", "alone: CPU", "4 at once: wall clock, per process",
               "4 at once: CPU, per process", "4 at once / alone (wall clock, CPU)", "lines in file / written",
               "malformed lines"],
              [shared_file_row(contender_label(n, data), r) for n, r in res["processes"].items()]),
        "",
    ]
    if res.get("stdlib"):
        parts += stdlib_section(data)
    if res.get("road"):
        parts += road_section(data)
    if res.get("json_file"):
        parts += json_section(data)
    grind = res.get("callgrind", {})
    if grind:
        parts += [
            "## Instructions per record under callgrind",
            "",
            "`python bench/callgrind.py CONTENDER MODE --bytes N`: the difference between a run of N records and "
            "one of 2N, divided by N (Python start-up and set-up excluded); log file in a temporary directory, "
            "console → /dev/null, ASCII message.",
            "",
            table(["contender", "mode", "message bytes", "instructions per record"],
                  [(contender_label(key.split("|")[0], data), key.split("|")[1], key.split("|")[2],
                    f"error: {r['error']}" if "error" in r else f"{r['instructions']:,.0f}")
                   for key, r in grind.items()]),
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
        ("peers without a flush per record,\nPYTHONUNBUFFERED unset", [(f"accepted,\nconsole → {CONSOLE_TEXT[c]}", res.get("equal", {}).get(c, {}))
                                              for c in ("devnull", "file", "pipe")]),
    ]
    names = []
    for _, groups in panels:
        for _, results in groups:
            for n in results:
                if n not in names:
                    names.append(n)
    fig, axes = plt.subplots(1, 3, figsize=(20, 6), gridspec_kw={"width_ratios": [4, 3, 3]}, sharey=True)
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
