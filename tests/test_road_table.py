"""Programs that the two roads of the logging module must run alike.

Each program runs in fresh interpreters once on the native road and once on
the logging module's own road (two_roads.py); standard output, standard
error, the exit status, the text log and the JSON file must be the same
bytes after masking time stamps and pids. The programs are the ones where
a road is easy to get wrong: Python code that runs in the middle of a call
(a level's `__eq__`, a message's `__str__`), patches made before the
library is imported, patched clocks, and the methods used as functions.
"""

import collections
import textwrap

import pytest

from conftest import NATIVE_ROAD
from two_roads import differences, leak_reports, program_file, road_env, run_road

# Indented as the programs below are, which are dedented whole.
HEAD = textwrap.indent("import logging, sys\nfrom two_roads import capture\n", " " * 8)

# The usual start: captured, and a propagating logger under the root.
CAPTURED = HEAD + textwrap.indent(
    'log, handler = capture()\nlg = logging.getLogger("app")\n', " " * 8)

# program: the code; expect: (output, text, count) that the logging
# module's road shows, so that the reference is known to be what the case
# is about; stamps: False where the program fixes the clock, so the stamps
# are compared too; sort: threads, whose interleaving nothing fixes; roads:
# "documented" added where the exact Handler is compared with what its
# documented methods make; needs: modules the program imports; held: the
# program puts a function of its own on a class of the logging module that
# the library keeps to the end, and so keeps its globals and their
# CppLogger alive at nanobind's count of what is left (a report that only
# the suite turns on).
Case = collections.namedtuple(
    "Case", "program expect stamps sort roads needs held",
    defaults=((), True, False, ("native", "logging"), (), False))

