"""reconfigure: what a call leaves out keeps its setting, what it passes is
applied, the keep markers included. Settings are read from the attributes and
checked against what the logger writes."""

import re

import pytest

from zodaroridiz import CppLogger

from conftest import clean_env, run_python

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
THRESHOLD_PROBES = (INT32_MIN, -2, -1, 0, 9, 10, 19, 20, 29, 30, INT32_MAX)
SETTINGS = ("name", "file_path", "mode", "level", "use_rank", "rank", "world_size",
            "log_rank", "json_file", "console_format", "all_ranks_level")


def settings(lg):
    return {name: getattr(lg, name) for name in SETTINGS}


def observe(lg, console):
    """The logger's name, stored use_rank, rank, world size and threshold, as
    its output shows them; None when the log_rank filter stops everything."""
    lg.log("stored", INT32_MAX)
    lg.log("called", INT32_MAX, True)
    for level in THRESHOLD_PROBES:
        lg.log(f"<{level}>", level)
    out = console()
    if not out:
        return None
    stored = re.match(rb"(\[-?\d+/-?\d+\] )?%s \| (.*?) \|  \| stored" % STAMP, out)
    called = re.search(rb"\[(-?\d+)/(-?\d+)\] %s \| .*? \|  \| called" % STAMP, out)
    levels = [int(x) for x in re.findall(rb"<(-?\d+)>", out)]
    return {
        "name": stored.group(2).decode(),
        "use_rank": stored.group(1) is not None,
        "rank": int(called.group(1)),
        "world_size": int(called.group(2)),
        "level": levels[0],
    }


def written(held):
    """What observe() must find for the settings `held`."""
    if held["log_rank"] not in (-1, held["rank"]):
        return None
    return {k: held[k] for k in ("name", "use_rank", "rank", "world_size", "level")}


BUILT = dict(name="orig", mode="w", level=10, use_rank=True, rank=3, world_size=8)
KEEP_MARKERS = dict(name="", file_path="", mode="", level=-1, rank=-1, world_size=-1,
                    log_rank=-1)

# (positional arguments, keyword arguments, the settings that change)
CALLS = {
    "no arguments": ((), {}, {}),
    "level alone": ((), dict(level=30), dict(level=30)),
    "name alone": ((), dict(name="renamed"), dict(name="renamed")),
    "log_rank alone": ((), dict(log_rank=3), dict(log_rank=3)),
    "rank alone": ((), dict(rank=5), dict(rank=5)),
    "world_size alone": ((), dict(world_size=6), dict(world_size=6)),
    "auto_detect_env none alone": ((), dict(auto_detect_env="none"), {}),
    # The documented defaults, passed, are values like any other.
    "mode 'a' passed": ((), dict(mode="a"), dict(mode="a")),
    "use_rank False passed": ((), dict(use_rank=False), dict(use_rank=False)),
    "rank 0 passed": ((), dict(rank=0), dict(rank=0)),
    "world_size 1 passed": ((), dict(world_size=1), dict(world_size=1)),
    "rank 0 and world_size 1 passed": ((), dict(rank=0, world_size=1),
                                       dict(rank=0, world_size=1)),
    "every default passed by position": (("", "", "a", -1, False, 0, 1, "none", -1), {},
                                         dict(mode="a", use_rank=False, rank=0,
                                              world_size=1)),
    "the first three by position": (("renamed", "", "a"), {},
                                    dict(name="renamed", mode="a")),
    "keep markers": ((), KEEP_MARKERS, {}),
    "keep markers, use_rank False": ((), dict(KEEP_MARKERS, use_rank=False),
                                     dict(use_rank=False)),
    # use_rank=True with a -1 detects; "none" finds nothing: rank 0 of 1.
    "use_rank True, rank -1": ((), dict(use_rank=True, rank=-1),
                               dict(rank=0, world_size=1)),
    "use_rank True alone": ((), dict(use_rank=True), {}),
}


@pytest.mark.parametrize("args, kwargs, changed", CALLS.values(), ids=CALLS.keys())
def test_only_what_the_call_passes_changes(console, args, kwargs, changed):
    lg = CppLogger(**BUILT)
    before = settings(lg)
    assert observe(lg, console) == written(before)
    lg.reconfigure(*args, **kwargs)
    assert settings(lg) == {**before, **changed}
    assert observe(lg, console) == written(settings(lg))


