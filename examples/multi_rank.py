"""A four-process job, started the way torchrun starts its workers.

The parent starts four copies of this file as workers, each with RANK,
WORLD_SIZE and LOCAL_RANK in its environment. Every worker finds its rank
through auto_detect_env="torchrun" and logs with the rank prefix; a second
logger with log_rank=0 writes the job's summary line from rank 0 alone.
The parent prints each worker's output in rank order once all have finished,
so the output is the same from run to run apart from the timestamps.
"""

import os
import subprocess
import sys
import tempfile

import zodaroridiz

WORLD_SIZE = 4
# The job's work: summing 1..N, each rank taking every WORLD_SIZE-th number.
N = 1000


def worker():
    # rank=-1 and world_size=-1 ask for detection; given values would be kept.
    log = zodaroridiz.CppLogger("worker", level=20, use_rank=True, rank=-1,
                                world_size=-1, auto_detect_env="torchrun")
    summary = zodaroridiz.CppLogger("job", level=20, use_rank=True, rank=-1,
                                    world_size=-1, auto_detect_env="torchrun",
                                    log_rank=0)
    rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    part = sum(range(1 + rank, N + 1, world))
    log.log(f"summed {len(range(1 + rank, N + 1, world))} numbers: {part}\n", 20)
    log.log("this DEBUG record is below the threshold\n", 10)
    # Every rank makes this call; only rank 0 writes it.
    summary.log(f"{world} ranks summed 1..{N}; expected total {N * (N + 1) // 2}\n", 20)


def launch():
    # Each worker writes to a file of its own, as with torchrun's per-rank
    # logs; a pipe that nobody reads while the others run could fill and block.
    workers = []
    for rank in range(WORLD_SIZE):
        env = {**os.environ, "RANK": str(rank), "WORLD_SIZE": str(WORLD_SIZE),
               "LOCAL_RANK": str(rank)}
        out = tempfile.TemporaryFile()
        workers.append((subprocess.Popen([sys.executable, __file__, "--worker"],
                                         env=env, stdout=out), out))
    for rank, (process, out) in enumerate(workers):
        if process.wait() != 0:
            sys.exit(f"worker of rank {rank} failed with exit {process.returncode}")
        out.seek(0)
        sys.stdout.buffer.write(out.read())
    sys.stdout.flush()


if __name__ == "__main__":
    worker() if sys.argv[1:] == ["--worker"] else launch()
