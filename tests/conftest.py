"""Shared helpers: run Python code in a fresh interpreter with a known environment.

The logger writes to file descriptor 1 itself, so its console output is read
from a subprocess (or with capfd), never from sys.stdout. Subprocesses get an
explicit environment: PYTHONUNBUFFERED and launcher variables of the machine
would otherwise change what they do.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest
from packaging.tags import sys_tags

# Variables that the logger or the interpreter's buffering react to; no test
# inherits them from the machine.
_SCRUBBED = {
    "PYTHONUNBUFFERED",
    "HOROVOD_RANK", "HOROVOD_SIZE",
    "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE",
    "RANK", "WORLD_SIZE",
    "SLURM_PROCID", "SLURM_NTASKS",
    "NCCL_RANK", "NCCL_WORLD_SIZE",
    "PMI_RANK", "PMI_SIZE",
    "MV2_COMM_WORLD_RANK", "MV2_COMM_WORLD_SIZE",
    "JSM_NAMESPACE_RANK", "JSM_NAMESPACE_SIZE",
    "FLUX_TASK_RANK", "FLUX_JOB_SIZE",
    "HOROVOD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "LOCAL_RANK", "SLURM_LOCALID",
    "MPI_LOCALRANKID", "MV2_COMM_WORLD_LOCAL_RANK", "JSM_NAMESPACE_LOCAL_RANK",
    "FLUX_TASK_LOCAL_ID",
}


# Tests that fix the clock with libfaketime. Under the sanitizer run the ASan
# runtime is preloaded into every interpreter, and a process with both
# preloaded hangs at start-up, so there they are skipped.
needs_faketime = pytest.mark.skipif(
    shutil.which("faketime") is None
    or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs faketime, which cannot run beside a preloaded ASan runtime",
)


# A free-threaded interpreter has no stable ABI (3.13, 3.14): the module is
# built for that version alone, and its file is named by the version's suffix.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
MODULE_FILE = "zodaroridiz" + (sysconfig.get_config_var("EXT_SUFFIX") if FREE_THREADED
                               else ".abi3.so")
# nanobind's leak checker, which reports instances alive at the end, is off
# on a free-threaded build.
LEAKS_REPORTED = not FREE_THREADED
# Without the GIL (a free-threaded build run with PYTHON_GIL=0) capture()
# installs no native Logger methods: the logging module's road is taken.
NATIVE_ROAD = getattr(sys, "_is_gil_enabled", lambda: True)()
needs_native_road = pytest.mark.skipif(
    not NATIVE_ROAD, reason="without the GIL capture() takes no native road")


def wheel_for_this_python(wheels):
    """The one of `wheels` that pip would install into this interpreter, or None."""
    supported = {str(tag) for tag in sys_tags()}
    fitting = [w for w in wheels if supported.intersection(wheel_tag_triples(w))]
    assert len(fitting) <= 1, fitting
    return fitting[0] if fitting else None


def wheel_tag_triples(wheel):
    """The python-abi-platform tags a wheel's file name stands for."""
    _, _, python, abi, platforms = wheel.name.removesuffix(".whl").split("-")
    return {f"{p}-{a}-{m}" for p in python.split(".") for a in abi.split(".")
            for m in platforms.split(".")}


# nanobind's report of objects alive at exit, off in a user's program, is on
# for the suite and the programs it starts: an object that a fault of the
# binding keeps alive is reported, and a test that expects an empty standard
# error fails on it. Set before a test module imports the package.
LEAK_WARNINGS = "ZODARORIDIZ_LEAK_WARNINGS"
os.environ[LEAK_WARNINGS] = "1"


def clean_env(*, leak_warnings=True, **extra):
    """The machine's environment without buffering and launcher variables, plus `extra`;
    without nanobind's leak report, as a user's program runs, unless `leak_warnings`."""
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
    if not leak_warnings:
        env.pop(LEAK_WARNINGS, None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_python(code, *, env=None, cwd=None, timeout=120, check=True, args=()):
    """Run `code` (dedented) in a new interpreter; returns the CompletedProcess with bytes."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=clean_env() if env is None else env,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"exit {proc.returncode}\n--- stdout\n{proc.stdout!r}\n--- stderr\n"
            f"{proc.stderr.decode(errors='replace')}"
        )
    return proc


@pytest.fixture
def run():
    return run_python


@pytest.fixture
def console(capfdbinary):
    """Returns a reader of what this process's loggers wrote to file descriptor 1.

    Each read hands the records still pending in the process-wide console block
    to the descriptor first (any logger's flush does that), then returns and
    forgets the bytes written since the previous read.
    """
    import zodaroridiz

    def read():
        zodaroridiz.CppLogger("").flush()
        return capfdbinary.readouterr().out

    read()  # records left pending by earlier tests are not this test's
    return read


# Fixtures that build a distribution, make a fresh venv or read the release
# wheel of dist/: a test that asks for any of them is a `release` test, so
# that `make check` leaves it out wherever it lives.
RELEASE_FIXTURES = {"dists", "release_wheel", "wheel", "fresh_python", "bare_python"}

# Set by a run on a machine without the launchers and the root set-up that
# `system` tests need (the Debian unstable root of `make test`): its text is
# the reason those tests are skipped.
NO_SYSTEM = os.environ.get("ZODARORIDIZ_NO_SYSTEM_TESTS", "")


def pytest_itemcollected(item):
    if RELEASE_FIXTURES.intersection(getattr(item, "fixturenames", ())):
        item.add_marker(pytest.mark.release)
    if NO_SYSTEM and item.get_closest_marker("system"):
        item.add_marker(pytest.mark.skip(reason=NO_SYSTEM))
