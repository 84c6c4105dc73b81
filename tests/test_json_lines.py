"""JSON lines: json_file and console_format="json".

Every line is read back with a strict parser (strict=True, NaN and the
infinities refused, UTF-8 decoded strictly), for a table of records of both
roads (CppLogger.log and the logging module's through Handler), in the JSON
file and on a JSON console at once. Then the time field against the text
line's stamp, processes sharing a JSON file and a JSON console pipe, paths
and modes as for file_path, reconfigure, and what a record that goes
elsewhere or is dropped leaves in the file.
"""

import collections
import datetime
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import clean_env, run_python
from helpers import RECORDS, message, sizes
from zodaroridiz import CppLogger

HOST = os.uname().nodename.split(".")[0]


def _refuse(constant):
    raise ValueError(f"not JSON: {constant}")


def strict_objects(data):
    """The objects of `data`, one a line; fails on anything that is not one
    strict JSON object a line ending in a line feed."""
    assert data.endswith(b"\n") or data == b"", data[-100:]
    out = []
    for line in data.split(b"\n")[:-1]:
        obj = json.loads(line.decode("utf-8"), parse_constant=_refuse)
        assert isinstance(obj, dict), line[:100]
        out.append(obj)
    return out


@pytest.fixture(autouse=True)
def _drain_console():
    yield
    CppLogger("drain").flush()


# --- the table of records ------------------------------------------------------

MB = 1 << 20
# (message given to log, level) -> (level, msg) in the object.
LOG_RECORDS = [
    (("plain\n", 20), ("INFO", "plain")),
    *[((f"level {n}\n", n), (name, f"level {n}")) for n, name in
      [(0, "NOTSET"), (10, "DEBUG"), (30, "WARNING"), (40, "ERROR"), (50, "CRITICAL")]],
    (("unnamed\n", 25), ("25", "unnamed")),
    (("negative\n", -7), ("-7", "negative")),
    (("h\u00e9llo \u20ac \U0001d11e \u2028\n", 20), ("INFO", "h\u00e9llo \u20ac \U0001d11e \u2028")),
    (("".join(map(chr, range(32))) + "\x7f\n", 20), ("INFO", "".join(map(chr, range(32))) + "\x7f")),
    (("a\0b\n", 20), ("INFO", "a\0b")),
    (('quote " back \\ slash /\n', 20), ("INFO", 'quote " back \\ slash /')),
    (("no line feed", 20), ("INFO", "no line feed")),
    (("two line feeds\n\n", 20), ("INFO", "two line feeds\n")),
    (("", 20), ("INFO", "")),
    (("x" * MB + "\n", 20), ("INFO", "x" * MB)),
]

# Records of the logging module: (code that logs through `lg`, what the
# object holds beyond time, name, the process's members and thread).
STDLIB_RECORDS = [
    ("lg.info('lone \\ud800 and \\udfff %s', '\\udc80')",
     dict(level="INFO", levelno=20, msg="lone \ud800 and \udfff \udc80")),
    ("lg.log(25, 'unnamed')", dict(level="25", levelno=25, msg="unnamed")),
    ("logging.addLevelName(15, 'TRACE'); lg.log(15, 'named')",
     dict(level="TRACE", levelno=15, msg="named")),
    ("lg.info('extra', extra=dict(s='t\\n\"', i=-3, big=2**70, f=1.5, e=1e300, "
     "nan=float('nan'), inf=float('inf'), ninf=float('-inf'), t=True, n=None, "
     "l=[1, 'a', [None]], tu=(1, 2), d={'k': {'v': 0.25}}, o=object, "
     "ik={1: 2}, deep=deep, rank=99, pid='x', exc='y', stack='z', time=0))",
     dict(level="INFO", levelno=20, msg="extra", s='t\n"', i=-3, big=2**70, f=1.5,
          e=1e300, nan="NaN", inf="Infinity", ninf="-Infinity", t=True, n=None,
          l=[1, "a", [None]], tu=[1, 2], d={"k": {"v": 0.25}}, o="<class 'object'>",
          ik="{1: 2}", deep="[[...]]")),
    ("lg.info('extra that is a subclass', extra=dict(flag=Flag.ON, word=Word('w')))",
     dict(level="INFO", levelno=20, msg="extra that is a subclass", flag=1, word="w")),
]

STDLIB_PROGRAM = """
import enum, logging
class Flag(enum.IntEnum):
    ON = 1
class Word(str):
    pass
deep = []
deep.append(deep)
lg = logging.getLogger("std")
lg.setLevel(1)
lg.propagate = False
lg.addHandler(zodaroridiz.Handler(log))
"""


