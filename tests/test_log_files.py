"""Log files: directories, open modes, the extra file of `new_file`, tokens in
paths, open and directory failures, a device that refuses writes, and
descriptors left open. Processes appending to one file are in test_writers.py.

Records of level 0 are the bare message, so most expected file contents below
are exact bytes.
"""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import clean_env
from zodaroridiz import CppLogger

OPEN_FAILED = b"Failed to open file: "
NEW_FILE_FAILED = b"Failed to open new file: "


@pytest.fixture(autouse=True)
def _drain_console():
    # The console collects records process-wide; hand them over after each
    # test so that none shows up in the capture of the next one.
    yield
    CppLogger("drain").flush()


def tree(root):
    """Every entry under `root`: relative path -> file bytes, or None for a directory."""
    return {
        str(p.relative_to(root)): p.read_bytes() if p.is_file() else None
        for p in sorted(root.rglob("*"))
    }


# --- open modes --------------------------------------------------------------

@pytest.mark.parametrize(
    "mode, truncates",
    [("w", True), ("a", False), ("", False), ("W", False), ("w+", False),
     ("wb", False), pytest.param("w\0", False, id="w-nul")],
)
def test_only_mode_w_truncates_and_it_does_at_every_opening(tmp_path, mode, truncates):
    first, other = tmp_path / "first.log", tmp_path / "other.log"
    first.write_bytes(b"old\n")
    log = CppLogger("t", str(first), mode)
    log.log("one\n", 0)
    log.reconfigure(file_path=str(other), mode=mode)
    log.log("elsewhere\n", 0)
    # Back to the path this logger wrote before: a new opening.
    log.reconfigure(file_path=str(first), mode=mode)
    log.log("two\n", 0)
    log.close()
    assert first.read_bytes() == (b"two\n" if truncates else b"old\none\ntwo\n")
    assert other.read_bytes() == b"elsewhere\n"


@pytest.mark.parametrize(
    "first_mode, reconfigure_mode, truncated",
    [("a", "w", True),   # the mode of the same call applies to its new path
     ("w", "a", False),
     ("w", "", True)],   # an empty mode keeps the stored "w"
)
def test_reconfigure_opens_the_new_path_with_the_mode_of_the_same_call(
        tmp_path, first_mode, reconfigure_mode, truncated):
    second = tmp_path / "second.log"
    second.write_bytes(b"old\n")
    log = CppLogger("t", str(tmp_path / "first.log"), first_mode)
    log.reconfigure(file_path=str(second), mode=reconfigure_mode)
    log.log("new\n", 0)
    log.close()
    assert second.read_bytes() == (b"new\n" if truncated else b"old\nnew\n")


# --- directories and the paths that open ---------------------------------------

@pytest.mark.parametrize(
    "file_path, existing, created",
    [
        ("app.log", [], ["app.log"]),
        ("a/b/c/d/app.log", [], ["a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/app.log"]),
        ("logs//app.log", [], ["logs", "logs/app.log"]),
        ("a/b/app.log", ["a/b"], ["a", "a/b", "a/b/app.log"]),
        ("a/b/c/app.log", ["a"], ["a", "a/b", "a/b/c", "a/b/c/app.log"]),
    ],
)
def test_missing_directories_are_created_and_the_file_opened(
        tmp_path, monkeypatch, capfdbinary, file_path, existing, created):
    monkeypatch.chdir(tmp_path)
    for d in existing:
        (tmp_path / d).mkdir(parents=True)
    log = CppLogger("t", file_path)
    log.log("record\n", 0)
    log.flush()
    assert sorted(tree(tmp_path)) == created
    assert (tmp_path / created[-1]).read_bytes() == b"record\n"
    assert capfdbinary.readouterr() == (b"record\n", b"")


# --- open failures: a message on fd 2, and logging goes on -----------------------

def _log_with_failing_path(tmp_path, how, path):
    """Drive `path` into a logger the way `how` says; return the main file."""
    main = tmp_path / "main.log"
    if how == "construction":
        log = CppLogger("t", path)
    else:
        log = CppLogger("t", str(main))
        log.log("before\n", 0)
    if how == "reconfigure":
        log.reconfigure(file_path=path)
        log.reconfigure(file_path=path)  # the same path again: no second attempt
    log.log("after\n", 0, new_file=path if how == "new_file" else "")
    log.flush()
    log.close()
    log.close()
    return main


