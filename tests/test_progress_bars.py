"""Records beside tqdm's progress bars and rich's live displays on one terminal.

The terminal is a tmux pane of 120 columns, read with capture-pane once the
program has drawn its last step: it then names the pane (an escape sequence
that tmux handles after everything the program wrote before it; what a
pipe's reader copies there is waited for on the screen) and waits to be
killed with its display still on screen.
"""

import contextlib
import fcntl
import itertools
import os
import pty
import re
import select
import shlex
import shutil
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import clean_env, run_python
from helpers import write_script

pytest.importorskip("tqdm")
needs_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")

# A training loop of 200 steps, in one bar or in two nested ones, that logs
# through log and through logging every 10 steps on rank 0 of 2, which
# writes, with the rank prefix. argv: the bars ("one", "nested" or "none":
# no tqdm at all, the loop of "nested"), "redirect" to run it under
# logging_redirect_tqdm, and the file to touch once the last step is drawn. The nested bars import tqdm
# before this library, the single one after it.
PROGRAM = r"""
import contextlib, logging, os, sys, time

bars, redirect, done = sys.argv[1:4]
if bars == "nested":
    from tqdm import tqdm
import zodaroridiz
if bars == "one":
    from tqdm import tqdm

log = zodaroridiz.CppLogger("train", level=20, use_rank=True, rank=0, world_size=2, log_rank=0)
zodaroridiz.capture(log)
steps = logging.getLogger("loop")

def drawn():
    # With the console on the terminal, the bars stay as they are until the test has read them.
    log.flush()
    sys.stderr.write("\033]2;drawn\033\\")
    sys.stderr.flush()
    open(done, "w").close()
    if os.isatty(1):
        time.sleep(600)

epochs = 1 if bars == "one" else 2
bar = (lambda it, **kw: it) if bars == "none" else tqdm
with contextlib.ExitStack() as stack:
    if redirect == "redirect" and bars != "none":
        from tqdm.contrib.logging import logging_redirect_tqdm
        stack.enter_context(logging_redirect_tqdm())
    outer = bar(range(epochs), desc="epochs") if epochs > 1 else range(1)
    for epoch in outer:
        for i in bar(range(200 // epochs), desc="steps", leave=epochs == 1):
            if i % 10 == 0:
                log.log(f"epoch {epoch} step {i} from log\n", 20)
                steps.info("epoch %d step %d from logging", epoch, i)
            time.sleep(0.002)
            if epoch == epochs - 1 and i == 200 // epochs - 1:
                drawn()
"""

RECORD = re.compile(
    r"\[0/2\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (train|loop) \| INFO \| (.*)")


def untimed(data):
    """The record lines without their time stamps."""
    return re.sub(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}", b"T", data)


def expected_messages(bars):
    epochs = 2 if bars == "nested" else 1
    return [f"epoch {e} step {i} from {road}"
            for e in range(epochs) for i in range(0, 200 // epochs, 10)
            for road in ("log", "logging")]


def command(script, bars, redirect, done):
    return [sys.executable, str(script), bars, redirect, str(done)]


class Pane:
    """A detached tmux server of its own (-L), with one pane of 120 columns."""

    # Short: the socket's path must fit a Unix socket address.
    names = itertools.count()

    def __init__(self):
        self.socket = f"zdz-{os.getpid()}-{next(Pane.names)}"
        # Not a client of a tmux the tests may run in.
        self.env = {k: v for k, v in clean_env(TERM="xterm-256color").items() if k != "TMUX"}

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30, check=True).stdout

    def run(self, shell_command, done, until=lambda screen: True, timeout=120):
        """Runs the command in the pane; returns the screen and its history once
        `done` exists, the pane has handled all the program wrote and the
        screen satisfies `until` (what a pipe's reader copies comes apart)."""
        self.tmux("new-session", "-d", "-x", "120", "-y", "60", shell_command)
        deadline = time.monotonic() + timeout
        while True:
            if done.exists() and self.tmux("display-message", "-p", "#{pane_title}") \
                    .strip() == "drawn":
                screen = self.tmux("capture-pane", "-p", "-S", "-")
                if until(screen):
                    return screen
            assert time.monotonic() < deadline, self.tmux("capture-pane", "-p", "-S", "-")
            time.sleep(0.1)

    def kill(self):
        """Ends the server and removes its socket, which tmux leaves behind."""
        try:
            path = self.tmux("display-message", "-p", "#{socket_path}").strip()
        except subprocess.CalledProcessError:
            return  # no server: it never started
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.env,
                       capture_output=True, timeout=30)
        if path:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


