# Handler, capture and the native road of logging.Logger. The module runs
# this source at import with CppLogger, _handle and _emit (Handler's native
# methods) and _native_methods (the native Logger methods by name) given.
import atexit
import functools
import logging
import sys
import weakref

# The formatter a Handler starts with: its text is made natively.
_plain = logging.Formatter()

# The attributes of every record; the others are a record's own (extra=),
# which its JSON object carries.
_record_keys = frozenset(logging.LogRecord("", 0, "", 0, "", (), None).__dict__) | {
    "message", "asctime"}


class Handler(logging.Handler):
    """A logging.Handler that writes records through a CppLogger.

    Each record becomes the CppLogger's line with the record's own time,
    name and level name, "date time,ms | name | LEVEL | message" and a line
    feed, where the message is what a plain logging.Formatter() makes of
    the record (getMessage(), then the traceback and stack_info). It takes
    the CppLogger's road: its threshold, log_rank and rank prefix, then its
    console and log file, one whole record among its own. Records at or
    above all_ranks_level pass log_rank on every rank; left at None, the
    CppLogger's all_ranks_level decides. Where the CppLogger
    writes JSON (json_file, console_format="json"), the record's object has
    getMessage() as "msg", its thread's name, its traceback and stack as
    fields of their own, and its extra attributes.

    The handler starts with a plain logging.Formatter() set; one set with
    setFormatter makes the message instead. close() flushes but leaves the
    CppLogger open: it stays its owner's.
    """

    handle = _handle
    emit = _emit

    # Annotations as text, which the stub generator copies as they are.
    def __init__(self, logger: "CppLogger", level: "int | str" = logging.NOTSET, *,
                 all_ranks_level: "int | str | None" = None) -> None:
        if not isinstance(logger, CppLogger):
            raise TypeError(f"logger must be a CppLogger, not {type(logger).__name__}")
        super().__init__(level)
        self.logger = logger
        self.all_ranks_level = (None if all_ranks_level is None
                                else logging._checkLevel(all_ranks_level))
        self.formatter = _plain

    def flush(self) -> None:
        """Hands the CppLogger's pending records to the system."""
        self.logger.flush()

    def close(self) -> None:
        """Flushes and retires the handler; the CppLogger stays open."""
        self.flush()
        super().close()


def _writes_to_console(handler, streams):
    """Whether `handler` writes to the process's console: its `stream`, an
    attribute or a property of any Handler, is one of `streams` or a file
    of descriptor 1 or 2. A stream that cannot be read or asked says no."""
    try:
        stream = handler.stream
        return stream is not None and (any(stream is s for s in streams)
                                       or stream.fileno() in (1, 2))
    except Exception:
        return False


def _take_over_console_loggers(under=None):
    """Takes over every logger, or `under` and the loggers below it."""
    streams = [s for s in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)
               if s is not None]
    for name, logger in list(logging.root.manager.loggerDict.items()):
        if not isinstance(logger, logging.Logger):
            continue  # a placeholder of a dotted name
        if under is not None and name != under and not name.startswith(under + "."):
            continue
        consoles = [h for h in logger.handlers if _writes_to_console(h, streams)]
        for h in consoles:
            h.flush()
            logger.removeHandler(h)
            h.close()
        if consoles:
            logger.propagate = True


