"""The native road of logging.Logger after zodaroridiz.capture: records that
only Handlers would see are written without a LogRecord, everything else
takes the logging module's own road.

The logging module's road through Handler is the reference: the same program
runs once on the native road and once with a filter that passes everything
on the handler, which sends every record the logging module's way, and the
two outputs must be the same bytes apart from the time stamps. Which road a
call took is seen from the outside: on the logging module's road, its
methods run as Python functions, which a profile function counts.
"""

import json
import re
import sys

import pytest

from conftest import NATIVE_ROAD, clean_env, needs_native_road, run_python
from helpers import RECORDS, STAMP, assert_exact, count_records, keys

NATIVE, STANDARD = "native", "standard"

# (statement, the road it takes after capture). `lg` is a propagating logger
# under the root; `raised` is a helper that logs inside an except block.
CALLS = {
    "debug": ('lg.debug("at %s", "debug")', NATIVE),
    "info": ('lg.info("at %s", "info")', NATIVE),
    "warning": ('lg.warning("at %s", "warning")', NATIVE),
    "error": ('lg.error("at %s", "error")', NATIVE),
    "critical": ('lg.critical("at %s", "critical")', NATIVE),
    "log at a named level": ('lg.log(20, "log %d", 20)', NATIVE),
    "fatal": ('lg.fatal("fatal %d", 50)', NATIVE),
    "custom level with a name": ('lg.log(25, "notice")', STANDARD),
    "level without a name": ('lg.log(35, "unnamed")', STANDARD),
    "args of every kind": (
        'lg.info("%s|%r|%d|%i|%5.2f|%x|%o|%e|%g|%c|%%|%s|%s|%-4s|%+d",'
        ' "s", "r", 3, -4, 2.5, 255, 8, 1e10, 0.5, 65, None, True, "ab", 7)', NATIVE),
    "int subclass and float formats": ('lg.info("%d %.3f %s", True, 1, 1.0)', NATIVE),
    "the common conversions": (
        'lg.info("%d|%i|%s|%s|%s|%f|%.4f|%.0f|%.12f|%f|%f|%f|%s|%s|%s|%d|%f|%.123f",'
        ' -7, 2**40, "é", 10**30, 0.1, 0.25, 0.25, 2.5, 1/3, -0.0, float("inf"),'
        ' float("nan"), 1e300, 1e-7, -2**63, 2**70, 2**60, 0.5)', NATIVE),
    "fixed floats at their rounding edges": (
        'lg.info("%.2f|%.2f|%.0f|%.0f|%f|%.99f|%.2f|%.3f|%f|%.1f|%.10f",'
        ' 0.125, 2.675, 0.5, 1.5, 1e22, 5e-324, -1.7976931348623157e308,'
        ' 123456789.9876543, float("-nan"), -0.05, 2**53)', NATIVE),
    "conversions after other characters": ('lg.info("ü %s € %d ✓ %.2f%%", "ß", 3, 99.5)', NATIVE),
    "a conversion without its argument": ('lg.info("%s %d", "x")', STANDARD),
    "an argument too many": ('lg.info("%s", "x", "y")', STANDARD),
    "a %.f": ('lg.info("%.f", 2.5)', NATIVE),
    "a dangling %": ('lg.info("ends %", 1)', STANDARD),
    "mapping": ('lg.info("%(a)s and %(b)r", {"a": 1, "b": "two"})', NATIVE),
    "other mapping": ('lg.info("%(a)s", collections.OrderedDict(a="ordered"))', STANDARD),
    "empty mapping": ('lg.info("%s", {})', NATIVE),
    "tuple argument": ('lg.info("%s", (1, 2))', NATIVE),
    "percent without args": ('lg.info("100% sure, %d is not an arg")', NATIVE),
    "not a str": ('lg.info(ValueError("an exception as the message"))', STANDARD),
    "int message": ("lg.info(42)", NATIVE),
    "str subclass": ('lg.info(type("S", (str,), {"__str__": lambda s: "own"})("base"))', STANDARD),
    "object argument": ('lg.info("%s and %r", Point(), Point())', STANDARD),
    "lone surrogates": ('lg.info("lone %s", "\\ud800 and \\udcff")', NATIVE),
    "non-ASCII": ('lg.info("%s €", "naïve")', NATIVE),
    "lines": ('lg.info("two\\nlines")', NATIVE),
    "1 MB": ('lg.info("m" * (1 << 20))', NATIVE),
    "extra": ('lg.info("with extra", extra={"user": "u"})', STANDARD),
    "extra that collides": ('lg.info("collides", extra={"msg": "x"})', STANDARD),
    "empty extra": ('lg.info("empty extra", extra={})', NATIVE),
    "stacklevel": ('lg.info("stacklevel", stacklevel=2)', NATIVE),
    "exc_info": ('raised(lambda: lg.error("failed", exc_info=True))', STANDARD),
    "exc_info=False": ('lg.error("no traceback", exc_info=False)', NATIVE),
    "exception": ('raised(lambda: lg.exception("caught %s", "it"))', STANDARD),
    "stack_info": ('lg.info("where", stack_info=True)', STANDARD),
    "warnings.warn": ('warnings.warn("careful")', NATIVE),
    "logging.info": ('logging.info("the root %s", "itself")', NATIVE),
    "message error": ('lg.info("%d", "x")', STANDARD),
    "too few args": ('lg.info("%s %s", 1)', STANDARD),
    "raising __str__": ('lg.info("%s", Broken())', STANDARD),
    "unknown keyword": ('lg.info("bad", colour="red")', STANDARD),
}

