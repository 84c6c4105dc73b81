"""The benchmark suite: every scenario for every contender, in one run.

    python bench/run.py            full run, writes bench/results/results.md,
                                   .png and .json
    python bench/run.py --smoke    tiny counts, this library, standard logging
                                   and the floors only, no callgrind; writes
                                   to bench/.work/smoke/ (or --out)
    python bench/run.py --only stdlib
                                   only the records of the logging module
                                   (and their callgrind counts), written to
                                   bench/.work/stdlib/ (or --out)
    python bench/run.py --only road
                                   only the native road of logging.Logger
                                   against its rivals (and their callgrind
                                   counts), in bench/.work/road/ (or --out)
    python bench/run.py --only json
                                   only the records that also go to a JSON
                                   file, beside the log file alone (and
                                   their callgrind counts), written to
                                   bench/.work/json/ (or --out)

Each contender runs in a process of its own (worker.py) with a controlled
environment, its standard output pointed at the scenario's console. The full
run installs the peers of peers.txt into this interpreter's environment one by
one; a peer that does not install is reported with its error.
"""

import argparse
import concurrent.futures
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import callgrind
import floors
import report

HERE = Path(__file__).resolve().parent
PEERS = [p.strip() for p in (HERE / "peers.txt").read_text().split() if p.strip()]
LIBRARY = "zodaroridiz"
MAIN = [LIBRARY, "logging", *PEERS]
CONSOLES = ["devnull", "file", "pipe"]
WORKER_CPU = max(os.sched_getaffinity(0))
# Records of the logging module: (contender, mode), taking turns in one table.
STDLIB = [("stdlib_handler", "accepted"), ("stdlib_nothing", "accepted"),
          ("stdlib_stream_file", "accepted"), ("stdlib_stream_file_unflushed", "accepted"),
          ("stdlib_forward", "accepted"), ("stdlib_handler", "lean"), ("stdlib_nothing", "lean")]
# The native road of logging.Logger against the same call through the logging
# module, the direct call and peers (worker.py, road_*), taking turns.
ROAD = [("road_native", "accepted"), ("road_nothing", "accepted"), ("road_direct", "accepted"),
        ("road_picologging", "accepted"), ("road_logxide", "accepted"),
        ("road_native", "dropped"), ("road_nothing", "dropped"),
        ("road_native", "path"), ("road_nothing", "path"),
        ("road_native", "frozen"), ("road_nothing", "frozen")]
# The package each of these rows needs, besides this library.
ROAD_NEEDS = {("road_picologging", "accepted"): "picologging", ("road_logxide", "accepted"): "logxide",
              ("road_native", "frozen"): "freezegun", ("road_nothing", "frozen"): "freezegun"}
