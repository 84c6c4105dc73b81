"""A real log engine reads the JSON files of a job: syslog-ng, with the
configuration of examples/syslog-ng-jsonl.conf, follows the per-rank files of
a 4-rank job under mpirun while the ranks write them, and every record
arrives once, with its rank, host, level and message, and a traceback of
several lines whole in its own field.
"""

import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import launchers
from conftest import clean_env

pytestmark = pytest.mark.system

CONFIG = Path(__file__).resolve().parents[1] / "examples" / "syslog-ng-jsonl.conf"
WORLD = 4
STEPS = 400
HOST = os.uname().nodename.split(".")[0]

RANK = f"""
import logging, sys, time, zodaroridiz
log = zodaroridiz.CppLogger("job", json_file=sys.argv[1] + "/rank{{rank}}.jsonl",
                            rank=-1, world_size=-1, auto_detect_env="mpirun")
logging.basicConfig(handlers=[zodaroridiz.Handler(log)], level=logging.INFO, force=True)
rank = log.rank
for step in range({STEPS}):
    log.log(f"rank {{rank}} step {{step}} \\u00e9 \\"q\\"\\n", 20)
    if step % 50 == 0:
        time.sleep(0.1)  # the files grow while the engine reads them
try:
    raise ValueError(f"rank {{rank}} failed\\nsecond line")
except ValueError:
    logging.exception("step failed on rank %d", rank)
"""


def _records(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_bytes().splitlines()]


@pytest.fixture
def engine(tmp_path):
    """syslog-ng in the foreground, on tmp_path/logs into tmp_path/records.jsonl."""
    binary = shutil.which("syslog-ng")
    if binary is None:
        pytest.fail("syslog-ng is missing: run scripts/install-system-deps", pytrace=False)
    logs, records = tmp_path / "logs", tmp_path / "records.jsonl"
    logs.mkdir()
    messages = open(tmp_path / "syslog-ng.log", "wb")
    proc = subprocess.Popen(
        [binary, "--foreground", "--stderr", "--no-caps", "--cfgfile", str(CONFIG),
         "--persist-file", str(tmp_path / "persist"), "--control", str(tmp_path / "ctl")],
        stdin=subprocess.DEVNULL, stdout=messages, stderr=messages, cwd=tmp_path,
        env=clean_env(JOB_LOGS=logs, JOB_RECORDS=records))
    try:
        deadline = time.monotonic() + 60
        while b"starting up" not in (tmp_path / "syslog-ng.log").read_bytes():
            assert proc.poll() is None and time.monotonic() < deadline, (
                (tmp_path / "syslog-ng.log").read_text(errors="replace"))
            time.sleep(0.05)
        yield logs, records
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        messages.close()


def test_syslog_ng_reads_every_record_of_a_4_rank_job_once_with_its_fields(engine):
    logs, records = engine
    job = launchers.mpirun(WORLD, [sys.executable, "-c", RANK, str(logs)], env=clean_env())
    assert job.returncode == 0, job.stderr.decode(errors="replace")
    expected = WORLD * (STEPS + 1)
    deadline = time.monotonic() + 120
    while len(_records(records)) < expected and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(1)  # a record that came twice would come by now
    assert not Path(f"{records}.unparsed").exists()
    got = _records(records)
    seen = collections.Counter((r["rank"], r["msg"]) for r in got)
    # The engine's values are strings; each record once.
    assert seen == collections.Counter(
        [(str(rank), f'rank {rank} step {step} \u00e9 "q"')
         for rank in range(WORLD) for step in range(STEPS)]
        + [(str(rank), f"step failed on rank {rank}") for rank in range(WORLD)])
    for r in got:
        rank = r["rank"]
        assert r["file"] == str(logs / f"rank{rank}.jsonl")
        assert (r["host"], r["world_size"]) == (HOST, str(WORLD))
        if r["msg"].startswith("step failed"):
            assert (r["level"], r["levelno"], r["name"]) == ("ERROR", "40", "root")
            assert r["exc"].startswith("Traceback (most recent call last):\n")
            assert r["exc"].endswith(f"ValueError: rank {rank} failed\nsecond line")
        else:
            assert (r["level"], r["levelno"], r["name"]) == ("INFO", "20", "job")
            assert "exc" not in r
