"""Every accepted record reaches each destination exactly once and whole.

Processes sharing one standard output or one log file, fork() with records
still buffered, and interpreter exit without close or flush. Each scenario is
judged by counts (records.py): records sent, found, doubled, lines that are
not one whole record (torn), and whole records nobody sent (stray).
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
from records import RECORDS, assert_exact, count_records, keys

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


UNBUFFERED = {"unset": {}, "set": {"PYTHONUNBUFFERED": "1"}}


# A terminal gets each record at once whatever the buffering: one case.
@pytest.mark.parametrize("route, buffering", [
    (console_through_file, "unset"), (console_through_file, "set"),
    (console_through_pipe, "unset"), (console_through_pipe, "set"),
    (console_through_pty, "unset"),
], ids=lambda v: v if isinstance(v, str) else v.__name__.removeprefix("console_through_"))
@pytest.mark.slow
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


# --- fork ----------------------------------------------------------------------

FORK = RECORDS + """
import multiprocessing, os, sys
log = zodaroridiz.CppLogger("w", sys.argv[1], "a")
child_ends = sys.argv[2]

def records(writer, numbers):
    for n in numbers:
        log.log(message(writer, n, 8), 20)

def child():
    records(1, range(10))
    if child_ends == "flush":
        log.flush()
        os._exit(0)
    sys.exit(0)

records(0, range(10))
if child_ends == "multiprocessing worker":
    worker = multiprocessing.get_context("fork").Process(
        target=lambda: (records(1, range(10)), log.flush()))
    worker.start()
    worker.join()
    assert worker.exitcode == 0
else:
    pid = os.fork()
    if pid == 0:
        if child_ends == "os._exit":
            os._exit(0)
        child()
    assert os.waitpid(pid, 0)[1] == 0
records(0, range(10, 20))
"""


@pytest.mark.parametrize("buffering", UNBUFFERED)
@pytest.mark.parametrize("child_ends", ["normal exit", "flush", "os._exit",
                                        "multiprocessing worker"])
def test_fork_writes_each_record_once(tmp_path, child_ends, buffering):
    path = tmp_path / "fork.log"
    proc = run_python(FORK, args=(str(path), child_ends),
                      env=clean_env(**UNBUFFERED[buffering]))
    sent = {(0, n) for n in range(20)}
    if child_ends != "os._exit":
        sent |= {(1, n) for n in range(10)}
    assert_exact(count_records(proc.stdout, sent))
    assert_exact(count_records(path.read_bytes(), sent))


# --- exit without close or flush ----------------------------------------------

EXIT = RECORDS + """
import ctypes, sys
LOG = zodaroridiz.CppLogger("w", sys.argv[1], "a")
for number, size in enumerate(sizes(0, 2000, 3)):
    LOG.log(message(0, number, size), 20)
if sys.argv[2] == "leaked":
    # A reference that is never given back: the logger outlives the
    # interpreter, and only the exit handler can write what it holds.
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(LOG))
if sys.argv[3] == "exception":
    raise RuntimeError("uncaught")
if sys.argv[3] == "sys.exit":
    sys.exit(3)
"""

ENDINGS = {"normal": 0, "exception": 1, "sys.exit": 3}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("holder", ["module global", "leaked"])
def test_exit_writes_every_record(tmp_path, holder, ending):
    path = tmp_path / "exit.log"
    proc = run_python(EXIT, args=(str(path), holder, ending), check=False)
    assert proc.returncode == ENDINGS[ending], proc.stderr
    sent = keys(1, 2003)
    assert_exact(count_records(proc.stdout, sent))
    assert_exact(count_records(path.read_bytes(), sent))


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