PROGRAM = RECORDS + """
import collections, json, logging, warnings
mode, path, made_path, statements = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
log = zodaroridiz.CppLogger("c", path, level=10)
handler = zodaroridiz.capture(log, level=logging.DEBUG)
if mode == "standard":
    handler.addFilter(lambda record: True)
logging.addLevelName(25, "NOTICE")
lg = logging.getLogger("app.sub")

class Point:
    def __str__(self): return "point"
    def __repr__(self): return "Point()"

class Broken:
    def __str__(self): raise RuntimeError("no text")
    def __repr__(self): return "Broken()"

def raised(log_it):
    try:
        {}["missing"]
    except KeyError:
        log_it()

# The logging module's road runs its methods and Logger._log; the native
# road none of them, once the logger's level cache knows the level.
STANDARD = {"Logger." + name for name in
            ("debug", "info", "warning", "error", "critical", "log", "_log")}
for name in ("app.sub", "root", "py.warnings"):
    for level in (10, 20, 25, 30, 35, 40, 50):
        logging.getLogger(name).isEnabledFor(level)
made = 0
def profile(frame, event, arg):
    global made
    code = frame.f_code
    if event == "call" and code.co_filename == logging.__file__ and code.co_qualname in STANDARD:
        made += 1

counts = []
for statement in statements:
    made = 0
    sys.setprofile(profile)
    try:
        exec(statement)
    except (TypeError, KeyError) as e:
        print("raised", type(e).__name__, e, file=sys.stderr)
    sys.setprofile(None)
    counts.append(made)
log.flush()
with open(made_path, "w") as f:
    json.dump(counts, f)
"""


def stamps_out(data):
    return re.sub(STAMP, b"<stamp>", data)


def run_calls(tmp_path, mode, statements):
    path, made = tmp_path / f"{mode}.log", tmp_path / f"{mode}.json"
    proc = run_python(PROGRAM, args=(mode, str(path), str(made), json.dumps(statements)))
    return proc, path.read_bytes(), json.loads(made.read_text())


def test_both_roads_write_the_same_bytes(tmp_path):
    statements = [statement for statement, _ in CALLS.values()]
    native, native_file, native_made = run_calls(tmp_path, NATIVE, statements)
    standard, standard_file, standard_made = run_calls(tmp_path, STANDARD, statements)

    assert stamps_out(native.stdout) == stamps_out(standard.stdout)
    assert native_file == native.stdout and standard_file == standard.stdout
    assert native.stderr == standard.stderr
    # Each call took the road it should; the forced run took the logging
    # module's road every time.
    roads = {name: NATIVE if made == 0 else STANDARD
             for name, made in zip(CALLS, native_made)}
    assert roads == {name: road if NATIVE_ROAD else STANDARD
                     for name, (_, road) in CALLS.items()}
    assert 0 not in standard_made

    # What the reference wrote is what the logging module makes of these calls.
    heads = [line[24:] for line in native.stdout.split(b"\n")]
    assert b"| app.sub | INFO | s|'r'|3|-4| 2.50|ff|10|1.000000e+10|0.5|A|%|None|True|ab  |+7" in heads
    assert b"| app.sub | INFO | lone \\ud800 and \\udcff" in heads
    assert b"| app.sub | NOTICE | notice" in heads
    assert b"| app.sub | Level 35 | unnamed" in heads
    assert b"| root | INFO | the root itself" in heads
    assert b"| app.sub | INFO | " + b"m" * (1 << 20) in heads
    assert b"UserWarning: careful" in native.stdout
    err = native.stderr.decode()
    assert err.count("--- Logging error ---") == 6
    # Errors the logging module raises to the caller.
    assert "raised KeyError \"Attempt to overwrite 'msg' in LogRecord\"" in err
    assert "raised TypeError" in err


