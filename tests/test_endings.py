"""Records survive the ways a process ends, and reach the system soon.

multiprocessing workers of every start method, signals whose default action
ends the process, crashes, handlers of the program and of faulthandler,
SIGKILL and os._exit once the flusher wrote, a container's init process; records on
the system within a fraction of a second; an idle process stays idle; fork
(under -W error, and each record once in parent and child); interpreter exit
without close or flush. Records are counted with the checker of helpers.py.
"""

import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import LEAKS_REPORTED, clean_env, run_python
from helpers import (RECORDS, UNBUFFERED, assert_exact, count_records, keys, ordered_prefix,
                     wait_in_syscall, write_script)


# --- multiprocessing workers --------------------------------------------------------

POOLS = RECORDS + """
import concurrent.futures, multiprocessing, sys
path, method, where, how = sys.argv[1:5]
TASKS, PER_TASK = 4, 5
# Made at module level, a logger exists in the parent and, for spawn and
# forkserver, again in each worker when it imports this file.
LOG = zodaroridiz.CppLogger("w", path) if where == "module" else None

def task(writer):
    global LOG
    if LOG is None:
        LOG = zodaroridiz.CppLogger("w", path)
    for number in range(PER_TASK):
        LOG.log(message(writer, number, 16), 20)
    return writer

if __name__ == "__main__":
    ctx = multiprocessing.get_context(method)
    if how == "Pool as context manager":  # leaving it terminates the workers
        with ctx.Pool(2) as pool:
            assert pool.map(task, range(TASKS)) == list(range(TASKS))
    elif how == "Pool close and join":
        pool = ctx.Pool(2)
        assert pool.map(task, range(TASKS)) == list(range(TASKS))
        pool.close()
        pool.join()
    elif how == "ProcessPoolExecutor":
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as executor:
            assert list(executor.map(task, range(TASKS))) == list(range(TASKS))
    else:
        workers = [ctx.Process(target=task, args=(w,)) for w in range(TASKS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
            assert w.exitcode == 0
"""


@pytest.mark.parametrize("where", ["module", "worker"])
@pytest.mark.parametrize("how", ["Pool as context manager", "Pool close and join",
                                 "ProcessPoolExecutor", "Process and join"])
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_multiprocessing_workers_lose_nothing(tmp_path, method, how, where):
    path = tmp_path / "pool.log"
    proc = subprocess.run(
        [sys.executable, str(write_script(tmp_path, POOLS)), str(path), method, where, how],
        env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert_exact(count_records(proc.stdout, keys(4, 5)))
    assert_exact(count_records(path.read_bytes(), keys(4, 5)))


# A pool's terminate() sends SIGTERM while a worker may be in its exit
# finalizer, whose write-out then waits for a full console pipe: the handler
# leaves the end to that write-out, which must end the worker by the signal
# when it is done (left to another thread, the flusher, the ending would
# hold every lock and the signal stay blocked there: the worker hung).
FINALIZER_SIGTERM = "import multiprocessing.util\n" + RECORDS + """
import os, signal, threading, time
signal.signal(signal.SIGTERM, signal.SIG_DFL)
read_end, write_end = os.pipe()
os.dup2(write_end, 1)
os.set_blocking(1, False)
try:
    while True:
        os.write(1, b"x" * 4096)
except BlockingIOError:
    pass
os.set_blocking(1, True)
log = zodaroridiz.CppLogger("w", sys.argv[1])
log.log(message(0, 0, 8), 20)
main = threading.main_thread()

def interrupt():
    # The signal comes while the write-out waits for the pipe.
    while "poll" not in open(f"/proc/self/task/{main.native_id}/wchan").read():
        time.sleep(0.01)
    signal.pthread_kill(main.ident, signal.SIGTERM)

threading.Thread(target=interrupt, daemon=True).start()
multiprocessing.util._run_finalizers()
sys.stderr.write("went on after the finalizer")
"""


def test_sigterm_during_a_workers_exit_write_out_ends_it_when_written(tmp_path):
    path = tmp_path / "w.log"
    proc = subprocess.run(
        [sys.executable, str(write_script(tmp_path, FINALIZER_SIGTERM)), str(path)],
        env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, timeout=60)
    # Ended by the signal right after the write-out, not later on the way out.
    assert proc.returncode == -signal.SIGTERM, proc.stderr.decode(errors="replace")
    assert b"went on" not in proc.stderr
    assert_exact(count_records(path.read_bytes(), keys(1, 1)))


# --- endings by signal, crash and kill ------------------------------------------------

# argv: the log file, the ending, "with" or "without" a logger. Records are
# logged and the ending follows at once, before the flusher's delay, so the
# records can reach the system only through the ending's own write-out
# (except for the rows "once written", which end as soon as the flusher has
# written everything; how soon that is, is the bounded delay's test).
ENDING = RECORDS + """
import ctypes, faulthandler, os, resource, signal, sys, time
path, ending, with_logger = sys.argv[1], sys.argv[2], sys.argv[3] == "with"
os.chdir(os.path.dirname(path))  # where a core file goes
soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))  # a core where the default makes one
if ending == "own SIGTERM handler":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(7))
if with_logger:
    log = zodaroridiz.CppLogger("w", path)
    for number, size in enumerate(sizes(0, 300, 2)):
        log.log(message(0, number, size), 20)
if ending == "faulthandler enabled after the logger":
    faulthandler.enable()
if ending.endswith("once written") and with_logger:
    # Nothing writes out on these endings: the flusher must have, with no
    # call of the library since the records.
    def lines(name):
        try:
            with open(name, "rb") as f:
                return f.read().count(b"\\n")
        except FileNotFoundError:
            return 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (lines(path) == lines("/proc/self/fd/1") == 302):
        time.sleep(0.01)
if ending == "SIGKILL once written":
    os.kill(os.getpid(), signal.SIGKILL)
elif ending == "os._exit once written":
    os._exit(3)
elif ending.startswith("SIG") or ending == "own SIGTERM handler":
    os.kill(os.getpid(), getattr(signal, ending.split()[-2] if ending.startswith("own") else ending))
    time.sleep(5)
elif ending == "os.abort()":
    os.abort()
elif ending.startswith("segfault") or ending.startswith("faulthandler"):
    ctypes.string_at(0)
"""

ENDINGS = [
    "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGXCPU", "SIGINT",
    "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT", "os.abort()", "segfault",
    "own SIGTERM handler", "faulthandler enabled before the logger",
    "faulthandler enabled after the logger", "SIGKILL once written", "os._exit once written",
]


# Under the sanitizer run, AddressSanitizer would report each of these
# deliberate crashes as a finding of its own.
CRASH_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0:handle_sigbus=0"
             ":handle_sigfpe=0:handle_sigill=0:handle_abort=0"}


