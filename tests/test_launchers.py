"""Rank resolution under the real launchers: Open MPI's mpirun, MPICH's mpiexec
and SLURM's srun.

Each rank of a 4-process job logs through loggers that detect their rank and
world size (given -1, and given no rank arguments at all), once per launcher
name, and through two loggers restricted to rank 0: one with the prefix, one
without. A prefix must carry the values the launcher gave that process.
"""

import re
import sys

import pytest

import launchers
from conftest import clean_env

pytestmark = pytest.mark.system

WORLD = 4

# Each rank reports what the launcher set, next to the prefix the logger resolved.
PROGRAM = """
import os, sys, zodaroridiz
rank_variable, size_variable, *names = sys.argv[1:]
seen = os.environ[rank_variable] + "/" + os.environ[size_variable]
record = f"launcher set {seen}\\n"
for name in names:
    zodaroridiz.CppLogger(name, use_rank=True, rank=-1, world_size=-1,
                          auto_detect_env=name).log(record, 20)
    zodaroridiz.CppLogger(name + "-defaults", use_rank=True,
                          auto_detect_env=name).log(record, 20)
zodaroridiz.CppLogger("only-rank-0", use_rank=True, rank=-1, world_size=-1,
                      auto_detect_env=names[0], log_rank=0).log(record, 20)
zodaroridiz.CppLogger("one-writer", rank=-1, world_size=-1,
                      auto_detect_env=names[0], log_rank=0).log(record, 20)
"""

LINE = re.compile(
    rb"(?:\[(\d+)/(\d+)\] )?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (\S+) \| INFO \| "
    rb"launcher set (\d+)/(\d+)"
)
UNPREFIXED = {"one-writer"}


@pytest.fixture(scope="session")
def slurm_cluster():
    # No skip when the cluster cannot start: the srun cases fail with the
    # scripts' output and the daemons' logs.
    try:
        started = launchers.slurm_up()
    except launchers.LauncherError as e:
        pytest.fail(f"no single-node SLURM: {e}", pytrace=False)
    yield
    if started:
        launchers.slurm_down()


@pytest.mark.parametrize(
    "run_job, rank_variable, size_variable, name, fixtures",
    [
        (launchers.mpirun, "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "mpirun", []),
        (launchers.mpiexec_mpich, "PMI_RANK", "PMI_SIZE", "mpich", []),
        (launchers.srun, "SLURM_PROCID", "SLURM_NTASKS", "slurm", ["slurm_cluster"]),
    ],
    ids=["mpirun", "mpiexec.mpich", "srun"],
)
def test_every_rank_resolves_what_its_launcher_set(
    request, run_job, rank_variable, size_variable, name, fixtures
):
    for fixture in fixtures:
        request.getfixturevalue(fixture)
    proc = run_job(
        WORLD,
        [sys.executable, "-c", PROGRAM, rank_variable, size_variable, name, "all"],
        env=clean_env(),
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")

    lines = proc.stdout.splitlines()
    parsed = [LINE.fullmatch(line) for line in lines]
    assert all(parsed), lines  # every line is a whole record
    by_logger = {}
    for m in parsed:
        rank, size, logger, env_rank, env_size = m.groups()
        logger = logger.decode()
        assert (rank is None) == (logger in UNPREFIXED), m[0]
        if rank is not None:
            assert (rank, size) == (env_rank, env_size), m[0]
        assert int(env_size) == WORLD, m[0]
        by_logger.setdefault(logger, []).append(int(env_rank))
    every_rank = list(range(WORLD))
    assert {k: sorted(v) for k, v in by_logger.items()} == {
        name: every_rank, f"{name}-defaults": every_rank,
        "all": every_rank, "all-defaults": every_rank,
        "only-rank-0": [0], "one-writer": [0],
    }