# Counted by callgrind too (logxide's call is too slow for it).
ROAD_COUNTED = [(c, mode) for c, mode in ROAD if c != "road_logxide"]
# A record to the log file alone, and to a JSON file beside it: (contender, mode).
JSON = [(LIBRARY, "accepted"), (LIBRARY, "json_file")]
LINE = re.compile(
    rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| bench \| (INFO|info) \| [0-9a-z]*\n")


class Settings:
    def __init__(self, smoke):
        self.smoke = smoke
        # Each contender of a comparison runs in `passes` processes, taking
        # turns with the others, of `rounds` rounds each: a burst of load on
        # a shared machine then falls on all of them alike.
        self.passes = 1 if smoke else 3
        self.rounds = 3
        self.round_seconds = 0.03
        self.count = 200 if smoke else None  # None: calibrated per contender
        self.max_round_bytes = 16 << 20
        self.lengths = [60, 65536] if smoke else [10, 60, 100, 1024, 4096, 16384, 65536]
        # Contenders of the message-length and shared-file scenarios.
        self.others = ([LIBRARY, "floor_limit"] if smoke
                       else [LIBRARY, "floor_limit", "floor_write", "logging"])
        # (contender, mode, message bytes) counted under callgrind.
        self.callgrind = [] if smoke else [
            (LIBRARY, "dropped_threshold", 60), (LIBRARY, "dropped_log_rank", 60),
            ("floor_call", "accepted", 60),
            *[(c, "accepted", n) for n in (60, 1024, 4096, 16384) for c in (LIBRARY, "floor_limit")],
            *[(c, mode, 60) for c, mode in STDLIB],
            (LIBRARY, "json_file", 60),
        ]
        self.alive = [0, 100] if smoke else [0, 100, 10000]
        self.memory_records = 10_000 if smoke else 10_000_000


def job_env(unbuffered, floor_dir):
    """The environment of a worker: no buffering, launcher or path settings leak in."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/tmp"),
        "LANG": "C.UTF-8",
        "PYTHONHASHSEED": "0",
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONPATH": str(floor_dir),
    }
    # The time zone, and a sanitizer runtime that a sanitized build needs
    # loaded first, are kept.
    for name in ("TZ", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    return env


class Runner:
    def __init__(self, settings, work, floor_dir):
        self.s = settings
        self.work = Path(work)
        self.tmp = Path(tempfile.mkdtemp(prefix="run-", dir=self.work))
        self.floor_dir = floor_dir
        self.serial = 0

    def _paths(self):
        self.serial += 1
        base = self.tmp / f"job{self.serial}"
        return base.with_suffix(".json"), base.with_suffix(".out"), base.with_suffix(".log")

    def job(self, contender, mode, msg_bytes=60, ascii=True, **extra):
        job = {
            "contender": contender, "mode": mode, "msg_bytes": msg_bytes, "ascii": ascii,
            "rounds": self.s.rounds, "round_seconds": self.s.round_seconds,
            "max_round_bytes": self.s.max_round_bytes, "count": self.s.count,
        }
        job.update(extra)
        return job

    def start(self, job, console="devnull", unbuffered=False, log_file=None, pin=True):
        """Starts one worker; returns a handle for finish(). A pinned worker
        runs on the one CPU that every pinned worker shares, so that no
        contender's rounds depend on which core the scheduler gave it or
        moved it to in the middle of a round."""
        job_path, result_path, file_path = self._paths()
        job.setdefault("file", str(log_file or file_path))
        job_path.write_text(json.dumps(job))
        stderr = tempfile.TemporaryFile(dir=self.tmp)
        console_path = None
        if console == "devnull":
            out = subprocess.DEVNULL
        elif console == "file":
            console_path = result_path.with_suffix(".console")
            out = open(console_path, "wb")
        else:
            out = subprocess.PIPE
        proc = subprocess.Popen(
            [sys.executable, str(HERE / "worker.py"), str(job_path), str(result_path)],
            stdin=subprocess.DEVNULL, stdout=out, stderr=stderr,
            env=job_env(unbuffered, self.floor_dir), cwd=self.tmp,
            preexec_fn=(lambda: os.sched_setaffinity(0, {WORKER_CPU})) if pin else None,
        )
        if console == "file":
            out.close()
        return proc, stderr, result_path, console_path, job

    def finish(self, handle):
        proc, stderr, result_path, console_path, job = handle
        if proc.stdout is not None:
            while proc.stdout.read(1 << 16):
                pass
        proc.wait()
        stderr.seek(0)
        err = stderr.read().decode(errors="replace").strip()
        stderr.close()
        if console_path is not None:
            console_path.unlink(missing_ok=True)
        if proc.returncode != 0 or not result_path.exists():
            last = err.splitlines()[-1] if err else f"exit {proc.returncode}"
            return {"error": last, "stderr": err}
        result = json.loads(result_path.read_text())
        if err:
            result["stderr"] = err
        return result

    def run(self, job, console="devnull", unbuffered=False):
        result = self.finish(self.start(job, console, unbuffered))
        written = Path(job["file"])
        if written.parent == self.tmp:  # never a device such as /dev/null
            written.unlink(missing_ok=True)
        return result

    def compare(self, runs):
        """{key: (job, console, unbuffered)} run in turns; the rounds pooled per key."""
        pooled = {}
        for _ in range(self.s.passes):
            for key, (job, console, unbuffered) in runs.items():
                result = self.run(dict(job), console, unbuffered)
                if "error" in result or "error" in pooled.get(key, {}):
                    pooled.setdefault(key, result)
                    continue
                merged = pooled.setdefault(key, {**result, "ns": []})
                merged["ns"] += result["ns"]
        return pooled

    def processes(self, contender, count):
        """`count` processes appending to one file at once; checks every line."""
        shared = self.tmp / f"shared-{contender}.log"
        handles = [
            self.start(self.job(contender, "accepted", count=self.s.count, rounds=5,
                                round_seconds=0.1), log_file=shared, pin=False)
            for _ in range(count)
        ]
        results = [self.finish(h) for h in handles]
        errors = [r["error"] for r in results if "error" in r]
        if errors:
            shared.unlink(missing_ok=True)
            return {"error": errors[0]}
        expected = sum(r["written"] for r in results)
        lines = bad = 0
        with open(shared, "rb") as f:
            for line in f:
                lines += 1
                bad += LINE.fullmatch(line) is None
        shared.unlink()
        return {"ns": [statistics.median(r["ns"]) for r in results],
                "cpu_ns": [statistics.median(r["cpu_ns"]) for r in results],
                "lines": lines, "expected": expected, "bad": bad,
                "version": results[0].get("version", "")}

    def shared_file(self, contender, count=4):
        """The shared-file run beside one process alone, in turns; a pass of
        either pools its processes' medians."""
        pooled = {}
        for _ in range(self.s.passes):
            for key, n in (("single", 1), ("shared", count)):
                result = self.processes(contender, n)
                if "error" in result or "error" in pooled.get(key, {}):
                    pooled.setdefault(key, result)
                    continue
                merged = pooled.setdefault(key, {**result, "ns": [], "cpu_ns": [],
                                                 "lines": 0, "expected": 0, "bad": 0})
                for field in ("ns", "cpu_ns", "lines", "expected", "bad"):
                    merged[field] += result[field]
        return pooled

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def install_peers(work):
    """name -> None when importable, else the reason it is absent."""
    status = {}
    logs = Path(work) / "peers"
    logs.mkdir(parents=True, exist_ok=True)
    for name in PEERS:
        if _importable(name):
            status[name] = None
            continue
        failed = logs / f"{name}.failed"
        if failed.exists() and not os.environ.get("BENCH_RETRY_PEERS"):
            status[name] = failed.read_text().strip()
            continue
        print(f"bench: installing {name}", flush=True)
        proc = subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", name],
            capture_output=True, text=True, timeout=1200,
        )
        if proc.returncode == 0 and _importable(name):
            failed.unlink(missing_ok=True)
            status[name] = None
        else:
            text = (proc.stderr or proc.stdout or "import failed after install").strip()
            (logs / f"{name}.log").write_text(text + "\n")
            failed.write_text(_summary(text) + "\n")
            status[name] = failed.read_text().strip()
    return status