# The signals of ENDINGS start at their default action in the child, whatever
# this process inherited: a shell's background job ignores SIGINT and SIGQUIT.
DEFAULT_SIGNALS = [getattr(signal, e) for e in ENDINGS if re.fullmatch(r"SIG[A-Z0-9]+", e)]


def run_to_status(argv, out, err, timeout=60):
    """Runs argv with standard output and error in files; returns the raw wait status."""
    with open(out, "wb") as o, open(err, "wb") as e:
        pid = os.posix_spawn(argv[0], argv, clean_env(**CRASH_ENV), file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_DUP2, o.fileno(), 1),
            (os.POSIX_SPAWN_DUP2, e.fileno(), 2),
        ], setsigdef=DEFAULT_SIGNALS)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"{argv} did not end")
        time.sleep(0.01)


@pytest.mark.parametrize("ending", ENDINGS)
def test_endings_write_every_record_and_end_as_without_the_library(tmp_path, ending):
    script = write_script(tmp_path, ENDING)
    flags = ["-X", "faulthandler"] if ending == "faulthandler enabled before the logger" else []
    statuses = {}
    for variant in ("without", "with"):
        cwd = tmp_path / variant
        cwd.mkdir()
        argv = [sys.executable, *flags, str(script), str(cwd / "end.log"), ending, variant]
        statuses[variant] = run_to_status(argv, cwd / "out", cwd / "err")
        for core in cwd.glob("core*"):
            core.unlink()
    # Same signal or exit code, and a core dump exactly where there was one.
    assert statuses["with"] == statuses["without"], statuses
    sent = keys(1, 302)
    assert_exact(count_records((tmp_path / "with" / "out").read_bytes(), sent))
    assert_exact(count_records((tmp_path / "with" / "end.log").read_bytes(), sent))
    if ending.startswith("faulthandler"):
        err = (tmp_path / "with" / "err").read_bytes()
        assert b"Fatal Python error: Segmentation fault" in err, err


