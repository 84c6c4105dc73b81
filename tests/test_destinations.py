"""Destinations that misbehave: a pipe read slower than its writers write, a
disk that fills up and frees again, a console whose reader has gone.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import clean_env, run_python
from helpers import (RECORDS, assert_exact, count_records, keys, ordered_prefix,
                     wait_stuck_writing, write_script)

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
STALLED = RECORDS + """
import os, sys, threading, time
from helpers import wait_stuck_writing
log = zodaroridiz.CppLogger("w")

def keep_logging():
    while True:
        log.log("x" * 60 + "\\n", 20)

if sys.argv[1] == "stalled":
    threading.Thread(target=keep_logging, daemon=True).start()
    wait_stuck_writing(os.getpid(), 1)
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


# A program without the library, stuck the same way.
STALLED_PLAIN = """
import os
while True:
    os.write(1, b"x" * 80)
"""

# How long an ending waits for a lock that a stuck thread holds, or for a
# destination (handler_patience_ns of the core).
HANDLER_PATIENCE = 2.0


def sigterm_when_stalled(argv):
    """Starts argv with standard output on a pipe nobody reads; once it is
    stuck there, sends SIGTERM. Returns its status and the seconds from the
    signal to its end."""
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen(argv, stdout=write_end, stdin=subprocess.DEVNULL, env=clean_env())
        wait_stuck_writing(proc.pid, 1)
        killed = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=60)
        return status, time.monotonic() - killed
    finally:
        proc.kill()
        os.close(read_end)
        os.close(write_end)


@pytest.mark.slow
def test_sigterm_ends_a_process_stuck_on_a_stalled_console_with_its_file_written(tmp_path):
    path = tmp_path / "stalled.log"
    status, took = sigterm_when_stalled([sys.executable, "-c", STALLED_UNTIL_KILLED, str(path)])
    _, plain = sigterm_when_stalled([sys.executable, "-c", STALLED_PLAIN])
    assert status == -signal.SIGTERM
    # The handler waits its patience for the console's pipe lock, which the
    # stuck thread holds, then as long again for the pipe; the rest is what
    # this machine takes to end a process now, measured beside it.
    assert took < 2 * HANDLER_PATIENCE + 1 + 10 * plain, (took, plain)
    # Every record that the console took before it stalled is in the file,
    # whole and once, in order: at least the pipe's fill.
    assert ordered_prefix(path.read_bytes()) > 65536 // 100


# --- forks, drops, closes and flushes while a destination stalls -------------------

# argv: action, where ("console" or "file"), the log file (a FIFO for
# "file"). A writer thread logs until the destination, which the test stops
# reading, holds it up; then "ready" goes to stderr and the main thread acts
# while a heartbeat thread notes its longest gap. Children log one record
# of their own each and flush it, which waits until the test reads again.
# At the end: {"took": seconds per action, "gap": longest gap} on stderr.
STALL = RECORDS + """
import gc, json, multiprocessing, os, sys, threading, time, warnings
from helpers import wait_stuck_writing
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
action, where, path = sys.argv[1:4]
LOG = None

def new_logger():
    return zodaroridiz.CppLogger("w", path if where == "file" else "")

def in_child(number):
    log = LOG or new_logger()  # spawn and forkserver import this file anew
    log.log(message(1 + number, 0, 8), 20)
    log.flush()

def act(took, children):
    start = time.monotonic()
    if action == "os.fork":
        for number in range(3):
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                in_child(number)
                os._exit(0)
            took.append(time.monotonic() - start)
            children.append(pid)
    elif action.startswith("multiprocessing"):
        ctx = multiprocessing.get_context(action.split()[1])
        for number in range(2):
            worker = ctx.Process(target=in_child, args=(number,))
            start = time.monotonic()
            worker.start()
            took.append(time.monotonic() - start)
            children.append(worker)
    elif action in ("close", "flush"):
        # The writer holds the logger, stuck in its write.
        getattr(LOG, action)()
        took.append(time.monotonic() - start)
    else:
        # Another logger on the same destination, with records pending.
        doomed = new_logger()
        for number in range(50):
            doomed.log(message(9, number, 8), 20)
        start = time.monotonic()
        if action == "gc":
            cycle = [doomed]
            cycle.append(cycle)
            del cycle
        del doomed
        gc.collect()
        took.append(time.monotonic() - start)

def main():
    global LOG
    LOG = new_logger()
    gap, beating = [0.0], threading.Event()

    def heartbeat():
        last = time.monotonic()
        while beating.is_set():
            time.sleep(0.005)
            now = time.monotonic()
            gap[0] = max(gap[0], now - last)
            last = now

    def keep_writing():
        for number in range(3000):
            LOG.log(message(0, number, 40), 20)

    writer = threading.Thread(target=keep_writing)
    writer.start()
    wait_stuck_writing(os.getpid())
    beating.set()
    beat = threading.Thread(target=heartbeat)
    beat.start()
    sys.stderr.write("ready\\n")
    sys.stderr.flush()
    took, children = [], []
    act(took, children)
    beating.clear()
    beat.join()
    for child in children:
        if isinstance(child, int):
            assert os.waitpid(child, 0)[1] == 0
        else:
            child.join()
            assert child.exitcode == 0
    writer.join()
    sys.stderr.write(json.dumps({"took": took, "gap": gap[0]}) + "\\n")

if __name__ == "__main__":
    main()
"""

