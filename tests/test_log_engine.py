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
import tempfile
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
log = zodaroridiz.CppLogger("job", json_file=sys.argv[1] + "/train.{{rank}}.jsonl",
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
        assert r["file"] == str(logs / f"train.{rank}.jsonl")
        assert (r["host"], r["world_size"]) == (HOST, str(WORLD))
        if r["msg"].startswith("step failed"):
            assert (r["level"], r["levelno"], r["name"]) == ("ERROR", "40", "root")
            assert r["exc"].startswith("Traceback (most recent call last):\n")
            assert r["exc"].endswith(f"ValueError: rank {rank} failed\nsecond line")
        else:
            assert (r["level"], r["levelno"], r["name"]) == ("INFO", "20", "job")
            assert "exc" not in r


README = Path(__file__).resolve().parents[1] / "README.md"
OTHER_USER = 65534  # nobody's ids; setpriv needs no entry in /etc/passwd for them

JOB = """
import sys, zodaroridiz
rank = int(sys.argv[1])
log = zodaroridiz.CppLogger("job", json_file="logs/train.{rank}.jsonl", rank=rank, world_size=2)
for step in range(100):
    log.log(f"rank {rank} step {step}\\n", 20)
"""


def readme_command():
    """The shell block of the README's syslog-ng paragraph, as it stands there."""
    text = README.read_text()
    section = text[text.index("**syslog-ng.**"):text.index("**OpenTelemetry Collector**")]
    return section.split("```sh\n", 1)[1].split("```", 1)[0]


def as_other_user(argv):
    """argv run as a user other than root: the test's own, when it is not root."""
    if os.geteuid() != 0:
        return argv
    return ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups",
            *argv]


@pytest.fixture
def finished_job():
    """A job's directory, the other user's, with the files of a finished 2-rank
    job in logs/ and the configuration beside them, as the README sets it up.
    In /tmp: the other user cannot enter pytest's own directories."""
    if shutil.which("syslog-ng") is None:
        pytest.fail("syslog-ng is missing: run scripts/install-system-deps", pytrace=False)
    job = Path(tempfile.mkdtemp(prefix="zdz-job-", dir="/tmp"))
    try:
        for rank in range(2):
            subprocess.run([sys.executable, "-c", JOB, str(rank)], cwd=job, env=clean_env(),
                           stdin=subprocess.DEVNULL, timeout=60, check=True)
        shutil.copy(CONFIG, job / CONFIG.name)
        if os.geteuid() == 0:
            os.chown(job, OTHER_USER, OTHER_USER)
        yield job
    finally:
        shutil.rmtree(job)


def test_the_readme_command_reads_every_record_in_each_run_as_a_normal_user(finished_job):
    job = finished_job
    command = readme_command()
    expected = collections.Counter(
        (str(rank), f"rank {rank} step {step}") for rank in range(2) for step in range(100))
    for run in range(2):
        messages = job / f"run{run}.err"
        with open(messages, "wb") as err:
            proc = subprocess.Popen(as_other_user(["bash", "-c", command]), cwd=job,
                                    env=clean_env(), stdin=subprocess.DEVNULL, stdout=err,
                                    stderr=err, start_new_session=True)
        try:
            # Once it has started, the file of the run before is gone.
            deadline = time.monotonic() + 60
            while b"starting up" not in messages.read_bytes() or \
                    len(_records(job / "records.jsonl")) < len(expected):
                assert proc.poll() is None and time.monotonic() < deadline, \
                    messages.read_text(errors="replace")
                time.sleep(0.1)
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)
        got = _records(job / "records.jsonl")
        assert collections.Counter((r["rank"], r["msg"]) for r in got) == expected, run
        assert {r["file"] for r in got} == {str(job / f"logs/train.{rank}.jsonl")
                                            for rank in range(2)}
        assert not (job / "records.jsonl.unparsed").exists()