def _program(json_path, records_path):
    # The records go by file: the 1 MB one is beyond what one argument may hold.
    records_path.write_text(json.dumps([r for r, _ in LOG_RECORDS]))
    lines = [
        "import json, logging, sys, zodaroridiz",
        f"log = zodaroridiz.CppLogger('t', json_file={str(json_path)!r}, "
        "console_format='json', rank=3, world_size=8, level=-2**31)",
        f"for msg, level in json.loads(open({str(records_path)!r}).read()):",
        "    log.log(msg, level)",
        STDLIB_PROGRAM,
        *[code for code, _ in STDLIB_RECORDS],
    ]
    return "\n".join(lines)


def test_every_record_is_one_strict_object_in_the_file_and_on_the_console(tmp_path):
    path = tmp_path / "t.jsonl"
    proc = run_python(_program(path, tmp_path / "records.json"))
    assert proc.stderr == b""
    in_file = strict_objects(path.read_bytes())
    assert strict_objects(proc.stdout) == in_file
    assert len(in_file) == len(LOG_RECORDS) + len(STDLIB_RECORDS)
    process = dict(rank=3, world_size=8, local_rank=3, host=HOST)
    for obj, (_, (level, msg)) in zip(in_file, LOG_RECORDS):
        assert list(obj) == ["time", "level", "levelno", "name", "msg", "rank",
                             "world_size", "local_rank", "host", "pid"]
        assert (obj["level"], obj["msg"], obj["name"]) == (level, msg, "t")
        assert {k: obj[k] for k in process} == process
    for obj, (code, expected) in zip(in_file[len(LOG_RECORDS):], STDLIB_RECORDS):
        fixed = dict(name="std", **process, thread="MainThread")
        assert obj == {"time": obj["time"], "pid": obj["pid"], **fixed, **expected}, code
        # The fixed members first, then the record's own in their order.
        assert list(obj)[:11] == ["time", "level", "levelno", "name", "msg", *process,
                                  "pid", "thread"]
        assert list(obj)[11:] == [k for k in expected if k not in ("level", "levelno", "msg")]
    assert len({obj["pid"] for obj in in_file}) == 1


def test_traceback_and_stack_are_fields_of_their_own(tmp_path):
    path = tmp_path / "t.jsonl"
    run_python(f"""
        import logging, zodaroridiz
        log = zodaroridiz.CppLogger("t", {str(tmp_path / "t.log")!r},
                                    json_file={str(path)!r})
        logging.basicConfig(handlers=[zodaroridiz.Handler(log)], force=True)
        logging.logThreads = False
        def fail():
            raise ValueError("bad\\nvalue")
        try:
            fail()
        except ValueError:
            logging.exception("failed %d", 3)
        logging.error("here", stack_info=True)
    """)
    failed, here = strict_objects(path.read_bytes())
    assert "thread" not in failed  # logThreads off: no thread name
    assert failed["msg"] == "failed 3"
    assert failed["exc"].startswith("Traceback (most recent call last):\n")
    # 3.13 and later also show the -c program's source lines
    assert ', in fail\n' in failed["exc"]
    assert failed["exc"].endswith('\nValueError: bad\nvalue')
    assert "failed 3" not in failed["exc"]
    assert list(failed)[-1] == "exc"
    assert here["msg"] == "here"
    assert here["stack"].startswith("Stack (most recent call last):\n")
    assert "exc" not in here
    # The log file keeps the whole text: message, then traceback.
    text = (tmp_path / "t.log").read_text()
    assert "| ERROR | failed 3\nTraceback (most recent call last):\n" in text


FORMATTERS = {
    "logging.Formatter": 'handler.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))',
    # Only format(): the default formatter makes the object's traceback.
    "format() alone": 'handler.formatter = type("Own", (), {"format": lambda self, r: '
                      '"[%s] %s\\n%s" % (r.levelname, r.getMessage(), '
                      'logging.Formatter().formatException(r.exc_info))})()',
}


@pytest.mark.parametrize("setting", FORMATTERS.values(), ids=FORMATTERS)
def test_a_formatter_of_the_users_makes_the_line_not_the_objects_message(tmp_path, setting):
    path = tmp_path / "t.jsonl"
    proc = run_python(f"""
        import logging, zodaroridiz
        log = zodaroridiz.CppLogger("t", json_file={str(path)!r})
        handler = zodaroridiz.Handler(log)
        {setting}
        logging.basicConfig(handlers=[handler], force=True)
        try:
            1 / 0
        except ZeroDivisionError:
            logging.exception("divided %s", "by zero")
    """)
    (obj,) = strict_objects(path.read_bytes())
    assert obj["msg"] == "divided by zero"
    assert obj["exc"].endswith("ZeroDivisionError: division by zero")
    assert b"| ERROR | [ERROR] divided by zero\nTraceback" in proc.stdout


