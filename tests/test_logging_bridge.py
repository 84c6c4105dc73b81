"""Records of the standard logging module and of warnings through a CppLogger:
zodaroridiz.Handler and zodaroridiz.capture.

The line of each record is compared with what the logging module itself
makes of the same record: Formatter().formatTime for the stamp and
Formatter().format for the message text.
"""

import fcntl
import logging
import logging.config
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import zodaroridiz
from zodaroridiz import CppLogger, Handler

from conftest import clean_env, run_python
from helpers import RECORDS, assert_exact, count_records, keys

PLAIN = logging.Formatter()


class Kept(logging.Handler):
    """Keeps every record it sees, to rebuild the expected lines from."""

    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


def expected_line(record, prefix=""):
    return (f"{prefix}{PLAIN.formatTime(record)} | {record.name} | "
            f"{record.levelname} | {PLAIN.format(record)}\n").encode()


@pytest.fixture
def app(request):
    """A logging.Logger of its own (no propagation), taken apart afterwards."""
    logger = logging.getLogger(f"app.{request.node.name}")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield logger
    for h in logger.handlers[:]:
        logger.removeHandler(h)
    logger.filters.clear()


def alone(logger, handler):
    """`handler` as the only one of `logger`: pytest's capture handler, which
    it adds to every logger that does not propagate, raises on records whose
    message cannot be made."""
    logger.handlers = [handler]


@pytest.fixture
def kept(app):
    """The records `app` handles, kept by a handler after the one under test."""
    def add():
        handler = Kept()
        app.addHandler(handler)
        return handler.records
    return add


# --- the line -----------------------------------------------------------------

def raise_and_log(logger):
    try:
        {}["missing"]
    except KeyError:
        logger.exception("lookup failed for %s", "key")


RECORDS_OF = {
    "no args": lambda lg: lg.info("plain text with %d unused"),
    "args": lambda lg: lg.warning("step %d loss=%f", 7, 0.5),
    "mapping": lambda lg: lg.error("%(a)s and %(b)r", {"a": 1, "b": "two"}),
    "not a str": lambda lg: lg.info(ValueError("an exception as the message")),
    "str subclass": lambda lg: lg.info(type("S", (str,), {"__str__": lambda s: "own"})("base")),
    "lines": lambda lg: lg.critical("two\nlines\n"),
    "exception": raise_and_log,
    "stack": lambda lg: lg.info("where", stack_info=True),
    "non-ASCII": lambda lg: lg.info("%s €", "naïve"),
}


@pytest.mark.parametrize("make", RECORDS_OF.values(), ids=RECORDS_OF.keys())
def test_line_is_the_records_own(console, app, kept, make):
    log = CppLogger("not-this-name")
    app.addHandler(Handler(log))
    records = kept()
    make(app)
    assert console() == expected_line(records[0])
    assert records[0].name != "not-this-name"


def test_time_is_the_records_not_the_clocks(console, app, kept):
    app.addHandler(Handler(CppLogger("c")))
    records = kept()

    def from_the_past(record):
        record.created, record.msecs = 1_000_000_000.9876, 987.6  # 2001-09-09
        return True
    app.addFilter(from_the_past)
    app.info("old")
    line = console()
    assert line == expected_line(records[0])
    assert b",987 | " in line and line.startswith(PLAIN.formatTime(records[0]).encode())


def test_level_names(console, app):
    logging.addLevelName(25, "NOTICE")
    app.addHandler(Handler(CppLogger("c")))
    app.log(25, "named by the program")
    app.log(35, "named by nobody")
    app.log(20, "table name")
    lines = console().splitlines()
    assert [line.split(b" | ")[2] for line in lines] == [b"NOTICE", b"Level 35", b"INFO"]


def test_text_without_utf8_is_escaped(console):
    odd = logging.getLogger("odd\udcff")
    odd.propagate = False
    odd.addHandler(Handler(CppLogger("c")))
    odd.warning("lone \ud800 surrogate")
    odd.handlers.clear()
    assert console().endswith(b" | odd\\udcff | WARNING | lone \\ud800 surrogate\n")


def test_records_and_log_calls_keep_call_order(console, app):
    log = CppLogger("own", level=10)
    app.addHandler(Handler(log))
    for i in range(3):
        log.log(f"own {i}\n", 20)
        app.info("through logging %d", i)
    names = [line.split(b" | ")[1] for line in console().splitlines()]
    assert names == [b"own", app.name.encode()] * 3


