"""The record line: layout, level names, rank prefix, the two filters and the
clock. Console output is read at descriptor level; the whole line is also
compared with an independent formatter in a fresh process, on the console
and in the file, and the time stamp is followed across daylight-saving
changes and tzset().
"""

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
from helpers import INT32_MAX, INT32_MIN, STAMP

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


# The whole line against an independent formatter, in a fresh process, on
# the console and in the file, three times (the head is built once a second).
LEVEL_NAMES = {0: "NOTSET", 10: "DEBUG", 20: "INFO", 30: "WARNING", 40: "ERROR", 50: "CRITICAL"}


def expected(name, msg, level, prefix):
    """The line without its stamp, as (prefix, bytes after the stamp)."""
    head = f"[{prefix[0]}/{prefix[1]}] ".encode() if prefix else b""
    if level == 0:
        return head, None, msg.encode()
    tail = f" | {name} | {LEVEL_NAMES.get(level, '')} | {msg}".encode()
    return head, tail, None


CASES = [
    ("trainer", "loss=0.25\n", 20, None),
    ("trainer", "loss=0.25\n", 20, (3, 8)),
    ("", "", 10, None),
    ("n", "", 0, (0, 1)),
    ("n", "bare\n", 0, None),
    ("a | b", "c | d\x00e\n", 15, (-2, 1)),
    ("x" * 300, "é€😀\n" * 50, 60, (INT32_MIN, INT32_MAX)),
    ("big", "y" * 70000 + "\n", 50, (2147483647, -2147483648)),
    ("lvl", "m\n", INT32_MIN, None),
    ("lvl", "m\n", -1, (10, 0)),
]


@pytest.mark.parametrize("name,msg,level,prefix", CASES)
def test_line_matches_reference(tmp_path, name, msg, level, prefix):
    path = tmp_path / "out.log"
    kwargs = dict(file_path=str(path), level=INT32_MIN)
    if prefix:
        kwargs.update(use_rank=True, rank=prefix[0], world_size=prefix[1])
    code = f"""
        import zodaroridiz
        log = zodaroridiz.CppLogger({name!r}, **{kwargs!r})
        for _ in range(3):
            log.log({msg!r}, {level})
        log.flush()
    """
    proc = run_python(code)
    head, tail, bare = expected(name, msg, level, prefix)
    if bare is not None:
        line = re.escape(head + bare)
    else:
        line = re.escape(head) + STAMP + re.escape(tail)
    for written in (proc.stdout, path.read_bytes()):
        assert re.fullmatch(rb"(?:" + line + rb"){3}", written, re.S), written[:200]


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


# Each case: TZ, a fake start time (UTC), and the local stamps expected for
# the record before the change and the one a second later.
DST_CASES = [
    pytest.param("CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31 00:59:59",
                 "2024-03-31 01:59:59", "2024-03-31 03:00:00", id="spring-forward"),
    pytest.param("CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-27 00:59:59",
                 "2024-10-27 02:59:59", "2024-10-27 02:00:00", id="fall-back"),
]


@needs_faketime
@pytest.mark.parametrize("tz,start,before,after", DST_CASES)
def test_stamp_follows_daylight_saving(tz, start, before, after):
    # The fake clock stands still, at the start and then a second later,
    # whatever the start-up took. faketime reads a stamp in the zone of the
    # moment it reads it (once per stamp set): UTC, before the program
    # switches to the zone under test.
    later = datetime.datetime.fromisoformat(start) + datetime.timedelta(seconds=1)
    code = f"""
        import os, time, zodaroridiz

        def clock_at(stamp):
            os.environ["TZ"] = "UTC0"
            time.tzset()
            os.environ["FAKETIME"] = stamp
            time.time()
            os.environ["TZ"] = {tz!r}
            time.tzset()

        clock_at({start!r})
        log = zodaroridiz.CppLogger("t", level=20)
        log.log("a\\n", 20)
        clock_at({str(later)!r})
        log.log("b\\n", 20)
        log.flush()
    """
    proc = subprocess.run(
        ["faketime", "-f", start, sys.executable, "-c", textwrap.dedent(code)],
        env=clean_env(TZ="UTC0", FAKETIME_NO_CACHE="1"), stdin=subprocess.DEVNULL,
        capture_output=True, check=True, timeout=60,
    )
    lines = proc.stdout.decode().splitlines()
    assert [line[:19] for line in lines] == [before, after], lines


@pytest.mark.slow
def test_stamp_follows_tzset_from_next_second():
    code = """
        import os, time, zodaroridiz
        log = zodaroridiz.CppLogger("t", level=20)
        stamps = []
        for zone in ("UTC0", "XYZ-5", "ABC+3"):
            os.environ["TZ"] = zone
            time.tzset()
            t0 = int(time.time())
            while int(time.time()) == t0:  # the next second at the latest
                time.sleep(0.01)
            log.log("r\\n", 20)
            stamps.append(time.strftime("%Y-%m-%d %H", time.localtime()))
        log.flush()
        print("|".join(stamps), flush=True)
    """
    out = run_python(code, env=clean_env(TZ="UTC0")).stdout.decode().splitlines()
    *records, reference = out
    want = reference.split("|")
    assert [r[:13] for r in records] == want
    assert len(set(want)) == 3  # the three zones really gave three hours
