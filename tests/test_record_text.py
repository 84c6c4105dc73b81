"""The bytes of a record line, and its time stamp across time-zone changes.

The line builder writes every piece into place by hand and converts the
date-time once per second, so these tests compare whole lines with an
independent formatter and check that the cached stamp follows the clock's
local time across daylight-saving changes and tzset().
"""

import re
import subprocess
import sys
import textwrap

import pytest

from conftest import clean_env, needs_faketime, run_python

STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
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
    # faketime reads the start in the zone the process starts with (UTC);
    # the program then switches to the zone under test. The fake clock runs
    # on, so the second record falls into the next second.
    code = f"""
        import os, time, zodaroridiz
        os.environ["TZ"] = {tz!r}
        time.tzset()
        log = zodaroridiz.CppLogger("t", level=20)
        t0 = int(time.time())
        log.log("a\\n", 20)
        while int(time.time()) == t0:
            time.sleep(0.01)
        log.log("b\\n", 20)
        log.flush()
    """
    proc = subprocess.run(
        ["faketime", "-f", f"@{start}", sys.executable, "-c", textwrap.dedent(code)],
        env=clean_env(TZ="UTC0"), stdin=subprocess.DEVNULL, capture_output=True,
        check=True, timeout=60,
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