class Yielding:
    """An argument whose text is made while other threads run."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        time.sleep(0)
        return self.text


def test_threads_keep_each_record_whole(console, app):
    handler = Handler(CppLogger("c"))
    handler.setFormatter(logging.Formatter("%(threadName)s %(message)s"))
    app.addHandler(Handler(CppLogger("c")))  # the text made natively
    app.addHandler(handler)  # the text made by a formatter of Python code

    def write(t):
        for i in range(200):
            app.info("%s %d %s", t * 50, i, Yielding(t * 50))

    threads = [threading.Thread(target=write, args=(t,), name=t) for t in "abcd"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = console().decode().splitlines()
    assert len(lines) == 2 * 4 * 200
    for line in lines:
        text = line.split(" | ", 3)[3]
        t = text[-1]
        assert re.fullmatch(rf"({t} )?{t}{{50}} \d+ {t}{{50}}", text), line


def test_log_file_gets_the_same_lines(console, app, tmp_path):
    log = CppLogger("c", str(tmp_path / "a.log"))
    app.addHandler(Handler(log))
    app.info("to both")
    log.flush()
    assert (tmp_path / "a.log").read_bytes() == console()


# --- formatters -----------------------------------------------------------------

def test_basic_config_keeps_the_plain_text():
    proc = run_python("""
        import logging, zodaroridiz
        logging.basicConfig(handlers=[zodaroridiz.Handler(zodaroridiz.CppLogger("c"))],
                            level=logging.INFO)
        logging.getLogger("lib").info("no LEVEL:name: inside")
    """)
    assert proc.stdout.endswith(b" | lib | INFO | no LEVEL:name: inside\n")


@pytest.mark.parametrize("formatter, text", [
    (logging.Formatter("%(levelname)s:%(name)s:%(message)s"), b"INFO:{name}:hello"),
    (logging.Formatter("{message}!", style="{"), b"hello!"),
    (None, b"hello"),
])
def test_a_formatter_set_makes_the_message(console, app, formatter, text):
    handler = Handler(CppLogger("c"))
    handler.setFormatter(formatter)
    app.addHandler(handler)
    app.info("hello")
    assert console().endswith(b" | INFO | " + text.replace(b"{name}", app.name.encode()) + b"\n")


def prefixed(record, prefix):
    record.msg = prefix + record.msg
    return record


# (class, or "handler" for the handler itself; the method; its replacement,
# made from what it replaces; what the text starts with, None when the
# record is dropped). A method that Handler's text stands in for, replaced
# on a class or on the handler: the text is what the methods make.
REPLACED = {
    "LogRecord.getMessage": (logging.LogRecord, "getMessage",
                             lambda own: lambda self: "G:" + own(self), b"G:"),
    "Formatter.format": (logging.Formatter, "format",
                         lambda own: lambda self, record: "F:" + own(self, record), b"F:"),
    "Formatter.formatMessage": (logging.Formatter, "formatMessage",
                                lambda own: lambda self, record: "M:" + own(self, record), b"M:"),
    "PercentStyle._format": (logging.PercentStyle, "_format",
                             lambda own: lambda self, record: "S:" + own(self, record), b"S:"),
    "logging.Handler.format": (logging.Handler, "format",
                               lambda own: lambda self, record: "H:" + own(self, record), b"H:"),
    "logging.Handler.filter": (logging.Handler, "filter",
                               lambda own: lambda self, record: False, None),
    # The logger's filter passes it, the handler's drops it.
    "Filterer.filter": (logging.Filterer, "filter", lambda own: lambda self, record: (
        own(self, record) and not isinstance(self, Handler)), None),
    "Handler.emit": (Handler, "emit",
                     lambda own: lambda self, record: own(self, prefixed(record, "E:")), b"E:"),
    "filter of the handler": ("handler", "filter", lambda own: lambda record: False, None),
    "format of the handler": ("handler", "format",
                              lambda own: lambda record: "I:" + own(record), b"I:"),
    "emit of the handler": ("handler", "emit",
                            lambda own: lambda record: own(prefixed(record, "IE:")), b"IE:"),
}


@pytest.mark.parametrize("where, name, replacement, prefix", REPLACED.values(),
                         ids=REPLACED.keys())
def test_methods_replaced_make_the_text(console, app, monkeypatch, where, name, replacement,
                                        prefix):
    handler = Handler(CppLogger("c"))
    alone(app, handler)
    target = handler if where == "handler" else where
    monkeypatch.setattr(target, name, replacement(getattr(target, name)), raising=False)
    app.info("text %s", "here")
    monkeypatch.undo()
    app.info("plain again")
    lines = console().splitlines()
    expected = [] if prefix is None else [b"INFO | " + prefix + b"text here"]
    assert [line.split(b" | ", 2)[2] for line in lines] == expected + [b"INFO | plain again"]


def test_subclass_methods_are_used(console, app):
    class Upper(Handler):
        def format(self, record):
            return super().format(record).upper()

    class Counting(Handler):
        seen = 0

        def emit(self, record):
            Counting.seen += 1
            super().emit(record)

    app.addHandler(Upper(CppLogger("c")))
    counting = Counting(CppLogger("c"))
    counting.addFilter(lambda r: r.levelno >= logging.WARNING)
    app.addHandler(counting)
    app.info("quiet")
    app.warning("loud")
    lines = console().splitlines()
    assert [line.split(b" | ", 3)[3] for line in lines] == [b"QUIET", b"LOUD", b"loud"]
    assert Counting.seen == 1


# --- filters, levels and ranks ----------------------------------------------------------

def replace_message(record):
    copy = logging.makeLogRecord(record.__dict__)
    copy.msg, copy.args = "replaced", ()
    return copy


# (CppLogger settings, Handler arguments, handler filter): what passes among
# DEBUG, INFO, WARNING and ERROR records.
FILTERS = {
    "none": ({}, {}, None, ["DEBUG", "INFO", "WARNING", "ERROR"]),
    "handler level": ({}, {"level": "WARNING"}, None, ["WARNING", "ERROR"]),
    "handler filter": ({}, {}, lambda r: r.levelno != logging.INFO, ["DEBUG", "WARNING", "ERROR"]),
    "CppLogger threshold": ({"level": 30}, {}, None, ["WARNING", "ERROR"]),
    "both levels": ({"level": 20}, {"level": 30}, None, ["WARNING", "ERROR"]),
    "log_rank": ({"rank": 1, "world_size": 4, "log_rank": 0}, {}, None, []),
    "log_rank, all_ranks_level": ({"rank": 1, "world_size": 4, "log_rank": 0},
                                  {"all_ranks_level": logging.WARNING}, None, ["WARNING", "ERROR"]),
    "threshold over all_ranks_level": ({"level": 40, "rank": 1, "world_size": 4, "log_rank": 0},
                                       {"all_ranks_level": "WARNING"}, None, ["ERROR"]),
    "the writing rank": ({"rank": 0, "world_size": 4, "log_rank": 0},
                         {"all_ranks_level": logging.ERROR}, None, ["DEBUG", "INFO", "WARNING", "ERROR"]),
    # A Handler without an all_ranks_level takes the CppLogger's; one with its
    # own keeps it, higher or lower.
    "the CppLogger's all_ranks_level": ({"rank": 1, "world_size": 4, "log_rank": 0,
                                          "all_ranks_level": 30}, {}, None, ["WARNING", "ERROR"]),
    "a higher one of the handler's": ({"rank": 1, "world_size": 4, "log_rank": 0,
                                        "all_ranks_level": 30},
                                       {"all_ranks_level": logging.ERROR}, None, ["ERROR"]),
    "a lower one of the handler's": ({"rank": 1, "world_size": 4, "log_rank": 0,
                                       "all_ranks_level": 40},
                                      {"all_ranks_level": logging.INFO}, None, ["INFO", "WARNING", "ERROR"]),
}


@pytest.mark.parametrize("cpp, handler_args, handler_filter, passed", FILTERS.values(),
                         ids=FILTERS.keys())
def test_filters_apply_in_order(console, app, cpp, handler_args, handler_filter, passed):
    handler = Handler(CppLogger("c", **cpp), **handler_args)
    if handler_filter:
        handler.addFilter(handler_filter)
    app.addHandler(handler)
    for level in (logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR):
        app.log(level, "r")
    assert [line.split(b" | ")[2].decode() for line in console().splitlines()] == passed


def test_filter_may_replace_the_record(console, app):
    handler = Handler(CppLogger("c"))
    handler.addFilter(replace_message)
    app.addHandler(handler)
    app.info("original %s", "text")
    assert console().endswith(b" | INFO | replaced\n")
    # handle() returns what filter() returned, as logging.Handler.handle does.
    record = app.makeRecord(app.name, logging.INFO, "f", 1, "direct", (), None)
    assert handler.handle(record).msg == "replaced"
    handler.addFilter(lambda r: False)
    assert handler.handle(record) is False
    (line,) = console().splitlines(keepends=True)
    assert line.endswith(b" | INFO | replaced\n")


def test_rank_prefix(console, app, kept):
    app.addHandler(Handler(CppLogger("c", use_rank=True, rank=3, world_size=8)))
    records = kept()
    app.info("prefixed")
    assert console() == expected_line(records[0], prefix="[3/8] ")


# --- errors ----------------------------------------------------------------------

class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("msg, args", [
    ("%d", ("not a number",)),
    ("%s %s", ("one",)),
    ("%s", (Unprintable(),)),
    (Unprintable(), ()),
])
def test_message_errors_go_to_handle_error(console, app, msg, args):
    errors = []
    handler = Handler(CppLogger("c"))
    handler.handleError = lambda record: errors.append((record, sys.exc_info()[1]))
    alone(app, handler)
    app.info(msg, *args)  # does not raise
    app.info("next")
    ((record, error),) = errors
    assert record.msg is msg and isinstance(error, (TypeError, RuntimeError))
    assert console().endswith(b" | INFO | next\n")


def test_handle_error_prints_the_callers_stack():
    proc = run_python("""
        import logging, zodaroridiz
        zodaroridiz.capture(zodaroridiz.CppLogger("c"))
        logging.getLogger("lib").info("%d", "x")  # the line handleError shows
        logging.getLogger("lib").info("goes on")
    """)
    err = proc.stderr.decode()
    assert err.startswith("--- Logging error ---\nTraceback (most recent call last):\n")
    # The error of msg % args as this interpreter words it (3.15 rewords it).
    with pytest.raises(TypeError) as error:
        "%d" % ("x",)
    assert f"TypeError: {error.value}\n" in err
    # The stack shown is the caller's, not the logging module's.
    assert err.split("Call stack:\n")[1].startswith('  File "<string>", line 4, in <module>\n')
    assert err.endswith("Message: '%d'\nArguments: ('x',)\n")
    assert proc.stdout.endswith(b" | lib | INFO | goes on\n")
    assert proc.stdout.count(b"\n") == 1


def test_interrupt_while_formatting_propagates(console, app):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    alone(app, Handler(CppLogger("c")))
    with pytest.raises(KeyboardInterrupt):
        app.info("%s", Interrupting())
    assert console() == b""


def test_logger_must_be_a_cpp_logger():
    with pytest.raises(TypeError, match="CppLogger"):
        Handler("trainer")
    assert isinstance(Handler(CppLogger("c")), logging.Handler)


# --- lifetime ----------------------------------------------------------------------

def test_close_leaves_the_cpp_logger_open(app, tmp_path):
    log = CppLogger("c", str(tmp_path / "a.log"))
    handler = Handler(log)
    app.addHandler(handler)
    app.info("before close")
    handler.close()
    assert (tmp_path / "a.log").read_bytes().endswith(b" | INFO | before close\n")
    log.log("the CppLogger still writes\n", 20)
    log.flush()
    assert (tmp_path / "a.log").read_bytes().endswith(b"still writes\n")


@pytest.mark.parametrize("ending", ["return", "sigterm", "shutdown then return"])
def test_every_record_once_at_the_end(tmp_path, ending):
    proc = run_python(f"""
        import logging, os, signal, zodaroridiz
        log = zodaroridiz.CppLogger("c", {str(tmp_path / "a.log")!r})
        zodaroridiz.capture(log)
        for i in range(3):
            logging.getLogger("lib").info("record %d", i)
        if {ending!r} == "sigterm":
            os.kill(os.getpid(), signal.SIGTERM)
        if {ending!r} == "shutdown then return":
            logging.shutdown()
    """, check=ending != "sigterm")
    assert proc.stderr == b""
    for data in (proc.stdout, (tmp_path / "a.log").read_bytes()):
        assert re.findall(rb"\| lib \| INFO \| (record \d)\n", data) == [b"record 0", b"record 1",
                                                                           b"record 2"]


def test_dict_config_builds_it(console):
    log = CppLogger("c")
    logging.config.dictConfig({
        "version": 1,
        "incremental": False,
        "disable_existing_loggers": False,
        "handlers": {"cpp": {"()": zodaroridiz.Handler, "logger": log, "level": "WARNING"}},
        "loggers": {"configured": {"handlers": ["cpp"], "level": "DEBUG", "propagate": False}},
    })
    configured = logging.getLogger("configured")
    configured.info("below the handler's level")
    configured.warning("configured")
    assert console().endswith(b" | configured | WARNING | configured\n")
    configured.handlers.clear()


# --- capture -----------------------------------------------------------------------

def test_capture_takes_the_root_and_warnings():
    proc = run_python("""
        import logging, sys, warnings, zodaroridiz
        logging.basicConfig(stream=sys.stderr, level=logging.DEBUG)
        old = logging.getLogger().handlers[0]
        handler = zodaroridiz.capture(zodaroridiz.CppLogger("c"))
        assert logging.getLogger().handlers == [handler] and isinstance(handler, zodaroridiz.Handler)
        assert logging.getLogger().level == logging.INFO
        logging.getLogger("lib.sub").debug("below the root's level")
        logging.getLogger("lib.sub").info("through the root")
        warnings.warn("careful")
    """)
    assert proc.stderr == b""
    lines = proc.stdout.splitlines()
    assert lines[0].endswith(b" | lib.sub | INFO | through the root")
    assert b" | py.warnings | WARNING | " in lines[1]
    assert b"UserWarning: careful\n" in proc.stdout
    # The warning's text ends with a line feed of its own, as with logging's handlers.
    assert proc.stdout.endswith(b"\n\n")


# Loggers, each with the handler it writes through (take_over moves the
# first five to the root), then one record of each.
CONSOLE_LOGGERS = """
import io, logging, os, sys, zodaroridiz

