"""What the tests and the programs they start share: the time stamp's
pattern, the 32-bit bounds, and records that carry their writer, number,
length and check digits, with the checker that counts them in what a
destination received.

A program that a test starts imports this module too (RECORDS below), so the
records it writes and the checker that reads them are made by the same code.
A line that lost bytes, gained another writer's bytes, or was written twice
is told apart from a sound one.
"""

import collections
import fcntl
import os
import platform
import random
import re
import struct
import termios
import textwrap
import time
import zlib
from pathlib import Path

STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

NAME = "w"
LINE = re.compile(
    STAMP + rb" \| " + NAME.encode()
    + rb" \| INFO \| r:(\d+):(\d+):(\d+):([0-9a-f]{8}):([a-z]*)"
)
LETTERS = "abcdefghijklmnopqrstuvwxyz"

# The start of a program that writes records: this module on its path,
# `message` and `sizes` from it, and the module under test.
RECORDS = f"""\
import sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import zodaroridiz
from helpers import message, sizes
"""

# The environments of standard output's two bufferings.
UNBUFFERED = {"unset": {}, "set": {"PYTHONUNBUFFERED": "1"}}

Counts = collections.namedtuple("Counts", "sent found doubled torn stray")


def payload_char(writer, number):
    return LETTERS[(writer * 31 + number) % 26]


def check_digits(writer, number, size):
    # Pieces of two torn records can join into a line of the right shape;
    # the check digits of the header make such a line fail.
    return "%08x" % zlib.crc32(b"%d:%d:%d" % (writer, number, size))


def message(writer, number, size):
    """The message of record `number` of `writer`, with `size` payload letters."""
    return (f"r:{writer}:{number}:{size}:{check_digits(writer, number, size)}:"
            f"{payload_char(writer, number) * size}\n")


def sizes(writer, short, large):
    """Payload sizes: `short` records of varied length, so block boundaries
    fall everywhere, with `large` ones of 4 to 64 KiB spread among them."""
    rnd = random.Random(writer)
    out = [rnd.randrange(0, 48) for _ in range(short)]
    for _ in range(large):
        out.insert(rnd.randrange(len(out) + 1), rnd.randrange(4096, 65537))
    return out


def _whole(m):
    """(writer, number) of a matched line, or None when it is not one whole record."""
    writer, number, size = int(m[1]), int(m[2]), int(m[3])
    if (m[4].decode() != check_digits(writer, number, size)
            or m[5].decode() != payload_char(writer, number) * size):
        return None
    return writer, number


def count_records(data, sent):
    """Counts of `data` (bytes) against the keys (writer, number) in `sent`.

    found: keys of `sent` present at least once; doubled: extra copies of any
    key; torn: lines that are not one whole record (an unterminated tail
    counts); stray: whole records that were not sent.
    """
    sent = set(sent)
    seen = collections.Counter()
    torn = 0
    *lines, tail = data.split(b"\n")
    torn += tail != b""
    for line in lines:
        m = LINE.fullmatch(line)
        key = None if m is None else _whole(m)
        if key is None:
            torn += 1
            continue
        seen[key] += 1
    return Counts(
        sent=len(sent),
        found=sum(1 for k in sent if k in seen),
        doubled=sum(c - 1 for c in seen.values()),
        torn=torn,
        stray=sum(1 for k in seen if k not in sent),
    )


def assert_exact(counts):
    assert counts == Counts(counts.sent, counts.sent, 0, 0, 0), counts


def write_script(tmp_path, code):
    """`code`, dedented, as tmp_path/prog.py, for a program that must be a file
    (it starts itself again, or multiprocessing imports it)."""
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent(code))
    return script


def keys(writers, count):
    return {(w, n) for w in range(writers) for n in range(count)}


def ordered_prefix(data):
    """The number of records of writer 0 in `data`, which must hold exactly
    records 0, 1, 2, ... in that order, each whole, and nothing else."""
    *lines, tail = data.split(b"\n")
    assert tail == b"", f"unterminated tail: {tail[:100]!r}"
    for expected, line in enumerate(lines):
        m = LINE.fullmatch(line)
        assert m is not None, f"torn line {expected}: {line[:100]!r}"
        assert _whole(m) == (0, expected), f"line {expected} holds {line[:60]!r}"
    return len(lines)


# System call numbers as /proc/PID/syscall shows them: "read" is read(2),
# "write" write(2) or writev(2). They are the kernel's machine's: under
# qemu-user the emulator makes the calls of its own machine, and only
# /proc/sys/kernel/arch (Linux 6.1 and later) names that machine.
SYSCALLS = {"x86_64": {"read": (0,), "write": (1, 20)},
            "aarch64": {"read": (63,), "write": (64, 66)},
            "ppc64le": {"read": (3,), "write": (4, 146)}}


def kernel_machine():
    try:
        with open("/proc/sys/kernel/arch") as f:
            return f.read().strip()
    except FileNotFoundError:
        return platform.machine()


# Under qemu-user the interpreter's machine is not the kernel's.
EMULATED = kernel_machine() != platform.machine()


def wait_in_syscall(pid, name, fd=None, timeout=60):
    """Waits until a thread of process `pid` is inside system call `name`
    ("read" or "write") on file descriptor `fd` (any if None): the event a
    test needs before it acts, where a fixed pause may be outlasted by a
    loaded machine. Returns the thread's id and the descriptor."""
    numbers = {str(n) for n in SYSCALLS[kernel_machine()][name]}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/syscall") as f:
                    call = f.read().split()
                if len(call) > 1 and call[0] in numbers and (fd is None or int(call[1], 16) == fd):
                    return int(task), int(call[1], 16)
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread ended while it was looked at
        time.sleep(0.005)
    raise AssertionError(f"no thread of {pid} entered {name} on fd {fd} within {timeout} s")


def pipe_fill(fd):
    """How many bytes the pipe of `fd` holds."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def wait_stuck_writing(pid, fd=None, timeout=60):
    """Waits until a thread of process `pid` is in a write to a pipe or FIFO
    (on `fd`, or any) that is full: the destination holds it up."""
    deadline = time.monotonic() + timeout
    while True:
        _, found = wait_in_syscall(pid, "write", fd, max(0.0, deadline - time.monotonic()))
        try:
            probe = os.open(f"/proc/{pid}/fd/{found}", os.O_RDONLY | os.O_NONBLOCK)
        except FileNotFoundError:
            continue
        try:
            if pipe_fill(probe) > 60000:
                return
        finally:
            os.close(probe)
