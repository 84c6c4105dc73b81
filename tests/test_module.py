"""The module as Python sees it: docstrings, the class, argument conversion,
refused calls and object lifetime. Console output is read at descriptor level."""

import contextlib
import io
import re
import weakref
import zipfile
from pathlib import Path

import pytest

import zodaroridiz
from zodaroridiz import CppLogger

from conftest import MODULE_FILE, run_python

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"

# The texts below are the published docstrings, kept byte for byte: each
# begins with a line break and ends with a line break and the blanks of its
# last line. The three empty-looking lines of the module text's example hold
# 12 blanks each.

MODULE_DOC = """
        A C++ based logging module for Python

        This module provides a logging system implemented in C++ with Python bindings.
        It supports file and console logging, rank-based logging for
        distributed systems, and various log levels.

        Key Features:
        - File and console logging
        - Support for distributed systems with rank-based logging
        - Multiple log levels (DEBUG, INFO, WARNING, ERROR, CRITICAL)
        - Automatic environment detection for distributed systems
        - High-performance C++ implementation with Python interface

        Example usage:
            import _fernwick
            
            # Create a logger
            logger = _fernwick.CppLogger("MyLogger", "logfile.log", level=20)
            
            # Log messages
            logger.log("This is an info message", 20)
            logger.log("This is a warning", 30)
            
            # Close the logger
            logger.close()

        For more detailed information on each class and method, use Python's help() function.
    """

INIT_DOC = """
                Initialize a new CppLogger instance.

                Args:
                    name (str): The name of the logger.
                    file_path (str, optional): Path to the log file. Defaults to "".
                    mode (str, optional): File opening mode. Defaults to "a" (append).
                    level (int, optional): Logging level. Defaults to -1 (no change).
                    use_rank (bool, optional): Whether to use rank-based logging. Defaults to False.
                    rank (int, optional): Process rank for distributed logging. Defaults to 0.
                    world_size (int, optional): Total number of processes. Defaults to 1.
                    auto_detect_env (str, optional): Environment for auto-detecting rank and world size. Defaults to "none".
                    log_rank (int, optional): Specific rank to log on. Defaults to -1 (log on all ranks).

                The logging levels are:
                    10: DEBUG
                    20: INFO
                    30: WARNING
                    40: ERROR
                    50: CRITICAL

                For distributed logging, set use_rank to True and provide rank and world_size,
                or set auto_detect_env to automatically detect these from the environment.
            """

CLOSE_DOC = """
                 Close the log file if it's open.

                 This method should be called when you're done logging to ensure all data is written
                 and system resources are properly released.
             """

LOG_DOC = """
                 Log a message with specified level and options.

                 Args:
                     msg (str): The message to log.
                     level (int): The log level for this message.
                     use_rank (bool, optional): Whether to include rank information for this message. Defaults to False.
                     new_file (str, optional): Optional new file to log this message to. Defaults to "".

                 This method checks if the given level is greater than or equal to the logger's level
                 before actually logging the message. If a new_file is specified, the message will be
                 logged to that file instead of the default log file.
             """

FLUSH_DOC = """
                 Flush the logger, writing any buffered data.

                 This method ensures that all pending log messages are immediately written to the
                 output stream (file or console). It's useful when you need to ensure all logs
                 are written before a potential crash or when you're about to read the log file.
             """

RECONFIGURE_DOC = """
                Reconfigure the logger with new settings.

                Args:
                    name (str, optional): New logger name. Defaults to "".
                    file_path (str, optional): New path to the log file. Defaults to "".
                    mode (str, optional): New file opening mode. Defaults to "a" (append).
                    level (int, optional): New logging level. Defaults to -1 (no change).
                    use_rank (bool, optional): Whether to use rank-based logging. Defaults to False.
                    rank (int, optional): New process rank for distributed logging. Defaults to 0.
                    world_size (int, optional): New total number of processes. Defaults to 1.
                    auto_detect_env (str, optional): New environment for auto-detecting rank and world size. Defaults to "none".
                    log_rank (int, optional): Specific rank to log on. Defaults to -1 (log on all ranks).

                This method updates the logger's configuration. If a parameter is not provided, the
                corresponding setting will not be changed.

                Note:
                    The logging level is an integer value, where:
                        - 0: NOTSET
                        - 10: DEBUG
                        - 20: INFO
                        - 30: WARNING
                        - 40: ERROR
                        - 50: CRITICAL
            """

