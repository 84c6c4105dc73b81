"""Rank, world size and local rank from the arguments or from a launcher's
environment.

Every case runs in a fresh interpreter with exactly the launcher variables it
names, and resolves twice: at construction and in reconfigure of a logger that
holds rank 42 of 43. The resolved values are read back from the rank prefix of
a logged line, which must agree with the logger's attributes, the local rank
from the name of a file that the logger opened.
"""

import re

import pytest

from conftest import clean_env, run_python

INVALID = ("ValueError", "invalid stoi argument")
OUT_OF_RANGE = ("IndexError", "stoi argument out of range")
INT32_MAX, INT32_MIN = 2**31 - 1, -(2**31)

# Every launcher's pair set, each to its own values ("torchrun" and "general"
# share RANK and WORLD_SIZE).
EVERY_PAIR = {
    "HOROVOD_RANK": 1, "HOROVOD_SIZE": 11,
    "OMPI_COMM_WORLD_RANK": 2, "OMPI_COMM_WORLD_SIZE": 12,
    "RANK": 3, "WORLD_SIZE": 13,
    "SLURM_PROCID": 4, "SLURM_NTASKS": 14,
    "NCCL_RANK": 5, "NCCL_WORLD_SIZE": 15,
    "PMI_RANK": 6, "PMI_SIZE": 16,
    "MV2_COMM_WORLD_RANK": 7, "MV2_COMM_WORLD_SIZE": 17,
    "JSM_NAMESPACE_RANK": 8, "JSM_NAMESPACE_SIZE": 18,
    "FLUX_TASK_RANK": 9, "FLUX_JOB_SIZE": 19,
}
# Each launcher name with what it reads from EVERY_PAIR.
EVERY_NAME = {
    "horovod": (1, 11), "mpirun": (2, 12), "torchrun": (3, 13), "slurm": (4, 14),
    "nccl": (5, 15), "general": (3, 13), "mpich": (6, 16), "mvapich": (7, 17),
    "jsrun": (8, 18), "flux": (9, 19),
}
LATER_ROWS = {k: v for k, v in EVERY_PAIR.items()
              if k.startswith(("PMI_", "MV2_", "JSM_", "FLUX_"))}
MPI_AND_TORCHRUN = {"OMPI_COMM_WORLD_RANK": 2, "OMPI_COMM_WORLD_SIZE": 12,
                    "RANK": 3, "WORLD_SIZE": 13}
# RANK without WORLD_SIZE: the "torchrun" and "general" rows are incomplete.
HALF_TORCHRUN_AND_SLURM = {"RANK": 3, "SLURM_PROCID": 4, "SLURM_NTASKS": 14}
BAD_HOROVOD_GOOD_MPI = {"HOROVOD_RANK": "abc", "HOROVOD_SIZE": 2,
                        "OMPI_COMM_WORLD_RANK": 2, "OMPI_COMM_WORLD_SIZE": 12}


def torchrun(rank_text, size_text="4"):
    return {"RANK": rank_text, "WORLD_SIZE": size_text}