@pytest.fixture
def pane():
    pane = Pane()
    yield pane
    pane.kill()


@needs_tmux
@pytest.mark.parametrize("redirect", ["plain", "redirect"])
@pytest.mark.parametrize("bars", ["one", "nested"])
def test_records_are_whole_lines_above_the_bars(tmp_path, pane, bars, redirect):
    script = write_script(tmp_path, PROGRAM)
    done = tmp_path / "done"
    screen = pane.run(shlex.join(command(script, bars, redirect, done)), done)
    lines = screen.rstrip("\n").split("\n")
    while lines and not lines[-1].strip():
        lines.pop()
    names = ["epochs", "steps"] if bars == "nested" else ["steps"]
    # Each bar once, on the last lines, in its place.
    bar_lines = [line for line in lines if any(n + ":" in line for n in names)]
    assert len(bar_lines) == len(names), screen
    assert [line.split(":")[0] for line in lines[-len(names):]] == names, screen
    # Above them every record once, whole, in order, and nothing else.
    above = lines[:-len(names)]
    assert all(RECORD.fullmatch(line.rstrip()) for line in above), screen
    assert [RECORD.fullmatch(line.rstrip()).group(2) for line in above] == \
        expected_messages(bars), screen


# Three threads log 40 records each while the main thread advances a bar,
# then the program names the pane and waits, its bar on screen.
THREADS = r"""
import sys, threading, time
import zodaroridiz
from tqdm import tqdm

log = zodaroridiz.CppLogger("train", level=20)
bar = tqdm(total=200, desc="steps")

def writer(w):
    for n in range(40):
        log.log(f"writer {w} record {n}\n", 20)
        time.sleep(0.001)

threads = [threading.Thread(target=writer, args=(w,)) for w in range(3)]
for t in threads:
    t.start()
while any(t.is_alive() for t in threads):
    bar.update(1)
    time.sleep(0.0005)
for t in threads:
    t.join()
bar.refresh()
sys.stderr.write("\033]2;drawn\033\\")
sys.stderr.flush()
open(sys.argv[1], "w").close()
time.sleep(600)
"""


@needs_tmux
def test_records_of_threads_stay_whole_beside_a_bar_that_moves(tmp_path, pane):
    script = write_script(tmp_path, THREADS)
    done = tmp_path / "done"
    screen = pane.run(shlex.join([sys.executable, str(script), str(done)]), done)
    lines = [line.rstrip() for line in screen.split("\n") if line.strip()]
    assert lines[-1].startswith("steps:") and sum("steps:" in line for line in lines) == 1
    found = [re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| train \| INFO \| "
                          r"writer (\d) record (\d+)", line) for line in lines[:-1]]
    assert all(found), screen
    for w in range(3):
        assert [int(m.group(2)) for m in found if m.group(1) == str(w)] == list(range(40))


@needs_tmux
def test_a_console_that_is_a_pipe_gets_the_bytes_it_gets_without_tqdm(tmp_path, pane):
    """The bars are drawn on the pane (standard error) while standard output
    goes through a pipe: it gets no escape sequence, no carriage return, and
    the lines of the same loop without tqdm."""
    script = write_script(tmp_path, PROGRAM)
    done, out = tmp_path / "done", tmp_path / "out"
    piped = shlex.join(command(script, "nested", "redirect", done))
    pane.run(f"{piped} | cat > {shlex.quote(str(out))}; touch {shlex.quote(str(out))}.end; "
             "sleep 600", done)
    end = tmp_path / "out.end"
    deadline = time.monotonic() + 60
    while not end.exists():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    without = subprocess.run(command(script, "none", "redirect", tmp_path / "done2"),
                             env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120, check=True).stdout
    piped_bytes = out.read_bytes()
    assert b"\x1b" not in piped_bytes and b"\r" not in piped_bytes
    assert untimed(piped_bytes) == untimed(without)
    assert len(without.splitlines()) == len(expected_messages("nested"))