# The values that mean something to mode, auto_detect_env and console_format
# are named for type checkers; the call takes any str.
MODE = "typing.Literal['a', 'w']"
LAUNCHER = ("typing.Literal['none', 'all', '', 'horovod', 'mpirun', 'torchrun', 'slurm', "
            "'nccl', 'general', 'mpich', 'mvapich', 'jsrun', 'flux']")
CONSOLE_FORMAT = "typing.Literal['text', 'json']"
SIGNATURES = {
    "__init__": f"__init__(self, name: str, file_path: str = '', mode: {MODE} = 'a', "
    "level: int = -1, use_rank: bool = False, rank: int = 0, world_size: int = 1, "
    f"auto_detect_env: {LAUNCHER} = 'none', log_rank: int = -1, *, json_file: str = '', "
    f"console_format: {CONSOLE_FORMAT} = 'text', all_ranks_level: int | None = None) -> None",
    "close": "close(self) -> None",
    "log": "log(self, msg: str, level: int, use_rank: bool = False, "
    "new_file: str = '') -> None",
    "flush": "flush(self) -> None",
    "reconfigure": "reconfigure(self, name: str = '', file_path: str = '', "
    f"mode: {MODE} = 'a', level: int = -1, use_rank: bool = False, rank: int = 0, "
    f"world_size: int = 1, auto_detect_env: {LAUNCHER} = 'none', log_rank: int = -1, *, "
    f"json_file: str = '', console_format: {CONSOLE_FORMAT} = 'text', "
    "all_ranks_level: int | None = None) -> None",
}
OPERATION_DOCS = {
    "__init__": INIT_DOC,
    "close": CLOSE_DOC,
    "log": LOG_DOC,
    "flush": FLUSH_DOC,
    "reconfigure": RECONFIGURE_DOC,
}


# --- the module and the class -------------------------------------------------

def test_module_docstring_is_exact():
    assert zodaroridiz.__doc__ == MODULE_DOC


@pytest.mark.parametrize("operation", list(OPERATION_DOCS))
def test_operation_docstring_is_signature_then_text(operation):
    doc = getattr(CppLogger, operation).__doc__
    # The signature line's own line break and the text's leading one make
    # the empty line between them.
    assert doc == SIGNATURES[operation] + "\n" + OPERATION_DOCS[operation]


def test_module_and_class_surface():
    assert [n for n in dir(zodaroridiz) if not n.startswith("__")] == [
        "CppLogger", "Handler", "capture", "restore_logging"]
    assert CppLogger.__module__ == "zodaroridiz"
    assert CppLogger.__qualname__ == "CppLogger"
    assert CppLogger.__doc__ is None
    operations = [n for n in vars(CppLogger) if n in OPERATION_DOCS]
    assert operations == ["__init__", "close", "log", "flush", "reconfigure"]
    public = [n for n in vars(CppLogger) if not n.startswith("_")]
    assert public == ["close", "log", "flush", "reconfigure", *SETTINGS]
    assert all(isinstance(vars(CppLogger)[n], property) for n in SETTINGS)


def test_instances_have_no_dict_and_no_weak_references():
    lg = CppLogger("n")
    assert not hasattr(lg, "__dict__")
    with pytest.raises(AttributeError):
        lg.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(lg)


def test_console_output_bypasses_sys_stdout(console):
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        CppLogger("n").log("to the descriptor\n", 0)
    assert captured.getvalue() == ""
    assert console() == b"to the descriptor\n"


# --- settings as attributes, repr, context manager ----------------------------

SETTINGS = ("name", "file_path", "mode", "level", "use_rank", "rank", "world_size",
            "log_rank", "json_file", "console_format", "all_ranks_level")