# --- time ------------------------------------------------------------------------

@pytest.mark.parametrize("tz, offset", [("UTC0", "+00:00"), ("XYZ-5:30", "+05:30"),
                                        ("ABC+3", "-03:00")])
def test_time_is_rfc3339_local_time_of_the_text_stamp(tmp_path, tz, offset):
    text, jsonl = tmp_path / "t.log", tmp_path / "t.jsonl"
    proc = run_python(f"""
        import logging, time, zodaroridiz
        log = zodaroridiz.CppLogger("t", {str(text)!r}, json_file={str(jsonl)!r})
        before = time.time()
        for i in range(200):
            log.log(f"r{{i}}\\n", 20)
        handler = zodaroridiz.Handler(log)
        record = logging.makeLogRecord(dict(msg="given", levelno=20, levelname="INFO",
                                            created=1700000000.9996, msecs=999.6))
        handler.handle(record)
        print(before, time.time())
    """, env=clean_env(TZ=tz))
    before, after = map(float, proc.stdout.splitlines()[-1].split())
    lines = text.read_bytes().splitlines()
    objects = strict_objects(jsonl.read_bytes())
    assert len(lines) == len(objects) == 201
    for line, obj in zip(lines, objects):
        stamp = line.split(b" | ")[0].decode()
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", obj["time"])
        assert obj["time"] == stamp.replace(" ", "T").replace(",", ".") + offset
        assert datetime.datetime.fromisoformat(obj["time"]).utcoffset() is not None
    instants = [datetime.datetime.fromisoformat(o["time"]).timestamp() for o in objects]
    assert all(before - 0.001 <= t <= after for t in instants[:-1])
    # The logging record's own time, its milliseconds as logging shows them.
    assert instants[-1] == 1700000000.999


# --- processes sharing a file and a pipe ------------------------------------------

WRITERS = 4
WRITER = RECORDS + """
writer, short, large, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
log = zodaroridiz.CppLogger("w", json_file=path, console_format="json", rank=writer,
                            world_size=4)
for number, size in enumerate(sizes(writer, short, large)):
    log.log(message(writer, number, size), 20)
"""


@pytest.mark.slow
def test_processes_appending_to_one_file_and_one_pipe_keep_every_object_whole(tmp_path):
    short, large = 5000, 20
    path = tmp_path / "shared.jsonl"
    read_end, write_end = os.pipe()
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(w), str(short), str(large),
                               str(path)], stdout=write_end, stdin=subprocess.DEVNULL,
                              env=clean_env()) for w in range(WRITERS)]
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 20):
        chunks.append(chunk)
    os.close(read_end)
    assert [p.wait(timeout=120) for p in procs] == [0] * WRITERS
    sent = collections.Counter(
        (w, message(w, n, size)[:-1])
        for w in range(WRITERS) for n, size in enumerate(sizes(w, short, large)))
    for data in (b"".join(chunks), path.read_bytes()):
        got = collections.Counter((o["rank"], o["msg"]) for o in strict_objects(data))
        assert got == sent


# --- paths, modes, opening ---------------------------------------------------------

@pytest.mark.parametrize("how", ["construction", "reconfigure"])
@pytest.mark.parametrize("path, opened", [
    ("r{rank}.jsonl", "r3.jsonl"),
    ("{rank}of{world_size}.{local_rank}.jsonl", "3of8.3.jsonl"),
    ("logs/{host}/{pid}.jsonl", "logs/<host>/<pid>.jsonl"),
    ("{rank.jsonl", "{rank.jsonl"),
])
def test_tokens_and_directories_as_for_the_log_file(tmp_path, monkeypatch, how, path, opened):
    monkeypatch.chdir(tmp_path)
    if how == "construction":
        log = CppLogger("t", json_file=path, rank=3, world_size=8)
    else:
        log = CppLogger("t", rank=3, world_size=8)
        log.reconfigure(json_file=path)
    assert log.json_file == path
    log.log("record\n", 20)
    log.close()
    opened = opened.replace("<host>", HOST).replace("<pid>", str(os.getpid()))
    files = [str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()]
    assert files == [opened]
    (obj,) = strict_objects((tmp_path / opened).read_bytes())
    assert obj["msg"] == "record"


