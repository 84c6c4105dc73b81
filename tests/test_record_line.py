"""The record line: layout, level names, rank prefix, the two filters and the
clock. Console output is read at descriptor level."""

import datetime
import re
import shutil
import subprocess
import sys
import textwrap
from zoneinfo import ZoneInfo

import pytest

from zodaroridiz import CppLogger

from conftest import clean_env, needs_faketime, run_python

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
ZONE = "Asia/Kolkata"  # five and a half hours off UTC: minutes shift too


# --- layout -------------------------------------------------------------------

NAMED = [(10, b"DEBUG"), (20, b"INFO"), (30, b"WARNING"), (40, b"ERROR"),
         (50, b"CRITICAL")]
UNNAMED = [(level, b"") for level in (1, 5, 15, 60, -1, -10**9, INT32_MIN, INT32_MAX)]


@pytest.mark.parametrize("level, level_name", NAMED + UNNAMED)
def test_line_layout_and_level_names(console, level, level_name):
    CppLogger("trainer", level=INT32_MIN).log("loss=0.25\n", level)
    line = console()
    assert re.fullmatch(STAMP + rb" \| trainer \| %s \| loss=0\.25\n" % level_name, line)
    assert line.index(b" | ") == 23  # the first separator begins at byte 24


def test_level_zero_is_the_bare_message(console):
    lg = CppLogger("trainer")
    lg.log("bare | text\n", 0)
    lg.log("", 0)
    lg.log("no line feed", 0)
    assert console() == b"bare | text\nno line feed"


@pytest.mark.parametrize("name, msg", [
    ("", "m\n"),
    ("n", ""),
    ("a | b", "x | y | z\n"),
    ("n", "one\ntwo\n\nthree"),
    ("n", "\n"),
    ("n", "no line feed"),
    ("n", "trailing blanks  "),
])
def test_texts_are_copied_unchanged(console, name, msg):
    CppLogger(name).log(msg, 20)
    line = console()
    assert line[23:] == b" | %s | INFO | %s" % (name.encode(), msg.encode())
    assert re.fullmatch(STAMP, line[:23])


def test_records_without_line_feed_join(console):
    lg = CppLogger("n")
    lg.log("first", 20)
    lg.log("second", 30)
    assert re.fullmatch(STAMP + rb" \| n \| INFO \| first" + STAMP +
                        rb" \| n \| WARNING \| second", console())


# --- rank prefix --------------------------------------------------------------

@pytest.mark.parametrize("settings, call_use_rank, prefix", [
    ({}, False, b""),
    ({}, True, b"[0/1] "),
    ({"rank": 3, "world_size": 8}, False, b""),
    ({"rank": 3, "world_size": 8}, True, b"[3/8] "),
    ({"use_rank": True, "rank": 3, "world_size": 8}, False, b"[3/8] "),
    ({"use_rank": True, "rank": 3, "world_size": 8}, True, b"[3/8] "),
    ({"rank": -2}, True, b"[-2/1] "),
    ({"use_rank": True, "rank": -5, "world_size": -3}, False, b"[-5/-3] "),
    ({"use_rank": True, "rank": 7, "world_size": 2}, False, b"[7/2] "),
    ({"rank": INT32_MIN, "world_size": INT32_MAX}, True,
     b"[-2147483648/2147483647] "),
])
def test_rank_prefix(console, settings, call_use_rank, prefix):
    lg = CppLogger("n", **settings)
    lg.log("m\n", 20, call_use_rank)
    lg.log("bare\n", 0, call_use_rank)
    lg.log("", 0, call_use_rank)
    expected = re.escape(prefix) + STAMP + rb" \| n \| INFO \| m\n" + \
        re.escape(prefix + b"bare\n" + prefix)
    assert re.fullmatch(expected, console())


# --- filters ------------------------------------------------------------------

