"""Switching log files with reconfigure, and what reconfigure keeps.

A setting that a call does not pass stays as it is; the logger's attributes
show what it holds.
"""

import os
import tempfile

import zodaroridiz

with tempfile.TemporaryDirectory() as tmp:
    epoch1 = os.path.join(tmp, "epoch1.log")
    epoch2 = os.path.join(tmp, "epoch2.log")

    log = zodaroridiz.CppLogger("train", epoch1, mode="w", level=20,
                                use_rank=True, rank=3, world_size=8)
    log.log("epoch 1 starts\n", 20)

    # A new path writes out and closes epoch1.log, then opens epoch2.log with
    # the mode the logger holds, "w"; the rank prefix stays.
    log.reconfigure(file_path=epoch2)
    log.log("epoch 2 starts\n", 20)

    # Only the level named: the threshold rises, nothing else changes.
    log.reconfigure(level=30)
    log.log("dropped: INFO is below the new threshold\n", 20)
    log.log("epoch 2 warns, still with the rank prefix\n", 30)

    # flush() hands the console's records out before the prints below.
    log.flush()
    log.close()
    print(f"rank {log.rank} of {log.world_size}, level {log.level}, mode {log.mode!r}")
    for path in (epoch1, epoch2):
        print(f"-- {os.path.basename(path)}:")
        with open(path) as f:
            print(f.read(), end="")
