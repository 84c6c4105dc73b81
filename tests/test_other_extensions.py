"""The module in one process with another C++ extension module.

spdlog's binding is built on the machine's libstdc++, while the release wheel
carries a C++ runtime of its own. Both log, and each module's C++ exceptions
still reach Python as its own exception types: whichever module is imported
first, and also when the first is loaded with RTLD_GLOBAL (as some frameworks
load theirs), which puts its runtime's symbols ahead of the second module's.
"""

import importlib.util
import json
import platform

import pytest

from conftest import clean_env, run_python

# The package index has spdlog's wheels for x86_64 alone (requirements-dev.txt
# installs it only there): elsewhere it would be built from source.
pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" and importlib.util.find_spec("spdlog") is None,
    reason="spdlog has no wheel for this machine on the package index")

SCRIPT = r"""
import json, os, sys
first, second, flags, work = sys.argv[1:]
if flags == "global":
    sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
__import__(first)
sys.setdlopenflags(os.RTLD_LOCAL | os.RTLD_NOW)
__import__(second)
import spdlog, zodaroridiz

peer = spdlog.SinkLogger("peer", [spdlog.stdout_sink_st(),
                                  spdlog.basic_file_sink_st(f"{work}/peer.log")])
peer.set_pattern("%n | %v")
ours = zodaroridiz.CppLogger("ours", f"{work}/ours.log", level=20)
for i in range(3):
    peer.info(f"peer {i}")
    ours.log(f"ours {i}\n", 20)
peer.flush()
ours.flush()

def raised(call, **env):
    os.environ.update(env)
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None

by_rank = lambda: zodaroridiz.CppLogger("r", use_rank=True, rank=-1, world_size=-1,
                                        auto_detect_env="torchrun")
open(f"{work}/blocker", "w").close()
results = {
    "directory": raised(lambda: zodaroridiz.CppLogger("d", f"{work}/blocker/sub/d.log")),
    "letters": raised(by_rank, RANK="abc", WORLD_SIZE="4"),
    "too large": raised(by_rank, RANK="1", WORLD_SIZE="2147483648"),
    "peer": raised(lambda: spdlog.get("nobody")),
}
json.dump(results, open(f"{work}/results.json", "w"))
"""


@pytest.mark.parametrize("flags", ["local", "global"])
@pytest.mark.parametrize("first, second", [("spdlog", "zodaroridiz"), ("zodaroridiz", "spdlog")])
def test_both_log_and_raise_their_own_exceptions(tmp_path, first, second, flags):
    proc = run_python(SCRIPT, args=(first, second, flags, str(tmp_path)), env=clean_env())
    out = proc.stdout.decode().splitlines()
    assert [line for line in out if line.startswith("peer | ")] == [
        f"peer | peer {i}" for i in range(3)]
    assert [line.split(" | ", 1)[1] for line in out if " | ours | " in line] == [
        f"ours | INFO | ours {i}" for i in range(3)]
    assert (tmp_path / "peer.log").read_text() == "".join(
        f"peer | peer {i}\n" for i in range(3))
    assert [line.split(" | ", 1)[1] for line in (tmp_path / "ours.log").read_text().splitlines()
            ] == [f"ours | INFO | ours {i}" for i in range(3)]

    results = json.loads((tmp_path / "results.json").read_text())
    kind, text = results.pop("directory")
    assert kind == "RuntimeError" and "create_directories" in text
    assert results == {
        "letters": ["ValueError", "invalid stoi argument"],
        "too large": ["IndexError", "stoi argument out of range"],
        "peer": ["RuntimeError", "Logger name: nobody could not be found"],
    }
    assert proc.stderr == b""
