"""Concurrent writers: every accepted record reaches each destination exactly
once and whole.

Processes sharing one standard output (a file, a pipe, a terminal, a
non-blocking pipe) or one log file, the order against C stdio, block sizes,
ranks under mpirun, and the log file's descriptor (never 0 to 2,
close-on-exec, shared by two loggers or two processes that opened it with
"w"). Each scenario is judged by counts (helpers.py): records sent, found,
doubled, lines that are not one whole record (torn), and whole records
nobody sent (stray).
"""

import fcntl
import os
import pty
import shutil
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

import pytest

import launchers
from conftest import clean_env, run_python
from helpers import RECORDS, UNBUFFERED, assert_exact, count_records, keys, write_script

# --- processes sharing standard output or a log file -------------------------

WRITERS = 4
SHORT = 50_000
LARGE = 40

# argv: writer number ("rank": the one mpirun gives), short, large, log file.
WRITER = RECORDS + """
import os, sys
writer = sys.argv[1]
writer = int(os.environ["OMPI_COMM_WORLD_RANK"] if writer == "rank" else writer)
short, large, path = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
log = zodaroridiz.CppLogger("w", path, "a")
for number, size in enumerate(sizes(writer, short, large)):
    log.log(message(writer, number, size), 20)
"""


def start_writers(stdout, env, short, large, path=""):
    return [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(w), str(short), str(large), path],
            stdout=stdout, stdin=subprocess.DEVNULL, env=env,
        )
        for w in range(WRITERS)
    ]


def wait_all(procs):
    for p in procs:
        assert p.wait(timeout=120) == 0


def read_pipe(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


def console_through_file(tmp_path, env, short, large):
    out = tmp_path / "stdout"
    with open(out, "wb") as f:
        wait_all(start_writers(f, env, short, large))
    return out.read_bytes()


def console_through_pipe(tmp_path, env, short, large):
    read_end, write_end = os.pipe()
    # A pipe large enough that a writer never waits for room in the middle
    # of a large record, read as fast as it fills.
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1 << 20)
    try:
        procs = start_writers(write_end, env, short, large)
        os.close(write_end)
        write_end = -1
        data = read_pipe(read_end)
        wait_all(procs)
    finally:
        os.close(read_end)
        if write_end != -1:
            os.close(write_end)
    return data


def console_through_pty(tmp_path, env, short, large):
    # A terminal in raw mode, so that line feeds arrive as they were written.
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        procs = start_writers(slave, env, short, large)
        os.close(slave)
        slave = -1
        chunks = []
        while True:
            try:
                chunk = os.read(master, 1 << 20)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            chunks.append(chunk)
        wait_all(procs)
    finally:
        os.close(master)
        if slave != -1:
            os.close(slave)
    return b"".join(chunks)


# A terminal gets each record at once whatever the buffering: one case.
@pytest.mark.parametrize("route, buffering", [
    (console_through_file, "unset"), (console_through_file, "set"),
    (console_through_pipe, "unset"), (console_through_pipe, "set"),
    (console_through_pty, "unset"),
], ids=lambda v: v if isinstance(v, str) else v.__name__.removeprefix("console_through_"))
@pytest.mark.slow
@pytest.mark.long
def test_shared_stdout_holds_whole_records(tmp_path, route, buffering):
    data = route(tmp_path, clean_env(**UNBUFFERED[buffering]), SHORT, LARGE)
    assert_exact(count_records(data, keys(WRITERS, SHORT + LARGE)))


@pytest.mark.parametrize("buffering", UNBUFFERED)
def test_nonblocking_stdout_loses_nothing(buffering):
    # Standard output whose file description is non-blocking, read only
    # once the writer has filled the pipe.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, "0", "20000", "4", ""],
            stdout=write_end, stdin=subprocess.DEVNULL,
            env=clean_env(**UNBUFFERED[buffering]))
        os.close(write_end)
        write_end = -1
        full = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ) - 8192
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            if struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0] >= full:
                break
            time.sleep(0.01)
        data = read_pipe(read_end)
        assert proc.wait(timeout=120) == 0
    finally:
        os.close(read_end)
        if write_end != -1:
            os.close(write_end)
    assert_exact(count_records(data, keys(1, 20004)))


# Output of C and C++ code sharing the process's standard output.
ORDER = """
import ctypes, os, zodaroridiz
libc = ctypes.CDLL(None)
log = zodaroridiz.CppLogger("w")
libc.printf(b"c stdio before\\n")
log.log("record\\n", 0)
os.write(1, b"fd 1 after\\n")
log.flush()
libc.printf(b"c stdio after\\n")
"""


@pytest.mark.parametrize("buffering, expected", [
    # Records are held in a block until it fills or is flushed...
    ("unset", b"fd 1 after\nc stdio before\nrecord\nc stdio after\n"),
    # ...and written at once when C standard output is unbuffered.
    ("set", b"c stdio before\nrecord\nfd 1 after\nc stdio after\n"),
], ids=["buffered", "unbuffered"])
def test_console_order_with_c_stdio(buffering, expected):
    proc = run_python(ORDER, env=clean_env(**UNBUFFERED[buffering]))
    assert proc.stdout == expected


@pytest.mark.slow
def test_shared_log_file_holds_whole_records(tmp_path):
    path = tmp_path / "shared.log"
    wait_all(start_writers(subprocess.DEVNULL, clean_env(), SHORT, LARGE,
                           str(path)))
    assert_exact(count_records(path.read_bytes(), keys(WRITERS, SHORT + LARGE)))