# (rank, world_size, auto_detect_env, environment, expected (rank, world size) or error)
CASES = {
    # Both given: used as they are, the environment is not even read.
    "both given": (3, 8, "torchrun", torchrun("1", "2"), (3, 8)),
    "both given, bad env value": (3, 8, "torchrun", torchrun("abc"), (3, 8)),
    "both given, unknown name": (3, 8, "no-such-launcher", EVERY_PAIR, (3, 8)),
    "only -1 means not given": (-2, 0, "all", EVERY_PAIR, (-2, 0)),
    # Either -1: both come from the environment or the fallback.
    "rank -1, none": (-1, 8, "none", EVERY_PAIR, (0, 1)),
    "world size -1, given rank replaced": (5, -1, "slurm", {"SLURM_PROCID": 1, "SLURM_NTASKS": 16}, (1, 16)),
    "both -1, no variables": (-1, -1, "all", {}, (0, 1)),
    # A name reads its own row.
    **{f"name {name}": (-1, -1, name, EVERY_PAIR, expected)
       for name, expected in EVERY_NAME.items()},
    "name with its pair incomplete": (-1, -1, "slurm", {"SLURM_NTASKS": 4, **MPI_AND_TORCHRUN}, (0, 1)),
    "mpirun reads only Open MPI's pair": (-1, -1, "mpirun", LATER_ROWS, (0, 1)),
    "mpich with MVAPICH2's pair too": (-1, -1, "mpich", {"PMI_RANK": 6, "PMI_SIZE": 16, "MV2_COMM_WORLD_RANK": 7, "MV2_COMM_WORLD_SIZE": 17}, (6, 16)),
    # "all" and "" walk the rows in order; the first complete pair wins.
    "all: horovod first": (-1, -1, "all", EVERY_PAIR, (1, 11)),
    "empty: horovod first": (-1, -1, "", EVERY_PAIR, (1, 11)),
    "all: mpirun before torchrun": (-1, -1, "all", MPI_AND_TORCHRUN, (2, 12)),
    "all: incomplete pairs passed over": (-1, -1, "all", HALF_TORCHRUN_AND_SLURM, (4, 14)),
    "empty: incomplete pairs passed over": (-1, -1, "", HALF_TORCHRUN_AND_SLURM, (4, 14)),
    "all: size without rank passed over": (-1, -1, "all", {"OMPI_COMM_WORLD_SIZE": 9, "NCCL_RANK": 5, "NCCL_WORLD_SIZE": 15}, (5, 15)),
    "all: only HOROVOD_RANK": (-1, -1, "all", {"HOROVOD_RANK": 1}, (0, 1)),
    # The later rows come after every one of the first six, in their own order.
    "all: nccl before the later rows": (-1, -1, "all", {"NCCL_RANK": 5, "NCCL_WORLD_SIZE": 15, **LATER_ROWS}, (5, 15)),
    "all: general before mpich": (-1, -1, "all", {"RANK": 3, "WORLD_SIZE": 13, **LATER_ROWS}, (3, 13)),
    "all: slurm under MPICH's srun": (-1, -1, "all", {"SLURM_PROCID": 4, "SLURM_NTASKS": 14, "PMI_RANK": 6, "PMI_SIZE": 16}, (4, 14)),
    "all: mpich first of the later rows": (-1, -1, "all", LATER_ROWS, (6, 16)),
    "empty: mpich first of the later rows": (-1, -1, "", LATER_ROWS, (6, 16)),
    "all: mvapich before jsrun": (-1, -1, "all", {k: v for k, v in LATER_ROWS.items() if not k.startswith("PMI_")}, (7, 17)),
    "all: jsrun before flux": (-1, -1, "all", {"JSM_NAMESPACE_RANK": 8, "JSM_NAMESPACE_SIZE": 18, "FLUX_TASK_RANK": 9, "FLUX_JOB_SIZE": 19}, (8, 18)),
    "all: flux last": (-1, -1, "all", {"PMI_RANK": 6, "FLUX_TASK_RANK": 9, "FLUX_JOB_SIZE": 19}, (9, 19)),
    "all: bad pair ends the walk": (-1, -1, "all", BAD_HOROVOD_GOOD_MPI, INVALID),
    "all: bad later pair ends the walk": (-1, -1, "all", {"PMI_RANK": 1, "PMI_SIZE": "x", "FLUX_TASK_RANK": 9, "FLUX_JOB_SIZE": 19}, INVALID),
    "all: a later bad pair after an old row is never read": (-1, -1, "all", {"SLURM_PROCID": 4, "SLURM_NTASKS": 14, "PMI_RANK": "abc", "PMI_SIZE": 2}, (4, 14)),
    "empty: bad pair ends the walk": (-1, -1, "", BAD_HOROVOD_GOOD_MPI, INVALID),
    "all: a later bad pair is never read": (-1, -1, "all", {**MPI_AND_TORCHRUN, "RANK": "abc"}, (2, 12)),
    # Names match exactly: case, spaces and trailing bytes count.
    **{f"no row for {name!r}": (-1, -1, name, EVERY_PAIR, (0, 1))
       for name in ["ALL", "All", "Torchrun", "MPIRUN", " mpirun", "mpirun ", "torchrun\0", "none", "unknown",
                    "MPICH", "mvapich2", "flux "]},
    # Decimal conversion, through the torchrun pair.
    "empty text": (-1, -1, "torchrun", torchrun(""), INVALID),
    "white space only": (-1, -1, "torchrun", torchrun(" \t"), INVALID),
    "sign alone": (-1, -1, "torchrun", torchrun("-"), INVALID),
    "two signs": (-1, -1, "torchrun", torchrun("+-3"), INVALID),
    "letters only": (-1, -1, "torchrun", torchrun("abc"), INVALID),
    "no-break space is no white space": (-1, -1, "torchrun", torchrun("\u00a07"), INVALID),
    "white space, sign, trailing letters": (-1, -1, "torchrun", torchrun(" \t\n\v\f\r+7abc", "8"), (7, 8)),
    "hexadecimal prefix not recognised": (-1, -1, "torchrun", torchrun("0x10"), (0, 4)),
    "rank -1 as read": (-1, -1, "torchrun", torchrun("-1"), (-1, 4)),
    "leading zeros": (-1, -1, "torchrun", torchrun("0000000000000000000000012"), (12, 4)),
    "no validation of the values": (-1, -1, "torchrun", torchrun("9", "0"), (9, 0)),
    "32-bit limits": (-1, -1, "torchrun", torchrun(str(INT32_MIN), str(INT32_MAX)), (INT32_MIN, INT32_MAX)),
    "one above the maximum": (-1, -1, "torchrun", torchrun("0", str(INT32_MAX + 1)), OUT_OF_RANGE),
    "one below the minimum": (-1, -1, "torchrun", torchrun(str(INT32_MIN - 1)), OUT_OF_RANGE),
    "beyond 64 bits": (-1, -1, "torchrun", torchrun("99999999999999999999999"), OUT_OF_RANGE),
    "past the minimum by a digit": (-1, -1, "torchrun", torchrun("-21474836480"), OUT_OF_RANGE),
    "out of range before trailing letters": (-1, -1, "torchrun", torchrun("2147483648abc"), OUT_OF_RANGE),
    # Both texts bad: the world size is converted first.
    "bad rank, world size out of range": (-1, -1, "torchrun", torchrun("abc", str(INT32_MAX + 1)), OUT_OF_RANGE),
    "rank out of range, bad world size": (-1, -1, "torchrun", torchrun(str(INT32_MAX + 1), "abc"), INVALID),
}

