"""One contender in one scenario, measured in this process.

Run by run.py with the console (file descriptor 1) already pointing where the
scenario wants it and a controlled environment. Reads a JSON job from argv[1]
and writes a JSON result to argv[2]:
  contender  name from CONTENDERS
  mode       accepted | dropped_threshold | dropped_log_rank | rank_prefix
             | json_file (this library: also to a JSON file beside the log file)
             | loggers_alive | memory; for the stdlib_* contenders also lean
             (the logging module's thread, process and task fields off); for
             the road_* contenders accepted | dropped | path | frozen
  msg_bytes  UTF-8 length of the message, line feed included
  ascii      false: the message is made of 3-byte characters (and padding)
  file       path of the log file
  rounds, round_seconds, max_round_bytes, count (fixed count, no calibration)
  alive      loggers kept alive besides the measured one (loggers_alive)
  buffering  "default": peers as they come; "equal": peers without a flush
             per record, each as close to this library's buffering as it allows
"""

import gc
import io
import json
import pathlib
import sys
import time
import types

FORMAT = "%(asctime)s | %(name)s | %(levelname)s | %(message)s"
NAME = "bench"
LEVEL = 20
# A threshold above LEVEL for the dropped-by-threshold scenario.
HIGH = 30
UNROLL = 10