@pytest.mark.parametrize("how", ["construction", "reconfigure", "new_file"])
@pytest.mark.parametrize(
    "path, setup",
    [("logs/", None),            # ends in a separator: the directory is made, the open fails
     ("nested/dir/", None),
     ("a_dir", "mkdir"),         # names an existing directory
     ("dïr/", None)],            # the message carries the path's bytes unchanged
)
def test_open_failure_prints_one_line_and_logging_goes_on(
        tmp_path, monkeypatch, capfdbinary, how, path, setup):
    monkeypatch.chdir(tmp_path)
    if setup == "mkdir":
        (tmp_path / path).mkdir()
    main = _log_with_failing_path(tmp_path, how, path)
    out, err = capfdbinary.readouterr()
    prefix = NEW_FILE_FAILED if how == "new_file" else OPEN_FAILED
    assert err == prefix + path.encode() + b"\n"
    assert (tmp_path / path).is_dir()
    if how == "construction":
        assert out == b"after\n"
        assert not main.exists()
    else:
        assert out == b"before\nafter\n"
        # Closed when the switch began; a failed new_file does not fall back to it.
        assert main.read_bytes() == b"before\n"


def test_failure_messages_go_to_the_real_stderr_not_python_sys_stderr(tmp_path, run):
    proc = run(
        """
        import io, sys
        from zodaroridiz import CppLogger
        sys.stderr = io.StringIO()
        log = CppLogger("t", "dir/")
        log.log("x\\n", 0, new_file="other/")
        assert sys.stderr.getvalue() == ""
        """,
        cwd=tmp_path,
    )
    assert proc.stderr == OPEN_FAILED + b"dir/\n" + NEW_FILE_FAILED + b"other/\n"
    assert proc.stdout == b"x\n"


def test_failed_open_then_good_reconfigure_writes_the_new_file(tmp_path, monkeypatch, capfdbinary):
    monkeypatch.chdir(tmp_path)
    log = CppLogger("t", "logs/", "w")
    log.log("lost for the file\n", 0)
    log.reconfigure(file_path="logs/good.log", mode="w")
    log.log("kept\n", 0)
    log.close()
    assert (tmp_path / "logs/good.log").read_bytes() == b"kept\n"
    assert capfdbinary.readouterr().err == OPEN_FAILED + b"logs/\n"


# --- directory failures: RuntimeError, nothing printed, nothing created ---------

