"""Log files: a main log file in directories the logger creates, and one record
sent to an extra file with new_file."""

import pathlib
import tempfile

import zodaroridiz

with tempfile.TemporaryDirectory(prefix="zodaroridiz-demo-") as tmp:
    root = pathlib.Path(tmp)
    main = root / "logs" / "run1" / "train.log"  # logs/run1 does not exist yet
    alerts = root / "logs" / "alerts.log"

    log = zodaroridiz.CppLogger("train", str(main), mode="w", level=20)
    for step in range(3):
        log.log(f"step {step} done\n", 20)
    log.log("loss went up at step 2\n", 30, new_file=str(alerts))
    log.log("below the threshold: dropped\n", 10)
    log.close()  # hands the buffered records to the file
    log.flush()  # and the console's, before print() adds its own lines

    print(f"files under {root}:")
    for path in (main, alerts):
        lines = path.read_text().splitlines()
        print(f"  {path.relative_to(root)}, lines: {len(lines)}")
        for line in lines:
            # Everything after the time stamp: name, level and message.
            print("    " + line.split(" | ", 1)[1])