class FollowsStderr(logging.Handler):  # a console handler that is no StreamHandler
    @property
    def stream(self):
        return sys.stderr

    def emit(self, record):
        self.stream.write(self.format(record) + "\\n")

class Unreadable(logging.Handler):  # take_over must not raise out of capture
    @property
    def stream(self):
        raise RuntimeError("no stream")

    def emit(self, record):
        pass

handlers = {
    "to_stderr": logging.StreamHandler(sys.stderr),
    "to_stdout": logging.StreamHandler(sys.stdout),
    "follows_stderr": FollowsStderr(),
    "to_fd_2": logging.StreamHandler(open(2, "w", closefd=False)),
    "to_original_stdout": logging.StreamHandler(sys.__stdout__),
    "to_file": logging.StreamHandler(open(os.devnull, "w")),
    "to_memory": logging.StreamHandler(io.StringIO()),
    "unreadable": Unreadable(),
}
for name, handler in handlers.items():
    lib = logging.getLogger(name)
    lib.addHandler(handler)
    lib.propagate = False
zodaroridiz.capture(zodaroridiz.CppLogger("c", level=20), take_over=sys.argv[1] == "True")
for name in handlers:
    logging.getLogger(name).warning("from %s", name)
kept = [name for name in handlers if logging.getLogger(name).handlers]
print(*kept, file=sys.stderr)
sys.stdout.flush()
"""
TAKEN_OVER = ["to_stderr", "to_stdout", "follows_stderr", "to_fd_2", "to_original_stdout"]


@pytest.mark.parametrize("take_over", [False, True])
def test_take_over_of_loggers_that_write_to_the_console(take_over):
    proc = run_python(CONSOLE_LOGGERS, args=(str(take_over),))
    ours = re.findall(rb" \| (\w+) \| WARNING \| from \w+\n", proc.stdout)
    stderr = proc.stderr.decode()
    kept = ["to_file", "to_memory", "unreadable"]
    if take_over:
        assert [name.decode() for name in ours] == TAKEN_OVER
        assert stderr.split() == kept
    else:
        assert ours == []
        for name in ("to_stderr", "follows_stderr", "to_fd_2"):
            assert f"\nfrom {name}\n" in "\n" + stderr
        assert stderr.splitlines()[-1].split() == TAKEN_OVER + kept


# A stand-in for torch's logging module: _init_logs clears the handlers it
# made, gives its loggers a console handler of its own and propagate off;
# set_logs calls it by its global name, as torch's does.
TORCH_STANDIN = """
import logging, sys

