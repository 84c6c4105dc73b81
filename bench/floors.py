"""Builds the floor extension (floor/) once per nanobind version, variant and source.

Builds are cached under the work directory: a finished build is moved into
place in one rename, so an interrupted build is never mistaken for one.
"""

import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "floor"
# The binding headers the floors share with the package.
SHARED = sorted((HERE.parent / "src" / "python").glob("*.hpp"))
# The release wheel's compiler (make wheel): Zig's clang with libc++.
RELEASE_TOOLCHAIN = HERE.parent / "scripts" / "release-toolchain.cmake"
RELEASE_FILES = sorted((HERE.parent / "scripts").glob("release-*")) + [HERE.parent / "scripts" / "zig-c++"]


def source_digest():
    """A short digest of every file the floor build reads, so an edit rebuilds it."""
    digest = hashlib.sha256()
    for path in sorted(SOURCE.iterdir()) + SHARED + RELEASE_FILES:
        digest.update(path.name.encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()[:12]


def package_toolchain():
    """"release" where this environment has the release wheel's compiler (the
    ziglang package; `make bench` measures that wheel), else "system". The
    floors are built like the module they are compared with, so that a ratio
    shows the library's own cost and not the difference between compilers."""
    return "release" if importlib.util.find_spec("ziglang") else "system"


def _tool(name):
    """A build tool from this interpreter's environment first, then from PATH."""
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


def installed_nanobind():
    """(version, cmake directory) of the nanobind that this interpreter imports."""
    import nanobind

    return nanobind.__version__, nanobind.cmake_dir()


def nanobind_at(target):
    """(version, cmake directory) of a nanobind installed with pip --target."""
    code = "import nanobind; print(nanobind.__version__); print(nanobind.cmake_dir())"
    out = subprocess.run(
        [sys.executable, "-c", code],
        env={**os.environ, "PYTHONPATH": str(target)},
        check=True, capture_output=True, text=True,
    ).stdout.split("\n")
    return out[0], out[1]


def build(work, nanobind_version, cmake_dir, plain_int32=False, toolchain="system"):
    """The directory holding the built `bench_floor` module, compiled by the
    system's C++ compiler or by the release toolchain."""
    variant = "int32" if plain_int32 else "int32arg"
    # Per interpreter ABI too: a free-threaded build's module imports into
    # no other interpreter.
    abi = sysconfig.get_config_var("SOABI")
    final = (Path(work) / "floors"
             / f"nanobind-{nanobind_version}-{variant}-{toolchain}-{abi}-{source_digest()}")
    if any(final.glob("bench_floor*.so")):
        return final
    final.parent.mkdir(parents=True, exist_ok=True)
    cmake, ninja = _tool("cmake"), _tool("ninja")
    if cmake is None:
        raise RuntimeError("cmake not found (pip install cmake)")
    with tempfile.TemporaryDirectory(dir=final.parent) as tmp:
        configure = [
            cmake, "-S", str(SOURCE), "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}", f"-Dnanobind_ROOT={cmake_dir}",
            f"-DFLOOR_PLAIN_INT32={'ON' if plain_int32 else 'OFF'}",
        ]
        if ninja is not None:
            configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        # The release compiler's wrapper runs python-zig from this environment.
        env = {**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ.get('PATH', '')}"}
        if toolchain == "release":
            configure.append(f"-DCMAKE_TOOLCHAIN_FILE={RELEASE_TOOLCHAIN}")
        for cmd in (configure, [cmake, "--build", tmp]):
            proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if proc.returncode != 0:
                raise RuntimeError(
                    f"floor build failed: {' '.join(cmd)}\n{proc.stdout}\n{proc.stderr}")
        built = Path(tmp) / "out"
        built.mkdir()
        for so in Path(tmp).glob("bench_floor*.so"):
            shutil.copy2(so, built / so.name)
        try:
            os.rename(built, final)
        except OSError:  # another run finished the same build first
            if not any(final.glob("bench_floor*.so")):
                raise
    return final
