"""Records that carry their writer, number, length and check digits, and the
checker that counts them in what a destination received.

A line that lost bytes, gained another writer's bytes, or was written twice
is told apart from a sound one.
"""

import collections
import re
import zlib

NAME = "w"
LINE = re.compile(
    rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| " + NAME.encode()
    + rb" \| INFO \| r:(\d+):(\d+):(\d+):([0-9a-f]{8}):([a-z]*)"
)

Counts = collections.namedtuple("Counts", "sent found doubled torn stray")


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
        if m is None:
            torn += 1
            continue
        writer, number, size = int(m[1]), int(m[2]), int(m[3])
        if m[4] != header_check(writer, number, size) or m[5] != payload_char(writer, number) * size:
            torn += 1
            continue
        seen[writer, number] += 1
    return Counts(
        sent=len(sent),
        found=sum(1 for k in sent if k in seen),
        doubled=sum(c - 1 for c in seen.values()),
        torn=torn,
        stray=sum(1 for k in seen if k not in sent),
    )


def header_check(writer, number, size):
    # Pieces of two torn records can join into a line of the right shape;
    # the check digits of the header make such a line fail.
    return b"%08x" % zlib.crc32(b"%d:%d:%d" % (writer, number, size))


def payload_char(writer, number):
    i = (writer * 31 + number) % 26
    return b"abcdefghijklmnopqrstuvwxyz"[i : i + 1]


def assert_exact(counts):
    assert counts == Counts(counts.sent, counts.sent, 0, 0, 0), counts


# The writer side: the same message layout as LINE, header_check and
# payload_char above.
RECORDS = """
import random
import zlib
import zodaroridiz

LETTERS = "abcdefghijklmnopqrstuvwxyz"

def message(writer, number, size):
    char = LETTERS[(writer * 31 + number) % 26]
    check = zlib.crc32(b"%d:%d:%d" % (writer, number, size))
    return f"r:{writer}:{number}:{size}:{check:08x}:{char * size}\\n"

def sizes(writer, short, large):
    # Short records of varied length, so block boundaries fall everywhere,
    # with the large ones spread among them.
    rnd = random.Random(writer)
    out = [rnd.randrange(0, 48) for _ in range(short)]
    for _ in range(large):
        out.insert(rnd.randrange(len(out) + 1), rnd.randrange(4096, 65537))
    return out
"""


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
        writer, number, size = int(m[1]), int(m[2]), int(m[3])
        assert (writer, number) == (0, expected), f"line {expected} holds record {writer}:{number}"
        assert m[4] == header_check(writer, number, size), f"torn line {expected}"
        assert m[5] == payload_char(writer, number) * size, f"torn line {expected}"
    return len(lines)