class _StderrHandler(logging.Handler):
    @property
    def stream(self):
        return sys.stderr

    def emit(self, record):
        self.stream.write("[torch's format] " + record.getMessage() + "\\n")

def _init_logs():
    for name in ("torch", "torch.distributed"):
        log = logging.getLogger(name)
        log.handlers = [h for h in log.handlers if not isinstance(h, _StderrHandler)]
        log.addHandler(_StderrHandler())
        log.propagate = False

def set_logs(**kwargs):
    _init_logs()
"""
TORCH_LATER = """
import logging, sys
sys.path.insert(0, sys.argv[1])
import torch._logging._internal as internal
import zodaroridiz
internal._init_logs()  # at import
zodaroridiz.capture(zodaroridiz.CppLogger("c"), take_over=True)
logging.getLogger("torch.distributed").warning("after capture")
# A logger set up after capture keeps its handlers, also one named alike.
vision = logging.getLogger("torchvision")
vision.addHandler(logging.StreamHandler(sys.stderr))
vision.propagate = False
internal.set_logs(distributed=logging.INFO)
logging.getLogger("torch.distributed").warning("after set_logs")
vision.warning("its own")
zodaroridiz.capture(zodaroridiz.CppLogger("c"))
internal.set_logs()
logging.getLogger("torch").warning("after a capture without take_over")
"""


def test_take_over_follows_torch_configuring_its_loggers_again(tmp_path):
    internal = tmp_path / "torch" / "_logging" / "_internal.py"
    internal.parent.mkdir(parents=True)
    for package in (tmp_path / "torch", internal.parent):
        (package / "__init__.py").write_text("")
    internal.write_text(TORCH_STANDIN)
    proc = run_python(TORCH_LATER, args=(str(tmp_path),))
    assert re.findall(rb"\| torch.distributed \| WARNING \| (.*)\n", proc.stdout) == [
        b"after capture", b"after set_logs"]
    assert proc.stderr == b"its own\n[torch's format] after a capture without take_over\n"


def readme_block(first_line):
    """The README's Python code block that starts with `first_line`."""
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    (block,) = re.findall(r"```python\n(%s\n.*?)```" % re.escape(first_line), readme, re.S)
    return block


