"""A real torch under real torchrun: a job of 4 ranks with DataLoader workers
that log, torch's own loggers taken over, and nothing of nanobind's at exit.

torch comes from the package index into a venv of its own under build/,
kept between runs. The index's Linux torch is the CUDA build, which runs on
the CPU but loads the CUDA libraries it links: the venv has torch and what
it needs to import, without triton (torch.compile's GPU code, about 0.9 GB).
About 4.5 GB: `make test-torch` runs these tests (ZODARORIDIZ_TORCH_TESTS=1),
the other targets skip them.
"""

import collections
import os
import re
import shutil
import subprocess
import sys
from importlib.util import find_spec
from pathlib import Path

import pytest

from conftest import clean_env

pytestmark = [
    pytest.mark.torch,
    pytest.mark.skipif(os.environ.get("ZODARORIDIZ_TORCH_TESTS") != "1",
                       reason="installs torch (about 4.5 GB): run by make test-torch"),
]

ROOT = Path(__file__).resolve().parents[1]
VENV = ROOT / "build" / "torch-venv"
TORCH = "torch==2.14.1"
# torch's requirements that a job on the CPU does without.
LEFT_OUT = {"triton", "cuda-bindings"}
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"

# The requirements of the torch installed in the venv, less those left out;
# pip evaluates their markers.
REQUIREMENTS = """
import importlib.metadata, re, sys
left_out = set(sys.argv[1:])
for requirement in importlib.metadata.requires("torch"):
    name = re.match(r"[A-Za-z0-9._-]+", requirement)[0].lower()
    if "extra ==" not in requirement and name not in left_out:
        print(requirement)
"""


def pip(python, *args):
    return subprocess.run([str(python), "-m", "pip", "install", "-q", *args],
                          capture_output=True, text=True, timeout=1800)