# A loop of 100 steps beside one display, logging through log and logging
# every 10 steps, with one record before the display (left in the console's
# block when standard output is a pipe). argv: the display ("tqdm", on
# standard error; "rich", a Progress on the terminal: rich's console on
# standard output when that is the terminal, else on standard error;
# "status", rich's spinner there; "none")
# and the file to touch once the last step is drawn. On the pane it then
# waits with the display drawn.
DISPLAYS = r"""
import logging, os, sys, time
import zodaroridiz

display, done = sys.argv[1:3]
log = zodaroridiz.CppLogger("train", level=20, use_rank=True, rank=0, world_size=2, log_rank=0)
zodaroridiz.capture(log)
steps = logging.getLogger("loop")
log.log("before the loop\n", 20)

def loop(advance):
    for i in range(100):
        if i % 10 == 0:
            log.log(f"step {i} from log\n", 20)
            steps.info("step %d from logging", i)
        time.sleep(0.002)
        advance()

def drawn(lock):
    log.flush()
    with lock:  # the title is not written into the middle of a redraw
        os.write(2, b"\033]2;drawn\033\\")
    open(done, "w").close()
    if os.isatty(2):
        time.sleep(600)

if display == "tqdm":
    from tqdm import tqdm
    bar = tqdm(total=100, desc="steps")
    loop(lambda: bar.update(1))
    bar.refresh()
    drawn(bar.get_lock())
elif display == "rich":
    from rich.console import Console
    from rich.progress import Progress
    with Progress(console=Console(stderr=not os.isatty(1))) as progress:
        task = progress.add_task("steps", total=100)
        loop(lambda: progress.advance(task))
        progress.refresh()
        drawn(progress.live._lock)
elif display == "status":
    from rich.console import Console
    with Console(stderr=not os.isatty(1)).status("steps") as status:
        loop(lambda: None)
        drawn(status._live._lock)
else:
    import threading
    loop(lambda: None)
    drawn(threading.Lock())
"""

DISPLAY_MESSAGES = ["before the loop"] + [
    f"step {i} from {road}" for i in range(0, 100, 10) for road in ("log", "logging")]


@needs_tmux
@pytest.mark.parametrize("display, route", [
    ("tqdm", "cat"), ("tqdm", "tee"), ("rich", "terminal"), ("rich", "cat"), ("rich", "tee"),
    ("status", "cat")])
def test_records_are_whole_lines_above_a_display_whatever_standard_output_is(
        tmp_path, pane, display, route):
    """Standard output straight on the pane, or through `| cat` or `| tee
    out.log` whose reader copies it there while the display is drawn on
    standard error: every record is a whole line above the display, once, and
    tee's file has the bytes of the same loop without a display."""
    if display != "tqdm":
        pytest.importorskip("rich")
    script = write_script(tmp_path, DISPLAYS)
    done, out = tmp_path / "done", tmp_path / "out.log"
    program = shlex.join([sys.executable, str(script), display, str(done)])
    shell = {"terminal": program, "cat": f"{program} | cat",
             "tee": f"{program} | tee {shlex.quote(str(out))}"}[route]
    last = f"| loop | INFO | {DISPLAY_MESSAGES[-1]}"
    screen = pane.run(shell, done, until=lambda screen: last in screen)
    lines = [line.rstrip() for line in screen.split("\n") if line.strip()]
    # The display's one line ends the screen (a spinner comes before its text).
    assert "steps" in lines[-1] and sum("steps" in line for line in lines) == 1, screen
    assert [RECORD.fullmatch(line).group(2) if RECORD.fullmatch(line) else line
            for line in lines[:-1]] == DISPLAY_MESSAGES, screen
    if route == "tee":
        without = subprocess.run(
            [sys.executable, str(script), "none", str(tmp_path / "done2")], env=clean_env(),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True).stdout
        assert len(without.splitlines()) == len(DISPLAY_MESSAGES)
        assert untimed(out.read_bytes()) == untimed(without)