# --- block sizes -----------------------------------------------------------------

# 10,000 records of 100 bytes to the console and a log file, then the number
# of write system calls the process made for them (from /proc/self/io).
BLOCKS = """
import sys, zodaroridiz
log = zodaroridiz.CppLogger("w", sys.argv[1])
log.log("warm\\n", 0)
log.flush()
def writes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("syscw")).split()[1])
before = writes()
for _ in range(10_000):
    log.log("x" * 99 + "\\n", 0)
log.flush()
sys.stderr.write(str(writes() - before))
"""


def count_block_writes(tmp_path, stdout):
    proc = subprocess.Popen([sys.executable, "-c", BLOCKS, str(tmp_path / "blocks.log")],
                            stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=clean_env())
    if stdout == subprocess.PIPE:
        out, err = proc.communicate(timeout=120)
        assert out == b"warm\n" + (b"x" * 99 + b"\n") * 10_000
    else:
        _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return int(err)


# 1,000,000 bytes: about 16 writes of 64 KiB for the file, and for the
# console 16 more on a regular file or /dev/null, 245 of PIPE_BUF on a pipe,
# 10,000 on a terminal. The flusher may add a few of its own.
@pytest.mark.parametrize("console, fewest, most", [
    ("/dev/null", 30, 45),
    ("regular file", 30, 45),
    ("pipe", 16 + 245, 16 + 300),
    ("terminal", 10_016, 10_050),
])
def test_blocks_are_sized_for_the_destination(tmp_path, console, fewest, most):
    if console == "pipe":
        writes = count_block_writes(tmp_path, subprocess.PIPE)
    elif console == "terminal":
        master, slave = pty.openpty()
        tty.setraw(slave)
        reader = threading.Thread(target=read_pipe_until_closed, args=(master,))
        reader.start()
        try:
            writes = count_block_writes(tmp_path, slave)
        finally:
            os.close(slave)
            reader.join()
            os.close(master)
    else:
        target = os.devnull if console == "/dev/null" else tmp_path / "console"
        with open(target, "wb") as f:
            writes = count_block_writes(tmp_path, f)
    assert fewest <= writes <= most, writes


def read_pipe_until_closed(fd):
    try:
        while os.read(fd, 1 << 20):
            pass
    except OSError:  # EIO: the terminal's last writer has gone
        pass


# --- ranks under mpirun ---------------------------------------------------------

@pytest.mark.skipif(shutil.which("mpirun") is None, reason="needs Open MPI's mpirun")
@pytest.mark.system
def test_mpirun_ranks_write_whole_records(tmp_path):
    path = tmp_path / "ranks.log"
    proc = launchers.mpirun(
        WRITERS,
        [sys.executable, "-c", WRITER, "rank", str(SHORT), str(LARGE), str(path)],
        env=clean_env(), timeout=300,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    sent = keys(WRITERS, SHORT + LARGE)
    assert_exact(count_records(path.read_bytes(), sent))
    # mpirun forwards each rank's output itself, in pieces of its own that
    # need not end on a record, so whole lines are not promised on its
    # console. The counts are shown; nothing forwarded may be invented.
    console = count_records(proc.stdout, sent)
    print(f"console under mpirun: {console}")
    assert console.stray == 0 and console.found > 0, console


# --- the log file's descriptor -------------------------------------------------------------

DESCRIPTORS = RECORDS + """
import fcntl, os, subprocess, sys
path, case = sys.argv[1], sys.argv[2]
if case == "standard output closed":
    os.close(1)
    log = zodaroridiz.CppLogger("w", path, "w")
    for number in range(1000):
        log.log(message(0, number, 8), 20)
elif case == "close-on-exec":
    log = zodaroridiz.CppLogger("w", path, "w")
    mine = [int(fd) for fd in os.listdir("/proc/self/fd")
            if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(path)]
    assert len(mine) == 1 and mine[0] > 2, mine
    assert fcntl.fcntl(mine[0], fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    log.log(message(0, 0, 8), 20)
elif case == "two loggers with mode w":
    first = zodaroridiz.CppLogger("w", path, "w")
    second = zodaroridiz.CppLogger("w", path, "w")
    for number in range(300):
        first.log(message(0, number, 8), 20)
        second.log(message(1, number, 8), 20)
elif case == "two processes with mode w":
    # Both open (and truncate) before either logs; then both log at once.
    log = zodaroridiz.CppLogger("w", path, "w")
    other = subprocess.Popen([sys.executable, __file__, path, "second process"],
                             stdout=subprocess.PIPE)
    assert other.stdout.read(6) == b"opened"
    for number in range(300):
        log.log(message(0, number, 8), 20)
    log.close()
    assert other.wait() == 0
elif case == "second process":
    log = zodaroridiz.CppLogger("w", path, "w")
    os.write(1, b"opened")
    os.close(1)
    for number in range(300):
        log.log(message(1, number, 8), 20)
"""


@pytest.mark.parametrize("case, sent", [
    ("standard output closed", keys(1, 1000)),
    ("close-on-exec", keys(1, 1)),
    ("two loggers with mode w", keys(2, 300)),
    ("two processes with mode w", keys(2, 300)),
])
def test_log_file_descriptor(tmp_path, case, sent):
    path = tmp_path / "fd.log"
    proc = subprocess.run(
        [sys.executable, str(write_script(tmp_path, DESCRIPTORS)), str(path), case],
        env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert_exact(count_records(path.read_bytes(), sent))