def _importable(name):
    proc = subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True)
    return proc.returncode == 0


def _summary(text):
    """The telling line of a pip failure."""
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    for key in ("error:", "Error", "ERROR"):
        hits = [l for l in lines if key in l and "note:" not in l]
        if hits:
            return hits[0][:300]
    return (lines[-1] if lines else "install failed")[:300]


def measure_stdlib(runner):
    """logging.getLogger(name).info(format, args) with each kind of handler."""
    print("bench: records of the logging module", flush=True)
    return runner.compare({f"{c}|{mode}": (runner.job(c, mode), "devnull", False)
                           for c, mode in STDLIB})


def measure_road(runner, available):
    """The training loop's logging call on the native road and its rivals; a
    row whose package (a peer, freezegun) is not installed is reported with
    the reason."""
    print("bench: the native road of logging.Logger", flush=True)
    absent = {case: available[p] for case, p in ROAD_NEEDS.items() if available.get(p) is not None}
    res = runner.compare({f"{c}|{mode}": (runner.job(c, mode), "devnull", False)
                          for c, mode in ROAD if (c, mode) not in absent})
    res.update({"|".join(case): {"error": reason} for case, reason in absent.items()})
    return res


def road_available(available):
    """`available` with the packages of the road's rows that are not peers:
    None where importable, else the reason."""
    return {**{p: None if _importable(p) else "not installed" for p in ROAD_NEEDS.values()},
            **available}


