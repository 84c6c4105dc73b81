"""The package as its users get it: sdist and wheels, the stable ABI, the platform, licenses, type stubs, help().

Two wheels are checked. The release wheel is the one `make wheel` left in
dist/, which `make test` installs for the whole suite. The other is the wheel
that `python -m build` builds from the sdist it has just made, in an isolated
environment with the machine's compiler, exactly as `pip install` of the sdist
would. That build is the slow part; it is kept once per content of the sdist
under build/package-tests/, so the runs of `make test` under each Python
version share one build.
"""

import ast
import hashlib
import importlib.metadata
import inspect
import io
import json
import os
import platform
import pydoc
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import tomllib
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile

import zodaroridiz
from conftest import FREE_THREADED, MODULE_FILE, clean_env, wheel_for_this_python
from helpers import EMULATED

ROOT = Path(__file__).resolve().parents[1]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
BIN = Path(sys.executable).parent
REQUIRED = object()  # a parameter without a default

_INIT = [
    ("file_path", "str", ""),
    ("mode", "Literal['a', 'w']", "a"),
    ("level", "int", -1),
    ("use_rank", "bool", False),
    ("rank", "int", 0),
    ("world_size", "int", 1),
    ("auto_detect_env", "Literal['none', 'all', '', 'horovod', 'mpirun', 'torchrun', "
     "'slurm', 'nccl', 'general', 'mpich', 'mvapich', 'jsrun', 'flux']", "none"),
    ("log_rank", "int", -1),
    # Keyword-only from here ("*" marks where they start).
    ("*", None, None),
    ("json_file", "str", ""),
    ("console_format", "Literal['text', 'json']", "text"),
    ("all_ranks_level", "int | None", None),
]
# The five operations in the order the class defines them: (name, annotation,
# default) of every parameter after self.
INTERFACE = {
    "__init__": [("name", "str", REQUIRED), *_INIT],
    "close": [],
    "log": [("msg", "str", REQUIRED), ("level", "int", REQUIRED),
            ("use_rank", "bool", False), ("new_file", "str", "")],
    "flush": [],
    "reconfigure": [("name", "str", ""), *_INIT],
}
# The settings, read-only, with their types; then the protocol methods.
SETTINGS = {"name": "str", "file_path": "str", "mode": "str", "level": "int",
            "use_rank": "bool", "rank": "int", "world_size": "int", "log_rank": "int",
            "json_file": "str", "console_format": "str", "all_ranks_level": "int | None"}
PROTOCOL = {
    "__repr__": ([], "str"),
    "__enter__": ([], "Self"),
    "__exit__": ([("exc_type", "type[BaseException] | None", REQUIRED),
                  ("exc_value", "BaseException | None", REQUIRED),
                  ("traceback", "types.TracebackType | None", REQUIRED)], "None"),
}