def test_one_statement_per_record(tmp_path):
    """No call of the native road writes a record twice, or one of another."""
    statements = [statement for statement, road in CALLS.values() if road == NATIVE]
    proc, _, _ = run_calls(tmp_path, NATIVE, ["lg.info('first')", *statements, "lg.info('last')"])
    heads = re.findall(rb"^" + STAMP + rb" \| ([^|]*) \| ([A-Z]+) \| ", proc.stdout, re.M)
    assert len(heads) == len(statements) + 2
    assert proc.stdout.split(b"\n")[-2].endswith(b" | last")


def test_fixed_floats_match_str_percent_over_many_values(tmp_path):
    """%.Nf on the native road against str's own %, over values that
    stress its rounding: halves at the precision (the ties), values near
    the range it formats in integers, random bit patterns."""
    path = tmp_path / "fixed.log"
    proc = run_python("""
        import logging, random, struct, sys, zodaroridiz
        log = zodaroridiz.CppLogger("c", sys.argv[1], level=10)
        zodaroridiz.capture(log, level=logging.DEBUG)
        lg = logging.getLogger("f")
        rnd = random.Random(7)
        for _ in range(30000):
            p = rnd.randrange(12)
            kind = rnd.randrange(4)
            if kind == 0:
                v = struct.unpack("d", struct.pack("Q", rnd.getrandbits(64)))[0]
            elif kind == 1:
                v = (rnd.randrange(-10**7, 10**7) + 0.5) / 10**p
            elif kind == 2:
                v = rnd.uniform(-1, 1) * 2.0 ** rnd.randrange(-60, 60)
            else:
                v = rnd.randrange(-2**53, 2**53) / 10.0 ** rnd.randrange(16)
            fmt = "%." + str(p) + "f"
            lg.info(fmt + " " + fmt, v, -v)
            print(fmt % v, fmt % -v, file=sys.stderr)
        log.close()
    """, args=(str(path),))
    written = [line.split(" | ", 3)[3] for line in path.read_text().splitlines()]
    assert written == proc.stderr.decode().splitlines()


JSON_PROGRAM = """
import json, logging, sys, threading, zodaroridiz
mode, path = sys.argv[1:3]
log = zodaroridiz.CppLogger("c", json_file=path, console_format="json", level=10)
handler = zodaroridiz.capture(log, level=logging.DEBUG)
if mode == "standard":
    handler.addFilter(lambda record: True)
lg = logging.getLogger("app.sub")
made = []
def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "makeRecord":
        made.append(frame)

def calls():
    lg.info("step %d loss=%.4f", 3, 0.25)
    lg.warning("naïve %s", "€")
    lg.error("lone %s", "\\ud800")
    lg.info({"not": "a str"})
    lg.debug("%(a)s", {"a": 1})

for level in (10, 20, 30, 40):
    lg.isEnabledFor(level)  # cached: the native road knows the levels
sys.setprofile(profile)
threading.setprofile(profile)
calls()
worker = threading.Thread(target=calls, name="worker \\udcff ü")
worker.start()
worker.join()
logging.logThreads = False
calls()
sys.setprofile(None)
log.flush()
print(len(made), file=sys.stderr)
"""


def test_json_objects_are_the_same_on_both_roads(tmp_path):
    """A CppLogger that writes JSON takes the native road too: the same
    objects as through Handler (the thread's name, or none when
    logging.logThreads is off), in the file and on the console."""
    objects, made = {}, {}
    for mode in (NATIVE, STANDARD):
        path = tmp_path / f"{mode}.jsonl"
        proc = run_python(JSON_PROGRAM, args=(mode, str(path)))
        made[mode] = int(proc.stderr)
        from_file = [json.loads(line) for line in path.read_text().splitlines()]
        on_console = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        assert on_console == from_file
        objects[mode] = [{k: v for k, v in o.items() if k not in ("time", "pid")} for o in from_file]
    # A msg that is not a str is made by the logging module's road.
    assert made == {NATIVE: 3 if NATIVE_ROAD else 15, STANDARD: 15}
    assert objects[NATIVE] == objects[STANDARD]
    threads = [o.get("thread") for o in objects[NATIVE]]
    assert threads == ["MainThread"] * 5 + ["worker \udcff ü"] * 5 + [None] * 5
    assert objects[NATIVE][2]["msg"] == "lone \ud800"


