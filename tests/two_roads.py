"""One program, run on both roads of the logging module, and what tells them apart.

A program imports this module (from the tests' directory, put on its path by
the test) and calls `capture()` where it would call `zodaroridiz.capture`;
the road comes from the environment:

- "native": the program as it is, after `capture` (the native methods);
- "logging": `restore_logging()` right after `capture`, so every call takes
  the logging module's own methods, through the same handlers;
- "documented": the logging module's road with the root's `Handler` turned
  into a subclass that adds nothing, which `Handler` serves through the
  methods the logging module documents (`filter`, `format`, `emit`): the
  reference for what an exact `Handler` does with a patched `getMessage`,
  `Formatter.format` or `filter`.

Every program writes to the console, text.log and records.jsonl in its
working directory; the test compares those, standard error and the exit
status across roads after masking time stamps and pids only. Programs report
what they see on standard error: the console is file descriptor 1, which the
logger writes itself, so a print to sys.stdout would land among its records
in an order that depends on buffering.
"""

import difflib
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

ROADS = ("native", "logging")
FILES = ("text.log", "records.jsonl")

STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
JSON_TIME = rb'"time":"[^"]*"'
JSON_PID = rb'"pid":\d+'
# nanobind's report at exit of objects still alive, which lists them in the
# order of its hash table.
LEAKS = b"nanobind: leaked"

TESTS = Path(__file__).resolve().parent


def road_env():
    """The programs' environment: UTC, so that a fixed clock's stamps are
    known; under the sanitizer run, Python objects in malloc's memory, so
    that ASan sees a freed list or dict that a road still reads."""
    from conftest import clean_env

    under_asan = "libasan" in os.environ.get("LD_PRELOAD", "")
    return clean_env(TZ="UTC", **({"PYTHONMALLOC": "malloc"} if under_asan else {}))


def capture(level=10, **kwargs):
    """zodaroridiz.capture on this run's road: returns (CppLogger, Handler)."""
    import logging
    import zodaroridiz

    log = zodaroridiz.CppLogger("c", "text.log", level=10, json_file="records.jsonl")
    handler = zodaroridiz.capture(log, level=level, **kwargs)
    road = os.environ["ROAD"]
    if road != "native":
        zodaroridiz.restore_logging()
    if road == "documented":
        handler.__class__ = type("Handler", (zodaroridiz.Handler,), {})
    assert logging.root.handlers == [handler]
    return log, handler


def run_road(program, road, workdir, *, env, files=FILES, args=(), timeout=120):
    """Runs `program` (a file) with `args` on `road` in `workdir`; returns
    its outputs by name: exit, stdout, stderr and `files`."""
    workdir.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(
        [sys.executable, str(program), *args], cwd=workdir, env={**env, "ROAD": road},
        stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    out = {"exit": b"%d" % proc.returncode, "stdout": proc.stdout, "stderr": proc.stderr}
    for name in files:
        path = workdir / name
        out[name] = path.read_bytes() if path.exists() else b"<no file>"
    return out


def masked(data, *, stamps=True, sort=False):
    """`data` with what differs from run to run replaced: time stamps (unless
    the program fixes the clock), the JSON pid and nanobind's leak report
    (whose presence the caller checks); with `sort`, its lines in order
    (threads whose order nothing fixes)."""
    if stamps:
        data = re.sub(STAMP, b"<stamp>", data)
        data = re.sub(JSON_TIME, b'"time":"<stamp>"', data)
    data = re.sub(JSON_PID, b'"pid":<pid>', data)
    if LEAKS in data:
        data = data[:data.find(LEAKS)] + b"<nanobind's leak report>"
    if sort:
        data = b"\n".join(sorted(data.split(b"\n")))
    return data


def differences(outs, **mask):
    """A readable diff of every output in which a road differs from the
    logging module's road; empty when all agree."""
    reference = outs["logging"]
    report = []
    for road, out in outs.items():
        if road == "logging":
            continue
        for name, data in out.items():
            want, got = (masked(x[name], **mask) for x in (reference, out))
            if want != got:
                diff = difflib.unified_diff(
                    want.decode(errors="replace").splitlines(),
                    got.decode(errors="replace").splitlines(),
                    f"logging/{name}", f"{road}/{name}", lineterm="", n=2)
                report.append("\n".join(list(diff)[:80]))
    return "\n".join(report)


def leak_reports(outs):
    """The start of nanobind's leak report of each road that printed one."""
    return {road: out["stderr"][out["stderr"].find(LEAKS):][:300]
            for road, out in outs.items() if LEAKS in out["stderr"]}


def program_file(directory, code):
    """`code`, dedented, as a program that finds this module."""
    path = directory / "prog.py"
    path.write_text(f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n"
                    + textwrap.dedent(code))
    return path
