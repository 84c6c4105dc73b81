"""reconfigure: which omitted arguments keep a setting and which apply their
default. The settings are read back from what the logger writes."""

import re

import pytest

from zodaroridiz import CppLogger

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
THRESHOLD_PROBES = (INT32_MIN, -2, -1, 0, 9, 10, 19, 20, 29, 30, INT32_MAX)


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


BUILT = dict(name="orig", mode="w", level=10, use_rank=True, rank=3, world_size=8)


@pytest.mark.parametrize("arguments, expected", [
    # rank, world_size, use_rank (and mode) take their defaults when omitted
    (dict(level=20), dict(name="orig", use_rank=False, rank=0, world_size=1, level=20)),
    (dict(), dict(name="orig", use_rank=False, rank=0, world_size=1, level=10)),
    (dict(name="renamed", level=30),
     dict(name="renamed", use_rank=False, rank=0, world_size=1, level=30)),
    (dict(rank=6, world_size=7),
     dict(name="orig", use_rank=False, rank=6, world_size=7, level=10)),
    # "" and -1 keep what is stored
    (dict(name="", level=-1, rank=-1, world_size=-1),
     dict(name="orig", use_rank=False, rank=3, world_size=8, level=10)),
    (dict(name="", level=-1, use_rank=True, rank=5, world_size=6),
     dict(name="orig", use_rank=True, rank=5, world_size=6, level=10)),
    # with use_rank on, a -1 goes to rank resolution instead of keeping
    # the stored rank; "none" detects nothing and gives rank 0 of 1
    (dict(use_rank=True, rank=-1),
     dict(name="orig", use_rank=True, rank=0, world_size=1, level=10)),
    (dict(use_rank=True, rank=-1, world_size=-1, auto_detect_env="none"),
     dict(name="orig", use_rank=True, rank=0, world_size=1, level=10)),
], ids=["only-level", "no-arguments", "name-and-level", "rank-only",
        "keep-markers", "prefix-on", "resolve-rank", "resolve-both"])
def test_omitted_arguments(console, arguments, expected):
    lg = CppLogger(**BUILT)
    assert observe(lg, console) == dict(name="orig", use_rank=True, rank=3,
                                        world_size=8, level=10)
    lg.reconfigure(**arguments)
    assert observe(lg, console) == expected


def test_log_rank_never_returns_to_every_rank(console):
    lg = CppLogger("n", rank=0, log_rank=0)
    steps = [
        (dict(rank=3), False),
        (dict(rank=3, log_rank=-1), False),
        (dict(rank=3, log_rank=3), True),
        (dict(), False),  # rank 0 is applied, log_rank 3 kept
        (dict(rank=3, log_rank=-1, level=-1), True),
    ]
    seen = []
    for arguments, _ in steps:
        lg.reconfigure(**arguments)
        seen.append(observe(lg, console) is not None)
    assert seen == [writes for _, writes in steps]


@pytest.mark.parametrize("between, kept_old_text", [
    (dict(), False),           # "" keeps the stored "w": the new file is truncated
    (dict(level=20), True),    # the omitted mode applied "a": appended
])
def test_mode_default_applies_at_the_next_open(tmp_path, between, kept_old_text):
    first, second = tmp_path / "first.log", tmp_path / "second.log"
    second.write_bytes(b"old\n")
    lg = CppLogger("n", file_path=str(first), mode="w")
    if between:
        lg.reconfigure(**between)
    lg.reconfigure(file_path=str(second), mode="")
    lg.log("new\n", 50)
    lg.flush()
    old = b"old\n" if kept_old_text else b""
    assert re.fullmatch(old + STAMP + rb" \| n \| CRITICAL \| new\n", second.read_bytes())