# --- what sends a call the logging module's way, from the next call on ---------

# (what changes, the undo, what the call after the change shows). In each
# program `lg` logs "before" (native), the change is made, "after" is logged,
# the undo is made and "again" is logged (native again).
CHANGES = {
    "filter on the logger": ("lg.addFilter(note)", "lg.removeFilter(note)", "seen"),
    "filter on the handler": ("handler.addFilter(note)", "handler.removeFilter(note)", "seen"),
    "another handler": (
        "logging.root.addHandler(other)", "logging.root.removeHandler(other)", "seen"),
    "another handler on the logger": ("lg.addHandler(other)", "lg.removeHandler(other)", "seen"),
    "a formatter on the handler": (
        "handler.setFormatter(logging.Formatter('%(levelname)s:%(message)s'))",
        "handler.setFormatter(plain)", "formatted"),
    "a record factory": (
        "logging.setLogRecordFactory(factory)", "logging.setLogRecordFactory(logging.LogRecord)",
        "seen"),
    "Logger.callHandlers patched": (
        "logging.Logger.callHandlers = patched(logging.Logger.callHandlers)",
        "logging.Logger.callHandlers = standard", "seen"),
    "Logger.makeRecord patched": (
        "logging.Logger.makeRecord = patched(logging.Logger.makeRecord)",
        "logging.Logger.makeRecord = standard", "seen"),
    "LogRecord.__init__ patched": (
        "logging.LogRecord.__init__ = patched(logging.LogRecord.__init__)",
        "logging.LogRecord.__init__ = standard", "seen"),
    # Seen by the logger and by the handler, which calls its filter() too.
    "Filterer.filter patched": (
        "logging.Filterer.filter = patched(logging.Filterer.filter)",
        "logging.Filterer.filter = standard", "seen twice"),
    "Handler.handle patched": (
        "zodaroridiz.Handler.handle = patched(zodaroridiz.Handler.handle)",
        "zodaroridiz.Handler.handle = standard", "seen"),
    "a method set on the logger": ("lg.handle = patched(lg.handle)", "del lg.handle", "seen"),
    "the logger disabled": ("lg.disabled = True", "lg.disabled = False", "missing"),
    "logging.disable": ("logging.disable(logging.WARNING)", "logging.disable(logging.NOTSET)",
                        "missing"),
    "a level above": ("lg.setLevel(logging.ERROR)", "lg.setLevel(logging.NOTSET)", "missing"),
    "the handler's level above": (
        "handler.setLevel(logging.ERROR)", "handler.setLevel(logging.NOTSET)", "missing"),
    "the CppLogger's level above": (
        "log.reconfigure(level=40)", "log.reconfigure(level=10)", "missing"),
    # Entries deleted and set again sit at the end of the dict.
    "the logger's entries in another order": (
        "del lg.disabled; lg.disabled = False", "del lg.filters; lg.filters = []", "native"),
    "the handler's entries in another order": (
        "del handler.level; handler.level = 0", "pass", "native"),
    "no propagation": ("lg.propagate = False", "lg.propagate = True", "last resort"),
    "no handler": (
        "logging.root.removeHandler(handler)", "logging.root.addHandler(handler)", "last resort"),
}

CHANGE_PROGRAM = """
import logging, sys, zodaroridiz
change, undo, saved_name = sys.argv[1:4]
log = zodaroridiz.CppLogger("c", level=10)
handler = zodaroridiz.capture(log, level=logging.DEBUG)
plain = handler.formatter
lg = logging.getLogger("app.sub")
standard = eval(saved_name) if saved_name else None
seen = []

def note(*args):
    seen.append(args)
    return True

class Other(logging.Handler):
    def emit(self, record):
        seen.append(record.getMessage())

def factory(*args, **kwargs):
    seen.append(args)
    return logging.LogRecord(*args, **kwargs)

def patched(method):
    def wrapper(*args, **kwargs):
        seen.append(args)
        return method(*args, **kwargs)
    return wrapper

other = Other()
made = []
def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "makeRecord":
        made.append(frame)

def logged(text):
    del seen[:]
    del made[:]
    lg.isEnabledFor(logging.WARNING)  # cached: the native road knows the level
    sys.setprofile(profile)
    lg.warning(text)
    sys.setprofile(None)
    log.flush()
    print("%s seen=%d made=%d" % (text, len(seen), len(made)), file=sys.stderr, flush=True)

logged("before")
exec(change)
logged("after")
exec(undo)
logged("again")
"""