@pytest.mark.parametrize("how", ["construction", "reconfigure", "new_file"])
@pytest.mark.parametrize(
    "path",
    [pytest.param("plain/app.log", id="parent-is-a-file"),
     pytest.param("plain/sub/app.log", id="file-further-up"),
     # With a NUL the system would see a shorter name: create logs/ and open
     # logs/app, or open (and truncate) victim.
     pytest.param("logs/app\0.log", id="nul-in-name"),
     pytest.param("logs\0x/app.log", id="nul-in-parent"),
     pytest.param("victim\0.log", id="nul-hides-victim"),
     pytest.param("\0", id="nul-alone")],
)
def test_directory_failure_raises_and_creates_and_opens_nothing(
        tmp_path, monkeypatch, capfdbinary, how, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain").write_bytes(b"a file\n")
    (tmp_path / "victim").write_bytes(b"untouched\n")
    main = tmp_path / "main.log"
    if how != "construction":
        log = CppLogger("t", str(main), "w")
        log.log("before\n", 0)
    before = tree(tmp_path)

    with pytest.raises(RuntimeError, match="create_directories"):
        if how == "construction":
            CppLogger("t", path, "w")
        elif how == "reconfigure":
            log.reconfigure(file_path=path, mode="w")
        else:
            log.log("record\n", 0, new_file=path)

    if how != "construction":
        log.log("next\n", 0)
        log.close()
        log.flush()  # close() writes out the file, not the console's block
    after = tree(tmp_path)
    if how != "construction":
        # The main file was closed when the switch began, so "next" stays
        # out of it; a record to new_file never falls back to it.
        expected_main = b"before\n" if how == "reconfigure" else b"before\nnext\n"
        assert after.pop("main.log") == expected_main
        before.pop("main.log")
    assert after == before
    out, err = capfdbinary.readouterr()
    assert err == b""
    expected_out = {"construction": b"", "reconfigure": b"before\nnext\n",
                    "new_file": b"before\nrecord\nnext\n"}[how]
    assert out == expected_out


def _unprivileged_prefix(workdir):
    """A command prefix under which permission bits apply, or a reason why none works.

    An ordinary user first. When the interpreter cannot be run as one (it may
    live below a home directory only root can enter), uid 0 without the
    capabilities that bypass permission bits.
    """
    if os.geteuid() != 0:
        return [], None
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None, "running as root and setpriv is not installed"
    candidates = [
        [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"],
        [setpriv, "--bounding-set", "-dac_override,-dac_read_search,-fowner"],
    ]
    probe_dir = workdir / "probe"
    probe_dir.mkdir(mode=0o555)
    probe = "import zodaroridiz\ntry:\n open('probe/x', 'w')\nexcept PermissionError:\n print('refused')"
    for prefix in candidates:
        proc = subprocess.run([*prefix, sys.executable, "-c", probe], cwd=workdir,
                              env=clean_env(), capture_output=True)
        if proc.stdout == b"refused\n":
            return prefix, None
    return None, "running as root and neither nobody nor dropped capabilities can run the module"


@pytest.fixture
def locked_dir():
    # Outside pytest's tmp_path, which only root may enter.
    base = tempfile.mkdtemp(prefix="zodaroridiz-perm-")
    os.chmod(base, 0o755)
    root = pathlib.Path(base)
    prefix, reason = _unprivileged_prefix(root)
    if prefix is None:
        shutil.rmtree(base)
        pytest.skip(reason)
    (root / "ro").mkdir(mode=0o555)
    os.chmod(root / "ro", 0o555)
    yield root, prefix
    os.chmod(root / "ro", 0o755)
    shutil.rmtree(base)


@pytest.mark.parametrize(
    "how, path, outcome",
    [("construction", "ro/app.log", "message"),
     ("new_file", "ro/app.log", "message"),
     ("construction", "ro/sub/app.log", "RuntimeError"),
     ("new_file", "ro/sub/app.log", "RuntimeError")],
)
def test_directory_without_write_permission(locked_dir, how, path, outcome):
    root, prefix = locked_dir
    code = textwrap.dedent(f"""
        from zodaroridiz import CppLogger
        try:
            if {how!r} == "construction":
                log = CppLogger("t", {path!r})
                log.log("console\\n", 0)
            else:
                CppLogger("t").log("console\\n", 0, new_file={path!r})
        except RuntimeError as e:
            print("RuntimeError", "create_directories" in str(e))
    """)
    proc = subprocess.run([*prefix, sys.executable, "-c", code], cwd=root,
                          env=clean_env(), capture_output=True)
    assert os.listdir(root / "ro") == []
    if outcome == "message":
        prefix_text = OPEN_FAILED if how == "construction" else NEW_FILE_FAILED
        assert (proc.stdout, proc.stderr) == (b"console\n", prefix_text + path.encode() + b"\n")
    elif how == "construction":
        assert (proc.stdout, proc.stderr) == (b"RuntimeError True\n", b"")
    else:
        assert (proc.stdout, proc.stderr) == (b"console\nRuntimeError True\n", b"")


# --- the extra file of new_file ----------------------------------------------

def test_new_file_appends_whole_record_at_once_and_never_reaches_the_main_file(tmp_path):
    main = tmp_path / "main.log"
    extra = tmp_path / "x" / "y" / "extra.log"
    extra.parent.mkdir(parents=True)
    extra.write_bytes(b"old\n")
    log = CppLogger("t", str(main), "w")
    log.log("main\n", 0)
    log.log("first\n", 0, new_file=str(extra))
    # Opened and closed within the call: on disk before any flush.
    assert extra.read_bytes() == b"old\nfirst\n"
    log.log("second\n", 0, new_file=str(extra))
    log.close()
    log.log("while closed\n", 0, new_file=str(extra))
    log.log("to a new directory\n", 0, new_file=str(tmp_path / "n" / "e" / "w.log"))
    assert main.read_bytes() == b"main\n"
    assert extra.read_bytes() == b"old\nfirst\nsecond\nwhile closed\n"
    assert (tmp_path / "n/e/w.log").read_bytes() == b"to a new directory\n"


def test_new_file_on_a_logger_without_a_log_file(tmp_path, capfdbinary):
    extra = tmp_path / "extra.log"
    log = CppLogger("t")
    log.log("a\n", 0, new_file=str(extra))
    log.log("b\n", 0, new_file=str(extra))
    log.flush()
    assert extra.read_bytes() == b"a\nb\n"
    assert capfdbinary.readouterr() == (b"a\nb\n", b"")


def test_records_without_line_feeds_join_on_one_line(tmp_path, capfdbinary):
    path = tmp_path / "app.log"
    log = CppLogger("t", str(path))
    for part in ("a", "b", "c\n", "d"):
        log.log(part, 0)
    log.log("20", 20)
    log.close()
    log.flush()
    text = path.read_bytes()
    assert re.fullmatch(rb"abc\nd\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| t \| INFO \| 20", text)
    assert capfdbinary.readouterr().out == text


# --- reconfigure with the current or another spelling of the path --------------

@pytest.mark.parametrize(
    "second_path, close_first, expected",
    [("x.log", False, b"one\ntwo\n"),   # identical bytes: no reopen, no truncation
     ("x.log", True, b"one\n"),         # identical after close: stays closed
     ("./x.log", False, b"two\n"),      # another spelling of the same file reopens it
     ("./x.log", True, b"two\n"),
     ("sub/../x.log", True, b"two\n")],
)
def test_reconfigure_reopens_only_for_a_path_that_differs_byte_for_byte(
        tmp_path, monkeypatch, second_path, close_first, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    log = CppLogger("t", "x.log", "w")
    log.log("one\n", 0)
    if close_first:
        log.close()
    log.reconfigure(file_path=second_path, mode="w")
    log.log("two\n", 0)
    log.close()
    assert (tmp_path / "x.log").read_bytes() == expected


# --- tokens in paths: replaced at every opening, kept in the stored path ------

HOST = socket.gethostname().split(".")[0]
PID = os.getpid()


def _open_with(how, path, **rank):
    """A record reaches `path` through the constructor, reconfigure or new_file."""
    if how == "construction":
        log = CppLogger("t", path, **rank)
        log.log("record\n", 0)
    elif how == "reconfigure":
        log = CppLogger("t")
        log.reconfigure(file_path=path, **rank)
        log.log("record\n", 0)
    else:
        log = CppLogger("t", **rank)
        log.log("record\n", 0, new_file=path)
    log.close()


@pytest.mark.parametrize("how", ["construction", "reconfigure", "new_file"])
@pytest.mark.parametrize(
    "path, rank, opened",
    [
        ("train.{rank}.log", (3, 8), "train.3.log"),
        ("{rank}of{world_size}.{local_rank}.log", (3, 8), "3of8.3.log"),
        ("{host}.{pid}.log", (3, 8), "<host>.<pid>.log"),
        ("{rank}{rank}.log", (3, 8), "33.log"),
        ("r{rank}.log", (-2, 0), "r-2.log"),            # as held, sign and all
        # Directories are made after the replacement.
        ("logs/{host}/{rank}/app.log", (3, 8), "logs/<host>/3/app.log"),
        # Any other text stays, braces included.
        ("{{rank}}.log", (3, 8), "{3}.log"),
        ("{rank.log", (3, 8), "{rank.log"),
        ("{Rank}{ rank}{}{x}rank}.log", (3, 8), "{Rank}{ rank}{}{x}rank}.log"),
        ("{{.log}", (3, 8), "{{.log}"),
        ("{local_rank{rank}}.log", (3, 8), "{local_rank3}.log"),
    ],
)
def test_tokens_are_replaced_in_every_path_that_opens(
        tmp_path, monkeypatch, how, path, rank, opened):
    monkeypatch.chdir(tmp_path)
    _open_with(how, path, rank=rank[0], world_size=rank[1])
    files = {k: v for k, v in tree(tmp_path).items() if v is not None}
    # The host and process id are filled in here, not in the test's id, which
    # must be the same in every process that collects it.
    opened = opened.replace("<host>", HOST).replace("<pid>", str(PID))
    assert files == {opened: b"record\n"}


def _with_host_name(name):
    """A command prefix that runs under host name `name`, or None where it cannot."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    prefix = [unshare, "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', name]
    probe = subprocess.run([*prefix, "true"], capture_output=True)
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("host, short", [
    ("node17.cluster.example", "node17"),
    ("node17", "node17"),
    ("n" * 64, "n" * 64),   # the longest name Linux allows
])
def test_host_token_is_the_name_up_to_its_first_dot(tmp_path, host, short):
    prefix = _with_host_name(host)
    if prefix is None:
        pytest.skip("cannot set a host name here (needs unshare --uts, as root)")
    code = "from zodaroridiz import CppLogger\nCppLogger('t', '{host}/{host}.log').log('r\\n', 0)"
    proc = subprocess.run([*prefix, sys.executable, "-c", code], cwd=tmp_path,
                          env=clean_env(), capture_output=True)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert tree(tmp_path) == {short: None, f"{short}/{short}.log": b"r\n"}


@pytest.mark.parametrize("how", ["construction", "reconfigure", "new_file"])
def test_failures_name_the_path_that_was_tried(tmp_path, monkeypatch, capfdbinary, how):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain3").write_bytes(b"a file\n")
    with pytest.raises(RuntimeError, match=r"create_directories.*plain3\b") as raised:
        _open_with(how, "plain{rank}/app.log", rank=3, world_size=8)
    assert "{rank}" not in str(raised.value)
    _open_with(how, "dir.{rank}.{world_size}/", rank=3, world_size=8)
    prefix = NEW_FILE_FAILED if how == "new_file" else OPEN_FAILED
    assert capfdbinary.readouterr().err == prefix + b"dir.3.8/\n"


def test_stored_path_keeps_its_tokens_and_reconfigure_opens_with_the_rank_it_leaves(
        tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("RANK", "6")
    monkeypatch.setenv("WORLD_SIZE", "8")
    log = CppLogger("t", "r{rank}.log", rank=3, world_size=8)
    log.log("first\n", 0)
    # The same text is the same path: no reopen, although the rank changed.
    log.reconfigure(file_path="r{rank}.log", rank=5, world_size=8)
    log.log("same path\n", 0)
    log.reconfigure(file_path="s{rank}.log", rank=4, world_size=8)
    log.log("new rank given\n", 0)
    log.reconfigure(file_path="t{rank}.log", use_rank=True, rank=-1,
                    auto_detect_env="torchrun")
    log.log("new rank detected\n", 0)
    log.close()
    assert tree(tmp_path) == {"r3.log": b"first\nsame path\n", "s4.log": b"new rank given\n",
                              "t6.log": b"[6/8] new rank detected\n"}


def test_reconfigure_opens_the_new_path_after_every_other_setting(
        tmp_path, monkeypatch, capfdbinary):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain").write_bytes(b"a file\n")
    log = CppLogger("before", "old.log", rank=3, world_size=8)
    # Resolution fails before the switch: the old file stays open, the new
    # path is not stored, and the same call later opens it. The steps before
    # resolution are made (the prefix).
    monkeypatch.setenv("RANK", "abc")
    monkeypatch.setenv("WORLD_SIZE", "4")
    with pytest.raises(ValueError, match="invalid stoi argument"):
        log.reconfigure(file_path="new{rank}.log", use_rank=True, rank=-1,
                        auto_detect_env="torchrun")
    log.log("still old\n", 0)
    monkeypatch.setenv("RANK", "2")
    log.reconfigure(file_path="new{rank}.log", use_rank=True, rank=-1,
                    auto_detect_env="torchrun")
    log.log("new\n", 0)
    # A directory failure comes last: every other setting is made.
    with pytest.raises(RuntimeError, match="create_directories"):
        log.reconfigure(name="after", file_path="plain/x.log", level=30,
                        use_rank=True, rank=1, world_size=4, log_rank=1)
    log.log("dropped by the new level\n", 20)
    log.log("kept\n", 30)
    log.close()
    log.flush()  # close() writes out the file, not the console's block
    assert (tmp_path / "old.log").read_bytes() == b"[3/8] still old\n"
    assert (tmp_path / "new2.log").read_bytes() == b"[2/4] new\n"
    out = capfdbinary.readouterr().out
    assert re.fullmatch(rb"\[3/8\] still old\n\[2/4\] new\n\[1/4\] \S+ \S+ \| after \| WARNING \| kept\n", out)


# --- end of a logger -----------------------------------------------------------

@pytest.mark.parametrize(
    "ending, exit_code",
    [("del log", 0), ("pass  # alive until exit", 0), ("raise SystemExit(3)", 3)],
)
def test_logger_ended_without_close_has_every_record_in_its_file(tmp_path, run, ending, exit_code):
    path = tmp_path / "app.log"
    proc = run(
        f"""
        from zodaroridiz import CppLogger
        log = CppLogger("t", {str(path)!r})
        for i in range(3):
            log.log(f"record {{i}}\\n", 0)
        {ending}
        """,
        check=False,
    )
    assert proc.returncode == exit_code
    assert path.read_bytes() == b"record 0\nrecord 1\nrecord 2\n"


def test_close_twice_and_close_without_a_file_are_silent(tmp_path, capfdbinary):
    with_file = CppLogger("t", str(tmp_path / "app.log"))
    without_file = CppLogger("u")
    for log in (with_file, without_file, with_file, without_file):
        log.close()
    with_file.log("still on the console\n", 0)
    with_file.flush()
    assert capfdbinary.readouterr() == (b"still on the console\n", b"")
    assert (tmp_path / "app.log").read_bytes() == b""


# --- a device that refuses writes --------------------------------------------------

@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")
def test_dev_full_drops_file_records_silently_and_the_console_gets_every_line(
        tmp_path, capfdbinary):
    # Enough records to overflow the stream's buffer several times.
    lines = [f"record {i}\n" for i in range(5000)]
    log = CppLogger("t", "/dev/full")
    for line in lines:
        log.log(line, 0)
    log.log("extra\n", 0, new_file="/dev/full")
    log.flush()
    log.close()
    log.flush()
    log.close()
    # A later good file gets its records: a successful open clears the failure.
    good = tmp_path / "good.log"
    log.reconfigure(file_path=str(good))
    log.log("good\n", 0)
    log.close()
    log.flush()  # close() writes out the file, not the console's block
    assert good.read_bytes() == b"good\n"
    out, err = capfdbinary.readouterr()
    assert out == "".join(lines + ["extra\n", "good\n"]).encode()
    assert err == b""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")
def test_dev_full_logger_dropped_and_process_exits_cleanly(run):
    proc = run(
        """
        from zodaroridiz import CppLogger
        kept = CppLogger("kept", "/dev/full")
        dropped = CppLogger("dropped", "/dev/full")
        for i in range(3000):
            kept.log("k\\n", 0)
            dropped.log("d\\n", 0)
        del dropped
        """
    )
    assert proc.stdout == b"k\nd\n" * 3000
    assert proc.stderr == b""


# --- file descriptors ------------------------------------------------------------

FD_SCRIPT = """
import os, sys
from zodaroridiz import CppLogger
loop, d = sys.argv[1], sys.argv[2]
N = 10_000
at = lambda name: os.path.join(d, name)

def new_file():
    log = CppLogger("t", at("main.log"))
    for _ in range(N):
        log.log("r\\n", 0, new_file=at("extra.log"))
    return {"extra.log": N, "main.log": 0}

def reconfigure():
    log = CppLogger("t", at("b.log"))
    for i in range(N):
        log.reconfigure(file_path=at("ab"[i % 2] + ".log"))
        log.log("r\\n", 0)
    return {"a.log": N // 2, "b.log": N // 2}

def loggers():
    for _ in range(N):
        CppLogger("t", at("many.log")).log("r\\n", 0)
    return {"many.log": N}

CppLogger("warm").flush()
before = sorted(os.listdir("/proc/self/fd"))
files = globals()[loop]()
after = sorted(os.listdir("/proc/self/fd"))
assert after == before, (before, after)
for name, count in files.items():
    with open(at(name), "rb") as f:
        assert f.read() == b"r\\n" * count, name
"""


@pytest.mark.parametrize("loop", ["new_file", "reconfigure", "loggers"])
def test_ten_thousand_openings_leave_no_descriptor_open(tmp_path, run, loop):
    proc = run(FD_SCRIPT, args=(loop, str(tmp_path)), timeout=300)
    assert proc.stdout == b"r\n" * 10_000
    assert proc.stderr == b""