CASES = {
    "a level key whose __eq__ replaces the handlers": Case(CAPTURED + """
        lg.addHandler(logging.NullHandler())
        armed = False
        class Level(int):
            __hash__ = int.__hash__
            def __eq__(self, other):
                global armed
                if armed:
                    armed = False
                    print("__eq__ replaces the handlers", file=sys.stderr)
                    lg.handlers = [logging.NullHandler()]
                    lg.propagate = False
                return int(self) == other
        lg.isEnabledFor(Level(20))  # the key the level cache keeps
        armed = True
        lg.info("to the new handlers only")
        lg.propagate = True
        lg.info("propagates again")
        """, expect=[("stdout", b"to the new handlers only", 0),
                     ("stdout", b"propagates again", 1)]),
    "a Fraction level key, and Python code under its __eq__": Case(CAPTURED + """
        import fractions
        lg.addHandler(logging.NullHandler())
        lg.isEnabledFor(fractions.Fraction(20))  # the key the level cache keeps
        def replace(frame, event, arg):
            if (event == "call" and frame.f_code.co_name == "__eq__"
                    and frame.f_code.co_filename == fractions.__file__):
                sys.setprofile(None)
                print("Fraction.__eq__ runs", file=sys.stderr)
                lg.handlers = [logging.NullHandler()]
                lg.propagate = False
        sys.setprofile(replace)
        lg.info("to the new handlers only")
        sys.setprofile(None)
        lg.propagate = True
        lg.info("propagates again")
        """, expect=[("stderr", b"Fraction.__eq__ runs", 1),
                     ("stdout", b"to the new handlers only", 0)]),
    "an error tracker set up before the import": Case(HEAD + """
        import sentry_sdk
        from sentry_sdk.integrations.logging import LoggingIntegration
        from sentry_sdk.transport import Transport

        class Printed(Transport):
            # Sends nothing: each event is printed instead.
            def capture_envelope(self, envelope):
                for item in envelope.items:
                    if item.type == "event":
                        event = item.payload.json
                        crumbs = [(c.get("category"), c.get("level"), c.get("message"))
                                  for c in event.get("breadcrumbs", {}).get("values", [])]
                        print("event", event.get("logger"), event.get("level"),
                              event.get("logentry"), crumbs, file=sys.stderr)
            def flush(self, timeout, callback=None):
                pass

        sentry_sdk.init(dsn="https://key@tracker.invalid/1", transport=Printed,
                        integrations=[LoggingIntegration(level=logging.INFO,
                                                         event_level=logging.ERROR)])
        import zodaroridiz
        log, handler = capture()
        lg = logging.getLogger("app")
        lg.info("a breadcrumb %d", 1)
        lg.error("an event %s", "here")
        sentry_sdk.flush()
        """, expect=[("stderr", b"'a breadcrumb 1'", 1), ("stderr", b"'formatted': 'an event here'", 1)],
        needs=("sentry_sdk",)),
    "a tracker wrapping callHandlers before the import": Case(HEAD + """
        call_handlers = logging.Logger.callHandlers
        def tracked(self, record):
            print("tracked", record.name, record.getMessage(), file=sys.stderr)
            return call_handlers(self, record)
        logging.Logger.callHandlers = tracked
        import zodaroridiz
        log, handler = capture()
        logging.getLogger("app").info("seen by the tracker")
        logging.getLogger("app").debug("this %s", "too")
        """, expect=[("stderr", b"tracked app", 2)]),
    "isEnabledFor overridden before the import": Case(HEAD + """
        is_enabled_for = logging.Logger.isEnabledFor
        def verbose_io(self, level):
            # The logging module's answer (which it caches), widened.
            return is_enabled_for(self, level) or self.name.startswith("io")
        logging.Logger.isEnabledFor = verbose_io
        import zodaroridiz
        log, handler = capture(level=logging.INFO)
        for i in range(3):
            logging.getLogger("io.disk").debug("debug %d", i)
        logging.getLogger("app").debug("not shown")
        """, expect=[("stdout", b"| io.disk | DEBUG | debug", 3), ("stdout", b"not shown", 0)]),
    "Logger.info wrapped before the import": Case(HEAD + """
        import functools
        own_info = logging.Logger.info
        @functools.wraps(own_info)
        def info(self, *args, **kwargs):
            print("wrapped", args, file=sys.stderr)
            return own_info(self, *args, **kwargs)
        logging.Logger.info = info
        import zodaroridiz
        log, handler = capture()
        logging.getLogger("app").info("through %s", "the wrapper")
        """, expect=[("stderr", b"wrapped ('through %s', 'the wrapper')", 1),
                     ("stdout", b"| app | INFO | through the wrapper", 1)]),
    "freezegun's freeze_time": Case(CAPTURED + """
        from freezegun import freeze_time
        with freeze_time("2020-01-02 03:04:05.5"):
            lg.info("frozen")
            logging.getLogger("app.sub").warning("still %s", "frozen")
        """, expect=[("stdout", b"2020-01-02 03:04:05,500 | app | INFO | frozen\n", 1),
                     ("text.log", b"2020-01-02 03:04:05,500 | app.sub | WARNING | still frozen\n", 1),
                     ("records.jsonl", b'"time":"2020-01-02T03:04:05.500', 2)],
        stamps=False, needs=("freezegun",)),
    "time-machine's travel": Case(CAPTURED + """
        import datetime, time_machine
        moment = datetime.datetime(2020, 1, 2, 3, 4, 5, 500000, tzinfo=datetime.timezone.utc)
        with time_machine.travel(moment, tick=False):
            lg.info("travelled")
        """, expect=[("stdout", b"2020-01-02 03:04:05,500 | app | INFO | travelled\n", 1),
                     ("records.jsonl", b'"time":"2020-01-02T03:04:05.500', 1)],
        stamps=False, needs=("time_machine",)),
    "a __str__ that raises once": Case(CAPTURED + """
        class Once:
            calls = 0
            def __str__(self):
                Once.calls += 1
                if Once.calls == 1:
                    raise RuntimeError("not yet")
                return "made the second time"
            def __repr__(self):
                return "Once()"
        lg.info("message %s", Once())
        print("__str__ ran", Once.calls, file=sys.stderr)
        """, expect=[("stderr", b"--- Logging error ---", 1), ("stderr", b"__str__ ran 1", 1),
                     ("stderr", b"Arguments: (Once(),)", 1),
                     ("stdout", b"made the second time", 0)]),
    "a __str__ that adds handlers": Case(CAPTURED + """
        class Collector(logging.Handler):
            def __init__(self, where):
                super().__init__()
                self.where = where
            def emit(self, record):
                print(self.where, "got", record.getMessage(), file=sys.stderr)
        on_logger, on_root = Collector("on the logger"), Collector("on the root")
        class Adds:
            def __str__(self):
                if on_root not in logging.root.handlers:
                    lg.addHandler(on_logger)
                    logging.root.addHandler(on_root)
                return "adds"
        lg.info("%s", Adds())
        lg.info("next")
        """, expect=[("stderr", b"on the root got adds", 1),
                     ("stderr", b"on the logger got adds", 0),
                     ("stderr", b"on the logger got next", 1)]),
    "a __str__ that removes the Handler": Case(CAPTURED + """
        class Removes:
            def __str__(self):
                logging.root.removeHandler(handler)
                return "removes"
        lg.warning("%s", Removes())
        lg.warning("to the last resort")
        """, expect=[("stdout", b"| app | WARNING | removes\n", 1),
                     ("stderr", b"to the last resort\n", 1)]),
    "a __str__ of a record that two Handlers write": Case(CAPTURED + """
        import zodaroridiz
        lg.addHandler(zodaroridiz.Handler(log))
        class Counted:
            calls = 0
            def __str__(self):
                Counted.calls += 1
                return "counted"
        lg.info("%s", Counted())
        print("__str__ ran", Counted.calls, file=sys.stderr)
        """, expect=[("stdout", b"| app | INFO | counted\n", 2), ("stderr", b"__str__ ran 2", 1)]),
    "a chain of 1,100 loggers": Case(CAPTURED + """
        names = ["n%d" % i for i in range(1100)]
        for depth in range(1, len(names) + 1):
            logging.getLogger(".".join(names[:depth]))
        deepest = logging.getLogger(".".join(names))
        deepest.addHandler(logging.NullHandler())  # as libraries do
        deepest.info("from depth %d", len(names))
        """, expect=[("stdout", b"| INFO | from depth 1100\n", 1)]),
    "a NullHandler whose level is None": Case(CAPTURED + """
        null = logging.NullHandler()
        null.level = None
        lg.addHandler(null)
        try:
            lg.info("past a NullHandler of level None")
        except TypeError as e:
            print("TypeError:", e, file=sys.stderr)
        """, expect=[("stderr", b"TypeError: '>=' not supported", 1)]),
    "Logger.info borrowed by another class": Case(CAPTURED + """
        class Facade:
            info = logging.Logger.info
            def isEnabledFor(self, level):
                return True
            def _log(self, level, msg, args, **kwargs):
                print("facade", level, msg % args, file=sys.stderr)
        Facade().info("borrowed %s", "method")
        """, expect=[("stderr", b"facade 20 borrowed method", 1)]),
    "mock.patch.object with autospec": Case(CAPTURED + """
        from unittest import mock
        with mock.patch.object(logging.Logger, "info", autospec=True) as info:
            lg.info("mocked %d", 1)
        info.assert_called_once_with(lg, "mocked %d", 1)
        print("asserted", file=sys.stderr)
        lg.info("after the patch")
        """, expect=[("stderr", b"asserted", 1), ("stdout", b"mocked", 0),
                     ("stdout", b"after the patch", 1)]),
    # Realistic programs.
    "a collecting handler added for a while, as test suites do": Case(CAPTURED + """
        class Caught(logging.Handler):
            def __init__(self):
                super().__init__()
                self.records = []
            def emit(self, record):
                self.records.append(record)
        lg.info("before")
        caught = Caught()
        logging.root.addHandler(caught)
        def nested():
            lg.warning("caught %s", "this", stacklevel=2)
        nested()
        lg.error("and %d", 2)
        logging.root.removeHandler(caught)
        lg.info("after")
        for r in caught.records:
            print(r.name, r.levelname, r.getMessage(), r.args, r.funcName, r.lineno,
                  r.module, r.filename, r.stack_info, r.exc_info, r.threadName,
                  file=sys.stderr)
        """, expect=[("stderr", b"app WARNING caught this ('this',) <module>", 1)]),
    "logging.disable and back": Case(CAPTURED + """
        logging.disable(logging.WARNING)
        lg.warning("hidden")
        lg.error("shown")
        logging.disable(logging.NOTSET)
        lg.info("back")
        """, expect=[("stdout", b"hidden", 0), ("stdout", b"| back\n", 1)]),
    "setLevel inside a loop": Case(CAPTURED + """
        for i in range(30):
            lg.setLevel((10, 20, 30, 40, 0)[i % 5])
            lg.log((10, 20, 30, 40, 50)[i * 3 % 5], "step %d", i)
        """, expect=[("stdout", b"| step ", 24)]),
    "a LoggerAdapter": Case(CAPTURED + """
        adapter = logging.LoggerAdapter(lg, {"user": "ada"})
        adapter.info("adapted %s", "call")
        adapter.warning("again")
        """, expect=[("records.jsonl", b'"user":"ada"', 2)]),
    "a filter on the root after the first record": Case(CAPTURED + """
        logging.info("the root's own")
        logging.root.addFilter(lambda record: "secret" not in record.getMessage())
        logging.info("a secret of the root")
        lg.info("a secret of app")  # a logger's filters see only its own records
        """, expect=[("stdout", b"a secret of the root", 0), ("stdout", b"a secret of app", 1)]),
    "threads on loggers of their own": Case(CAPTURED + """
        import threading
        def work(n):
            own = logging.getLogger("worker.%d" % n)
            for i in range(300):
                own.info("record %d of %d", i, n)
        threads = [threading.Thread(target=work, args=(n,), name="t%d" % n) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        """, expect=[("stdout", b"| record ", 1200)], sort=True),
}