def test_file_path_and_mode_kept_or_changed(tmp_path):
    first, second, third = (tmp_path / f"{n}.log" for n in ("first", "second", "third"))
    for path in (second, third):
        path.write_bytes(b"old\n")
    lg = CppLogger("n", str(first), "w")
    lg.reconfigure(level=0)
    assert (lg.file_path, lg.mode) == (str(first), "w")
    lg.reconfigure(file_path=str(second))  # opened with the kept "w": truncated
    lg.log("to second\n", 0)
    lg.reconfigure(mode="a")  # applies at the next opening
    assert (lg.file_path, lg.mode) == (str(second), "a")
    lg.reconfigure(file_path=str(third))
    lg.log("to third\n", 0)
    lg.close()
    assert second.read_bytes() == b"to second\n"
    assert third.read_bytes() == b"old\nto third\n"


def test_log_rank_never_returns_to_every_rank(console):
    lg = CppLogger("n", rank=0, log_rank=0)
    steps = [
        (dict(rank=3), False),
        (dict(rank=3, log_rank=-1), False),
        (dict(rank=3, log_rank=3), True),
        (dict(), True),
        (dict(rank=0), False),  # log_rank 3 kept
        (dict(rank=3, log_rank=-1, level=-1), True),
    ]
    seen = []
    for arguments, _ in steps:
        lg.reconfigure(**arguments)
        seen.append(observe(lg, console) is not None)
    assert seen == [writes for _, writes in steps]
    assert lg.log_rank == 3


# The reported job: 4 ranks of torchrun, and a reconfigure that only raises
# the threshold. Each rank prints its logger after the records.
SCENARIO = """
import sys, zodaroridiz
log = zodaroridiz.CppLogger("train", use_rank=True, auto_detect_env=sys.argv[1],
                            log_rank=0, level=20)
log.reconfigure(level=30)
log.log("epoch 2 warning\\n", 30)
log.log("epoch 2 info\\n", 20)
log.flush()
print(repr(log), flush=True)
"""


def scenario_lines(rank, world_size=4):
    """The lines that rank `rank` must print, as patterns."""
    held = re.escape(
        f"CppLogger(name='train', file_path='', mode='a', level=30, use_rank=True, "
        f"rank={rank}, world_size={world_size}, log_rank=0, json_file='', "
        f"console_format='text', all_ranks_level=None)".encode())
    warning = rb"\[0/%d\] %s \| train \| WARNING \| epoch 2 warning" % (world_size, STAMP)
    return [warning, held] if rank == 0 else [held]


def test_reconfigure_of_the_threshold_keeps_every_rank_its_rank():
    for rank in range(4):
        proc = run_python(SCENARIO, args=("torchrun",),
                          env=clean_env(RANK=rank, WORLD_SIZE=4))
        lines = proc.stdout.splitlines()
        expected = scenario_lines(rank)
        assert len(lines) == len(expected), lines
        assert all(re.fullmatch(p, line) for p, line in zip(expected, lines)), lines
        assert proc.stderr == b""


@pytest.mark.parametrize("road", ["native", "handler"])
def test_records_of_the_logging_module_show_the_prefix_reconfigure_set(road):
    """The head of such records is kept from one record to the next: a
    change of rank within the same second must not keep the old one."""
    proc = run_python("""
        import logging, sys, zodaroridiz
        log = zodaroridiz.CppLogger("c", use_rank=True, rank=1, world_size=2)
        handler = zodaroridiz.capture(log)
        if sys.argv[1] == "handler":
            handler.addFilter(lambda record: True)
        lg = logging.getLogger("app")
        lg.info("first")
        log.reconfigure(rank=5, world_size=8)
        lg.info("second")
        log.reconfigure(use_rank=False)
        lg.info("third")
        log.flush()
    """, args=(road,))
    lines = proc.stdout.splitlines()
    assert [re.sub(STAMP, b"T", line) for line in lines] == [
        b"[1/2] T | app | INFO | first", b"[5/8] T | app | INFO | second",
        b"T | app | INFO | third"]
