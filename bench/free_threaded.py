"""Threads logging at once on a free-threaded interpreter (run with PYTHON_GIL=0).

    python bench/free_threaded.py [--records N] [--rounds R] [--out FILE]

1, 2 and 4 threads each log N records (200,000 unless told) to one
CppLogger with a log file, against the logging module with one FileHandler
on the same interpreter. Each measurement is a process of its own, its
standard output on /dev/null (the CppLogger writes its console line there
too, which the FileHandler does not); the clock runs by wall time from the
moment every thread is released to the moment the last one ends. The
contenders and thread counts take turns within each round, and the table
gives the median of the rounds in records per second, and each count's
rate over one thread's. Written to bench/results/free_threaded.md unless
--out says otherwise.

Two floors run the same loop as the loggers: "loop" calls a Python function
that only adds the line feed, as the CppLogger's caller does; "dropped"
calls the CppLogger's log below its level, a native call on the one shared
object that takes no lock. They are what the interpreter itself lets scale.
"""

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONTENDERS = ["zodaroridiz", "logging", "loop", "dropped"]
# The floors, which write no line.
FLOORS = {"loop", "dropped"}
THREADS = [1, 2, 4]


def make_log(contender, path):
    """A callable that logs one message at INFO to a file at `path` (a floor
    writes nothing there), and the callable that ends it."""
    if contender == "loop":
        open(path, "w").close()
        return lambda msg: msg + "\n", lambda: None
    if contender in ("zodaroridiz", "dropped"):
        import zodaroridiz
        logger = zodaroridiz.CppLogger("bench", str(path), "w", level=20)
        level = 10 if contender == "dropped" else 20
        return lambda msg: logger.log(msg + "\n", level), logger.close
    import logging
    handler = logging.FileHandler(path, mode="w")
    handler.setFormatter(logging.Formatter("%(asctime)s | %(name)s | %(levelname)s | %(message)s"))
    logger = logging.getLogger("bench")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    return logger.info, handler.close


def worker(contender, threads, records, path):
    """Prints the wall time, in seconds, of `threads` threads logging `records` each."""
    log, close = make_log(contender, path)
    start = threading.Barrier(threads + 1)

    def run(number):
        text = f"thread {number} step "
        start.wait()
        for i in range(records):
            log(text + str(i))

    pool = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for thread in pool:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in pool:
        thread.join()
    elapsed = time.perf_counter() - began
    close()
    lines = sum(1 for _ in open(path, "rb"))
    expected = 0 if contender in FLOORS else threads * records
    assert lines == expected, (lines, expected)
    print(elapsed, file=sys.stderr)


def measure(contender, threads, records, work):
    path = Path(work) / f"{contender}-{threads}.log"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    env["PYTHON_GIL"] = "0"
    with open(os.devnull, "wb") as devnull:
        proc = subprocess.run([sys.executable, __file__, "--worker", contender, str(threads),
                               str(records), str(path)],
                              stdout=devnull, stderr=subprocess.PIPE, env=env, check=True)
    path.unlink()
    return float(proc.stderr.decode().split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", type=Path, default=HERE / "results" / "free_threaded.md")
    parser.add_argument("--worker", nargs=4)
    args = parser.parse_args()
    if args.worker:
        contender, threads, records, path = args.worker
        return worker(contender, int(threads), int(records), path)
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        sys.exit("free_threaded.py: needs a free-threaded interpreter")

    times = {(c, n): [] for c in CONTENDERS for n in THREADS}
    with tempfile.TemporaryDirectory() as work:
        for round_number in range(args.rounds):
            order = [(c, n) for n in THREADS for c in CONTENDERS]
            if round_number % 2:
                order.reverse()
            for contender, threads in order:
                times[contender, threads].append(measure(contender, threads, args.records, work))
    rate = {key: key[1] * args.records / statistics.median(t) for key, t in times.items()}
    rows = [f"| {n} | " + " | ".join(
        f"{rate[c, n]:,.0f} ({rate[c, n] / rate[c, 1]:.2f}×)" for c in CONTENDERS) + " |"
        for n in THREADS]
    table = "\n".join([
        f"Python {sys.version.split()[0]} free-threaded, PYTHON_GIL=0, {os.cpu_count()} cores; "
        f"{args.records:,} records per thread, median of {args.rounds} rounds; "
        "records per second (and over one thread's rate)", "",
        "| threads | " + " | ".join(CONTENDERS) + " |",
        "|---|" + "---|" * len(CONTENDERS), *rows, ""])
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(table)
    print(table)


if __name__ == "__main__":
    main()