@pytest.mark.parametrize("mode, kept", [("w", False), ("a", True)])
def test_mode_truncates_or_appends_at_each_opening(tmp_path, mode, kept):
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    old = b'{"msg":"old"}\n'
    first.write_bytes(old)
    second.write_bytes(old)
    log = CppLogger("t", mode=mode, json_file=str(first))
    log.log("one\n", 20)
    log.reconfigure(json_file=str(second))
    log.log("two\n", 20)
    log.close()
    for path, msg in ((first, "one"), (second, "two")):
        assert [o["msg"] for o in strict_objects(path.read_bytes())] == (
            ["old", msg] if kept else [msg])


def test_open_failures_as_for_the_log_file(tmp_path, capfdbinary):
    (tmp_path / "plain").write_bytes(b"a file\n")
    (tmp_path / "dir3").mkdir()
    # A path that cannot be opened: one line naming it, logging goes on.
    log = CppLogger("t", json_file=str(tmp_path / "dir{rank}"), rank=3)
    log.log("console only\n", 20)
    log.flush()
    captured = capfdbinary.readouterr()
    assert captured.err == b"Failed to open file: " + str(tmp_path / "dir3").encode() + b"\n"
    assert captured.out.endswith(b" | t | INFO | console only\n")
    # Directories that cannot be made raise; the other path still switches.
    with pytest.raises(RuntimeError, match="create_directories"):
        log.reconfigure(json_file=str(tmp_path / "plain" / "x.jsonl"),
                        file_path=str(tmp_path / "t.log"))
    assert (log.file_path, log.json_file) == (str(tmp_path / "t.log"),
                                               str(tmp_path / "plain" / "x.jsonl"))
    with pytest.raises(RuntimeError, match="create_directories"):
        log.reconfigure(file_path=str(tmp_path / "plain" / "x.log"),
                        json_file=str(tmp_path / "ok.jsonl"))
    log.log("kept\n", 20)
    log.close()
    assert [o["msg"] for o in strict_objects((tmp_path / "ok.jsonl").read_bytes())] == ["kept"]


def test_descriptor_is_close_on_exec_and_never_0_to_2(tmp_path):
    path = tmp_path / "t.jsonl"
    proc = run_python(f"""
        import fcntl, os
        os.close(0)
        from zodaroridiz import CppLogger
        log = CppLogger("t", json_file={str(path)!r})
        for fd in map(int, os.listdir("/proc/self/fd")):
            try:
                target = os.readlink(f"/proc/self/fd/{{fd}}")
            except OSError:
                continue
            if target == {str(path)!r}:
                print(fd, fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC)
    """)
    fd, cloexec = map(int, proc.stdout.split())
    assert fd > 2 and cloexec == 1


def test_records_reach_the_file_within_the_delay_and_at_an_ending(tmp_path):
    path = tmp_path / "t.jsonl"
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time, zodaroridiz
        log = zodaroridiz.CppLogger("t", json_file={str(path)!r})
        log.log("soon\\n", 20)
        sys.stdout.write("logged\\n"); sys.stdout.flush()
        sys.stdin.readline()
        log.log("at the end\\n", 20)
        import os, signal
        os.kill(os.getpid(), signal.SIGTERM)
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=clean_env())
    assert proc.stdout.readline() == b"logged\n"
    deadline = time.monotonic() + 60
    while b"soon" not in path.read_bytes() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [o["msg"] for o in strict_objects(path.read_bytes())] == ["soon"]
    proc.stdin.write(b"\n")
    proc.stdin.close()
    assert proc.wait(timeout=60) == -signal.SIGTERM
    assert [o["msg"] for o in strict_objects(path.read_bytes())] == ["soon", "at the end"]


# --- what goes where -----------------------------------------------------------------

def test_only_records_for_the_log_file_go_to_the_json_file(tmp_path, capfdbinary):
    path = tmp_path / "t.jsonl"
    log = CppLogger("t", level=20, json_file=str(path), rank=1, world_size=2)
    log.log("dropped by the threshold\n", 10)
    log.log("to the extra file\n", 20, new_file=str(tmp_path / "extra.log"))
    log.log("to both\n", 20)
    CppLogger("t", json_file=str(path), rank=1, log_rank=0).log("dropped by log_rank\n", 50)
    log.reconfigure(console_format="json")
    log.log("json console\n", 20, new_file=str(tmp_path / "extra.log"))
    log.close()
    log.log("after close\n", 20)
    log.flush()
    assert [o["msg"] for o in strict_objects(path.read_bytes())] == ["to both"]
    assert (tmp_path / "extra.log").read_bytes().endswith(b"| t | INFO | json console\n")
    out = capfdbinary.readouterr().out.split(b"\n")
    assert out[0].endswith(b"| t | INFO | to the extra file")
    assert out[1].endswith(b"| t | INFO | to both")
    assert [o["msg"] for o in strict_objects(b"\n".join(out[2:]))] == [
        "json console", "after close"]