WITHIN_ONE_TEST = """
import logging
import zodaroridiz


def test_warns(caplog, capfd):
    log = zodaroridiz.CppLogger("tests")
    zodaroridiz.capture(log)
    logging.getLogger().addHandler(caplog.handler)
    logging.getLogger("app").warning("disk %d%% full", 91)
    assert caplog.messages == ["disk 91% full"]
    log.flush()
    assert capfd.readouterr().out.endswith("| app | WARNING | disk 91% full\\n")
"""


@pytest.mark.parametrize("how", ["session fixture", "within one test"])
def test_caplog_recipes_see_the_records(tmp_path, how):
    if how == "session fixture":
        (tmp_path / "conftest.py").write_text(readme_block("# conftest.py"))
        (tmp_path / "test_app.py").write_text(readme_block("# test_app.py"))
    else:
        (tmp_path / "test_app.py").write_text(WITHIN_ONE_TEST)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-p", "no:xdist", str(tmp_path)], cwd=tmp_path, env=clean_env(),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 passed" in proc.stdout


# --- processes -----------------------------------------------------------------------

WRITERS, SHORT, LARGE = 4, 3000, 8
WRITER = RECORDS + """
import logging, sys
writer, path = int(sys.argv[1]), sys.argv[2]
zodaroridiz.capture(zodaroridiz.CppLogger("not-w", path))
w = logging.getLogger("w")
for number, size in enumerate(sizes(writer, SHORT, LARGE)):
    w.info(message(writer, number, size)[:-1])  # the handler adds the line feed
""".replace("SHORT", str(SHORT)).replace("LARGE", str(LARGE))


def test_four_processes_share_a_pipe_and_a_file(tmp_path):
    path = tmp_path / "shared.log"
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1 << 20)
    with os.fdopen(read_end, "rb") as reader:
        try:
            procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(w), str(path)],
                                      stdout=write_end, stdin=subprocess.DEVNULL, env=clean_env())
                     for w in range(WRITERS)]
        finally:
            os.close(write_end)
        data = reader.read()
    assert [p.wait(timeout=120) for p in procs] == [0] * WRITERS
    for received in (data, path.read_bytes()):
        assert_exact(count_records(received, keys(WRITERS, SHORT + LARGE)))
