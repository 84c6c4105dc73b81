"""The cost of the `int` argument conversion: a do-nothing `log` bound three ways.

    python bench/nanobind_int.py [--callgrind] [--out DIR]

  a) nanobind 2.13.0, the level as a plain int32_t (the last release whose
     own caster still converts "20", b"20" and __int__-only objects);
  b) the package's nanobind with the package's Int32Arg caster;
  c) the package's nanobind with a plain int32_t, for reference.
Same floor source and options (STABLE_ABI NB_STATIC, Release). Each variant
runs in its own processes, interleaved, and the rounds are pooled.
--callgrind adds instructions per call (steady on a busy machine). Writes
nanobind.md (default: in bench/results/, beside the suite's results).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import floors
from run import job_env

HERE = Path(__file__).resolve().parent
OLD = "2.13.0"
PROCESSES = 3
ROUNDS = 7


def old_nanobind(work):
    target = Path(work) / f"nanobind-{OLD}"
    if not (target / "nanobind").exists():
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", str(target),
                        f"nanobind=={OLD}"], check=True)
    return floors.nanobind_at(target)


def accepts(floor_dir, value):
    """Whether Floor.log takes `value` (a Python expression) as its level."""
    code = f"import bench_floor; bench_floor.Floor().log('m', {value})"
    proc = subprocess.run([sys.executable, "-c", code], env=job_env(False, floor_dir),
                          capture_output=True)
    return proc.returncode == 0


def timings(floor_dir, tmp):
    job = {"contender": "floor_call", "mode": "accepted", "msg_bytes": 60, "ascii": True,
           "rounds": ROUNDS, "round_seconds": 0.03, "max_round_bytes": 1 << 24, "count": None,
           "file": str(Path(tmp) / "unused.log")}
    job_path, result_path = Path(tmp) / "job.json", Path(tmp) / "result.json"
    job_path.write_text(json.dumps(job))
    subprocess.run([sys.executable, str(HERE / "worker.py"), str(job_path), str(result_path)],
                   env=job_env(False, floor_dir), stdout=subprocess.DEVNULL, check=True)
    return json.loads(result_path.read_text())["ns"]


def instructions(floor_dir):
    proc = subprocess.run(
        [sys.executable, str(HERE / "callgrind.py"), "floor_call", "--floor-dir", str(floor_dir),
         "--records", "20000"],
        capture_output=True, text=True, check=True)
    return float(proc.stdout.split(":")[-1].split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--out", default=str(HERE / "results"))
    parser.add_argument("--work", default=str(HERE / ".work"))
    args = parser.parse_args()
    if args.callgrind and shutil.which("valgrind") is None:
        parser.error("--callgrind needs valgrind")
    work = Path(args.work)
    current, cmake_dir = floors.installed_nanobind()
    old_version, old_cmake = old_nanobind(work)
    variants = [
        (f"a) nanobind {old_version}, int32_t", floors.build(work, old_version, old_cmake, plain_int32=True)),
        (f"b) nanobind {current}, Int32Arg (the package)", floors.build(work, current, cmake_dir)),
        (f"c) nanobind {current}, int32_t", floors.build(work, current, cmake_dir, plain_int32=True)),
    ]
    rounds = {label: [] for label, _ in variants}
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        for _ in range(PROCESSES):
            for label, floor_dir in variants:
                rounds[label] += timings(floor_dir, tmp)
    rows = []
    for label, floor_dir in variants:
        ns = rounds[label]
        row = [label, f"{statistics.median(ns):.1f} ({min(ns):.1f}–{max(ns):.1f})"]
        if args.callgrind:
            row.append(f"{instructions(floor_dir):.0f}")
        row += ["yes" if accepts(floor_dir, v) else "no" for v in ("'20'", "b'20'", "True")]
        rows.append(row)
    header = ["binding", "ns per call, median (min–max)"]
    if args.callgrind:
        header.append("instructions per call (callgrind)")
    header += ['takes "20"', 'takes b"20"', "takes True"]
    lines = [
        "# The cost of the `int` caster",
        "",
        f"A do-nothing `log(msg, level, use_rank=False, new_file=\"\")` (bench/floor/), called from Python "
        f"{sys.version.split()[0]} with a 60-byte str and the int 20; {PROCESSES} processes per binding, "
        f"interleaved, {ROUNDS} rounds each, pooled. Load average {os.getloadavg()[0]:.2f} at the end.",
        f"Command: `{Path(sys.executable).name} bench/nanobind_int.py{' --callgrind' if args.callgrind else ''}`",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
        *("| " + " | ".join(r) + " |" for r in rows),
        "",
    ]
    out = Path(args.out) / "nanobind.md"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
