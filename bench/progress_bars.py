"""What a record costs on a terminal while a tqdm bar is drawn.

    python bench/progress_bars.py [--records N] [--rounds N] [--pipe]

Runs a child on a pseudo-terminal (its standard output and error; cat reads
the other side and throws it away) that times, in rounds that
take turns, a 60-byte record of `log` with no bar, the same with one bar
drawn (cleared and drawn again around each record), and tqdm.write of the
same line with the bar drawn, the peer that tqdm offers for its own text.
Prints the median ns per record of each and their ratios. The bar itself is
not advanced: only what a record adds is timed. With --pipe, the child's
standard output goes through `| cat` onto the terminal, as under `| tee`:
each record with the bar drawn then waits for cat to copy it.
"""

import argparse
import json
import os
import pty
import statistics
import subprocess
import sys

CHILD = r"""
import json, os, sys, time
import zodaroridiz
from tqdm import tqdm

records, rounds, report = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
log = zodaroridiz.CppLogger("bench", level=20)
line = "x" * 59 + "\n"

def timed(call):
    start = time.perf_counter_ns()
    for _ in range(records):
        call()
    return (time.perf_counter_ns() - start) / records

results = {"no bar": [], "bar drawn": [], "tqdm.write, bar drawn": []}
for _ in range(rounds):
    results["no bar"].append(timed(lambda: log.log(line, 20)))
    with tqdm(total=100, desc="bar") as bar:
        bar.update(1)
        results["bar drawn"].append(timed(lambda: log.log(line, 20)))
        results["tqdm.write, bar drawn"].append(timed(lambda: tqdm.write(line[:-1])))
os.write(report, json.dumps(results).encode())
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--pipe", action="store_true",
                        help="the child's standard output through `| cat` onto the terminal")
    args = parser.parse_args()
    master, slave = pty.openpty()
    report_read, report_write = os.pipe()
    stdout, copier = slave, None
    if args.pipe:
        pipe_read, stdout = os.pipe()
        copier = subprocess.Popen(["cat"], stdin=pipe_read, stdout=slave)
        os.close(pipe_read)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(args.records), str(args.rounds), str(report_write)],
        stdin=subprocess.DEVNULL, stdout=stdout, stderr=slave, pass_fds=(report_write,),
        env={k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"})
    if copier is not None:
        os.close(stdout)
    os.close(slave)
    os.close(report_write)

    # cat reads the terminal's other side as fast as a terminal emulator at least.
    drain = subprocess.Popen(["cat"], stdin=master, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)  # its EIO once the child ends
    os.close(master)
    with os.fdopen(report_read) as report:
        text = report.read()
    if child.wait() != 0 or not text:
        sys.exit(f"the child failed (exit {child.returncode})")
    if copier is not None:
        copier.wait()
    drain.wait()
    results = json.loads(text)
    base = statistics.median(results["no bar"])
    print(f"{args.rounds} rounds of {args.records} records of 60 bytes, median of the rounds")
    for name, figures in results.items():
        ns = statistics.median(figures)
        print(f"{name:>22}: {ns:8.0f} ns per record  {ns / base:6.1f}x no bar")


if __name__ == "__main__":
    main()