def make_message(size, ascii_only):
    """A message of `size` UTF-8 bytes whose last byte is a line feed."""
    body = size - 1
    if ascii_only:
        text = ("0123456789abcdefghijklmnopqrstuvwxyz" * (body // 36 + 1))[:body]
    else:
        text = "€" * (body // 3) + "a" * (body % 3)
    return text + "\n"


def record_line(msg):
    """The line this library writes for `msg` at LEVEL (the time is a sample)."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S") + ",000"
    return f"{stamp} | {NAME} | INFO | {msg}"


# Each setup returns (callable, call expression, closer). The call expression
# uses `f` for the callable and `msg` for the message. Peers add their own
# line terminator, so they get the message without its line feed.

def setup_library(job):
    import zodaroridiz

    kwargs = {"file_path": job["file"], "level": HIGH if job["mode"] == "dropped_threshold" else LEVEL}
    if job["mode"] == "dropped_log_rank":
        kwargs.update(rank=1, world_size=4, log_rank=0)
    if job["mode"] == "rank_prefix":
        kwargs.update(use_rank=True, rank=3, world_size=8)
    if job["mode"] == "json_file":
        kwargs.update(json_file=job["file"] + ".jsonl")
    keep = [zodaroridiz.CppLogger(f"{NAME}{i}", level=LEVEL) for i in range(job.get("alive", 0))]
    logger = zodaroridiz.CppLogger(NAME, **kwargs)

    def close():
        logger.flush()
        keep.clear()
    return logger.log, "f(msg, 20)", close


def equal_buffering(job):
    return job.get("buffering") == "equal"


class UnflushedText(io.TextIOWrapper):
    """A text stream whose flush does nothing: what is written leaves when
    its buffer fills, or by TextIOWrapper.flush called on it directly."""

    def flush(self):
        pass


def unflushed(handler_class):
    """`handler_class` that does not flush per record. Its own flush does
    nothing (the standard module's emit calls it) and it writes to an
    UnflushedText (picologging's emit flushes the stream itself)."""
    def _open(self):
        return UnflushedText(open(self.baseFilename, "ab"), encoding="utf-8")
    return type(f"Unflushed{handler_class.__name__}", (handler_class,),
                {"flush": lambda self: None, "_open": _open})


def _setup_logging_like(mod, job):
    logger = mod.getLogger(NAME)
    logger.setLevel(HIGH if job["mode"] == "dropped_threshold" else LEVEL)
    logger.propagate = False
    formatter = mod.Formatter(FORMAT)
    file_handler, stream_handler, stdout = mod.FileHandler, mod.StreamHandler, sys.stdout
    if equal_buffering(job):
        file_handler, stream_handler = unflushed(file_handler), unflushed(stream_handler)
        stdout = UnflushedText(open(1, "wb", closefd=False), encoding="utf-8")
    handlers = [file_handler(job["file"], mode="a"), stream_handler(stdout)]
    for handler in handlers:
        handler.setFormatter(formatter)
        logger.addHandler(handler)

    def close():
        for handler in handlers:
            if getattr(handler, "stream", None) is None:  # logxide's handlers keep theirs inside
                handler.flush()
            else:
                io.TextIOWrapper.flush(handler.stream)
            handler.close()
    return logger.info, "f(msg)", close


def setup_logging(job):
    import logging

    return _setup_logging_like(logging, job)


def setup_picologging(job):
    import picologging

    return _setup_logging_like(picologging, job)


def setup_logxide(job):
    from logxide import logging as logxide_logging

    return _setup_logging_like(logxide_logging, job)


def setup_loguru(job):
    from loguru import logger

    logger.remove()
    fmt = "{time:YYYY-MM-DD HH:mm:ss,SSS} | {extra[name]} | {level} | {message}"
    level = "WARNING" if job["mode"] == "dropped_threshold" else "INFO"
    # Its file sink is line-buffered unless told otherwise, and a stream sink
    # flushes after every record when its stream has a flush.
    file_options, stdout = {}, sys.stdout
    if equal_buffering(job):
        file_options, stdout = {"buffering": -1}, types.SimpleNamespace(write=sys.stdout.write)
    logger.add(job["file"], format=fmt, level=level, **file_options)
    logger.add(stdout, format=fmt, level=level, colorize=False)
    bound = logger.bind(name=NAME)

    def close():
        logger.remove()
    return bound.info, "f(msg)", close


def setup_structlog(job):
    import structlog

    class Tee:
        """Writes each rendered line to the log file and to standard output."""

        def __init__(self, file, out):
            self._file, self._out = file, out

        def msg(self, message):
            line = message + "\n"
            self._file.write(line)
            self._out.write(line)

        debug = info = warning = error = critical = msg

    file = open(job["file"], "a")
    tee = Tee(file, sys.stdout)

    def render(_logger, _method, event):
        # TimeStamper writes microseconds; the line keeps milliseconds.
        return f"{event['timestamp'][:-3]} | {event['logger']} | {event['level'].upper()} | {event['event']}"

    structlog.configure(
        processors=[
            structlog.processors.add_log_level,
            structlog.processors.TimeStamper(fmt="%Y-%m-%d %H:%M:%S,%f", utc=False),
            render,
        ],
        wrapper_class=structlog.make_filtering_bound_logger(
            HIGH if job["mode"] == "dropped_threshold" else LEVEL),
        logger_factory=lambda *args: tee,
        cache_logger_on_first_use=True,
    )
    logger = structlog.get_logger().bind(logger=NAME)

    def close():
        file.close()
        sys.stdout.flush()
    return logger.info, "f(msg)", close


def setup_spdlog(job):
    import spdlog

    # Every console sink of the binding flushes per record; its file sink
    # opened on the console does not.
    console = spdlog.basic_file_sink_st("/dev/stdout") if equal_buffering(job) else spdlog.stdout_sink_st()
    sinks = [console, spdlog.basic_file_sink_st(job["file"])]
    logger = spdlog.SinkLogger(NAME, sinks)
    logger.set_pattern("%Y-%m-%d %H:%M:%S,%e | %n | %l | %v")
    logger.set_level(spdlog.LogLevel.WARN if job["mode"] == "dropped_threshold" else spdlog.LogLevel.INFO)

    def close():
        logger.flush()
    return logger.info, "f(msg)", close


# The stdlib_* contenders: logging.getLogger(NAME).info(STDLIB_CALL's format
# and arguments), the record going to a handler of each kind.
STDLIB_CALL = 'f("step %d loss=%f", 7, 0.5)'


def _stdlib_logger(job, handlers):
    import logging

    if job["mode"] == "lean":
        # Fields of the record that the line never shows.
        logging.logThreads = logging.logProcesses = logging.logMultiprocessing = False
        logging.logAsyncioTasks = False
    logger = logging.getLogger(NAME)
    logger.setLevel(LEVEL)
    logger.propagate = False
    for handler in handlers:
        logger.addHandler(handler)
    return logger


def setup_stdlib_handler(job):
    import zodaroridiz

    target = zodaroridiz.CppLogger(NAME, job["file"], level=LEVEL)
    logger = _stdlib_logger(job, [zodaroridiz.Handler(target)])
    return logger.info, STDLIB_CALL, target.flush


def setup_stdlib_nothing(job):
    import logging

    class Nothing(logging.Handler):
        def handle(self, record):
            return record

    logger = _stdlib_logger(job, [Nothing()])
    return logger.info, STDLIB_CALL, lambda: None


def setup_stdlib_forward(job):
    """A Handler written in Python that forwards to a CppLogger, which
    writes its own name and clock."""
    import logging
    import zodaroridiz

    target = zodaroridiz.CppLogger(NAME, job["file"], level=LEVEL)

    class Forward(logging.Handler):
        def emit(self, record):
            try:
                target.log(self.format(record) + "\n", record.levelno)
            except Exception:
                self.handleError(record)

    logger = _stdlib_logger(job, [Forward()])
    return logger.info, STDLIB_CALL, target.flush


def _setup_stdlib_stream_file(job, flushed):
    import logging

    _, _, close = _setup_logging_like(logging, {**job, "mode": "accepted",
                                                "buffering": "default" if flushed else "equal"})
    logger = _stdlib_logger(job, [])
    return logger.info, STDLIB_CALL, close


def setup_stdlib_stream_file(job):
    return _setup_stdlib_stream_file(job, True)


def setup_stdlib_stream_file_unflushed(job):
    return _setup_stdlib_stream_file(job, False)


# The road_* contenders: one call of a training loop,
# logging.getLogger(ROAD_NAME).info(ROAD_CALL's format and arguments), after
# capture (the native road), against the same call through the logging
# module to a handler whose handle does nothing, the direct CppLogger.log of
# the same text, and peers writing the same line to the console and a log
# file. Mode dropped: the same call of debug, which the level drops; path:
# a message whose argument is a pathlib.Path (ROAD_PATH_CALL); frozen: the
# call of accepted while freezegun's freeze_time holds the clock.
ROAD_NAME = "trainer.loop"
ROAD_CALL = 'f("step %d loss=%.4f", _, 0.25)'
ROAD_PATH_CALL = 'f("saved %s", ROAD_PATH)'
ROAD_PATH = pathlib.Path("/checkpoints/run-7/step-001000.pt")


def _road_method(logger, job):
    return logger.debug if job["mode"] == "dropped" else logger.info


def _road_call(job):
    return ROAD_PATH_CALL if job["mode"] == "path" else ROAD_CALL


def _road_clock(job, close):
    """`close`, after freezing the clock in mode frozen until it is called."""
    if job["mode"] != "frozen":
        return close
    import freezegun

    frozen = freezegun.freeze_time("2026-06-01 12:00:00")
    frozen.start()

    def thaw():
        close()
        frozen.stop()
    return thaw


def setup_road_native(job):
    import logging
    import zodaroridiz

    target = zodaroridiz.CppLogger("trainer", job["file"], level=LEVEL)
    zodaroridiz.capture(target, LEVEL)
    return (_road_method(logging.getLogger(ROAD_NAME), job), _road_call(job),
            _road_clock(job, target.flush))


def setup_road_nothing(job):
    import logging

    class Nothing(logging.Handler):
        def handle(self, record):
            return record

    logging.basicConfig(handlers=[Nothing()], level=LEVEL, force=True)
    return (_road_method(logging.getLogger(ROAD_NAME), job), _road_call(job),
            _road_clock(job, lambda: None))


def setup_road_direct(job):
    import zodaroridiz

    target = zodaroridiz.CppLogger(ROAD_NAME, job["file"], level=LEVEL)
    return target.log, 'f("step %d loss=%.4f\\n" % (_, 0.25), 20)', target.flush


def _road_peer(mod, job):
    logger = mod.getLogger(ROAD_NAME)
    logger.setLevel(LEVEL)
    logger.propagate = False
    handlers = [mod.FileHandler(job["file"], mode="a"), mod.StreamHandler(sys.stdout)]
    for handler in handlers:
        handler.setFormatter(mod.Formatter(FORMAT))
        logger.addHandler(handler)

    def close():
        for handler in handlers:
            handler.flush()
            handler.close()
    return _road_method(logger, job), ROAD_CALL, close


def setup_road_picologging(job):
    import picologging

    return _road_peer(picologging, job)


def setup_road_logxide(job):
    from logxide import logging as logxide_logging

    return _road_peer(logxide_logging, job)


def setup_floor_call(job):
    import bench_floor

    return bench_floor.Floor().log, "f(msg, 20)", lambda: None


def setup_floor_write(job):
    import bench_floor

    msg = make_message(job["msg_bytes"], job["ascii"])
    writer = bench_floor.Writer(job["file"], record_line(msg))
    return writer.log, "f(msg, 20)", writer.flush


def setup_floor_limit(job):
    import bench_floor

    limit = bench_floor.Limit(job["file"], record_line(""))
    return limit.log, "f(msg, 20)", limit.flush


CONTENDERS = {
    "zodaroridiz": setup_library,
    "logging": setup_logging,
    "picologging": setup_picologging,
    "logxide": setup_logxide,
    "loguru": setup_loguru,
    "structlog": setup_structlog,
    "spdlog": setup_spdlog,
    "stdlib_handler": setup_stdlib_handler,
    "stdlib_nothing": setup_stdlib_nothing,
    "stdlib_forward": setup_stdlib_forward,
    "stdlib_stream_file": setup_stdlib_stream_file,
    "stdlib_stream_file_unflushed": setup_stdlib_stream_file_unflushed,
    "road_native": setup_road_native,
    "road_nothing": setup_road_nothing,
    "road_direct": setup_road_direct,
    "road_picologging": setup_road_picologging,
    "road_logxide": setup_road_logxide,
    "floor_call": setup_floor_call,
    "floor_write": setup_floor_write,
    "floor_limit": setup_floor_limit,
}
# Contenders that add the line terminator themselves.
ADDS_TERMINATOR = {"logging", "picologging", "logxide", "loguru", "structlog", "spdlog"}


def compile_loop(call):
    """A function running `call` n times, unrolled so the loop costs little."""
    body = "; ".join([call] * UNROLL)
    src = (
        "def run(n, f, msg):\n"
        f"    for _ in range(n // {UNROLL}):\n"
        f"        {body}\n"
        f"    for _ in range(n % {UNROLL}):\n"
        f"        {call}\n"
    )
    scope = {"ROAD_PATH": ROAD_PATH}
    exec(compile(src, "<loop>", "exec"), scope)
    return scope["run"]


# The clocks of the measurement, in a tuple: freezegun's freeze_time (mode
# frozen) replaces time.perf_counter_ns and the modules' own references to
# it, not the ones a tuple holds.
CLOCKS = (time.perf_counter_ns, time.process_time_ns)


def timed(run, n, f, msg):
    """(wall-clock ns, CPU ns of this process) for n calls."""
    wall_clock, cpu_clock = CLOCKS
    wall, cpu = wall_clock(), cpu_clock()
    run(n, f, msg)
    return wall_clock() - wall, cpu_clock() - cpu


def calibrate(run, f, msg, job):
    """(count per round close to round_seconds and capped by max_round_bytes,
    records logged while calibrating)."""
    n, spent = 10, 0
    while True:
        elapsed, _ = timed(run, n, f, msg)
        spent += n
        if (elapsed >= 5_000_000 or n >= 10_000_000
                or n * job["msg_bytes"] >= job["max_round_bytes"]):
            break
        n *= 10
    per_record = elapsed / n
    count = int(job["round_seconds"] * 1e9 / per_record)
    count = min(count, max(100, job["max_round_bytes"] // max(1, job["msg_bytes"])))
    return max(count, 100), spent


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    with open(sys.argv[1]) as job_file:
        job = json.load(job_file)
    name = job["contender"]
    msg = make_message(job["msg_bytes"], job["ascii"])
    if name in ADDS_TERMINATOR:
        msg = msg[:-1]
    f, call, close = CONTENDERS[name](job)
    run = compile_loop(call)
    result = {"written": 0}

    if job["mode"] == "memory":
        count = job["count"]
        run(1000, f, msg)
        gc.collect()
        before = rss_kib()
        wall, _ = timed(run, count, f, msg)
        gc.collect()
        result.update(rss_before_kib=before, rss_after_kib=rss_kib(),
                      ns=[wall / count], count=count, written=count + 1000)
    else:
        if job.get("count"):
            count, spent = job["count"], 0
        else:
            count, spent = calibrate(run, f, msg, job)
        gc.collect()
        rounds = [timed(run, count, f, msg) for _ in range(job["rounds"])]
        result.update(ns=[wall / count for wall, _ in rounds], cpu_ns=[cpu / count for _, cpu in rounds],
                      count=count, written=spent + count * job["rounds"])
    close()
    result["version"] = contender_version(name)
    with open(sys.argv[2], "w") as out:
        json.dump(result, out)


def contender_version(name):
    from importlib import metadata

    name = name.removeprefix("road_")
    if name.startswith("floor") or name == "logging":
        return ""
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return ""


if __name__ == "__main__":
    main()
