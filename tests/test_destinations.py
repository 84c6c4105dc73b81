"""Destinations that misbehave: a pipe read slower than its writers write, a
disk that fills up and frees again, a console whose reader has gone.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import clean_env, run_python
from helpers import RECORDS, assert_exact, count_records, keys, ordered_prefix

# --- a shared pipe that a slow reader drains -----------------------------------

# argv: writer, count. Records of about 40 bytes, every 20th one of 6 KiB:
# longer than PIPE_BUF, so the kernel splits it when the pipe is full.
SLOW_PIPE_WRITER = RECORDS + """
import sys
writer, count = int(sys.argv[1]), int(sys.argv[2])
log = zodaroridiz.CppLogger("w")
for number in range(count):
    size = 6144 if number % 20 == 19 else 40 - len(str(number))
    log.log(message(writer, number, size), 20)
"""


def read_slowly(fd):
    chunks = []
    while chunk := os.read(fd, 2048):
        chunks.append(chunk)
        time.sleep(0.0002)
    return b"".join(chunks)


@pytest.mark.slow
def test_records_longer_than_pipe_buf_stay_whole_on_a_full_shared_pipe():
    writers, count = 4, 2000
    for _ in range(3):  # a torn record depends on timing: several rounds
        read_end, write_end = os.pipe()
        procs = [subprocess.Popen([sys.executable, "-c", SLOW_PIPE_WRITER, str(w), str(count)],
                                  stdout=write_end, stdin=subprocess.DEVNULL, env=clean_env())
                 for w in range(writers)]
        os.close(write_end)
        try:
            data = read_slowly(read_end)
        finally:
            os.close(read_end)
        assert all(p.wait(timeout=120) == 0 for p in procs)
        assert_exact(count_records(data, keys(writers, count)))


# --- a disk that fills up, then has room again ---------------------------------

# argv: the log file, a filler file on the same small file system. Writer 0's
# records go while the disk is full but for one page, writer 1's after the
# filler is gone.
FULL_DISK = RECORDS + """
import os, sys
path, filler = sys.argv[1], sys.argv[2]
log = zodaroridiz.CppLogger("w", path)
with open(filler, "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"\\0" * 4096)
    except OSError:
        pass
os.truncate(filler, os.path.getsize(filler) - 4096)
for number in range(2000):
    log.log(message(0, number, number % 48), 20)
log.flush()
os.remove(filler)
for number in range(2000):
    log.log(message(1, number, number % 48), 20)
log.close()
"""


@pytest.fixture
def small_disk(tmp_path):
    mount = tmp_path / "disk"
    mount.mkdir()
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"cannot mount a tmpfs here: {e}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.system
def test_logging_resumes_after_the_disk_had_no_room(small_disk):
    log = small_disk / "train.log"
    proc = run_python(FULL_DISK, args=[str(log), str(small_disk / "filler")])
    assert proc.stderr == b""
    data = log.read_bytes()
    counts = count_records(data, keys(2, 2000))
    # The page left free takes part of a block, which ends inside a record:
    # that one line is cut, and the records after it start lines of their own.
    assert counts.torn == 1 and counts.doubled == 0 and counts.stray == 0, counts
    assert count_records(data, {(1, n) for n in range(2000)}).found == 2000
    assert 0 < counts.found - 2000 < 2000  # some of writer 0's were lost, not all


# --- a console whose reader has gone ---------------------------------------------

# Standard output is a pipe whose read end is closed (Python ignores SIGPIPE,
# so the writes fail with EPIPE); the number of write system calls that
# 10,000 records then cost, from /proc/self/io.
GONE_READER = """
import sys, zodaroridiz
log = zodaroridiz.CppLogger("w")
def writes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("syscw")).split()[1])
log.log("first\\n", 20)
log.flush()
before = writes()
for _ in range(10_000):
    log.log("x" * 60 + "\\n", 20)
log.flush()
sys.stderr.write(str(writes() - before))
"""


@pytest.mark.parametrize("buffering", [{}, {"PYTHONUNBUFFERED": "1"}], ids=["blocks", "unbuffered"])
def test_a_console_whose_reader_has_gone_is_not_retried(buffering):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([sys.executable, "-c", GONE_READER], stdout=write_end,
                              stdin=subprocess.DEVNULL, capture_output=False,
                              stderr=subprocess.PIPE, env=clean_env(**buffering), timeout=120)
    finally:
        os.close(write_end)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stderr) <= 2


# --- a console whose reader has stopped ------------------------------------------

# argv: "alone" or "stalled". A thread counts milliseconds for 2 s; with
# "stalled", another thread logs to standard output, a pipe nobody reads, so
# that its write waits for good. The count goes to stderr; os._exit, as the
# exit's write-out would wait for the pipe too.
STALLED = """
import os, sys, threading, time, zodaroridiz
log = zodaroridiz.CppLogger("w")

def keep_logging():
    while True:
        log.log("x" * 60 + "\\n", 20)

if sys.argv[1] == "stalled":
    threading.Thread(target=keep_logging, daemon=True).start()
    time.sleep(0.2)  # the pipe is full by now
ticks = 0
end = time.monotonic() + 2
while time.monotonic() < end:
    time.sleep(0.001)
    ticks += 1
sys.stderr.write(str(ticks))
sys.stderr.flush()
os._exit(0)
"""


def ticks_beside(variant):
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.run([sys.executable, "-c", STALLED, variant], stdout=write_end,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              env=clean_env(), timeout=60)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stderr)


@pytest.mark.slow
def test_a_thread_stuck_on_a_stalled_console_stops_no_other_thread():
    alone, stalled = ticks_beside("alone"), ticks_beside("stalled")
    assert stalled >= alone / 2, (alone, stalled)


# argv: the log file. The main thread logs until standard output, a pipe
# nobody reads, holds it up, and is killed there.
STALLED_UNTIL_KILLED = RECORDS + """
import sys
log = zodaroridiz.CppLogger("w", sys.argv[1])
number = 0
while True:
    log.log(message(0, number, number % 48), 20)
    number += 1
"""


@pytest.mark.slow
def test_sigterm_ends_a_process_stuck_on_a_stalled_console_with_its_file_written(tmp_path):
    path = tmp_path / "stalled.log"
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen([sys.executable, "-c", STALLED_UNTIL_KILLED, str(path)],
                                stdout=write_end, stdin=subprocess.DEVNULL, env=clean_env())
        time.sleep(1.0)
        killed = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=30)
        took = time.monotonic() - killed
    finally:
        proc.kill()
        os.close(read_end)
        os.close(write_end)
    assert status == -signal.SIGTERM
    assert took < 5, took
    # Every record that the console took before it stalled is in the file,
    # whole and once, in order: at least the pipe's fill.
    assert ordered_prefix(path.read_bytes()) > 65536 // 100