# What logging_redirect_tqdm of tqdm before 4.70 puts on the root logger
# beside a Handler, and what later ones add when the root also has a
# StreamHandler on the console.
REDIRECT_HANDLER = """
import logging
{first}
import zodaroridiz
from tqdm.contrib import logging as tqdm_logging

log = zodaroridiz.CppLogger("app")
zodaroridiz.capture(log)
logging.getLogger().addHandler(tqdm_logging._TqdmLoggingHandler())
logging.getLogger("a.b").info("through the Handler")
alone = logging.getLogger("alone")
alone.propagate = False
alone.addHandler(tqdm_logging._TqdmLoggingHandler())
alone.warning("through tqdm's handler alone")
"""


@pytest.mark.parametrize("first", ["import tqdm.contrib.logging", ""],
                         ids=["tqdm_first", "library_first"])
def test_tqdm_redirect_handler_leaves_records_to_the_handler(first):
    proc = run_python(REDIRECT_HANDLER.format(first=first))
    records = proc.stdout.decode().splitlines()
    assert len(records) == 1 and records[0].endswith(" | a.b | INFO | through the Handler")
    assert proc.stderr.decode() == "through tqdm's handler alone\n"


def test_the_library_imports_neither_tqdm_nor_rich():
    proc = run_python("""
        import sys, zodaroridiz
        zodaroridiz.CppLogger("x").log("a\\n", 20)
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("tqdm", "rich")), flush=True)
    """)
    assert proc.stdout.endswith(b"[]\n")


def run_on_terminal(code, timeout=60, stdout=None):
    """Runs `code` with standard error, and standard output unless given, on a
    pseudo-terminal; returns what it wrote there."""
    master, slave = pty.openpty()
    # 40 rows of 120 columns: tqdm draws nothing on a terminal of no width.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                            stdout=slave if stdout is None else stdout, stderr=slave,
                            env=clean_env(TERM="xterm"))
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every writer has gone
                    break
                if not chunk:
                    break
                out += chunk
        assert proc.wait(timeout=10) == 0, out
    finally:
        proc.kill()
        os.close(master)
    return out


def test_bars_are_drawn_again_and_unlocked_when_the_record_fails():
    """The record reaches the console, then its extra file cannot be made
    (its directory would be a regular file): log raises, and tqdm's bar is
    drawn again after the record and its lock is free for another thread."""
    out = run_on_terminal(r"""
import threading
import zodaroridiz
from tqdm import tqdm

log = zodaroridiz.CppLogger("t", level=20)
bar = tqdm(total=10, desc="bar")
bar.update(1)
failed = False
try:
    log.log("the record\n", 20, new_file=zodaroridiz.__file__ + "/x.log")
except RuntimeError:
    failed = True
other = threading.Thread(target=tqdm.write, args=("written by another thread",), daemon=True)
other.start()
other.join(timeout=30)
print("failed" if failed else "", "lock held" if other.is_alive() else "lock free", flush=True)
if not other.is_alive():
    bar.close()
""")
    assert b"failed lock free" in out
    record = out.index(b"| t | INFO | the record\r\n")
    assert out.index(b"bar:", record) < out.index(b"written by another thread"), out


def test_a_pipe_that_no_one_reads_is_waited_for_once():
    """Standard output is a pipe that no one reads while a bar is drawn on the
    terminal: the first record waits for a reader a bounded time, the next
    ones not at all, and the pipe gets every record."""
    read_end, write_end = os.pipe()
    try:
        out = run_on_terminal(r"""
import time
import zodaroridiz
from tqdm import tqdm

log = zodaroridiz.CppLogger("t", level=20)
bar = tqdm(total=20, desc="bar")
took = []
for n in range(20):
    start = time.monotonic()
    log.log(f"record {n}\n", 20)
    took.append(time.monotonic() - start)
    bar.update(1)
bar.close()
print(f"first {took[0]:.3f} others {sum(took[1:]):.3f}", file=__import__("sys").stderr)
""", stdout=write_end)
        os.close(write_end)
        write_end = -1
        piped = os.read(read_end, 65536)
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    first, others = map(float, re.search(rb"first ([\d.]+) others ([\d.]+)", out).groups())
    assert first < 30 and others < 1.0, out
    assert [line.split(b" | ")[-1] for line in piped.splitlines()] == \
        [f"record {n}".encode() for n in range(20)]