# Python's handler of SIGINT only sets a flag: the read it interrupted must
# return, so that KeyboardInterrupt is raised, not wait for input. The child
# installs that handler itself: started from a shell's background job, it
# inherits SIGINT ignored, and Python then installs none.
@pytest.mark.parametrize("variant", ["without", "with"])
def test_ctrl_c_interrupts_a_blocking_read(variant):
    code = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    if variant == "with":
        code += "import zodaroridiz; zodaroridiz.CppLogger('x')\n"
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen(
            [sys.executable, "-c", code + "import sys; print('ready', flush=True); sys.stdin.read()"],
            stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
        assert proc.stdout.readline() == b"ready\n"
        # Signalled before the read starts, the flag is set and the read
        # still waits: not what this test is about.
        wait_in_syscall(proc.pid, "read", 0)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        os.close(read_end)
        os.close(write_end)
    assert proc.returncode != 0 and err.endswith(b"KeyboardInterrupt\n"), err


@pytest.mark.system
def test_init_process_of_a_namespace_goes_on_after_sigterm(tmp_path):
    # PID 1 ignores a SIGTERM left at its default action; with the library
    # it must as well, and lose or double nothing before or after it.
    code = RECORDS + textwrap.dedent("""
    import os, signal, sys
    assert os.getpid() == 1
    log = zodaroridiz.CppLogger("w", sys.argv[1])
    for number in range(200):
        if number == 100:
            os.kill(1, signal.SIGTERM)
        log.log(message(0, number, 8), 20)
    """)
    path = tmp_path / "init.log"
    argv = ["unshare", "--pid", "--fork", "--mount-proc",
            sys.executable, str(write_script(tmp_path, code)), str(path)]
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no new PID namespace here: {probe.stderr.decode().strip()}")
    proc = subprocess.run(argv, env=clean_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert_exact(count_records(proc.stdout, keys(1, 200)))
    assert_exact(count_records(path.read_bytes(), keys(1, 200)))


STRESS = RECORDS + """
import itertools, sys
log = zodaroridiz.CppLogger("w", sys.argv[1])
lengths = sizes(0, 20_000, 20)
sys.stderr.write("ready\\n")
sys.stderr.flush()
for number in itertools.count():
    log.log(message(0, number, lengths[number % len(lengths)]), 20)
"""


@pytest.mark.slow
@pytest.mark.long
def test_sigterm_at_a_random_moment_leaves_a_gap_free_prefix(tmp_path):
    # Records of every length, large ones among them, go out as fast as the
    # process can log; SIGTERM lands anywhere: while a record is added,
    # while a block or a large record is being written, while the flusher
    # writes. Console through a pipe and through a file, in turns.
    script = write_script(tmp_path, STRESS)
    rnd = random.Random(20261216)
    for run in range(30):
        path = tmp_path / f"stress{run}.log"
        console = tmp_path / f"console{run}"
        through_pipe = run % 2 == 0
        with open(console, "wb") as console_file:
            proc = subprocess.Popen(
                [sys.executable, str(script), str(path)], env=clean_env(),
                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                stdout=subprocess.PIPE if through_pipe else console_file)
            assert proc.stderr.readline() == b"ready\n"
            chunks = []
            reader = None
            if through_pipe:
                reader = threading.Thread(target=lambda: chunks.append(proc.stdout.read()))
                reader.start()
            time.sleep(rnd.uniform(0.0, 0.4))
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=60) == -signal.SIGTERM, proc.stderr.read()
            if reader is not None:
                reader.join()
        out = b"".join(chunks) if through_pipe else console.read_bytes()
        in_file = ordered_prefix(path.read_bytes())
        on_console = ordered_prefix(out)
        # The record being logged when the signal came may be in one and not
        # yet in the other.
        assert abs(in_file - on_console) <= 1, (run, in_file, on_console)


# --- the bounded delay and an idle process -----------------------------------------------

# argv: the log file, a file for the thread beside (none if empty), how long
# to stay. One record, then "logged"; the thread beside waits as long as the
# flusher's delay and then writes its file.
QUIET = RECORDS + """
import sys, threading, time
log = zodaroridiz.CppLogger("w", sys.argv[1])
log.log(message(0, 0, 8), 20)

def beside():
    time.sleep(0.05)
    with open(sys.argv[2], "wb") as f:
        f.write(b"x")

if sys.argv[2]:
    threading.Thread(target=beside).start()
sys.stderr.write("logged\\n")
sys.stderr.flush()
time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize("console_route", ["pipe", "file"])
def test_a_record_reaches_file_and_console_within_a_fraction_of_a_second(
        tmp_path, console_route):
    path, console, beside = tmp_path / "quiet.log", tmp_path / "console", tmp_path / "beside"
    with open(console, "wb") as console_file:
        proc = subprocess.Popen(
            [sys.executable, str(write_script(tmp_path, QUIET)), str(path), str(beside), "60"],
            env=clean_env(), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            stdout=subprocess.PIPE if console_route == "pipe" else console_file)
        try:
            # Nothing is flushed: the flusher alone brings the record out. When
            # each thing was seen, from "logged" on; the plain thread beside
            # tells how late this machine wakes a thread now.
            assert proc.stderr.readline() == b"logged\n"
            logged = time.monotonic()
            if console_route == "pipe":
                os.set_blocking(proc.stdout.fileno(), False)
            out = b""
            seen = {}
            while len(seen) < 3 and time.monotonic() < logged + 60:
                if console_route == "pipe":
                    out += proc.stdout.read() or b""
                else:
                    out = console.read_bytes()
                for what, there in (("file", path.exists() and path.read_bytes().endswith(b"\n")),
                                    ("console", out.endswith(b"\n")), ("beside", beside.exists())):
                    if there:
                        seen.setdefault(what, time.monotonic() - logged)
                time.sleep(0.002)
            assert_exact(count_records(path.read_bytes(), keys(1, 1)))
            assert_exact(count_records(out, keys(1, 1)))
            assert max(seen["file"], seen["console"]) < 2 * seen["beside"] + 0.1, seen
        finally:
            proc.kill()
            proc.wait()


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def bare_threads():
    """The threads of an interpreter that has only started: one, or more
    where an emulator (qemu-user) runs threads of its own in the process."""
    proc = subprocess.Popen([sys.executable, "-c", "print(flush=True); input()"],
                            env=clean_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdout.readline()
        return len(os.listdir(f"/proc/{proc.pid}/task"))
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.slow
def test_an_idle_process_makes_no_periodic_wakeups(tmp_path):
    path = tmp_path / "idle.log"
    path.touch()
    bare = bare_threads()
    proc = subprocess.Popen(
        [sys.executable, str(write_script(tmp_path, QUIET)), str(path), "", "60"],
        env=clean_env(), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert proc.stderr.readline() == b"logged\n"
        deadline = time.monotonic() + 60
        while not path.read_bytes().endswith(b"\n") and time.monotonic() < deadline:
            time.sleep(0.01)
        # The flusher thread is there (it wrote the record), and sleeps.
        assert len(os.listdir(f"/proc/{proc.pid}/task")) == bare + 1
        before = context_switches(proc.pid)
        time.sleep(2)
        after = context_switches(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    # A wake-up every flusher delay would be 40 switches in 2 s.
    assert after - before <= 2, (before, after)


# --- fork -----------------------------------------------------------------------------------

def test_fork_after_logging_raises_no_thread_warning(tmp_path):
    # The flusher thread runs when os.fork() comes; it is stopped around the
    # fork, so the interpreter counts one thread. The child's record then
    # reaches file and console through the child's own flusher, before
    # os._exit.
    code = RECORDS + textwrap.dedent("""
    import os, sys, time
    log = zodaroridiz.CppLogger("w", sys.argv[1])
    log.log(message(0, 0, 8), 20)
    time.sleep(0.2)
    pid = os.fork()
    if pid == 0:
        log.log(message(1, 0, 8), 20)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not all(
                b"r:1:0:" in open(f, "rb").read() for f in (sys.argv[1], "/proc/self/fd/1")):
            time.sleep(0.01)
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    log.log(message(0, 1, 8), 20)
    """)
    path, console = tmp_path / "fork.log", tmp_path / "console"
    with open(console, "wb") as out:
        proc = subprocess.run(
            [sys.executable, "-W", "error::DeprecationWarning", str(write_script(tmp_path, code)),
             str(path)], env=clean_env(), stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stderr == b""
    sent = {(0, 0), (0, 1), (1, 0)}
    assert_exact(count_records(console.read_bytes(), sent))
    assert_exact(count_records(path.read_bytes(), sent))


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

EXIT_STATUS = {"normal": 0, "exception": 1, "sys.exit": 3}


@pytest.mark.parametrize("ending", EXIT_STATUS)
@pytest.mark.parametrize("holder", ["module global", "leaked"])
def test_exit_writes_every_record(tmp_path, holder, ending):
    path = tmp_path / "exit.log"
    proc = run_python(EXIT, args=(str(path), holder, ending), check=False)
    assert proc.returncode == EXIT_STATUS[ending], proc.stderr
    sent = keys(1, 2003)
    assert_exact(count_records(proc.stdout, sent))
    assert_exact(count_records(path.read_bytes(), sent))
    # nanobind reports the logger that a reference-count fault kept alive,
    # and nothing for one the interpreter released.
    reported = holder == "leaked" and LEAKS_REPORTED
    assert (b"nanobind: leaked 1 instances!" in proc.stderr) == reported
    assert (b"nanobind" in proc.stderr) == reported


# A user's program whose loggers outlive the interpreter through no fault of
# its own: a module (a C extension, say) keeps a strong reference to a
# logging.Logger that has a Handler, or a method that the native road
# watches is replaced by a function of a module that holds a CppLogger.
# argv: which of the two, and the directory of that module.
OUTLIVED = """
import ctypes, logging, sys
import zodaroridiz
if sys.argv[1] == "held logger":
    logging.getLogger("x").addHandler(zodaroridiz.Handler(zodaroridiz.CppLogger("w")))
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(logging.getLogger("x")))
else:
    sys.path.insert(0, sys.argv[2])
    import replacer