# Rank arguments left out, or -1 without use_rank. Construction detects, and
# so does reconfigure when a launcher is named with the two left out or given
# as 0 and 1; otherwise reconfigure keeps the stored 42 or 43 for a value left
# out or -1.
# (keyword arguments, environment, expected at construction, in reconfigure)
DEFAULTS = (0, 1)
KEPT = (42, 43)
UNSET_CASES = {
    **{f"defaults, {name}, use_rank {use_rank}": (
        dict(use_rank=use_rank, auto_detect_env=name), EVERY_PAIR, expected, expected)
       for name, expected in EVERY_NAME.items() for use_rank in (True, False)},
    "defaults, all": (dict(auto_detect_env="all"), EVERY_PAIR, (1, 11), (1, 11)),
    "defaults, empty name": (dict(use_rank=True, auto_detect_env=""), LATER_ROWS, (6, 16), (6, 16)),
    "defaults given as 0 and 1": (dict(rank=0, world_size=1, auto_detect_env="slurm"), EVERY_PAIR, (4, 14), (4, 14)),
    "world size 1 given, rank left out": (dict(world_size=1, auto_detect_env="slurm"), EVERY_PAIR, (4, 14), (4, 14)),
    "defaults, none": (dict(use_rank=True, auto_detect_env="none"), EVERY_PAIR, DEFAULTS, KEPT),
    "defaults, nothing named": (dict(), EVERY_PAIR, DEFAULTS, KEPT),
    "defaults, launcher's pair not set": (dict(auto_detect_env="torchrun"), LATER_ROWS, DEFAULTS, DEFAULTS),
    "defaults, unknown name": (dict(auto_detect_env="Torchrun"), EVERY_PAIR, DEFAULTS, DEFAULTS),
    "defaults, bad value": (dict(auto_detect_env="torchrun"), torchrun("abc"), INVALID, INVALID),
    # Any other value is used as given.
    **{f"{values} given, use_rank {use_rank}": (
        dict(use_rank=use_rank, rank=values[0], world_size=values[1], auto_detect_env="torchrun"),
        EVERY_PAIR, values, values)
       for values in [(0, 4), (2, 1), (0, 0), (1, 1)] for use_rank in (True, False)},
    "rank given, world size left out": (dict(rank=5, auto_detect_env="torchrun"), EVERY_PAIR, (5, 1), (5, 43)),
    # -1 without use_rank.
    "both -1": (dict(rank=-1, world_size=-1, auto_detect_env="torchrun"), EVERY_PAIR, (3, 13), KEPT),
    "rank -1": (dict(rank=-1, auto_detect_env="slurm"), EVERY_PAIR, (4, 14), KEPT),
    "world size -1": (dict(rank=5, world_size=-1, auto_detect_env="mpich"), EVERY_PAIR, (6, 16), (5, 43)),
    "rank -1, none": (dict(rank=-1, auto_detect_env="none"), EVERY_PAIR, DEFAULTS, KEPT),
    "both -1, nothing named": (dict(rank=-1, world_size=-1), EVERY_PAIR, DEFAULTS, KEPT),
    "both -1, bad value": (dict(rank=-1, world_size=-1, auto_detect_env="torchrun"), torchrun("abc"), INVALID, KEPT),
    "rank -1, use_rank False given": (dict(use_rank=False, rank=-1, auto_detect_env="torchrun"), EVERY_PAIR, (3, 13), KEPT),
}