def saved_name_of(change):
    """The object a patch replaces, to undo it with."""
    m = re.match(r"(\w+\.\w+\.\w+) = patched", change)
    return m[1] if m else ""


@needs_native_road
@pytest.mark.parametrize("change, undo, shows", CHANGES.values(), ids=CHANGES.keys())
def test_a_change_takes_effect_at_the_next_call(change, undo, shows):
    proc = run_python(CHANGE_PROGRAM, args=(change, undo, saved_name_of(change)))
    out, err = proc.stdout.decode(), proc.stderr.decode()
    lines = out.splitlines()
    report = [line for line in err.splitlines() if " seen=" in line]
    # Before and after the change, the native road: nothing seen, nothing made.
    assert report[0] == "before seen=0 made=0" and report[2] == "again seen=0 made=0", err
    assert lines[0].endswith(" | app.sub | WARNING | before")
    assert lines[-1].endswith(" | app.sub | WARNING | again")
    middle, after = lines[1:-1], report[1]
    if shows in ("seen", "seen twice"):
        assert after == f"after seen={1 if shows == 'seen' else 2} made=1", err
        assert len(middle) == 1 and middle[0].endswith(" | app.sub | WARNING | after")
    elif shows == "formatted":
        assert len(middle) == 1 and middle[0].endswith(" | app.sub | WARNING | WARNING:after")
    elif shows == "missing":
        assert middle == [], out
    elif shows == "native":
        assert after == "after seen=0 made=0", err
        assert len(middle) == 1 and middle[0].endswith(" | app.sub | WARNING | after")
    else:  # the logging module's last resort, on standard error
        assert middle == [] and "\nafter\n" in err, (out, err)


def test_a_logger_class_of_the_program_takes_the_logging_road():
    proc = run_python("""
        import logging, zodaroridiz
        class Mine(logging.Logger):
            def makeRecord(self, *args, **kwargs):
                record = super().makeRecord(*args, **kwargs)
                record.msg = "mine: " + record.msg
                return record
        logging.setLoggerClass(Mine)
        zodaroridiz.capture(zodaroridiz.CppLogger("c"))
        logging.getLogger("own").info("text")
    """)
    assert proc.stdout.endswith(b" | own | INFO | mine: text\n")


# --- one threshold, and leaving the road ----------------------------------------

def test_the_cpploggers_level_decides_for_logging_records():
    proc = run_python("""
        import logging, zodaroridiz
        log = zodaroridiz.CppLogger("c", level=30)
        zodaroridiz.capture(log)  # INFO asked, the CppLogger's WARNING is higher
        lg = logging.getLogger("lib")
        print(logging.root.level, lg.isEnabledFor(logging.INFO), flush=True)
        lg.info("hidden")
        log.reconfigure(level=logging.DEBUG)
        print(logging.root.level, flush=True)
        lg.debug("debug shows")
        log.reconfigure(level=-1)  # keeps the level
        log.reconfigure(name="renamed")  # no level passed
        print(logging.root.level, flush=True)
        log.reconfigure(level=logging.ERROR)
        lg.warning("hidden too")
        lg.error("error shows")
    """)
    lines = proc.stdout.decode().splitlines()
    assert lines[:3] == ["30 False", "10", "10"]
    assert [line.split(" | ", 1)[1] for line in lines[3:]] == [
        "lib | DEBUG | debug shows", "lib | ERROR | error shows"]


def test_restore_logging_gives_the_standard_methods_back():
    proc = run_python("""
        import logging, zodaroridiz
        standard = dict(vars(logging.Logger))
        log = zodaroridiz.CppLogger("c")
        zodaroridiz.capture(log)
        replaced = [name for name in standard if vars(logging.Logger)[name] is not standard[name]]
        print(sorted(replaced), flush=True)
        zodaroridiz.restore_logging()
        assert dict(vars(logging.Logger)) == standard
        made = []
        logging.setLogRecordFactory(lambda *a, **k: made.append(1) or logging.LogRecord(*a, **k))
        logging.getLogger("lib").info("through the handler")
        log.flush()
        log.reconfigure(level=40)  # the root's level no longer follows
        print(len(made), logging.root.level, flush=True)
        zodaroridiz.capture(log)
        print(vars(logging.Logger)["info"] is not standard["info"], flush=True)
    """)
    lines = proc.stdout.decode().splitlines()
    replaced = ['critical', 'debug', 'error', 'info', 'log', 'warning'] if NATIVE_ROAD else []
    assert lines[0] == str(replaced)
    assert lines[1].endswith(" | lib | INFO | through the handler")
    assert lines[2:] == ["1 20", str(NATIVE_ROAD)]