logging.getLogger("x").warning("written")
"""
REPLACER = """
import logging
import zodaroridiz
LOG = zodaroridiz.CppLogger("w")
zodaroridiz.capture(LOG)
standard = logging.Handler.handle

def handle(self, record):
    return standard(self, record)

logging.Handler.handle = handle
"""


@pytest.mark.parametrize("holder", ["held logger", "replaced method"])
def test_a_user_program_exits_without_nanobinds_report(tmp_path, holder):
    (tmp_path / "replacer.py").write_text(REPLACER)
    proc = run_python(OUTLIVED, args=(holder, str(tmp_path)), env=clean_env(leak_warnings=False))
    assert proc.stderr == b""
    assert proc.stdout.endswith(b" | x | WARNING | written\n")


# A daemon thread logs without pause while the main thread ends; the
# interpreter stops the thread wherever it is, holding its loggers.
DAEMON = RECORDS + """
import sys, threading
started = threading.Event()

def keep_logging(log):
    for number in range(10**9):
        log.log(message(0, number, number % 48), 20)
        if number == 1000:
            started.set()

shared = zodaroridiz.CppLogger("w", sys.argv[1], "a")
threading.Thread(target=keep_logging, args=(shared,), daemon=True).start()
started.wait()
if sys.argv[2] == "sys.exit":
    sys.exit(0)