# Resolves at construction and in reconfigure of a logger that holds
# `before`; a program defines report(how, log) and failed(how, error), then
# runs this (formatted with args and before).
BOTH_WAYS = """
def construct():
    return CppLogger("t", **{args!r})

def reconfigure():
    log = CppLogger("t", **{before!r})
    log.reconfigure(**{args!r})
    return log

for how in (construct, reconfigure):
    try:
        log = how()
    except Exception as e:
        failed(how.__name__, e)
    else:
        report(how.__name__, log)
"""
HOLDS_42_OF_43 = dict(rank=42, world_size=43)

# Prints the line, which carries the rank and world size that the attributes
# hold, or the error.
RESOLVE = """
import os
from zodaroridiz import CppLogger

def report(how, log):
    log.log(f"{how} {log.rank}/{log.world_size}\\n", 20, True)
    log.flush()

def failed(how, e):
    os.write(1, f"{how} {type(e).__name__}: {e}\\n".encode())
"""


RESOLVED = re.compile(r"\[(-?\d+)/(-?\d+)\] \S+ \S+ \| t \| INFO \| (\w+) (-?\d+)/(-?\d+)")
RAISED = re.compile(r"(\w+) (\w+): (.*)")


def outcome(line):
    if m := RESOLVED.fullmatch(line):
        assert (m[1], m[2]) == (m[4], m[5]), line  # the prefix shows the attributes
        return m[3], (int(m[1]), int(m[2]))
    m = RAISED.fullmatch(line)
    assert m, line
    return m[1], (m[2], m[3])