HELD = dict(name="n\u00e9 'q'", file_path="", mode="w", level=20, use_rank=True,
            rank=3, world_size=8, log_rank=3, json_file="", console_format="json",
            all_ranks_level=40)


@pytest.mark.parametrize("setting", SETTINGS)
def test_settings_are_read_only_attributes(setting):
    lg = CppLogger(**HELD)
    assert getattr(lg, setting) == HELD[setting]
    assert type(getattr(lg, setting)) is type(HELD[setting])
    with pytest.raises(AttributeError, match=f"property '{setting}' of 'CppLogger'"):
        setattr(lg, setting, HELD[setting])
    with pytest.raises(AttributeError):
        delattr(lg, setting)
    assert getattr(lg, setting) == HELD[setting]


def test_repr_shows_every_setting_and_the_class():
    class Worker(CppLogger):
        pass

    expected = ("(name=\"n\u00e9 'q'\", file_path='', mode='w', level=20, "
                "use_rank=True, rank=3, world_size=8, log_rank=3, json_file='', "
                "console_format='json', all_ranks_level=40)")
    assert repr(CppLogger(**HELD)) == "CppLogger" + expected
    assert str(Worker(**HELD)) == "Worker" + expected


def test_repr_of_an_unconstructed_logger_is_refused():
    lg = CppLogger.__new__(CppLogger)
    with pytest.warns(RuntimeWarning, match="uninitialized"), pytest.raises(TypeError):
        repr(lg)


@pytest.mark.parametrize("raised", [None, KeyError], ids=["normal end", "exception"])
def test_with_block_gives_the_logger_and_closes_it(tmp_path, console, raised):
    path = tmp_path / "block.log"
    with pytest.raises(raised) if raised else contextlib.nullcontext():
        with CppLogger("n", str(path)) as lg:
            assert type(lg) is CppLogger
            lg.log("inside\n", 0)
            if raised:
                raise raised("propagates")
    # Closed and written out: the file holds the record, and later records go
    # to the console alone.
    assert path.read_bytes() == b"inside\n"
    lg.log("after\n", 0)
    assert path.read_bytes() == b"inside\n"
    assert console() == b"inside\nafter\n"


def test_with_block_on_a_subclass_gives_that_object():
    class Worker(CppLogger):
        pass

    worker = Worker("w")
    with worker as entered:
        assert entered is worker


# --- construction -------------------------------------------------------------

NINE = ("pos", "", "w", 20, True, 3, 8, "none", 3)
NINE_NAMES = ("name", "file_path", "mode", "level", "use_rank", "rank",
              "world_size", "auto_detect_env", "log_rank")
DEFAULTS = ("dflt", "", "a", -1, False, 0, 1, "none", -1)


def _probe(lg):
    for level in (-2, -1, 0, 19, 20, INT32_MAX):
        lg.log(f"{level}\n", level)
    lg.log("call-prefixed\n", 0, True)


@pytest.mark.parametrize("positional, keywords", [
    (NINE, dict(zip(NINE_NAMES, NINE))),
    (DEFAULTS, {"name": "dflt"}),
], ids=["nine-values", "defaults"])
def test_positional_and_keyword_construction_agree(console, positional, keywords):
    _probe(CppLogger(*positional))
    by_position = console()
    _probe(CppLogger(**keywords))
    by_keyword = console()
    assert by_position  # the probe wrote something to compare
    assert re.sub(STAMP, b"T", by_position) == re.sub(STAMP, b"T", by_keyword)


def test_wheel_and_module_carry_the_stable_abi_tag_where_there_is_one():
    assert Path(zodaroridiz.__file__).name == MODULE_FILE
    wheels = sorted((Path(__file__).resolve().parents[1] / "dist").glob("*.whl"))
    if not wheels:
        pytest.skip("no wheel in dist/ (built by `make wheel`)")
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as archive:
            modules = [n for n in archive.namelist() if n.endswith(".so")]
        if "-cp312-abi3-" in wheel.name:
            assert modules == ["zodaroridiz.abi3.so"]
        else:  # the free-threaded build of one version
            (python, abi) = wheel.name.split("-")[2:4]
            assert abi == python + "t"
            (module,) = modules
            assert re.fullmatch(rf"zodaroridiz\.cpython-{python[2:]}t-[^-]+-linux-gnu\.so", module)