def road_cases(available):
    return [(c, mode, 60) for c, mode in ROAD_COUNTED
            if available.get(ROAD_NEEDS.get((c, mode), "")) is None]


def measure_json(runner):
    """CppLogger.log to the log file alone, and to a JSON file beside it."""
    print("bench: records also to a JSON file", flush=True)
    return runner.compare({mode: (runner.job(c, mode), "devnull", False) for c, mode in JSON})


def measure(settings, runner, available):
    """All scenarios; returns the raw results keyed by scenario."""
    main = [c for c in MAIN if available.get(c) is None]
    res = {"accepted": {}, "equal": {}, "dropped": {}, "rank_prefix": {}, "lengths": {},
           "alive": {}, "processes": {}, "memory": {}, "callgrind": {}}

    def note(label):
        print(f"bench: {label}", flush=True)

    for unbuffered in (False, True):
        for console in CONSOLES:
            key = f"{console}|{'set' if unbuffered else 'unset'}"
            note(f"accepted, console {key}")
            res["accepted"][key] = runner.compare(
                {c: (runner.job(c, "accepted"), console, unbuffered)
                 for c in [*main, "floor_limit", "floor_write"]})
    for console in CONSOLES:
        note(f"accepted, peers without a flush per record, console {console}")
        res["equal"][console] = runner.compare(
            {c: (runner.job(c, "accepted", buffering="equal"), console, False)
             for c in [*main, "floor_limit"]})
    note("dropped records, rank prefix")
    dropped = runner.compare({
        **{("threshold", c): (runner.job(c, "dropped_threshold"), "devnull", False) for c in main},
        ("log_rank", LIBRARY): (runner.job(LIBRARY, "dropped_log_rank"), "devnull", False),
        ("floor", "floor_call"): (runner.job("floor_call", "accepted"), "devnull", False),
    })
    res["floor_call"] = dropped.pop(("floor", "floor_call"))
    for (kind, contender), result in dropped.items():
        res["dropped"].setdefault(kind, {})[contender] = result
    res["rank_prefix"] = runner.compare({
        "without": (runner.job(LIBRARY, "accepted"), "devnull", False),
        "with": (runner.job(LIBRARY, "rank_prefix"), "devnull", False),
    })
    note("message lengths")
    for contender in settings.others:
        for ascii in (True, False):
            key = f"{contender}|{'ascii' if ascii else 'non-ascii'}"
            res["lengths"][key] = runner.compare(
                {str(n): (runner.job(contender, "accepted", n, ascii), "devnull", False)
                 for n in settings.lengths})
    note("loggers alive")
    res["alive"] = runner.compare(
        {str(alive): (runner.job(LIBRARY, "loggers_alive", alive=alive), "devnull", False)
         for alive in settings.alive})
    note("4 processes, one file")
    for contender in settings.others:
        res["processes"][contender] = runner.shared_file(contender)
    res["stdlib"] = measure_stdlib(runner)
    res["road"] = measure_road(runner, available)
    res["json_file"] = measure_json(runner)
    note("memory")
    res["memory"][LIBRARY] = runner.run(
        runner.job(LIBRARY, "memory", count=settings.memory_records, file="/dev/null"))
    if settings.callgrind:
        note("instructions per record under callgrind")
        res["callgrind"] = count_instructions(settings.callgrind + road_cases(available),
                                              runner.floor_dir)
    return res


def count_instructions(cases, floor_dir):
    """{"contender|mode|bytes": result} for each case of `cases`. The counts
    do not depend on the load, so two run at once, after the timed scenarios."""
    if shutil.which("valgrind") is None:
        return {"|".join(map(str, case)): {"error": "valgrind is not installed"} for case in cases}

    def one(case):
        contender, mode, msg_bytes = case
        try:
            count, _ = callgrind.per_record(floor_dir, contender, mode, msg_bytes,
                                            records=20000 if msg_bytes <= 100 else 2000)
        except subprocess.CalledProcessError as e:
            return {"error": f"valgrind exited {e.returncode}"}
        return {"instructions": count}

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return dict(zip(("|".join(map(str, case)) for case in cases), pool.map(one, cases)))