def resolved(args, environment):
    proc = run_python(RESOLVE + BOTH_WAYS.format(args=args, before=HOLDS_42_OF_43),
                      env=clean_env(**environment))
    return [outcome(line) for line in proc.stdout.decode().splitlines()]


@pytest.mark.parametrize("rank, world_size, name, environment, expected",
                         CASES.values(), ids=CASES.keys())
def test_resolution(rank, world_size, name, environment, expected):
    args = dict(use_rank=True, rank=rank, world_size=world_size, auto_detect_env=name)
    assert resolved(args, environment) == [
        ("construct", expected), ("reconfigure", expected)]


@pytest.mark.parametrize("args, environment, at_construction, in_reconfigure",
                         UNSET_CASES.values(), ids=UNSET_CASES.keys())
def test_resolution_of_unset_values(args, environment, at_construction, in_reconfigure):
    assert resolved(args, environment) == [
        ("construct", at_construction), ("reconfigure", in_reconfigure)]


# log_rank compares with the detected rank, whatever use_rank says.
ONE_WRITER = """
from zodaroridiz import CppLogger
CppLogger("minus-one", rank=-1, world_size=-1, auto_detect_env="torchrun",
          log_rank=0).log("written\\n", 20)
CppLogger("defaults", auto_detect_env="torchrun", log_rank=0).log("written\\n", 20)
log = CppLogger("reconfigured", rank=7, world_size=9)
log.reconfigure(auto_detect_env="all", log_rank=0)
log.log("written\\n", 20)
"""


def test_log_rank_with_a_detected_rank_and_no_prefix():
    written = {rank: run_python(ONE_WRITER, env=clean_env(**torchrun(str(rank), "3"))).stdout
               for rank in range(3)}
    assert {rank: re.findall(rb"(?m)^\d{4}-\S+ \S+ \| ([a-z-]+) \| INFO \| written$", out)
            for rank, out in written.items()} == {
        0: [b"minus-one", b"defaults", b"reconfigured"], 1: [], 2: []}
    assert len(written[0].splitlines()) == 3


def test_environment_read_at_every_resolution():
    proc = run_python("""
        import os
        from zodaroridiz import CppLogger
        log = CppLogger("t", use_rank=True, rank=-1, auto_detect_env="torchrun")
        log.log("first\\n", 20)
        os.environ["RANK"] = "3"
        log.reconfigure(use_rank=True, rank=-1, auto_detect_env="torchrun")
        log.log("second\\n", 20)
    """, env=clean_env(RANK=1, WORLD_SIZE=4))
    assert [line[:6] for line in proc.stdout.splitlines()] == [b"[1/4] ", b"[3/4] "]


def test_failed_construction_leaves_no_logger(tmp_path):
    path = tmp_path / "sub" / "never.log"
    proc = run_python(f"""
        from zodaroridiz import CppLogger
        log = CppLogger.__new__(CppLogger)
        try:
            log.__init__("t", file_path={str(path)!r}, use_rank=True, rank=-1,
                         auto_detect_env="torchrun")
        except ValueError as e:
            print("raised:", e)
        try:
            log.log("never\\n", 50)
        except TypeError:
            print("log: TypeError")
    """, env=clean_env(**torchrun("abc")))
    assert proc.stdout.splitlines() == [b"raised: invalid stoi argument", b"log: TypeError"]
    # The file is opened only after resolution, so a failed construction opens nothing.
    assert not path.parent.exists()


def test_failed_reconfigure_keeps_the_steps_before_resolution():
    # Name, level, rank, world size and use_rank are set before resolution
    # fails; log_rank, set after it, stays -1 (rank 3 still writes).
    proc = run_python("""
        from zodaroridiz import CppLogger
        log = CppLogger("before", level=10, rank=3, world_size=8)
        try:
            log.reconfigure(name="after", level=30, use_rank=True, rank=-1,
                            world_size=6, auto_detect_env="torchrun", log_rank=0)
        except ValueError as e:
            print("raised:", e, flush=True)
        log.log("dropped by the new level\\n", 20)
        log.log("kept\\n", 30)
    """, env=clean_env(**torchrun("abc")))
    first, second, *rest = proc.stdout.splitlines()
    assert first == b"raised: invalid stoi argument"
    assert re.fullmatch(rb"\[3/6\] \S+ \S+ \| after \| WARNING \| kept", second)
    assert rest == []