STALL_SECONDS = 2.0


def run_stalled(tmp_path, action, where, stall):
    """Runs STALL, reading its destination only `stall` seconds after it is
    ready; returns (what the destination received, the program's report)."""
    script = write_script(tmp_path, STALL)
    if where == "file":
        path = tmp_path / "log.fifo"
        if not path.exists():
            os.mkfifo(path)
        read_end = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(read_end, True)
        stdout = subprocess.DEVNULL
    else:
        path = ""
        read_end, stdout = os.pipe()
    try:
        proc = subprocess.Popen([sys.executable, str(script), action, where, str(path)],
                                stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=clean_env())
        if where == "console":
            os.close(stdout)
        try:
            line = proc.stderr.readline()
            assert line == b"ready\n", (line + proc.stderr.read()).decode(errors="replace")
            time.sleep(stall)
            chunks = []
            reader = threading.Thread(target=lambda: chunks.extend(iter(
                lambda: os.read(read_end, 65536), b"")))
            reader.start()
            err = proc.stderr.read()
            assert proc.wait(timeout=120) == 0, err
        finally:
            proc.kill()
        reader.join(timeout=60)
    finally:
        os.close(read_end)
    return b"".join(chunks), json.loads(err.splitlines()[-1])


@pytest.mark.slow
@pytest.mark.parametrize("action, where", [
    ("os.fork", "console"), ("os.fork", "file"),
    ("multiprocessing fork", "console"), ("multiprocessing forkserver", "console"),
    ("multiprocessing spawn", "file"),
    ("del", "file"), ("gc", "file"),
    ("close", "console"), ("flush", "console"),
])
def test_no_thread_waits_for_a_stalled_destination_but_the_waiting_one(tmp_path, action, where):
    # The same program with a reader that keeps up tells what the machine's
    # load alone makes of the heartbeat's gaps.
    _, alone = run_stalled(tmp_path, action, where, 0)
    data, stalled = run_stalled(tmp_path, action, where, STALL_SECONDS)
    assert stalled["gap"] < 0.3 + alone["gap"], (stalled, alone)
    if action in ("os.fork", "multiprocessing fork"):
        # The fork itself, as long as with a reader that keeps up.
        assert max(stalled["took"]) < 0.3 + max(alone["took"]), (stalled, alone)
    children = 3 if action == "os.fork" else 2 if action.startswith("multi") else 0
    sent = keys(1, 3000) | {(1 + n, 0) for n in range(children)}
    if action in ("del", "gc"):
        sent |= {(9, n) for n in range(50)}
    assert_exact(count_records(data, sent))


# argv: "library" or "plain". A daemon thread logs to standard output, a
# pipe nobody reads, until it waits for good in a write; then the program
# ends normally. "plain" writes with os.write, without a logger.
EXIT_BESIDE_A_STUCK_WRITE = RECORDS + """
import os, sys, threading
from helpers import wait_stuck_writing
if sys.argv[1] == "library":
    log = zodaroridiz.CppLogger("w")
    write = lambda: log.log("x" * 60 + "\\n", 20)
else:
    write = lambda: os.write(1, b"x" * 61)

def keep_writing():
    while True:
        write()

threading.Thread(target=keep_writing, daemon=True).start()
wait_stuck_writing(os.getpid(), 1)
"""


def run_beside_a_stuck_write(variant):
    """Runs EXIT_BESIDE_A_STUCK_WRITE; returns its result and the seconds it took."""
    read_end, write_end = os.pipe()
    try:
        start = time.monotonic()
        proc = subprocess.run([sys.executable, "-c", EXIT_BESIDE_A_STUCK_WRITE, variant],
                              stdout=write_end, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              env=clean_env(), timeout=60)
        return proc, time.monotonic() - start
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.slow
def test_a_normal_exit_beside_a_console_that_never_drains_ends_in_seconds():
    proc, took = run_beside_a_stuck_write("library")
    _, plain = run_beside_a_stuck_write("plain")
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    # The patience for the calls in flight, then for the console's lock,
    # which the stuck thread holds; on top, what the same program without
    # the library takes from start to end on this machine now.
    assert took < 2 * HANDLER_PATIENCE + 1 + 3 * plain, (took, plain)
