"""Every program in examples/ runs and prints what it promises.

Each example needs a row in EXPECTED: the lines of its standard output, each a
regular expression matched whole, `...` for any number of lines. An example
without a filled row fails, so that none goes unchecked.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import helpers
from conftest import clean_env

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
STAMP = helpers.STAMP.decode()


def record(name, level, msg, prefix=""):
    """The pattern of one record line."""
    return re.escape(prefix) + STAMP + re.escape(f" | {name} | {level} | {msg}")


EXPECTED = {
    "console_logging.py": [
        record("demo", "INFO", "an INFO record passes the threshold of 20"),
        record("demo", "WARNING", "this line carries the rank prefix for one call", "[0/1] "),
        record("worker", "INFO", "every record of this logger starts with [1/4]", "[1/4] "),
        re.escape("[1/4] level 0 writes the bare message, here only behind the prefix"),
    ],
    "reconfigure_files.py": [
        record("train", "INFO", "epoch 1 starts", "[3/8] "),
        record("train", "INFO", "epoch 2 starts", "[3/8] "),
        record("train", "WARNING", "epoch 2 warns, still with the rank prefix", "[3/8] "),
        re.escape("rank 3 of 8, level 30, mode 'w'"),
        "-- epoch1.log:",
        record("train", "INFO", "epoch 1 starts", "[3/8] "),
        "-- epoch2.log:",
        record("train", "INFO", "epoch 2 starts", "[3/8] "),
        record("train", "WARNING", "epoch 2 warns, still with the rank prefix", "[3/8] "),
    ],
    "logging_handler.py": [
        record("lib.data", "WARNING", "disk /scratch is 91% full", "[1/4] "),
        record("py.warnings", "WARNING", "", "[1/4] ") + r"\S+logging_handler\.py:\d+: "
        + re.escape("UserWarning: a library's warning"),
        re.escape("""  warnings.warn("a library's warning")"""),
        "",
        record("app", "ERROR", "bad worker count", "[1/4] "),
        "Traceback \\(most recent call last\\):",
        ...,
        re.escape("ValueError: invalid literal for int() with base 10: 'four'"),
    ],
    "file_logging.py": [
        record("train", "INFO", "step 0 done"),
        record("train", "INFO", "step 1 done"),
        record("train", "INFO", "step 2 done"),
        record("train", "WARNING", "loss went up at step 2"),
        r"files under \S+:",
        re.escape("  logs/run1/train.log, lines: 3"),
        re.escape("    train | INFO | step 0 done"),
        re.escape("    train | INFO | step 1 done"),
        re.escape("    train | INFO | step 2 done"),
        re.escape("  logs/alerts.log, lines: 1"),
        re.escape("    train | WARNING | loss went up at step 2"),
    ],
    "json_lines.py": [
        record("train", "INFO", "epoch 1 starts"),
        record("data", "ERROR", "bad worker count"),
        "Traceback \\(most recent call last\\):",
        ...,
        re.escape("ValueError: invalid literal for int() with base 10: 'four'"),
        re.escape("{'level': 'INFO', 'name': 'train', 'msg': 'epoch 1 starts', 'rank': 3, "
                  "'world_size': 8}"),
        re.escape("{'level': 'ERROR', 'name': 'data', 'msg': 'bad worker count', 'rank': 3, "
                  "'world_size': 8}"),
        re.escape("  exc, its last line: ValueError: invalid literal for int() with base 10: 'four'"),
        re.escape("  step: 7"),
    ],
    "multi_rank.py": [
        record("worker", "INFO", "summed 250 numbers: 124750", "[0/4] "),
        record("job", "INFO", "4 ranks summed 1..1000; expected total 500500", "[0/4] "),
        record("worker", "INFO", "summed 250 numbers: 125000", "[1/4] "),
        record("worker", "INFO", "summed 250 numbers: 125250", "[2/4] "),
        record("worker", "INFO", "summed 250 numbers: 125500", "[3/4] "),
    ],
}

# Buffered through a pipe, and unbuffered (-u): the order of lines must not
# depend on it.
MODES = {"piped": clean_env(), "unbuffered": clean_env(PYTHONUNBUFFERED=1)}


def output_pattern(lines):
    return re.compile("".join(r"(?:.*\n)*?" if p is ... else p + r"\n" for p in lines))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_example_prints_what_it_promises(example, mode, tmp_path):
    expected = EXPECTED.get(example)
    assert expected, f"examples/{example} has no expected output in EXPECTED"
    proc = subprocess.run([sys.executable, str(EXAMPLES / example)], cwd=tmp_path,
                          env=MODES[mode], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert output_pattern(expected).fullmatch(proc.stdout), proc.stdout
    assert list(tmp_path.iterdir()) == [], "the example left files behind"
