"""Many threads in one logger at once: a call that waits for a destination
gives the interpreter lock up, so other threads come into the same logger
while it writes.

Every record comes out once and whole, in each thread's order, and a fork
while other threads are inside a logger gives a child whose loggers work.
"""

import subprocess
import sys

import pytest

from conftest import clean_env, run_python
from helpers import EMULATED, LINE, RECORDS, assert_exact, count_records, keys

WRITERS, COUNT = 4, 3000

# argv: two paths for each of two loggers. Two writer threads per logger,
# and per logger one thread that switches its file between the two paths,
# flushes, and now and then writes one record to a new_file.
THREADS = RECORDS + """
import sys, threading
paths = sys.argv[1:5]
logs = [zodaroridiz.CppLogger("w", paths[0]), zodaroridiz.CppLogger("w", paths[2])]

def writer(w):
    log = logs[w % 2]
    for n in range(COUNT):
        log.log(message(w, n, n % 48), 20)

def switcher(which):
    log, a, b = logs[which], paths[2 * which], paths[2 * which + 1]
    for i in range(300):
        log.reconfigure(file_path=b if i % 2 == 0 else a)
        log.flush()
        if i % 50 == 49:
            log.log(message(WRITERS + which, i, 3), 20, new_file=a)

threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
threads += [threading.Thread(target=switcher, args=(which,)) for which in (0, 1)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for log in logs:
    log.close()
""".replace("WRITERS", str(WRITERS)).replace("COUNT", str(COUNT))


def writers_in_order(data):
    """Each writer's records in `data` come in the order it logged them."""
    last = {}
    for line in data.split(b"\n")[:-1]:
        m = LINE.fullmatch(line)
        writer, number = int(m[1]), int(m[2])
        assert number > last.get(writer, -1), (writer, number, last.get(writer))
        last[writer] = number


@pytest.mark.slow
def test_threads_in_one_logger_give_every_record_once_whole_and_in_order(tmp_path):
    paths = [tmp_path / f"{name}.log" for name in ("a0", "b0", "a1", "b1")]
    for _ in range(3):  # the interleavings differ from run to run
        for p in paths:
            p.unlink(missing_ok=True)
        proc = run_python(THREADS, args=[str(p) for p in paths], timeout=300)
        assert proc.stderr == b""
        extra = {(WRITERS + which, i) for which in (0, 1) for i in range(49, 300, 50)}
        sent = keys(WRITERS, COUNT) | extra
        assert_exact(count_records(proc.stdout, sent))
        writers_in_order(proc.stdout)
        files = b"".join(p.read_bytes() for p in paths)
        assert_exact(count_records(files, sent))
        for p in paths:
            writers_in_order(p.read_bytes())


# Two threads log without pause while the main thread forks: each child
# logs a record to a new_file of its own through the same logger and ends.
# A thread of the parent that holds the logger's lock at the fork (it waited
# for the lock without the interpreter lock, and waits for a sink's now)
# would leave it held in the child, and hang it. The console and the log
# file are /dev/null: a hung child must not leave the threads filling a disk.
FORK_UNDER_THREADS = RECORDS + """
import os, sys, threading, time, warnings
# The program's own threads make Python warn at every fork.
warnings.simplefilter("ignore", DeprecationWarning)
folder = sys.argv[1]
log = zodaroridiz.CppLogger("w", "/dev/null")
stop = threading.Event()

def keep_logging(w):
    n, end = 0, time.monotonic() + 60
    while not stop.is_set() and time.monotonic() < end:
        log.log(message(w, n, 5000 if n % 2 else 10), 20)
        n += 1

threads = [threading.Thread(target=keep_logging, args=(w,)) for w in (0, 1)]
for t in threads:
    t.start()
for child in range(50):
    pid = os.fork()
    if pid == 0:
        log.log(message(2, child, 5), 20, new_file=f"{folder}/{child}.log")
        log.reconfigure(level=10)
        log.flush()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
stop.set()
for t in threads:
    t.join()
"""


@pytest.mark.slow
def test_fork_while_other_threads_log_gives_a_working_child(tmp_path):
    proc = subprocess.run([sys.executable, "-c", FORK_UNDER_THREADS, str(tmp_path)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=clean_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    for child in range(50):
        assert_exact(count_records((tmp_path / f"{child}.log").read_bytes(), {(2, child)}))


# One thread switches the logger between two settings in one reconfigure
# each (name, file and level belong together), another logs, while the main
# thread forks: every child must find one of the two whole, and its record
# in the file its settings name. argv: the folder, the number of forks.
FORK_WHILE_CHANGING = """
import os, sys, threading, time, warnings, zodaroridiz
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
folder, forks = sys.argv[1], int(sys.argv[2])
SETTINGS = {"A": (f"{folder}/a.log", 20), "B": (f"{folder}/b.log", 21)}
log = zodaroridiz.CppLogger("A", SETTINGS["A"][0], level=20)
stop = threading.Event()

def switch():
    while not stop.is_set():
        for name in "BA":
            path, level = SETTINGS[name]
            log.reconfigure(name=name, file_path=path, level=level)

def keep_logging():
    while not stop.is_set():
        log.log("parent\\n", 30)
        time.sleep(0.0002)

def child(number):
    name, path, level = log.name, log.file_path, log.level
    if (path, level) != SETTINGS[name]:
        return f"child {number}: {name}, {path}, {level}"
    start = os.path.getsize(path)
    log.log(f"child {number}\\n", 30)
    log.flush()
    with open(path, "rb") as f:
        f.seek(start)
        found = f.read().count(f"| {name} | WARNING | child {number}\\n".encode())
    return None if found == 1 else f"child {number}: its record {found} times in {path}"

threads = [threading.Thread(target=switch), threading.Thread(target=keep_logging)]
for t in threads:
    t.start()
failures = []
for number in range(forks):
    pid = os.fork()
    if pid == 0:
        failure = child(number)
        if failure:
            sys.stderr.write(failure + "\\n")
        os._exit(1 if failure else 0)
    if os.waitpid(pid, 0)[1] != 0:
        failures.append(number)
stop.set()
for t in threads:
    t.join()
assert not failures, failures
"""


@pytest.mark.slow
@pytest.mark.skipif(EMULATED, reason="under qemu-user a child forked beside busy threads "
                    "can hang on a lock of the emulator's own")
def test_fork_while_another_thread_reconfigures_gives_consistent_children(tmp_path):
    proc = subprocess.run([sys.executable, "-c", FORK_WHILE_CHANGING, str(tmp_path), "300"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=clean_env(), timeout=240)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stderr == b""
