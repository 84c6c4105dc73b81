"""Programs written against the standard logging module, writing through a CppLogger.

A logging.Handler subclass forwards each record's formatted message and level
number; the CppLogger adds the date, time, name and level name itself.
logging's own filtering (logger and handler levels) runs first, in Python.
"""

import logging

import zodaroridiz


class CppLoggerHandler(logging.Handler):
    """Forwards logging records to a CppLogger, which stays its owner's to close."""

    terminator = "\n"  # the CppLogger adds no line end of its own

    def __init__(self, target, level=logging.NOTSET):
        super().__init__(level)
        self.target = target

    def emit(self, record):
        try:
            self.target.log(self.format(record) + self.terminator, record.levelno)
        except Exception:
            self.handleError(record)

    def flush(self):
        self.target.flush()


app = logging.getLogger("app")
app.setLevel(logging.INFO)
app.addHandler(CppLoggerHandler(zodaroridiz.CppLogger("app")))

app.info("started with %d workers", 4)
app.debug("dropped by the logging module: app's level is INFO")
app.warning("disk %s is %d%% full", "/scratch", 91)
try:
    int("four")
except ValueError:
    app.exception("bad worker count")  # the traceback is part of the message