# Handler with the plain formatter, and what the logging module lets a
# program change under it: the exact Handler must write what its documented
# methods make.
HANDLER_CHANGES = {
    "getMessage patched on LogRecord (a brace-style adapter)": """
        def brace_message(self):
            msg = str(self.msg)
            return msg.format(*self.args) if self.args else msg
        logging.LogRecord.getMessage = brace_message
        """,
    "Formatter.format patched": """
        formatter_format = logging.Formatter.format
        logging.Formatter.format = lambda self, record: "formatted: " + formatter_format(self, record)
        """,
    "Handler.filter patched": """
        def no_odd(self, record):
            print("class filter sees", record.getMessage(), file=sys.stderr)
            return "odd" not in record.getMessage()
        logging.Handler.filter = no_odd
        """,
    "a filter method set on the Handler": """
        def no_odd(record):
            print("own filter sees", record.getMessage(), file=sys.stderr)
            return "odd" not in record.getMessage()
        handler.filter = no_odd
        """,
    "a format method set on the Handler": """
        handler.format = lambda record: "own format: " + record.getMessage()
        """,
    "an emit method set on the Handler": """
        handler.emit = lambda record: print("own emit", record.getMessage(), file=sys.stderr)
        """,
}
for name, change in HANDLER_CHANGES.items():
    CASES["Handler: " + name] = Case(CAPTURED + change + """
        lg.info("step {} is %s", "even")
        lg.info("step {} is odd")
        lg.warning("plain")
        """, roads=("native", "logging", "documented"), held="patched" in name)


