"""Rank resolution under the real launchers: Open MPI's mpirun, MPICH's mpiexec
and SLURM's srun.

Each rank of a 4-process job logs through loggers that detect their rank and
world size (given -1, and given no rank arguments at all), once per launcher
name, and through two loggers restricted to rank 0: one with the prefix, one
without. A prefix must carry the values the launcher gave that process.
Then each rank writes files named by its rank and by its local rank, and
every file must hold exactly its own rank's records. Under mpirun, a
reconfigure that only raises the threshold keeps each rank its rank.
"""

import ast
import os
import re
import socket
import sys

import pytest

import launchers
from conftest import clean_env
from test_reconfigure import SCENARIO, scenario_lines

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


# (job runner, rank, world-size and local-rank variables, launcher name, fixtures)
LAUNCHERS = pytest.mark.parametrize(
    "run_job, rank_variable, size_variable, local_variable, name, fixtures",
    [
        (launchers.mpirun, "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE",
         "OMPI_COMM_WORLD_LOCAL_RANK", "mpirun", []),
        (launchers.mpiexec_mpich, "PMI_RANK", "PMI_SIZE", "MPI_LOCALRANKID", "mpich", []),
        (launchers.srun, "SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID", "slurm",
         ["slurm_cluster"]),
    ],
    ids=["mpirun", "mpiexec.mpich", "srun"],
)


@LAUNCHERS
def test_every_rank_resolves_what_its_launcher_set(
    request, run_job, rank_variable, size_variable, local_variable, name, fixtures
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


# Each rank writes RECORDS records through a logger on a {rank}-named file, the
# same records through one on a {local_rank}-named file, and one record per
# call to a {rank}-named new_file; every record names the values the launcher
# set for that process.
RECORDS = 500
PER_RANK_FILES = """
import os, sys, zodaroridiz
folder, name, rank_variable, local_variable, count = sys.argv[1:]
seen = f"{os.environ[rank_variable]} {os.environ[local_variable]}"
by_rank = zodaroridiz.CppLogger(
    "by-rank", folder + "/{host}/train.{rank}of{world_size}.log", auto_detect_env=name)
by_local = zodaroridiz.CppLogger(
    "by-local", folder + "/{host}/local.{local_rank}.log", "w", auto_detect_env=name)
for i in range(int(count)):
    by_rank.log(f"{seen} {i}\\n", 20)
    by_local.log(f"{seen} {i}\\n", 20)
    by_rank.log(f"{seen} {i}\\n", 20, new_file=folder + "/{host}/extra.{rank}.log")
"""
RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (\S+) \| INFO \| (\d+) (\d+) (\d+)")


@LAUNCHERS
def test_every_rank_writes_only_its_own_files(
    request, tmp_path, run_job, rank_variable, size_variable, local_variable, name, fixtures
):
    for fixture in fixtures:
        request.getfixturevalue(fixture)
    proc = run_job(
        WORLD,
        [sys.executable, "-c", PER_RANK_FILES, str(tmp_path), name, rank_variable,
         local_variable, str(RECORDS)],
        env=clean_env(),
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    host = tmp_path / socket.gethostname().split(".")[0]
    assert [p.name for p in tmp_path.iterdir()] == [host.name]
    files = {p.name: p.read_text() for p in host.iterdir()}
    # On one node the local rank is the rank.
    assert sorted(files) == sorted(
        f"{kind}.{rank}.log" for rank in range(WORLD) for kind in ("extra", "local")) + sorted(
        f"train.{rank}of{WORLD}.log" for rank in range(WORLD))
    every_record = list(range(RECORDS))
    for file_name, text in files.items():
        kind, number = file_name.split(".")[:2]
        number = int(number.split("of")[0])
        records = [RECORD.fullmatch(line) for line in text.splitlines()]
        assert all(records), file_name  # every line whole
        logger = "by-local" if kind == "local" else "by-rank"
        # The launcher's own variable names the file: the rank, or the local rank.
        key = 3 if kind == "local" else 2
        assert {(m[1], int(m[key])) for m in records} == {(logger, number)}, file_name
        assert [int(m[4]) for m in records] == every_record, file_name


def test_reconfigure_of_the_threshold_under_mpirun():
    proc = launchers.mpirun(WORLD, [sys.executable, "-c", SCENARIO, "mpirun"],
                            env=clean_env())
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    # The ranks' lines arrive interleaved; each must be one of the expected.
    expected = [p for rank in range(WORLD) for p in scenario_lines(rank)]
    lines = proc.stdout.splitlines()
    assert sorted(next(i for i, p in enumerate(expected) if re.fullmatch(p, line))
                  for line in lines) == list(range(len(expected))), lines


# Each rank names the processes above it, up to the test's, and whether each
# has the preloaded runtime mapped.
ANCESTORS = """
import os, sys
runtime, stop = sys.argv[1], int(sys.argv[2])
pid, chain = os.getpid(), []
while pid not in (stop, 0, 1):
    with open(f"/proc/{pid}/comm") as comm, open(f"/proc/{pid}/maps") as maps:
        chain.append((comm.read().strip(), runtime in maps.read()))
    with open(f"/proc/{pid}/stat") as stat:
        pid = int(stat.read().rsplit(")", 1)[1].split()[1])
print(chain)
"""


@pytest.mark.skipif("libasan" not in os.environ.get("LD_PRELOAD", ""),
                    reason="only the sanitizer run preloads a runtime")
@LAUNCHERS
def test_the_preloaded_runtime_reaches_the_ranks_alone(
    request, run_job, rank_variable, size_variable, local_variable, name, fixtures
):
    # A launcher or daemon that forks its ranks while it has threads can
    # deadlock in the runtime's allocator in the child.
    for fixture in fixtures:
        request.getfixturevalue(fixture)
    proc = run_job(WORLD, [sys.executable, "-c", ANCESTORS, "libasan", str(os.getpid())],
                   env=clean_env())
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    chains = [ast.literal_eval(line) for line in proc.stdout.decode().splitlines()]
    assert len(chains) == WORLD, chains
    for (rank, *launcher) in chains:
        assert rank[1] and len(launcher) >= 1 and not any(m for _, m in launcher), chains