def test_reconfigure_keeps_switches_and_ends_both(tmp_path, monkeypatch, capfdbinary):
    monkeypatch.chdir(tmp_path)
    log = CppLogger("t", json_file="a.jsonl", console_format="json")
    log.reconfigure(level=10, file_path="t.log")
    assert (log.json_file, log.console_format) == ("a.jsonl", "json")
    log.reconfigure(name="renamed", rank=2, world_size=4)
    log.log("renamed\n", 20)
    for bad in ("JSON", "", "xml"):
        with pytest.raises(ValueError, match='console_format must be "text" or "json"'):
            log.reconfigure(name="never", console_format=bad)
    assert (log.name, log.console_format) == ("renamed", "json")
    log.reconfigure(json_file="", console_format="text")
    assert (log.json_file, log.console_format) == ("", "text")
    log.log("text only\n", 20)
    log.flush()  # close() writes out the files, not the console's block
    log.close()
    (obj,) = strict_objects((tmp_path / "a.jsonl").read_bytes())
    assert (obj["name"], obj["rank"], obj["world_size"]) == ("renamed", 2, 4)
    out = capfdbinary.readouterr().out
    first, rest = out.split(b"\n", 1)
    assert json.loads(first)["msg"] == "renamed"
    assert rest.endswith(b"| renamed | INFO | text only\n")
    with pytest.raises(ValueError, match='not "xml"'):
        CppLogger("t", console_format="xml")


def test_a_forked_child_writes_its_own_pid(tmp_path):
    path = tmp_path / "t.jsonl"
    proc = run_python(f"""
        import os, zodaroridiz
        log = zodaroridiz.CppLogger("t", json_file={str(path)!r})
        log.log("parent\\n", 20)
        child = os.fork()
        if child == 0:
            log.log("child\\n", 20)
            log.flush()
            os._exit(0)
        os.waitpid(child, 0)
        print(child)
    """)
    pids = {o["msg"]: o["pid"] for o in strict_objects(path.read_bytes())}
    assert pids["child"] == int(proc.stdout.splitlines()[-1]) != pids["parent"]


def test_logging_calls_after_capture_write_the_objects_handler_writes(tmp_path):
    # The plain call takes the native road, the one with extra Handler's:
    # both objects have the thread.
    path = tmp_path / "t.jsonl"
    run_python(f"""
        import logging, zodaroridiz
        log = zodaroridiz.CppLogger("t", json_file={str(path)!r})
        zodaroridiz.capture(log)
        logging.getLogger("app").info("plain %s", "call")
        logging.getLogger("app").info("step %d", 3, extra={{"loss": 0.5}})
    """)
    plain, extra = strict_objects(path.read_bytes())
    assert (plain["name"], plain["msg"], plain["thread"]) == ("app", "plain call", "MainThread")
    assert (extra["msg"], extra["loss"], extra["thread"]) == ("step 3", 0.5, "MainThread")


# A list and a dict that three threads change all the while, carried by every
# record of a Handler that writes JSON.
CHANGED_MEANWHILE = """
import logging, sys, threading, zodaroridiz
log = zodaroridiz.CppLogger("t", json_file=sys.argv[1])
lg = logging.getLogger("std")
lg.propagate = False
lg.addHandler(zodaroridiz.Handler(log))
shared_list, shared_dict = [], {}
stop = threading.Event()

def change():
    i = 0
    while not stop.is_set():
        i += 1
        shared_list.append([i])
        shared_dict["k%d" % (i % 50)] = [i]
        if len(shared_list) > 50:
            del shared_list[:25]
        if i % 7 == 0:
            shared_dict.clear()

threads = [threading.Thread(target=change) for _ in range(3)]
for t in threads:
    t.start()
for n in range(int(sys.argv[2])):
    lg.warning("r %d", n, extra={"l": shared_list, "d": shared_dict})
stop.set()
for t in threads:
    t.join()
"""


def test_containers_that_other_threads_change_are_written_whole(tmp_path):
    path, count = tmp_path / "t.jsonl", 5_000
    proc = subprocess.run([sys.executable, "-c", CHANGED_MEANWHILE, str(path), str(count)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=clean_env(), timeout=240)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode(errors="replace")
    objects = strict_objects(path.read_bytes())
    assert [o["msg"] for o in objects] == [f"r {n}" for n in range(count)]
    for o in objects:
        assert all(type(item) is list for item in o["l"]), o
        assert all(type(item) is list for item in o["d"].values()), o
