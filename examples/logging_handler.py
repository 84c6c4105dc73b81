"""A program written against the standard logging module, in a job of 4 ranks.

zodaroridiz.capture puts a zodaroridiz.Handler on the root logger: the
records of the program's own loggers and of its libraries, and warnings,
become the CppLogger's lines with each record's own time, name and level,
and follow its rules. This process plays rank 1: records below WARNING are
written by rank 0 only (log_rank=0), WARNING and above by every rank
(all_ranks_level).
"""

import logging
import warnings

import zodaroridiz

log = zodaroridiz.CppLogger("job", level=logging.INFO, use_rank=True, rank=1,
                            world_size=4, log_rank=0)
zodaroridiz.capture(log, all_ranks_level=logging.WARNING)

app = logging.getLogger("app")
app.info("started with %d workers", 4)  # INFO: rank 0 writes it, this rank does not
logging.getLogger("lib.data").warning("disk %s is %d%% full", "/scratch", 91)
warnings.warn("a library's warning")
try:
    int("four")
except ValueError:
    app.exception("bad worker count")  # the traceback is part of the record