@pytest.fixture(scope="session")
def torch_python():
    """The venv's interpreter: made once, kept while its stamp names TORCH."""
    python = VENV / "bin" / "python"
    stamp = VENV / ".ready"
    if stamp.exists() and stamp.read_text() == TORCH:
        return python
    shutil.rmtree(VENV, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", str(VENV)], check=True)
    done = pip(python, "--no-deps", TORCH)
    if done.returncode == 0:
        needs = subprocess.run([str(python), "-c", REQUIREMENTS, *LEFT_OUT],
                               capture_output=True, text=True, check=True).stdout.splitlines()
        done = pip(python, *needs, "numpy")
    if done.returncode != 0:
        errors = [line for line in done.stderr.splitlines() if "ERROR" in line or "error" in line]
        pytest.skip(f"{TORCH} could not be installed from the package index: {errors[-3:]}")
    stamp.write_text(TORCH)
    return python


@pytest.fixture
def job_env(tmp_path):
    """A user's environment (no leak report) whose path has this build of
    the module, copied beside nothing else."""
    module = tmp_path / "module"
    module.mkdir()
    shutil.copy(find_spec("zodaroridiz").origin, module)
    return clean_env(leak_warnings=False, PYTHONPATH=module, GLOO_SOCKET_IFNAME="lo",
                     OMP_NUM_THREADS=1)


def test_importing_torch_leaves_standard_error_empty(torch_python, job_env):
    proc = subprocess.run([str(torch_python), "-c", """if True:
        import logging, torch, zodaroridiz
        logging.getLogger("x").addHandler(zodaroridiz.Handler(zodaroridiz.CppLogger("w")))
        logging.getLogger("x").warning("written")
    """], env=job_env, capture_output=True, timeout=300)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.endswith(b" | x | WARNING | written\n")


WORLD, ITEMS, WORKERS = 4, 8, 2
# Rank 0 writes every record, the others their warnings (all_ranks_level).
# The DataLoader's workers log a warning as they start and a record of each
# item, whose length grows to some KiB; torch's loggers get a warning each,
# torch._dynamo's after torch._logging configured it again.
JOB = f"""
import logging, os, sys
import torch
import torch.distributed as dist
from torch.utils.data import DataLoader, Dataset, get_worker_info
import zodaroridiz

log = zodaroridiz.CppLogger("job", os.path.join(sys.argv[1], "rank{{rank}}.log"), use_rank=True,
                            auto_detect_env="torchrun", log_rank=0,
                            all_ranks_level=logging.WARNING)
zodaroridiz.capture(log, take_over=True)
rank = log.rank
data = logging.getLogger("data")


class Items(Dataset):
    def __len__(self):
        return {ITEMS}

    def __getitem__(self, i):
        data.info("item %d by worker %d %s", i, get_worker_info().id, "x" * (i * 700))
        return torch.tensor([i])


def started(worker):
    data.warning("worker %d of rank %d started", worker, rank)


dist.init_process_group("gloo")
loader = DataLoader(Items(), batch_size=2, num_workers={WORKERS}, worker_init_fn=started)
for batch in loader:
    log.log(f"batch {{batch.flatten().tolist()}}\\n", 20)
logging.getLogger("torch.distributed").warning("rank %d all-reduces", rank)
torch._logging.set_logs(dynamo=logging.INFO)
torch._logging.warning_once(logging.getLogger("torch._dynamo"), "rank %d recompiles", rank)
total = torch.tensor([rank])
dist.all_reduce(total)
log.log(f"sum {{total.item()}}\\n", 20)
dist.destroy_process_group()
"""


def expected_records(rank):
    """(name, level, message) of every record that rank `rank` writes."""
    records = [("data", "WARNING", f"worker {w} of rank {rank} started") for w in range(WORKERS)]
    records += [("torch.distributed", "WARNING", f"rank {rank} all-reduces"),
                ("torch._dynamo", "WARNING", f"rank {rank} recompiles")]
    if rank == 0:
        # Batches go to the workers in turn.
        records += [("data", "INFO", f"item {i} by worker {i // 2 % WORKERS} {'x' * (i * 700)}")
                    for i in range(ITEMS)]
        records += [("job", "INFO", f"batch [{i}, {i + 1}]") for i in range(0, ITEMS, 2)]
        records += [("job", "INFO", f"sum {sum(range(WORLD))}")]
    return records


def records_of(data):
    """(rank, name, level, message) of each line of `data`, which must all be whole."""
    *lines, tail = data.split(b"\n")
    assert tail == b"", tail[:100]
    found = []
    for line in lines:
        m = re.fullmatch(rb"\[(\d)/%d\] %s \| ([\w.]+) \| ([A-Z]+) \| (.*)" % (WORLD, STAMP), line)
        assert m is not None, line[:200]
        found.append((int(m[1]), m[2].decode(), m[3].decode(), m[4].decode()))
    return collections.Counter(found)


@pytest.mark.slow
def test_a_torchrun_job_writes_every_record_once_through_the_rank_rules(
        torch_python, job_env, tmp_path):
    (tmp_path / "job.py").write_text(JOB)
    proc = subprocess.run(
        [str(torch_python.parent / "torchrun"), "--standalone", f"--nproc-per-node={WORLD}",
         str(tmp_path / "job.py"), str(tmp_path)],
        env=job_env, cwd=tmp_path, capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]
    every = collections.Counter((rank, *record) for rank in range(WORLD)
                                for record in expected_records(rank))
    assert records_of(proc.stdout) == every
    for rank in range(WORLD):
        in_file = records_of((tmp_path / f"rank{rank}.log").read_bytes())
        assert in_file == collections.Counter({r: n for r, n in every.items() if r[0] == rank})
    # torchrun's own lines aside, standard error has nothing of the workers':
    # no record in torch's format, nothing of nanobind's.
    stderr = proc.stderr.decode(errors="replace")
    assert "nanobind" not in stderr
    for words in ("all-reduces", "recompiles", "started", "by worker"):
        assert words not in stderr, stderr