# --- the local rank -------------------------------------------------------------

# Every launcher's local rank set, each to its own value.
EVERY_LOCAL = {
    "HOROVOD_LOCAL_RANK": 21, "OMPI_COMM_WORLD_LOCAL_RANK": 22, "LOCAL_RANK": 23,
    "SLURM_LOCALID": 24, "MPI_LOCALRANKID": 26, "MV2_COMM_WORLD_LOCAL_RANK": 27,
    "JSM_NAMESPACE_LOCAL_RANK": 28, "FLUX_TASK_LOCAL_ID": 29,
}
# Each launcher name with the (rank, local rank) it reads from EVERY_PAIR and
# EVERY_LOCAL; nccl has no local rank.
EVERY_NAME_LOCAL = {
    "horovod": (1, 21), "mpirun": (2, 22), "torchrun": (3, 23), "slurm": (4, 24),
    "nccl": (5, 5), "general": (3, 23), "mpich": (6, 26), "mvapich": (7, 27),
    "jsrun": (8, 28), "flux": (9, 29),
}
DETECT = dict(use_rank=True, rank=-1, world_size=-1)


def local_torchrun(local_text, rank_text="1", size_text="4"):
    return {**torchrun(rank_text, size_text), "LOCAL_RANK": local_text}


# (arguments, environment, expected (rank, local rank) or error)
LOCAL_CASES = {
    **{f"name {name}": (dict(DETECT, auto_detect_env=name), {**EVERY_PAIR, **EVERY_LOCAL}, expected)
       for name, expected in EVERY_NAME_LOCAL.items()},
    **{f"name {name}, no local variable": (dict(DETECT, auto_detect_env=name), EVERY_PAIR, (expected[0],) * 2)
       for name, expected in EVERY_NAME_LOCAL.items()},
    "all: the local rank of the row that gave the rank": (
        dict(DETECT, auto_detect_env="all"), {"SLURM_PROCID": 4, "SLURM_NTASKS": 14, **EVERY_LOCAL}, (4, 24)),
    "all: a local variable without its pair is passed over": (
        dict(DETECT, auto_detect_env="all"), {"LOCAL_RANK": 23, "NCCL_RANK": 5, "NCCL_WORLD_SIZE": 15}, (5, 5)),
    "defaults with a launcher": (dict(auto_detect_env="mpirun"), {**EVERY_PAIR, **EVERY_LOCAL}, (2, 22)),
    "given by hand": (dict(use_rank=True, rank=3, world_size=8, auto_detect_env="torchrun"),
                      {**EVERY_PAIR, **EVERY_LOCAL}, (3, 3)),
    "fallback": (dict(DETECT, auto_detect_env="torchrun"), EVERY_LOCAL, (0, 0)),
    # Its text converts as the rank's, after the world size and the rank.
    "white space, sign, trailing letters": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun(" +2x"), (1, 2)),
    "empty": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun(""), INVALID),
    "letters": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun("abc"), INVALID),
    "out of range": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun(str(INT32_MAX + 1)), OUT_OF_RANGE),
    "bad rank first": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun(str(INT32_MAX + 1), "abc"), INVALID),
    "bad world size first": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun(str(INT32_MAX + 1), "1", "x"), INVALID),
    "rank out of range first": (dict(DETECT, auto_detect_env="torchrun"), local_torchrun("abc", str(INT32_MAX + 1)), OUT_OF_RANGE),
    "bad local rank of a later row is never read": (
        dict(DETECT, auto_detect_env="all"), {**MPI_AND_TORCHRUN, "LOCAL_RANK": "abc"}, (2, 2)),
}

