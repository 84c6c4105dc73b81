"""What the launchers' own output forwarding does to the lines of a job's ranks.

Every rank of a job writes LINES distinct whole lines to its standard output,
through this library's logger (level 0, the bare message) or, with --writer
blocks, in os.write calls of about 4 KiB that each end on a line. The output
the launcher hands on (merged on its standard output, which goes to a file, or
its per-rank files) is then read line by line: a line counts as whole when,
after the launcher's own tag, it is exactly one of the lines written; a line
written once and found whole once is kept, any other (torn, glued to another,
lost) is counted as torn. One row per launcher and options:

    python bench/launcher_lines.py [--ranks 4] [--lines 20000] [--writer logger|blocks]
        [--only mpirun|mpich|srun ...]

Runs Open MPI's mpirun and MPICH's mpiexec through scripts/mpirun-local and
scripts/mpiexec-mpich-local, and srun on the single-node SLURM of
scripts/slurm-up, which it starts when it is not up and then stops again.
"""

import argparse
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"
SLURM_CONF = "/run/slurm-local/slurm.conf"

WRITER = r"""
import os, sys
rank = next(os.environ[v] for v in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "SLURM_PROCID")
            if v in os.environ)
count, writer = int(sys.argv[1]), sys.argv[2]
lines = [f"rank {rank} line {i} {'x' * (i % 97)}\n" for i in range(count)]
if writer == "logger":
    import zodaroridiz
    log = zodaroridiz.CppLogger("w")
    for line in lines:
        log.log(line, 0)
else:
    block = ""
    for line in lines:
        if len(block) + len(line) > 4096:
            os.write(1, block.encode())
            block = ""
        block += line
    os.write(1, block.encode())
"""

LINE = re.compile(r"rank (\d+) line (\d+) (x*)")

# (launcher, options, where the output is, the tag in front of each line)
# "merged": the launcher's standard output; otherwise a file name pattern
# under the run's folder, {dir} standing for it.
CASES = [
    ("mpirun", [], "merged", ""),
    ("mpirun", ["--tag-output"], "merged", r"\[\d+,\d+\]<stdout>:"),
    ("mpirun", ["--timestamp-output"], "merged", r".*?<stdout>:"),
    ("mpirun", ["--output-filename", "{dir}/out"], "out/**/stdout", ""),
    ("mpich", [], "merged", ""),
    ("mpich", ["-prepend-rank"], "merged", r"\[\d+\] "),
    ("mpich", ["-outfile-pattern", "{dir}/out.%r"], "out.*", ""),
    ("srun", [], "merged", ""),
    ("srun", ["--label"], "merged", r"\d+: "),
    ("srun", ["--unbuffered"], "merged", ""),
    ("srun", ["--output={dir}/out.%t"], "out.*", ""),
]


def command(launcher, ranks, options):
    if launcher == "mpirun":
        return [str(SCRIPTS / "mpirun-local"), "-np", str(ranks), *options]
    if launcher == "mpich":
        return [str(SCRIPTS / "mpiexec-mpich-local"), "-n", str(ranks), *options]
    return ["srun", "-n", str(ranks), "--immediate=30", *options]


def count_whole(texts, tag, ranks, lines):
    prefix = re.compile(tag)
    seen = {}
    for text in texts:
        for line in text.split("\n"):
            if (m := prefix.match(line)) is not None:
                line = line[m.end():]
            if (m := LINE.fullmatch(line)) and len(m[3]) == int(m[2]) % 97:
                key = (int(m[1]), int(m[2]))
                seen[key] = seen.get(key, 0) + 1
    return sum(1 for r in range(ranks) for i in range(lines) if seen.get((r, i)) == 1)


def run_case(launcher, options, where, tag, args):
    with tempfile.TemporaryDirectory(prefix="launcher-lines-") as folder:
        options = [o.replace("{dir}", folder) for o in options]
        merged = Path(folder) / "merged"
        env = {"SLURM_CONF": SLURM_CONF, "PATH": "/usr/local/bin:/usr/bin:/bin",
               "HOME": "/root"}
        started = time.perf_counter()
        with open(merged, "wb") as out:
            proc = subprocess.run(
                [*command(launcher, args.ranks, options), sys.executable, "-c", WRITER,
                 str(args.lines), args.writer],
                stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                env=env, cwd=folder, timeout=300)
        seconds = time.perf_counter() - started
        if proc.returncode != 0:
            sys.exit(f"{launcher} {options} failed: {proc.stderr.decode(errors='replace')}")
        files = [merged] if where == "merged" else sorted(Path(folder).glob(where))
        texts = [f.read_bytes().decode(errors="replace") for f in files]
        whole = count_whole(texts, tag, args.ranks, args.lines)
    return whole, seconds


def slurm_up():
    out = subprocess.run([str(SCRIPTS / "slurm-up")], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"scripts/slurm-up failed:\n{out.stdout}{out.stderr}")
    return "already running" not in out.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ranks", type=int, default=4)
    parser.add_argument("--lines", type=int, default=20_000, help="per rank")
    parser.add_argument("--writer", choices=["logger", "blocks"], default="logger")
    parser.add_argument("--only", nargs="*", choices=["mpirun", "mpich", "srun"])
    args = parser.parse_args()
    cases = [c for c in CASES if not args.only or c[0] in args.only]
    started_slurm = any(c[0] == "srun" for c in cases) and slurm_up()
    try:
        total = args.ranks * args.lines
        print(f"{args.ranks} ranks x {args.lines} lines, writer {args.writer}")
        print("| launcher | options | output | torn lines | seconds |")
        print("|---|---|---|---|---|")
        for launcher, options, where, tag in cases:
            whole, seconds = run_case(launcher, options, where, tag, args)
            shown = " ".join(options).replace("{dir}/", "") or "(none)"
            output = "merged" if where == "merged" else "per-rank files"
            print(f"| {launcher} | `{shown}` | {output} | {total - whole:,} of {total:,} "
                  f"| {seconds:.1f} |", flush=True)
    finally:
        if started_slurm:
            subprocess.run([str(SCRIPTS / "slurm-down")], capture_output=True)


if __name__ == "__main__":
    main()