# --- argument conversion ------------------------------------------------------

class IntOnly:
    """Converts to an integer through __int__ alone."""
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    # Test ids come from repr: without an address, every worker of
    # `pytest -n` collects the same ones.
    def __repr__(self):
        return f"IntOnly({self.value})"


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value})"


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class FailingInt:
    def __int__(self):
        raise ValueError("no integer here")

    def __repr__(self):
        return "FailingInt()"


ACCEPTED_INTS = [
    (True, 1), (False, 0), ("20", 20), (" -7 ", -7), (b"20", 20),
    (IntOnly(30), 30), (IndexOnly(40), 40), (IntSub(7), 7),
    (INT32_MAX, INT32_MAX), (INT32_MIN, INT32_MIN),
    (str(INT32_MIN), INT32_MIN), (IntSub(INT32_MAX), INT32_MAX),
]
REFUSED_INTS = [
    20.0, FloatSub(20.0), "20.0", "twenty", b"", None, [], FailingInt(),
    INT32_MAX + 1, INT32_MIN - 1, str(INT32_MAX + 1), IntOnly(INT32_MIN - 1),
    IntSub(INT32_MAX + 1), 2**64,
]


@pytest.mark.parametrize("value, expected", ACCEPTED_INTS, ids=repr)
def test_int_arguments_take_the_value_int_gives(console, value, expected):
    CppLogger("n", rank=value, world_size=value).log("built\n", 0, True)
    lg = CppLogger("n")
    lg.reconfigure(rank=value, world_size=value)
    lg.log("reconfigured\n", 0, True)
    assert console() == b"[%d/%d] built\n[%d/%d] reconfigured\n" % ((expected,) * 4)

    gate = CppLogger("n", level=value)
    gate.log("at\n", expected)
    if expected > INT32_MIN:
        gate.log("below\n", expected - 1)
    gate = CppLogger("n")
    gate.reconfigure(level=value)
    gate.log("at-reconfigured\n", expected)
    if expected > INT32_MIN:
        gate.log("below-reconfigured\n", expected - 1)
    CppLogger("n", level=expected).log("record\n", value)
    if expected < INT32_MAX:
        CppLogger("n", level=expected + 1).log("record-below\n", value)
    CppLogger("n", rank=expected, log_rank=value).log("own-rank\n", INT32_MAX)
    other = INT32_MIN if expected != INT32_MIN else 0
    CppLogger("n", rank=other, log_rank=value).log("other-rank\n", INT32_MAX)
    written = re.findall(rb"([a-z-]+)\n", console())
    assert written == [b"at", b"at-reconfigured", b"record", b"own-rank"]


def _int_targets():
    def built(param):
        return lambda v: CppLogger("n", **{param: v})

    def reconfigured(param):
        return lambda v: CppLogger("n").reconfigure(**{param: v})

    targets = {f"CppLogger-{p}": built(p) for p in ("level", "rank", "world_size", "log_rank")}
    targets.update({f"reconfigure-{p}": reconfigured(p)
                    for p in ("level", "rank", "world_size", "log_rank")})
    targets["log-level"] = lambda v: CppLogger("n").log("never\n", v)
    return targets


INT_TARGETS = _int_targets()


@pytest.mark.parametrize("value", REFUSED_INTS, ids=repr)
@pytest.mark.parametrize("target", list(INT_TARGETS))
def test_int_arguments_refused(console, target, value):
    with pytest.raises(TypeError, match="incompatible function arguments") as refused:
        INT_TARGETS[target](value)
    assert refused.value.__context__ is None  # the conversion's own error is dropped
    assert console() == b""


@pytest.mark.parametrize("value, expected", ACCEPTED_INTS, ids=repr)
@pytest.mark.parametrize("target", list(INT_TARGETS))
def test_every_int_parameter_accepts_what_int_converts(target, value, expected):
    INT_TARGETS[target](value)