# Each way of resolving logs one record to a file named by its tokens, in a
# folder of its own; the name is read back, on standard error, apart from the
# console.
LOCAL_RANK = """
import os, sys
from zodaroridiz import CppLogger

def report(how, log):
    log.log("", 0, new_file=how + "/{rank} {local_rank}")
    print(how, *os.listdir(how), file=sys.stderr)

def failed(how, e):
    print(how, type(e).__name__, e, file=sys.stderr)
"""


def local_ranks(args, environment, cwd, before=HOLDS_42_OF_43):
    proc = run_python(LOCAL_RANK + BOTH_WAYS.format(args=args, before=before),
                      env=clean_env(**environment), cwd=cwd)
    seen = {}
    for line in proc.stderr.decode().splitlines():
        how, *rest = line.split(" ", 2)
        seen[how] = (rest[0], rest[1]) if rest[0].endswith("Error") else tuple(map(int, rest))
    return seen


@pytest.mark.parametrize("args, environment, expected", LOCAL_CASES.values(), ids=LOCAL_CASES.keys())
def test_local_rank(tmp_path, args, environment, expected):
    assert local_ranks(args, environment, tmp_path) == {
        "construct": expected, "reconfigure": expected}


@pytest.mark.parametrize("args, expected", [
    (dict(rank=-1, world_size=-1), (3, 23)),   # the rank is kept, and so is its local rank
    (dict(rank=-1, world_size=9), (3, 23)),
    (dict(rank=5, world_size=9), (5, 5)),      # a rank given by hand is its own local rank
    (dict(use_rank=True, rank=-1, auto_detect_env="slurm"), (4, 24)),
    (dict(use_rank=True, rank=-1, auto_detect_env="nccl"), (5, 5)),
])
def test_local_rank_in_reconfigure_changes_with_the_rank(tmp_path, args, expected):
    detected = dict(auto_detect_env="torchrun")
    seen = local_ranks(args, {**EVERY_PAIR, **EVERY_LOCAL}, tmp_path, before=detected)
    assert seen["reconfigure"] == expected


# --- all_ranks_level: one threshold for every road ------------------------------

# argv: the rank (of 2) and the road. Each record's message names its phase;
# all_ranks_level is 30, then 40 (reconfigure), then none.
ALL_RANKS = """
import logging, sys
import zodaroridiz
rank, road = int(sys.argv[1]), sys.argv[2]
log = zodaroridiz.CppLogger("t", rank=rank, world_size=2, log_rank=0, all_ranks_level=30)
if road == "handler":
    lib = logging.getLogger("lib")
    lib.addHandler(zodaroridiz.Handler(log))
    lib.setLevel(logging.DEBUG)
    lib.propagate = False
    write = lambda msg, level: lib.log(level, msg)
elif road == "native road":
    zodaroridiz.capture(log, logging.DEBUG)
    write = lambda msg, level: logging.getLogger("lib").log(level, msg)
else:
    write = lambda msg, level: log.log(msg + "\\n", level)
for phase, level in (("a", 20), ("a", 30)):
    write(f"{phase}{level}", level)
log.reconfigure(all_ranks_level=40)
for phase, level in (("b", 30), ("b", 40)):
    write(f"{phase}{level}", level)
log.reconfigure(level=10)  # a change of another setting keeps it
write("c40", 40)
log.reconfigure(all_ranks_level=None)
write("d40", 40)
"""


@pytest.mark.parametrize("road", ["direct", "handler", "native road"])
def test_all_ranks_level_passes_log_rank_on_every_road(road):
    written = {rank: [line.rsplit(b" | ", 1)[1].decode()
                      for line in run_python(ALL_RANKS, args=(str(rank), road)).stdout.splitlines()]
               for rank in (0, 1)}
    assert written == {0: ["a20", "a30", "b30", "b40", "c40", "d40"], 1: ["a30", "b40", "c40"]}