"""


@pytest.mark.parametrize("ending", ["normal", "sys.exit"])
def test_exit_under_a_logging_daemon_thread_is_quiet_and_loses_nothing(tmp_path, ending):
    path = tmp_path / "daemon.log"
    proc = run_python(DAEMON, args=(str(path), ending))
    assert proc.stderr == b""
    on_console = ordered_prefix(proc.stdout)
    assert on_console > 1000
    # Each record goes to the console and then to the file within one call,
    # which the interpreter does not cut short.
    assert ordered_prefix(path.read_bytes()) == on_console


# argv: "thread" or "alone" (the parent's other threads), "leak" or "no leak"
# (the child's). The child logs one record and exits normally. The thread's
# frame holds this module's globals, the logger among them, which the child
# never unwinds.
FORKED_CHILD_EXIT = RECORDS + """
import ctypes, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
log = zodaroridiz.CppLogger("w")

def sleep():
    time.sleep(60)

if sys.argv[1] == "thread":
    threading.Thread(target=sleep, daemon=True).start()
pid = os.fork()
if pid == 0:
    log.log(message(1, 0, 8), 20)
    if sys.argv[2] == "leak":
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(log))
    sys.exit(0)
assert os.waitpid(pid, 0)[1] == 0
"""


@pytest.mark.parametrize("threads, leak", [("thread", "no leak"), ("alone", "no leak"),
                                           ("alone", "leak")])
def test_a_forked_child_exits_quietly_unless_it_leaks(threads, leak):
    proc = run_python(FORKED_CHILD_EXIT, args=(threads, leak))
    assert_exact(count_records(proc.stdout, {(1, 0)}))
    if leak == "leak" and LEAKS_REPORTED:
        assert b"nanobind: leaked 1 instances!" in proc.stderr
    else:
        assert proc.stderr == b""