def capture(logger: "CppLogger", level: "int | str" = logging.INFO, *,
            warnings: bool = True, all_ranks_level: "int | str | None" = None,
            take_over: bool = False) -> "Handler":
    """Sends the records of the logging module, and warnings, through `logger`.

    Makes a Handler for `logger` (with `all_ranks_level`, by default the
    CppLogger's), puts it on the root logger in place of the root's
    handlers, which are closed, and sets the root's level to `level`, as
    logging.basicConfig(force=True) does.
    With `warnings`, warnings.warn goes through it too
    (logging.captureWarnings). With `take_over`, loggers that write to
    sys.stdout or sys.stderr themselves, through a handler whose `stream` is
    one of them or has file descriptor 1 or 2, lose those handlers and
    propagate to the root, so their records come through the handler as
    well: call it after the imports that configure them (torch's loggers
    are taken over again each time torch configures them later).

    One threshold: the root's level is `level`, raised to the CppLogger's
    level when that is higher, so that no record is made only for the
    CppLogger to drop it; from then on, each reconfigure(level=...) of
    `logger` sets the root's level to the CppLogger's new level, which
    decides for both kinds of records.

    From then on, debug, info, warning, error, critical and log of every
    logging.Logger check the level natively and, when a record could reach
    no one but Handlers, write its line without a LogRecord; anything else
    takes the logging module's own road. restore_logging() ends that.
    Returns the handler.
    """
    handler = Handler(logger, all_ranks_level=all_ranks_level)
    if take_over:
        _take_over_console_loggers()
        _follow_torch_logging()
    threshold = max(logging._checkLevel(level), logger.level)
    logging.basicConfig(handlers=[handler], level=threshold, force=True)
    if warnings:
        logging.captureWarnings(True)
    global _captured, _taking_over
    _captured = weakref.ref(handler)
    _taking_over = take_over
    _take_native_road()
    return handler


def _follow_torch_logging():
    """torch configures its loggers again (torch._logging.set_logs, which
    reads TORCH_LOGS too) through _init_logs of its _internal module, which
    puts its console handlers back and their propagate off: once torch is
    imported, that function is wrapped so that a capture that took over
    takes torch's loggers over again after it."""
    internal = sys.modules.get("torch._logging._internal")
    init_logs = getattr(internal, "_init_logs", None)
    if init_logs is None or getattr(init_logs, "_taken_over", False):
        return

    @functools.wraps(init_logs)
    def taken_over(*args, **kwargs):
        init_logs(*args, **kwargs)
        handler = _captured and _captured()
        if _taking_over and handler is not None and handler in logging.root.handlers:
            _take_over_console_loggers("torch")

    taken_over._taken_over = True
    internal._init_logs = taken_over


def restore_logging() -> None:
    """Gives logging.Logger its own methods back.

    Records take the logging module's road from the next call on, through
    the same handlers; the root's level no longer follows a CppLogger.
    capture() takes the native road again.
    """
    global _captured, _taking_over
    _captured = None
    _taking_over = False
    for name, method in _native_methods.items():
        if logging.Logger.__dict__.get(name) is method:
            setattr(logging.Logger, name, _standard_methods[name])


# The methods the native road replaces, as the logging module defines them
# (_own_function), which the native methods hand calls to; _take_native_road
# adds those put back since.
_standard_methods = {name: logging.Logger.__dict__[name] for name in _native_methods
                     if _own_function(logging.Logger.__dict__.get(name), "Logger." + name)}
# Each native method holds logging.Logger, whose root holds the handlers and
# their CppLoggers: this module's reference to them ends at exit, so that
# they go with the logging module. Logger keeps those it has.
atexit.register(_native_methods.clear)
# The handler whose root level follows its CppLogger's (capture), held
# weakly: the logging configuration owns it.
_captured = None
# That capture took over the loggers that write to the console.
_taking_over = False
# The versions whose logging module the native road copies: from 3.12 to
# 3.15 the Logger, LogRecord and Handler code it stands in for is the same.
# A later version may change that code (a guard, a field of the record), so
# its calls take the logging module's road until it is read and added here.
_native_road_versions = ((3, 12), (3, 15))


def _take_native_road():
    if not _native_road_versions[0] <= sys.version_info[:2] <= _native_road_versions[1]:
        return
    # Without the interpreter lock, other threads change the lists and dicts
    # the native road reads while it reads them.
    if not getattr(sys, "_is_gil_enabled", lambda: True)():
        return
    for name, method in _native_methods.items():
        # A method another library replaced, before this module's import
        # or after it, stays its.
        now = logging.Logger.__dict__.get(name)
        if _own_function(now, "Logger." + name):
            _standard_methods[name] = now
            setattr(logging.Logger, name, method)


def _level_changed(logger):
    """After reconfigure(level=...) of `logger`."""
    handler = _captured and _captured()
    if handler is not None and handler.logger is logger and handler in logging.root.handlers:
        logging.root.setLevel(logger.level)
