"""JSON lines for a log engine: a JSON file per rank beside the console, one
object a line with the rank, host and process, and for the records of the
logging module the traceback and the extra fields as fields of their own."""

import json
import logging
import pathlib
import tempfile

import zodaroridiz

with tempfile.TemporaryDirectory(prefix="zodaroridiz-demo-") as tmp:
    logs = pathlib.Path(tmp) / "logs"
    log = zodaroridiz.CppLogger("train", json_file=str(logs / "train.{rank}.jsonl"),
                                level=20, rank=3, world_size=8)
    log.log("epoch 1 starts\n", 20)
    handler = zodaroridiz.capture(log, warnings=False)
    try:
        int("four")
    except ValueError:
        logging.getLogger("data").exception("bad worker count", extra={"step": 7})
    logging.getLogger().removeHandler(handler)
    log.close()  # hands the buffered records to the file
    log.flush()  # and the console's, before print() adds its own lines

    for line in (logs / "train.3.jsonl").read_text().splitlines():
        record = json.loads(line)
        print({key: record[key] for key in ("level", "name", "msg", "rank", "world_size")})
        if "exc" in record:
            print("  exc, its last line:", record["exc"].splitlines()[-1])
            print("  step:", record["step"])