STR_TARGETS = {
    **{f"CppLogger-{p}": (lambda p: lambda v: CppLogger(**{"name": "n", p: v}))(p)
       for p in ("name", "file_path", "mode", "auto_detect_env")},
    **{f"reconfigure-{p}": (lambda p: lambda v: CppLogger("n").reconfigure(**{p: v}))(p)
       for p in ("name", "file_path", "mode", "auto_detect_env")},
    "log-msg": lambda v: CppLogger("n").log(v, 20),
    "log-new_file": lambda v: CppLogger("n").log("never\n", 20, new_file=v),
}
REFUSED_STRS = [None, b"x", bytearray(b"x"), "\ud800", "a\udfffb", 1,
                Path("x.log")]


@pytest.mark.parametrize("value", REFUSED_STRS, ids=repr)
@pytest.mark.parametrize("target", list(STR_TARGETS))
def test_str_arguments_refused(console, target, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        STR_TARGETS[target](value)
    assert console() == b""


@pytest.mark.parametrize("text", [
    "a\0b", "\0", "héllo ✓ 😀 \u0627", StrSub("from a str subclass"),
    "line one\nline two\r\n", "",
], ids=repr)
def test_str_arguments_arrive_as_their_utf8_bytes(console, text):
    encoded = str(text).encode()
    CppLogger("n").log(text, 0)
    CppLogger(text).log("m", 20)
    lg = CppLogger("n")
    lg.reconfigure(name=text)  # an empty name keeps the stored one
    lg.log("m", 20)
    out = console()
    assert out.startswith(encoded)
    names = (encoded, encoded or b"n")
    lines = b"".join(rb"%s \| %s \| INFO \| m" % (STAMP, re.escape(n)) for n in names)
    assert re.fullmatch(lines, out[len(encoded):], re.S)


BOOL_TARGETS = {
    "CppLogger": lambda v: CppLogger("n", use_rank=v),
    "reconfigure": lambda v: CppLogger("n").reconfigure(use_rank=v),
    "log": lambda v: CppLogger("n").log("never\n", 20, use_rank=v),
}


@pytest.mark.parametrize("value", [1, 0, None, "True", 1.0, IntSub(1)], ids=repr)
@pytest.mark.parametrize("target", list(BOOL_TARGETS))
def test_bool_arguments_refuse_everything_but_true_and_false(console, target, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BOOL_TARGETS[target](value)
    assert console() == b""


# --- refused calls ------------------------------------------------------------

def _kept_logger():
    return CppLogger("keep", level=20, use_rank=True, rank=3, world_size=8,
                     log_rank=3)


REFUSED_CALLS = {
    "no-name": lambda lg: CppLogger(),
    "misspelt-name": lambda lg: CppLogger(nme="n"),
    "misspelt-log_rank": lambda lg: CppLogger("n", log_ranks=0),
    "name-twice": lambda lg: CppLogger("n", name="m"),
    "ten-positional": lambda lg: CppLogger(*NINE, 0),
    "log-no-level": lambda lg: lg.log("m"),
    "log-misspelt-use_rank": lambda lg: lg.log("m", 20, use_ranks=True),
    "log-misspelt-new_file": lambda lg: lg.log(msg="m", level=20, newfile="x"),
    "log-five-positional": lambda lg: lg.log("m", 20, False, "", 1),
    "log-level-twice": lambda lg: lg.log("m", 20, level=30),
    "log-late-bad-argument": lambda lg: lg.log("m", 20, True, None),
    "close-positional": lambda lg: lg.close(1),
    "close-keyword": lambda lg: lg.close(force=True),
    "flush-positional": lambda lg: lg.flush(None),
    "flush-keyword": lambda lg: lg.flush(x=1),
    "reconfigure-misspelt": lambda lg: lg.reconfigure(name="new", levl=50),
    "reconfigure-last-bad": lambda lg: lg.reconfigure("new", "", "w", 50, False,
                                                      0, 1, "none", "x"),
    "reconfigure-bad-use_rank": lambda lg: lg.reconfigure(name="new", level=50,
                                                          use_rank=1),
    "reconfigure-ten-positional": lambda lg: lg.reconfigure(*NINE, 9),
    "unbound-self": lambda lg: CppLogger.log(object(), "m", 20),
}


@pytest.mark.parametrize("call", list(REFUSED_CALLS))
def test_refused_call_changes_nothing(console, call):
    lg = _kept_logger()
    with pytest.raises(TypeError):
        REFUSED_CALLS[call](lg)
    assert console() == b""
    lg.log("dropped\n", 19)
    lg.log("probe\n", 20)
    assert re.fullmatch(rb"\[3/8\] %s \| keep \| INFO \| probe\n" % STAMP, console())


def test_second_init_is_refused_with_a_warning(console):
    lg = _kept_logger()
    with pytest.warns(RuntimeWarning, match="already-initialized"), \
            pytest.raises(TypeError):
        lg.__init__("other", level=0)
    lg.log("dropped\n", 19)
    lg.log("probe\n", 20)
    assert re.fullmatch(rb"\[3/8\] %s \| keep \| INFO \| probe\n" % STAMP, console())


# --- subclasses and lifetime --------------------------------------------------

def test_subclass_calling_base_init_works_like_the_class(console):
    class Worker(CppLogger):
        def __init__(self, name):
            super().__init__(name, use_rank=True, rank=2, world_size=4)

    Worker("sub").log("m\n", 30)
    assert re.fullmatch(rb"\[2/4\] %s \| sub \| WARNING \| m\n" % STAMP, console())


def test_subclass_that_skips_base_init_is_refused_everywhere(console):
    class Skipper(CppLogger):
        def __init__(self):
            pass

    lg = Skipper()
    for call in (lambda: lg.log("m\n", 20), lg.flush, lg.close,
                 lambda: lg.reconfigure(level=1)):
        with pytest.warns(RuntimeWarning, match="uninitialized"), \
                pytest.raises(TypeError):
            call()
    del lg  # frees without running the logger's destructor
    assert console() == b""


def test_second_logger_base_is_refused():
    class One(CppLogger):
        pass

    class Two(CppLogger):
        pass

    with pytest.raises(TypeError):
        type("Both", (One, Two), {})
    with pytest.raises(TypeError):
        type("WithInt", (CppLogger, int), {})


def test_failed_init_leaves_an_unconstructed_object(console, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    lg = CppLogger.__new__(CppLogger)
    with pytest.raises(RuntimeError):
        lg.__init__("n", file_path=str(blocker / "x.log"))
    with pytest.warns(RuntimeWarning, match="uninitialized"), pytest.raises(TypeError):
        lg.log("m\n", 0)
    lg.__init__("again")  # a failed __init__ may be repeated
    lg.log("second try\n", 0)
    assert console() == b"second try\n"


def test_dropping_the_last_reference_flushes_the_console():
    # stdout is a pipe here, so records wait in the console block until a
    # flush; deallocation must hand them over before the next raw write.
    out = run_python("""
        import os, zodaroridiz
        lg = zodaroridiz.CppLogger("n")
        lg.log("record\\n", 0)
        del lg
        os.write(1, b"after\\n")
    """).stdout
    assert out == b"record\nafter\n"


@pytest.mark.slow
def test_huge_message_and_extreme_values_stay_whole():
    out = run_python("""
        import zodaroridiz
        lg = zodaroridiz.CppLogger("big\\0name", level=-2**31, use_rank=True,
                                   rank=-2**31, world_size=2**31 - 1)
        lg.log("before\\n", 2**31 - 1)
        lg.log("x" * (100 * 2**20) + "\\n", -2**31)
        lg.log("after\\n", 20)
    """, timeout=300).stdout
    lines = out.split(b"\n")
    assert lines[-1] == b""
    assert len(lines) == 4
    head = rb"\[-2147483648/2147483647\] %s \| big\x00name \| " % STAMP
    assert re.fullmatch(head + rb" \| before", lines[0])
    big = re.match(head + rb" \| ", lines[1])
    assert big and lines[1][big.end():] == b"x" * (100 * 2**20)
    assert re.fullmatch(head + rb"INFO \| after", lines[2])