def only(scenario, settings, work, out):
    """One scenario of the logging module alone (stdlib, road or json):
    results.json and results.md in `out`."""
    out.mkdir(parents=True, exist_ok=True)
    started, load_before = time.time(), os.getloadavg()[0]
    runner = Runner(settings, work, work)  # these contenders need no floors
    available = road_available({})
    try:
        res = {"stdlib": lambda: {"stdlib": measure_stdlib(runner)},
               "road": lambda: {"road": measure_road(runner, available)},
               "json": lambda: {"json_file": measure_json(runner)}}[scenario]()
    finally:
        runner.close()
    if not settings.smoke:
        cases = {"stdlib": STDLIB, "json": JSON}
        res["callgrind"] = count_instructions(
            [(c, mode, 60) for c, mode in cases[scenario]] if scenario in cases
            else road_cases(available), work)
    meta = machine()
    meta.update(smoke=settings.smoke, rounds=settings.rounds * settings.passes,
                passes=settings.passes, load_before=load_before,
                seconds=round(time.time() - started, 1),
                argv=" ".join([Path(sys.executable).name, *sys.argv]),
                date=time.strftime("%Y-%m-%d %H:%M %Z"))
    data = {"meta": meta, "results": res}
    (out / "results.json").write_text(json.dumps(data, indent=1))
    (out / "results.md").write_text(report.only_markdown(scenario, data))
    print(f"bench: wrote {out / 'results.md'} in {meta['seconds']} s", flush=True)


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "cpu": cpu, "cores": os.cpu_count(), "system": platform.platform(),
        "python": sys.version.split()[0], "executable": sys.executable,
        "load": os.getloadavg()[0],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        default=os.environ.get("BENCH_SMOKE") == "1")
    parser.add_argument("--out", help="directory for results.md, results.png, results.json")
    parser.add_argument("--work", default=str(HERE / ".work"))
    parser.add_argument("--only", choices=["stdlib", "road", "json"],
                        help="run only this scenario (and its callgrind counts)")
    args = parser.parse_args()
    settings = Settings(args.smoke)
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    if args.only:
        only(args.only, settings, work, Path(args.out) if args.out else work / args.only)
        return
    out = Path(args.out) if args.out else (work / "smoke" if args.smoke else HERE / "results")
    out.mkdir(parents=True, exist_ok=True)

    started, load_before = time.time(), os.getloadavg()[0]
    if args.smoke:
        available = road_available({p: "not run in smoke mode" for p in PEERS})
    else:
        available = road_available(install_peers(work))
    nb_version, nb_cmake = floors.installed_nanobind()
    floor_toolchain = floors.package_toolchain()
    floor_dir = floors.build(work, nb_version, nb_cmake, toolchain=floor_toolchain)
    runner = Runner(settings, work, floor_dir)
    try:
        res = measure(settings, runner, available)
    finally:
        runner.close()
    meta = machine()
    meta.update(
        smoke=args.smoke, nanobind=nb_version, floor_toolchain=floor_toolchain,
        rounds=settings.rounds * settings.passes,
        passes=settings.passes, load_before=load_before,
        round_seconds=settings.round_seconds, fixed_count=settings.count,
        seconds=round(time.time() - started, 1),
        command=("make bench-smoke" if args.smoke else "make bench"),
        argv=" ".join([Path(sys.executable).name, *sys.argv]),
        date=time.strftime("%Y-%m-%d %H:%M %Z"), peers={p: available[p] for p in PEERS},
    )
    data = {"meta": meta, "results": res}
    (out / "results.json").write_text(json.dumps(data, indent=1))
    report.write(data, out)
    print(f"bench: wrote {out / 'results.md'} in {meta['seconds']} s", flush=True)


if __name__ == "__main__":
    main()
