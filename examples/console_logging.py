"""A tour of the logger: console output, the two filters and rank prefixes."""

import zodaroridiz

log = zodaroridiz.CppLogger("demo", level=20)
log.log("an INFO record passes the threshold of 20\n", 20)
log.log("a DEBUG record is dropped by it\n", 10)
log.log("this line carries the rank prefix for one call\n", 30, use_rank=True)

# Rank 1 of a four-process job; only rank 0 would write with log_rank=0.
worker = zodaroridiz.CppLogger("worker", use_rank=True, rank=1, world_size=4)
worker.log("every record of this logger starts with [1/4]\n", 20)
quiet = zodaroridiz.CppLogger("quiet", rank=1, world_size=4, log_rank=0)
quiet.log("never written: this process is rank 1, not 0\n", 50)

worker.log("level 0 writes the bare message, here only behind the prefix\n", 0)
log.flush()