def parameters(function):
    """(name, annotation, default) after self, with ("*", None, None) before
    the keyword-only ones, and the result annotation, of an ast def."""
    args = function.args
    assert args.args[0].arg == "self"
    assert not (args.vararg or args.kwarg or args.posonlyargs)
    defaults = [REQUIRED] * (len(args.args) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    rows = [(a.arg, ast.unparse(a.annotation), d)
            for a, d in zip(args.args[1:], defaults[1:])]
    if args.kwonlyargs:
        rows.append(("*", None, None))
        rows += [(a.arg, ast.unparse(a.annotation),
                  REQUIRED if d is None else ast.literal_eval(d))
                 for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return rows, ast.unparse(function.returns)


# A sanitizer runtime preloaded for the module under test is no business of
# the compiler, the build tools or the type checkers.
_NOT_FOR_TOOLS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def tool_env(**extra):
    env = clean_env(**extra)
    for name in _NOT_FOR_TOOLS:
        env.pop(name, None)
    return env


# A bound against a tool that hangs; under qemu-user the compiler of the
# build from the sdist runs many times slower.
TOOL_TIMEOUT = 3600 if EMULATED else 900


def run_tool(args, *, cwd=None, timeout=TOOL_TIMEOUT, env=None):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=env or tool_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def checked(proc):
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


def only(paths):
    paths = list(paths)
    assert len(paths) == 1, paths
    return paths[0]


# --- build -------------------------------------------------------------------

@dataclass
class Dists:
    directory: Path
    sdist: Path
    wheel: Path


def sdist_digest(sdist):
    """A digest of the sdist's member names and contents (not of its timestamps)."""
    digest = hashlib.sha256()
    with tarfile.open(sdist) as tar:
        for member in sorted(tar.getmembers(), key=lambda m: m.name):
            digest.update(member.name.encode() + b"\0")
            if member.isfile():
                digest.update(tar.extractfile(member).read())
    return digest.hexdigest()[:16]


@pytest.fixture(scope="session")
def dists(tmp_path_factory):
    """The output of `python -m build` for this tree, built once per sdist content."""
    probe = tmp_path_factory.mktemp("sdist")
    checked(run_tool([sys.executable, "-m", "build", "--sdist", "--outdir", probe, ROOT]))
    key = sdist_digest(only(probe.glob("*.tar.gz")))
    cache = ROOT / "build" / "package-tests" / key
    if not (cache / ".complete").exists():
        shutil.rmtree(cache, ignore_errors=True)
        checked(run_tool([sys.executable, "-m", "build", "--outdir", cache, ROOT]))
        (cache / ".complete").touch()
    return Dists(cache, only(cache.glob("*.tar.gz")), only(cache.glob("*.whl")))


def make_venv(path, *, with_pip):
    checked(run_tool([sys.executable, "-m", "venv", *([] if with_pip else ["--without-pip"]), path]))
    return path / "bin" / "python"


@pytest.fixture(scope="session")
def fresh_python(dists, tmp_path_factory):
    """The interpreter of a new venv that holds the built wheel and nothing else."""
    python = make_venv(tmp_path_factory.mktemp("fresh") / "venv", with_pip=True)
    checked(run_tool([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                      dists.wheel]))
    return python


@pytest.fixture(scope="session")
def bare_python(tmp_path_factory):
    """The interpreter of a new venv without the package."""
    return make_venv(tmp_path_factory.mktemp("bare") / "venv", with_pip=False)


@pytest.fixture(scope="session")
def release_wheel():
    """The wheel of dist/ for this interpreter and machine, built by `make
    wheel` (or, free-threaded, `make wheel-free-threaded`) with the release
    toolchain."""
    wheel = wheel_for_this_python((ROOT / "dist").glob("*.whl"))
    if wheel is None:
        pytest.skip("no wheel for this interpreter in dist/ (built by `make wheel`)")
    return wheel


@pytest.fixture(params=["release", "from sdist"])
def wheel(request):
    """Each of the two wheels in turn."""
    if request.param == "release":
        return request.getfixturevalue("release_wheel")
    return request.getfixturevalue("dists").wheel


INFO = f"zodaroridiz-{VERSION}.dist-info/"
# The files of pyproject.toml's license-files, as the wheel's licenses/ holds them.
LICENSE_FILES = sorted(["LICENSE", "NOTICE",
                        *(str(p.relative_to(ROOT)) for p in (ROOT / "licenses").glob("*.txt"))])
MACHINE = platform.machine()
# What a release module may need at run time: glibc's libraries and its
# dynamic loader, named after the machine, which every manylinux platform
# provides, and no C++ runtime.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1"}
LOADERS = {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1",
           "ppc64le": "ld64.so.2"}
# The wheels' tags on this interpreter: one for every version from 3.12 on,
# or, free-threaded, the version's own.
VERSION_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
PYTHON_ABI = (VERSION_TAG, VERSION_TAG + "t") if FREE_THREADED else ("cp312", "abi3")


def wheel_tags(wheel):
    """(python, abi, set of platform tags) of a wheel's file name."""
    _, _, python, abi, platforms = wheel.name.removesuffix(".whl").split("-")
    return python, abi, set(platforms.split("."))


def module_elf(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (module,) = [n for n in archive.namelist() if n.endswith(".so")]
        return ELFFile(io.BytesIO(archive.read(module)))


def needed_libraries(wheel):
    """The DT_NEEDED entries of the wheel's extension module."""
    return {tag.needed for tag in module_elf(wheel).get_section_by_name(".dynamic").iter_tags()
            if tag.entry.d_tag == "DT_NEEDED"}


def dynamic_symbols(wheel, *, defined):
    """The names the wheel's extension module defines (or, with defined=False,
    takes from other libraries) in its dynamic symbol table."""
    return {sym.name for sym in module_elf(wheel).get_section_by_name(".dynsym").iter_symbols()
            if sym.name and (sym["st_shndx"] != "SHN_UNDEF") == defined}


@pytest.mark.release
def test_build_gives_one_sdist_and_one_wheel_for_this_python(dists):
    names = sorted(p.name for p in dists.directory.iterdir() if not p.name.startswith("."))
    assert names == [f"zodaroridiz-{VERSION}-{'-'.join(PYTHON_ABI)}-linux_{MACHINE}.whl",
                     f"zodaroridiz-{VERSION}.tar.gz"]


@pytest.mark.release
def test_release_wheel_is_manylinux2014(release_wheel):
    assert release_wheel.name.startswith(f"zodaroridiz-{VERSION}-")
    assert wheel_tags(release_wheel) == (
        *PYTHON_ABI, {f"manylinux_2_17_{MACHINE}", f"manylinux2014_{MACHINE}"})
    proc = checked(run_tool([BIN / "auditwheel", "show", release_wheel]))
    verdict = " ".join(proc.stdout.split())
    assert f'is consistent with the following platform tag: "manylinux_2_17_{MACHINE}"' \
        in verdict, proc.stdout


def glibc_versions(wheel):
    """The glibc symbol versions the wheel's extension module asks for, as tuples."""
    needs = module_elf(wheel).get_section_by_name(".gnu.version_r")
    return {tuple(int(p) for p in aux.name.removeprefix("GLIBC_").split("."))
            for _, auxes in needs.iter_versions() for aux in auxes
            if aux.name.startswith("GLIBC_") and aux.name[6:7].isdigit()}


@pytest.mark.release
def test_every_release_module_needs_glibc_2_17_and_no_cpp_runtime():
    """Each machine's wheel of dist/, read as ELF wherever the test runs."""
    wheels = sorted((ROOT / "dist").glob("*.whl"))
    if not wheels:
        pytest.skip("no wheel in dist/ (built by `make wheel`)")
    for wheel in wheels:
        machine = re.search(r"manylinux_2_17_(\w+)\.whl$", wheel.name)[1]
        assert needed_libraries(wheel) <= GLIBC_LIBRARIES | {LOADERS[machine]}, wheel.name
        assert max(glibc_versions(wheel)) <= (2, 17), wheel.name
        # Its own libc++ stays inside: nothing but the entry point can
        # interpose on another module's symbols.
        assert dynamic_symbols(wheel, defined=True) == {"PyInit_zodaroridiz"}, wheel.name
        # Every copy of a record goes through memcpy: the C library's, tuned
        # for the machine it runs on, not a generic one linked in with a
        # compiler runtime (which, being local, would not show in the table).
        assert {"memcpy", "memmove", "memset", "strlen"} <= \
            dynamic_symbols(wheel, defined=False), wheel.name


@pytest.mark.release
def test_the_sdist_build_takes_the_machines_cpp_runtime(dists):
    # Built from the sdist, the module takes the C++ runtime of the compiler
    # that pip found: the release toolchain is not part of a user's build.
    assert "libstdc++.so.6" in needed_libraries(dists.wheel)


@pytest.mark.release
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer run tests a build of its own")
def test_module_under_test_is_the_release_wheels(release_wheel):
    with zipfile.ZipFile(release_wheel) as archive:
        built = archive.read(MODULE_FILE)
    assert Path(zodaroridiz.__file__).read_bytes() == built


@pytest.mark.release
def test_wheel_holds_module_stub_marker_and_licenses_only(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = {n for n in archive.namelist() if not n.endswith("/")}
        metadata = archive.read(INFO + "METADATA").decode()
        licenses = {n.removeprefix(INFO + "licenses/"): archive.read(n)
                    for n in names if n.startswith(INFO + "licenses/")}
    assert names - {n for n in names if n.startswith(INFO)} == {
        MODULE_FILE, "zodaroridiz-stubs/__init__.pyi", "zodaroridiz-stubs/py.typed"}
    assert {n for n in names if n.startswith(INFO) and not n.startswith(INFO + "licenses/")} \
        == {INFO + "METADATA", INFO + "WHEEL", INFO + "RECORD"}
    # The version comes from pyproject.toml alone.
    assert re.search(rf"^Version: {re.escape(VERSION)}$", metadata, re.M)
    assert re.findall(r"^License-Expression: (.*)$", metadata, re.M) == ["Apache-2.0"]
    assert sorted(re.findall(r"^License-File: (.*)$", metadata, re.M)) == LICENSE_FILES
    assert licenses == {name: (ROOT / name).read_bytes() for name in LICENSE_FILES}


def test_license_notices_are_their_projects_own_and_all_named():
    nanobind = importlib.metadata.distribution("nanobind")
    (shipped,) = [f for f in nanobind.files if f.parent.name == "licenses"]
    assert (ROOT / "licenses" / "nanobind.txt").read_text() == shipped.read_text()
    notice = (ROOT / "NOTICE").read_text()
    unnamed = [name for name in LICENSE_FILES if name.startswith("licenses/")
               and name not in notice]
    assert unnamed == []


@pytest.mark.release
def test_sdist_holds_sources_licenses_and_no_build_output(dists):
    top = f"zodaroridiz-{VERSION}/"
    with tarfile.open(dists.sdist) as tar:
        names = {m.name.removeprefix(top) for m in tar.getmembers() if m.isfile()}
    sources = {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.is_file()}
    assert sources | {"CMakeLists.txt", "pyproject.toml", "README.md", "PKG-INFO",
                      *LICENSE_FILES} <= names
    built = [n for n in names if n.split("/")[0] in {"build", "dist"}
             or n.startswith(".venv") or n.endswith((".so", ".whl", ".pyc"))]
    assert built == []


@pytest.mark.release
@pytest.mark.skipif(FREE_THREADED, reason="a free-threaded build has no stable ABI to audit")
def test_abi3audit_finds_no_violation(wheel):
    proc = checked(run_tool([BIN / "abi3audit", "--strict", "--report", wheel]))
    (by_wheel,) = json.loads(proc.stdout).values()  # the report's one section
    (report,) = by_wheel.values()
    (extension,) = report["wheel"]
    assert extension["name"] == "zodaroridiz.abi3.so"
    result = extension["result"]
    assert result["is_abi3"] and result["is_abi3_baseline_compatible"], result
    assert result["baseline"] == "3.12"
    assert result["non_abi3_symbols"] == [] and result["future_abi3_objects"] == {}


@pytest.mark.release
def test_wheel_from_sdist_imports_and_logs_in_fresh_venv(fresh_python, tmp_path):
    code = textwrap.dedent("""
        import zodaroridiz
        print(zodaroridiz.__file__, flush=True)
        zodaroridiz.CppLogger("fresh").log("installed\\n", 20)
    """)
    proc = checked(run_tool([fresh_python, "-c", code], cwd=tmp_path))
    where, line = proc.stdout.splitlines()
    assert Path(where).is_relative_to(fresh_python.parent.parent)
    assert line.endswith(" | fresh | INFO | installed")


# --- stubs and type checkers -----------------------------------------------

def installed_stub(python):
    proc = checked(run_tool([python, "-c",
                             "import sysconfig; print(sysconfig.get_paths()['platlib'])"]))
    return Path(proc.stdout.strip()) / "zodaroridiz-stubs" / "__init__.pyi"


def doc_text(doc):
    """A docstring as an editor shows it: dedented, without trailing blanks."""
    return "\n".join(line.rstrip() for line in inspect.cleandoc(doc).splitlines())


@pytest.mark.release
def test_stub_has_every_signature_and_docstring(fresh_python):
    stub = ast.parse(installed_stub(fresh_python).read_text())
    assert doc_text(ast.get_docstring(stub)) == doc_text(zodaroridiz.__doc__)
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    assert list(classes) == ["CppLogger", "Handler"]
    cls = classes["CppLogger"]
    functions = [n for n in cls.body if isinstance(n, ast.FunctionDef)]
    properties = {f.name: f for f in functions
                  if [ast.unparse(d) for d in f.decorator_list] == ["property"]}
    methods = [f for f in functions if f.name not in properties]
    assert [m.name for m in methods] == [*INTERFACE, *PROTOCOL]
    for method in methods:
        if method.name in PROTOCOL:
            assert parameters(method) == PROTOCOL[method.name], method.name
            continue
        assert parameters(method) == (INTERFACE[method.name], "None"), method.name
        runtime = getattr(zodaroridiz.CppLogger, method.name).__doc__
        # The runtime docstring starts with the rendered signature line.
        assert doc_text(ast.get_docstring(method)) == doc_text(runtime.split("\n", 1)[1])
    assert {name: parameters(f) for name, f in properties.items()} == {
        name: ([], annotation) for name, annotation in SETTINGS.items()}
    for name, f in properties.items():
        assert ast.get_docstring(f) == getattr(zodaroridiz.CppLogger, name).__doc__


def test_stub_has_the_logging_bridge(fresh_python):
    stub = ast.parse(installed_stub(fresh_python).read_text())
    defs = {n.name: n for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    handler = defs["Handler"]
    assert [ast.unparse(b) for b in handler.bases] == ["logging.Handler"]
    assert {n.name: f"({ast.unparse(n.args)}) -> {ast.unparse(n.returns)}"
            for n in handler.body if isinstance(n, ast.FunctionDef)} == {
        "handle": "(self, record: logging.LogRecord) -> logging.LogRecord | bool",
        "emit": "(self, record: logging.LogRecord) -> None",
        "__init__": "(self, logger: CppLogger, level: int | str=0, *, "
                    "all_ranks_level: int | str | None=None) -> None",
        "flush": "(self) -> None",
        "close": "(self) -> None",
    }
    assert f"({ast.unparse(defs['capture'].args)}) -> {ast.unparse(defs['capture'].returns)}" == (
        "(logger: CppLogger, level: int | str=20, *, warnings: bool=True, "
        "all_ranks_level: int | str | None=None, take_over: bool=False) -> Handler")
    restore = defs["restore_logging"]
    assert f"({ast.unparse(restore.args)}) -> {ast.unparse(restore.returns)}" == "() -> None"
    assert doc_text(ast.get_docstring(restore)) == doc_text(zodaroridiz.restore_logging.__doc__)


GOOD = '''\
# pyright: strict
import logging
import zodaroridiz

log = zodaroridiz.CppLogger("train", file_path="", mode="a", level=20, use_rank=False,
                            rank=0, world_size=1, auto_detect_env="none", log_rank=-1)
other = zodaroridiz.CppLogger("eval", "", "w", 10, True, 1, 2, "torchrun", 0)
log.log("step\\n", 20, use_rank=True, new_file="")
log.log("step\\n", 20, False, "")
log.flush()
log.reconfigure(name="t", file_path="", mode="a", level=30, use_rank=False, rank=0,
                world_size=1, auto_detect_env="all", log_rank=0)
log.reconfigure()
log.reconfigure(json_file="{rank}.jsonl", console_format="json")
zodaroridiz.CppLogger("jsonl", json_file="r{rank}.jsonl", console_format="text").close()
ranks = zodaroridiz.CppLogger("ranks", log_rank=0, all_ranks_level=logging.WARNING)
ranks.reconfigure(all_ranks_level=None)
every_rank: int | None = ranks.all_ranks_level
log.close()
where: str = log.file_path + log.json_file + log.console_format
rank: int = log.rank + log.world_size + log.level + log.log_rank
shown: str = repr(log) + log.name + log.mode
prefixed: bool = log.use_rank


class Tagged(zodaroridiz.CppLogger):
    def tag(self, msg: str) -> None:
        self.log("[tag] " + msg, 20)


Tagged("tagged").tag("hello\\n")
with Tagged("block") as tagged:
    tagged.tag("inside\\n")

handler: logging.Handler = zodaroridiz.Handler(log, logging.INFO, all_ranks_level="WARNING")
logging.getLogger().addHandler(zodaroridiz.Handler(log))
logging.basicConfig(handlers=[handler], force=True)
zodaroridiz.capture(log).setLevel(logging.DEBUG)
zodaroridiz.capture(log, "INFO", warnings=False, all_ranks_level=logging.ERROR, take_over=True)
zodaroridiz.restore_logging()
'''

# Each line after the first three holds one call that both checkers must refuse.
BAD = '''\
# pyright: strict
import zodaroridiz
log = zodaroridiz.CppLogger("train")
log.log(b"x", 20)
log.log("x\\n", 20, use_rank=1)
zodaroridiz.CppLogger("n", use_rank=1)
log.reconfigure(use_rank=1)
log.log("x\\n", 20.0)
log.log("x\\n", 20, new_file=None)
log.log("x\\n")
log.reconfigure(log_rnak=0)
log.flush(True)
log.rank = 3
name: int = log.name
with zodaroridiz.CppLogger("block") as block: block.tag("x\\n")
zodaroridiz.Handler("train")
zodaroridiz.Handler(log, 20, 30)
zodaroridiz.Handler(log, level=None)
zodaroridiz.capture(log, take_ovr=True)
zodaroridiz.restore_logging(log)
zodaroridiz.CppLogger("n", "", "a", -1, False, 0, 1, "none", -1, "by-position.jsonl")
log.reconfigure(console_format=None)
zodaroridiz.CppLogger("n", mode="wa")
log.reconfigure(mode="r")
zodaroridiz.CppLogger("n", auto_detect_env="torchrunn")
log.reconfigure(console_format="jsonl")
zodaroridiz.CppLogger("n", all_ranks_level="WARNING")
'''
BAD_LINES = set(range(4, BAD.count("\n") + 1))


def mypy_errors(python, tmp_path):
    proc = run_tool([sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
                     "--cache-dir", tmp_path / "mypy-cache", "good.py", "bad.py"], cwd=tmp_path)
    # Exit 1 is mypy's for errors found, and also the interpreter's when
    # there is no mypy: only its closing line tells them apart.
    assert proc.returncode in (0, 1) and re.search(
        r"^(Success: no issues|Found \d+ errors?) ", proc.stdout, re.M), proc.stdout + proc.stderr
    found = re.findall(r"^(\w+)\.py:(\d+): error:", proc.stdout, re.M)
    return {(f, int(n)) for f, n in found}, proc.stdout


def pyright_errors(python, tmp_path):
    # The wrapper would otherwise ask the package index for a newer release.
    env = tool_env(PYRIGHT_PYTHON_IGNORE_WARNINGS=1)
    proc = run_tool([BIN / "pyright", "--outputjson", "--pythonpath", python,
                     "good.py", "bad.py"], cwd=tmp_path, env=env)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    found = {(Path(d["file"]).stem, d["range"]["start"]["line"] + 1)
             for d in json.loads(proc.stdout)["generalDiagnostics"]
             if d["severity"] == "error"}
    return found, proc.stdout


CHECKERS = {"mypy": mypy_errors, "pyright": pyright_errors}
CHECKER_NAMES = [pytest.param("mypy", marks=pytest.mark.skipif(
                     FREE_THREADED, reason="mypy does not install on a free-threaded "
                     "interpreter (requirements-free-threaded.txt)")),
                 pytest.param("pyright", marks=pytest.mark.skipif(
                     MACHINE == "ppc64le", reason="node, which pyright runs on, has no "
                     "ppc64le build on the package index"))]


@pytest.fixture
def programs(tmp_path):
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    return tmp_path


@pytest.mark.release
@pytest.mark.parametrize("checker", CHECKER_NAMES)
def test_type_checker_sees_installed_signatures(checker, programs, fresh_python):
    errors, output = CHECKERS[checker](fresh_python, programs)
    assert errors == {("bad", n) for n in BAD_LINES}, output


@pytest.mark.release
@pytest.mark.parametrize("checker", CHECKER_NAMES)
def test_type_checker_without_package_misses_import(checker, programs, bare_python):
    # The venv given to the checker is where it looks, and the only place.
    errors, output = CHECKERS[checker](bare_python, programs)
    imports = {name: text.splitlines().index("import zodaroridiz") + 1
               for name, text in (("good", GOOD), ("bad", BAD))}
    assert set(imports.items()) <= errors, output


# --- help() -------------------------------------------------------------------

def test_help_shows_each_signature_then_its_docstring():
    out = io.StringIO()
    pydoc.Helper(output=out).help(zodaroridiz.CppLogger)
    text = out.getvalue()
    for name, expected in INTERFACE.items():
        match = re.search(rf"^ \|      ({re.escape(name)}\(self.*\) -> None)\n \|\n \|      (.*)$",
                          text, re.M)
        assert match, f"no signature line for {name}:\n{text}"
        # The stub imports Literal from typing; the runtime signature names it typing.Literal.
        (function,) = ast.parse(f"def {match[1].replace('typing.Literal', 'Literal')}: ...").body
        assert parameters(function) == (expected, "None"), name
        first_doc_line = doc_text(
            getattr(zodaroridiz.CppLogger, name).__doc__.split("\n", 1)[1]).split("\n")[0]
        assert match[2] == first_doc_line
