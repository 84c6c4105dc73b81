"""Real launchers for tests: mpirun, MPICH's mpiexec and srun on this machine,
and a local SLURM.

`mpirun(n, argv, env=...)` runs argv as n ranks of Open MPI's launcher, set up
by scripts/mpirun-local to run as root with more ranks than cores.
`mpiexec_mpich(n, argv, env=...)` does the same with MPICH's, through
scripts/mpiexec-mpich-local.
`slurm_up()` and `slurm_down()` start and stop a single-node SLURM through
scripts/slurm-up and scripts/slurm-down; `srun(n, argv, env=...)` runs argv
as n tasks on it.
Both return the CompletedProcess with bytes, like conftest.run_python.

A runtime preloaded for the module under test (the sanitizer run's ASan)
reaches the ranks alone: the launchers, their daemons and helpers run
without it. A launcher that forks its ranks from a process with threads
deadlocks with it now and then, in the child, on the runtime's allocator
lock that another thread held at the fork (slurmstepd did, once in tens of
jobs).
"""

import os
import subprocess
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
SLURM_CONF = "/run/slurm-local/slurm.conf"


PRELOAD = "LD_PRELOAD"


def without_preload(env):
    return {k: v for k, v in env.items() if k != PRELOAD}


def _run(launcher, argv, env, timeout):
    """Runs `launcher + argv` with the preload, if any, given to argv alone."""
    if env.get(PRELOAD):
        argv = ["env", f"{PRELOAD}={env[PRELOAD]}", *argv]
    return subprocess.run(
        [*launcher, *argv], env=without_preload(env), stdin=subprocess.DEVNULL,
        capture_output=True, timeout=timeout,
    )


def mpirun(n, argv, *, env, timeout=120):
    return _run([str(SCRIPTS / "mpirun-local"), "-np", str(n)], argv, env, timeout)


def mpiexec_mpich(n, argv, *, env, timeout=120):
    return _run([str(SCRIPTS / "mpiexec-mpich-local"), "-n", str(n)], argv, env, timeout)


def srun(n, argv, *, env, timeout=120):
    # --immediate: fail at once rather than queue when the node is busy.
    return _run(["srun", "-n", str(n), "--immediate=30"], argv,
                {**env, "SLURM_CONF": SLURM_CONF}, timeout)


class LauncherError(RuntimeError):
    pass


def _script(name, timeout):
    proc = subprocess.run([str(SCRIPTS / name)], env=without_preload(os.environ),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        raise LauncherError(f"scripts/{name} failed with exit {proc.returncode}\n"
                            f"--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}")
    return proc.stdout


def slurm_up():
    """Starts a single-node SLURM on localhost; True if this call started it.

    Raises LauncherError with the daemons' logs if it cannot come up. A cluster
    that was up already (another session's) is used as it is, and whoever
    started it stops it.
    """
    return "already running" not in _script("slurm-up", timeout=300)


def slurm_down():
    _script("slurm-down", timeout=120)
