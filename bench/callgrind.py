"""Instructions per record under callgrind: stable where wall-clock time is not.

    python bench/callgrind.py [CONTENDER] [MODE] [--bytes N] [--records N] [--keep DIR]

Runs the worker's setup for CONTENDER (default zodaroridiz) and MODE (default
accepted) under `valgrind --tool=callgrind` twice, with N and 2N records, and
prints the difference divided by N: the instructions one record costs, the
Python call included, start-up and set-up excluded. Standard output goes to
/dev/null and the log file to a temporary directory. --keep DIR leaves the
callgrind file of the larger run there, for callgrind_annotate.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def inner(job_path, records):
    sys.path.insert(0, str(HERE))
    import worker

    job = json.loads(Path(job_path).read_text())
    msg = worker.make_message(job["msg_bytes"], job["ascii"])
    if job["contender"] in worker.ADDS_TERMINATOR:
        msg = msg[:-1]
    f, call, close = worker.CONTENDERS[job["contender"]](job)
    run = worker.compile_loop(call)
    run(100, f, msg)  # first-call work (caches, the line buffer) stays out
    run(records, f, msg)
    close()


def instructions(job_path, records, out_file, env):
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
         sys.executable, __file__, "--inner", str(job_path), str(records)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True,
    )
    text = Path(out_file).read_text(errors="replace")
    return int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))


def per_record(floor_dir, contender, mode, msg_bytes=60, ascii=True, records=20000, keep=None):
    """(instructions per record, totals of the two runs)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "PYTHONHASHSEED": "0", "PYTHONDONTWRITEBYTECODE": "1",
           "PYTHONPATH": str(floor_dir)}
    with tempfile.TemporaryDirectory() as tmp:
        job = {"contender": contender, "mode": mode, "msg_bytes": msg_bytes,
               "ascii": ascii, "file": str(Path(tmp) / "bench.log")}
        job_path = Path(tmp) / "job.json"
        job_path.write_text(json.dumps(job))
        small = instructions(job_path, records, Path(tmp) / "small.out", env)
        big_out = Path(tmp) / "big.out"
        big = instructions(job_path, 2 * records, big_out, env)
        if keep:
            Path(keep).mkdir(parents=True, exist_ok=True)
            kept = Path(keep) / f"callgrind.{contender}.{mode}.{msg_bytes}"
            kept.write_bytes(big_out.read_bytes())
            print(f"kept {kept}")
    return (big - small) / records, (small, big)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        inner(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("contender", nargs="?", default="zodaroridiz")
    parser.add_argument("mode", nargs="?", default="accepted")
    parser.add_argument("--bytes", type=int, default=60)
    parser.add_argument("--non-ascii", action="store_true")
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--floor-dir", default=None,
                        help="directory of bench_floor (default: the suite's build)")
    parser.add_argument("--keep", help="directory to keep the callgrind file in")
    args = parser.parse_args()
    floor_dir = args.floor_dir
    if floor_dir is None:
        import floors

        floor_dir = floors.build(HERE / ".work", *floors.installed_nanobind(),
                                 toolchain=floors.package_toolchain())
    count, (small, big) = per_record(floor_dir, args.contender, args.mode, args.bytes,
                                     not args.non_ascii, args.records, args.keep)
    print(f"totals {small} ({args.records} records), {big} ({2 * args.records} records)")
    print(f"{args.contender} {args.mode} {args.bytes} B: {count:.1f} instructions per record")


if __name__ == "__main__":
    main()