@pytest.mark.parametrize("threshold, written, dropped", [
    (-1, [-1, 0, 1, INT32_MAX], [-2, INT32_MIN]),
    (20, [20, 21, 50], [19, 10, 0, -1]),
    (0, [0, 1], [-1]),
    (INT32_MIN, [INT32_MIN, -1, 0], []),
    (INT32_MAX, [INT32_MAX], [INT32_MAX - 1, 0]),
])
def test_threshold_filter(console, threshold, written, dropped):
    lg = CppLogger("n", level=threshold)
    for level in sorted(written + dropped):
        lg.log(f"<{level}>", level)
    assert [int(x) for x in re.findall(rb"<(-?\d+)>", console())] == sorted(written)


@pytest.mark.parametrize("rank, log_rank, writes", [
    (3, 0, False),
    (0, 3, False),
    (-2, 0, False),
    (0, 0, True),
    (3, 3, True),
    (3, -1, True),
    (-1, -1, True),
    (INT32_MIN, INT32_MIN, True),
])
def test_log_rank_filter(console, rank, log_rank, writes):
    CppLogger("n", rank=rank, log_rank=log_rank).log("m\n", 20)
    assert bool(console()) is writes


@pytest.mark.parametrize("use_rank", [False, True])
def test_other_rank_writes_nothing_anywhere(console, tmp_path, use_rank):
    log_file = tmp_path / "main.log"
    extra = tmp_path / "extra.log"
    lg = CppLogger("n", file_path=str(log_file), use_rank=use_rank, rank=3,
                   world_size=8, log_rank=0)
    for level in (0, 20, 50, INT32_MAX):
        for call_use_rank in (False, True):
            lg.log("m\n", level, call_use_rank)
            lg.log("m\n", level, call_use_rank, str(extra))
    lg.flush()
    assert console() == b""
    assert log_file.read_bytes() == b""
    assert not extra.exists()


# --- the clock ----------------------------------------------------------------

def test_date_time_is_local_time_of_the_record():
    proc = run_python("""
        import sys, time, zodaroridiz
        def stamp(ns):
            whole, frac = divmod(ns, 10**9)
            text = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(whole))
            return "%s,%03d" % (text, frac // 10**6)
        lg = zodaroridiz.CppLogger("tz")
        before = time.time_ns()
        lg.log("m\\n", 20)
        after = time.time_ns()
        lg.flush()
        sys.stderr.write("%d|%s|%s" % (time.localtime().tm_gmtoff, stamp(before), stamp(after)))
    """, env=clean_env(TZ=ZONE))
    offset, earliest, latest = proc.stderr.decode().split("|")
    assert offset == "19800"  # the zone really applies
    line = proc.stdout.decode()
    assert line.endswith(" | tz | INFO | m\n")
    assert earliest <= line[:23] <= latest


FAKETIME = shutil.which("faketime") or "faketime"


@needs_faketime
@pytest.mark.parametrize("instant, stamp", [
    ("2024-09-19 20:14:50.0009", b"2024-09-19 20:14:50,000"),
    ("2024-09-19 20:14:50.9999", b"2024-09-19 20:14:50,999"),
    ("2024-09-19 20:14:50.123999", b"2024-09-19 20:14:50,123"),
    ("2024-12-31 23:59:59.9999", b"2024-12-31 23:59:59,999"),
    ("2025-01-01 00:00:00.0001", b"2025-01-01 00:00:00,000"),
])
def test_milliseconds_are_truncated_within_their_second(instant, stamp):
    code = textwrap.dedent("""
        import sys, time, zodaroridiz
        before = time.time_ns()
        zodaroridiz.CppLogger("edge").log("m\\n", 20)
        sys.stderr.write("%d %d" % (before, time.time_ns()))
    """)
    proc = subprocess.run([FAKETIME, "-f", instant, sys.executable, "-c", code],
                          env=clean_env(TZ=ZONE), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    whole, fraction = instant.split(".")
    local = datetime.datetime.fromisoformat(whole).replace(tzinfo=ZoneInfo(ZONE))
    frozen = int(local.timestamp()) * 10**9 + int(fraction.ljust(9, "0"))
    # The clock really stands still at the sub-second instant asked for.
    assert [int(t) for t in proc.stderr.split()] == [frozen, frozen]
    assert proc.stdout == stamp + b" | edge | INFO | m\n"
