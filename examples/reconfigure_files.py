"""Switching log files with reconfigure, and what reconfigure keeps.

Omitted, name, file_path, level and log_rank stay as they are; mode, use_rank,
rank and world_size take their defaults ("a", False, 0, 1) on every call, so
pass them again when they should stay.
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

    # A new path writes out and closes epoch1.log, then opens epoch2.log.
    # mode, use_rank, rank and world_size are given again to keep them.
    log.reconfigure(file_path=epoch2, mode="w", use_rank=True, rank=3, world_size=8)
    log.log("epoch 2 starts\n", 20)

    # Only the level named: the threshold rises, and use_rank falls back to
    # False (rank and world_size to 0 and 1), so the prefix is gone.
    log.reconfigure(level=30)
    log.log("dropped: INFO is below the new threshold\n", 20)
    log.log("epoch 2 warns, without the rank prefix\n", 30)

    # flush() hands the console's records out before the prints below.
    log.flush()
    log.close()
    for path in (epoch1, epoch2):
        print(f"-- {os.path.basename(path)}:")
        with open(path) as f:
            print(f.read(), end="")