# Cases whose counts are those of the exact Handler's text made natively,
# which without the GIL is made by its documented methods: format(), then
# getMessage() once more for the JSON object's msg.
NATIVE_TEXT_COUNTS = {"a __str__ of a record that two Handlers write"}


@pytest.mark.parametrize("name", CASES)
def test_both_roads_run_the_program_alike(name, tmp_path):
    if not NATIVE_ROAD and name in NATIVE_TEXT_COUNTS:
        pytest.skip("without the GIL a Handler's text is made by its documented methods")
    case = CASES[name]
    for module in case.needs:
        pytest.importorskip(module)
    program = program_file(tmp_path, case.program)
    env = road_env()
    outs = {road: run_road(program, road, tmp_path / road, env=env) for road in case.roads}
    reference = outs["logging"]
    for stream, text, count in case.expect:
        assert reference[stream].count(text) == count, (stream, text, reference[stream][-3000:])
    report = differences(outs, stamps=case.stamps, sort=case.sort)
    assert not report, report
    # The library itself must not show either: nanobind's report of objects
    # still alive at exit (left out of the comparison above, its order is
    # the heap's).
    leaking = {} if case.held else leak_reports(outs)
    assert not leaking, f"nanobind's leak report on {sorted(leaking)}:\n" + next(
        iter(leaking.values()), b"").decode()
