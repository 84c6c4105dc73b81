"""The benchmark suite still runs: its smoke pass, with tiny counts.

Only this library, standard logging and the floors run here (the peers would
need installs); the figures mean nothing and are not checked. What is
checked is that every scenario produced figures, that the shared-file runs
(one process alone, four at once) found every line whole, and that the
report names the absent peers.
"""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import clean_env

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.slow
@pytest.mark.long
def test_smoke_pass_reports_every_scenario(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--smoke", "--out", str(tmp_path)],
        env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=900,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    data = json.loads((tmp_path / "results.json").read_text())
    res = data["results"]

    measured = [res["floor_call"], *res["dropped"]["threshold"].values(),
                *res["dropped"]["log_rank"].values(), *res["rank_prefix"].values(),
                *res["alive"].values(), *res["memory"].values(), *res["stdlib"].values(),
                *res["json_file"].values()]
    for scenario in (*res["accepted"].values(), *res["equal"].values(), *res["lengths"].values()):
        measured += scenario.values()
    assert len(res["accepted"]) == 6  # three consoles, PYTHONUNBUFFERED unset and set
    assert len(res["equal"]) == 3  # three consoles, peers without a flush per record
    assert len(res["stdlib"]) == 7  # the logging module's records, five handlers and two lean
    assert set(res["json_file"]) == {"accepted", "json_file"}
    # The native road and its rivals of this library and the logging module;
    # the peers are not run in smoke mode, the frozen clock's rows where
    # freezegun is installed.
    road = {key: r for key, r in res["road"].items() if "error" not in r}
    frozen = {"road_native|frozen", "road_nothing|frozen"}
    assert set(road) - frozen == {
        "road_native|accepted", "road_nothing|accepted", "road_direct|accepted",
        "road_native|dropped", "road_nothing|dropped", "road_native|path", "road_nothing|path"}
    if importlib.util.find_spec("freezegun"):
        assert frozen <= set(road)
    else:
        assert all(res["road"][key] == {"error": "not installed"} for key in frozen)
    measured += road.values()
    assert {"zodaroridiz|ascii", "floor_limit|ascii", "floor_limit|non-ascii"} <= set(res["lengths"])
    for result in measured:
        assert "error" not in result, result
        assert result["ns"] and all(ns > 0 for ns in result["ns"])

    assert set(res["processes"]) == {"zodaroridiz", "floor_limit"}
    for contender in res["processes"].values():
        assert set(contender) == {"single", "shared"}
        for shared in contender.values():
            assert "error" not in shared, shared
            assert shared["lines"] == shared["expected"] > 0
            assert shared["bad"] == 0

    memory = res["memory"]["zodaroridiz"]
    assert memory["rss_before_kib"] > 0 and memory["rss_after_kib"] > 0

    report = (tmp_path / "results.md").read_text()
    for peer in ("picologging", "logxide", "loguru", "structlog", "spdlog"):
        assert f"| {peer} | absent: not run in smoke mode |" in report
    assert "| standard logging / this library, equal buffering, console → /dev/null |" in report
    assert "| logging record through Handler / a handler whose handle does nothing |" in report
    assert "| record to the log file and json_file / to the log file alone, 60 B" in report
    assert "| do-nothing handler / native road |" in report
    chart = tmp_path / "results.png"
    if "Chart not drawn" not in report:
        assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