def test_a_method_another_library_replaced_stays_its():
    proc = run_python("""
        import logging, zodaroridiz
        def info(self, msg, *args, **kwargs):
            print("theirs", msg, flush=True)
        logging.Logger.info = info
        zodaroridiz.capture(zodaroridiz.CppLogger("c"))
        logging.getLogger("lib").info("x")
        logging.getLogger("lib").warning("native")
        zodaroridiz.restore_logging()
        assert logging.Logger.info is info
    """)
    lines = proc.stdout.decode().splitlines()
    assert lines[0] == "theirs x" and lines[1].endswith(" | lib | WARNING | native")


def test_keyword_msg_takes_the_logging_road():
    proc = run_python("""
        import logging, zodaroridiz
        zodaroridiz.capture(zodaroridiz.CppLogger("c"))
        logging.getLogger("lib").info(msg="by keyword")
        logging.getLogger("lib").log(level=30, msg="both by keyword")
    """)
    lines = proc.stdout.decode().splitlines()
    assert [line.split(" | ", 1)[1] for line in lines] == [
        "lib | INFO | by keyword", "lib | WARNING | both by keyword"]


# --- threads ------------------------------------------------------------------------

WRITERS, COUNT = 8, 3000

THREADS_PROGRAM = RECORDS + f"""
import logging, threading
path = sys.argv[1]
log = zodaroridiz.CppLogger("c", path)
handler = zodaroridiz.capture(log)
lg = logging.getLogger("w")
done = threading.Event()
kept = []

class Kept(logging.Handler):
    def emit(self, record):
        kept.append(record.getMessage())

def passes(record):
    return True

def write(writer):
    for number, size in enumerate(sizes(writer, {COUNT}, 0)):
        lg.info("%s", message(writer, number, size)[:-1])

call_handlers = logging.Logger.callHandlers

def wrapped(self, record):
    return call_handlers(self, record)

def change():
    other, null = Kept(), logging.NullHandler()
    steps = [
        (lambda: setattr(logging.Logger, "callHandlers", wrapped),
         lambda: setattr(logging.Logger, "callHandlers", call_handlers)),
        (lambda: lg.addFilter(passes), lambda: lg.removeFilter(passes)),
        (lambda: handler.addFilter(passes), lambda: handler.removeFilter(passes)),
        (lambda: logging.root.addHandler(other), lambda: logging.root.removeHandler(other)),
        (lambda: lg.addHandler(null), lambda: lg.removeHandler(null)),
        (lambda: lg.setLevel(logging.INFO), lambda: lg.setLevel(logging.NOTSET)),
    ]
    while not done.is_set():
        for on, off in steps:
            on(); off()

changer = threading.Thread(target=change)
changer.start()
threads = [threading.Thread(target=write, args=(w,)) for w in range({WRITERS})]
for t in threads: t.start()
for t in threads: t.join()
done.set()
changer.join()
log.flush()
# What the other handler saw while it was there: whole records, each once.
print(len(kept), len(set(kept)), file=sys.stderr)
"""


@pytest.mark.slow
@pytest.mark.parametrize("unbuffered", ["unset", "set"])
def test_threads_while_another_changes_the_configuration(tmp_path, unbuffered):
    path = tmp_path / "w.log"
    env = clean_env(**({"PYTHONUNBUFFERED": "1"} if unbuffered == "set" else {}))
    proc = run_python(THREADS_PROGRAM, args=(str(path),), env=env, timeout=300)
    sent = keys(WRITERS, COUNT)
    assert_exact(count_records(proc.stdout, sent))
    assert_exact(count_records(path.read_bytes(), sent))
    # Each thread's records in its own order.
    order = {}
    for line in proc.stdout.split(b"\n")[:-1]:
        writer, number = map(int, line.split(b"r:")[1].split(b":")[:2])
        assert number == order.get(writer, -1) + 1, line[:80]
        order[writer] = number
    seen, distinct = map(int, proc.stderr.split())
    assert seen == distinct
