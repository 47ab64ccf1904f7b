import logging
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import SRC, subprocess_env
from support.exit_probe import ended_inside
from kelvane import log_setup as ls
from kelvane import settings

NOW = 1_800_000_000.0
DAY = 86400


@pytest.fixture
def log_dir(private_folders):
    return private_folders["KELVANE_LOG_DIR"]


@pytest.fixture
def clean_logging():
    """Restores the root logger and the "kelvane" logger after a test."""
    root, kelvane = logging.getLogger(), logging.getLogger("kelvane")
    handlers, root_level, kelvane_level = list(root.handlers), root.level, kelvane.level
    yield root
    for handler in root.handlers:
        if handler not in handlers:
            root.removeHandler(handler)
            handler.close()
    root.setLevel(root_level)
    kelvane.setLevel(kelvane_level)


def touch(path, mtime):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()
    os.utime(path, (mtime, mtime))
    return path


# --- log folder -------------------------------------------------------------------

def test_log_directory_from_environment(monkeypatch, private_folders, tmp_path):
    monkeypatch.setenv("KELVANE_LOG_DIR", str(tmp_path / "a" / ".." / "b"))
    assert ls.log_directory() == tmp_path / "a" / ".." / "b"  # neither resolved nor made absolute
    monkeypatch.setenv("KELVANE_LOG_DIR", "~/x")
    assert ls.log_directory() == private_folders["HOME"] / "x"
    monkeypatch.setenv("KELVANE_LOG_DIR", "rel")
    assert ls.log_directory() == Path("rel")


def test_log_directory_falls_back_to_user_data(monkeypatch, private_folders):
    # This checkout has no pyproject.toml two levels above src/kelvane.
    assert not (SRC.parent / "pyproject.toml").exists()
    monkeypatch.setenv("KELVANE_LOG_DIR", "")
    assert ls.log_directory() == private_folders["KELVANE_DATA_DIR"] / "logs"
    monkeypatch.delenv("KELVANE_LOG_DIR")
    assert ls.log_directory() == private_folders["KELVANE_DATA_DIR"] / "logs"


def test_log_directory_in_a_development_checkout(tmp_path):
    # A copy of the package (not a link: the module's own file is resolved)
    # under a root that holds pyproject.toml.
    root = tmp_path / "checkout"
    package = root / "src" / "kelvane"
    package.mkdir(parents=True)
    for name in ("__init__.py", "settings.py", Path(ls.__file__).name):
        shutil.copy(SRC / "kelvane" / name, package / name)
    code = "from kelvane import log_setup; print(log_setup.log_directory())"
    env = subprocess_env(PYTHONPATH=str(root / "src"))
    env.pop("KELVANE_LOG_DIR")
    run = lambda: subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                 check=True, timeout=60).stdout.strip()
    assert run() == os.path.join(env["KELVANE_DATA_DIR"], "logs")
    (root / "pyproject.toml").write_text("")
    assert run() == str(root / "logs")


# --- formatter --------------------------------------------------------------------

@pytest.mark.parametrize(
    "packaged, expected",
    [(False, "2026-03-01 14:05:09 [WARNING] kelvane.x: 3 files"), (True, "2026-03-01 14:05:09 [WARNING] 3 files")],
)
def test_make_formatter(monkeypatch, packaged, expected):
    monkeypatch.setattr(settings, "PACKAGED_BUILD", packaged)
    record = logging.LogRecord("kelvane.x", logging.WARNING, __file__, 1, "%d %s", (3, "files"), None)
    record.created = time.mktime((2026, 3, 1, 14, 5, 9, 0, 0, -1)) + 0.75
    formatter = ls.make_formatter()
    assert formatter.datefmt == ls.DATE_FORMAT == "%Y-%m-%d %H:%M:%S"
    assert formatter.format(record) == expected


# --- log file names ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, matches",
    [("2026-03-01_14-05-09.log", True), ("2026-03-01_14-05-09-1.log", True),
     ("2026-03-01_14-05-09-123.log", True), ("2026-03-01_14-05-09-.log", False),
     ("2026-03-01_14-05-09.LOG", False), ("2026-03-01_14-05-09.log.1", False),
     ("2026-03-01_14-05-09.log\n", False), ("x2026-03-01_14-05-09.log", False),
     ("2026-3-01_14-05-09.log", False), ("2026-03-01 14-05-09.log", False),
     ("2026-03-01_14-05-09-1a.log", False), ("notes.log", False),
     ("２０２６-03-01_14-05-09.log", False)],  # non-ASCII digits: not ours
)
def test_only_log_names_are_swept(log_dir, monkeypatch, name, matches):
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 1)
    assert bool(re.fullmatch(ls.LOG_NAME_PATTERN, name, re.ASCII)) is matches
    path = touch(log_dir / name, NOW - 10 * DAY)
    assert ls.remove_old_logs(log_dir, NOW) == ([path] if matches else [])
    assert path.exists() is not matches


def test_same_second_names_get_suffixes(log_dir):
    for attempt in range(5):
        folder = log_dir / str(attempt)
        folder.mkdir(parents=True)
        start = time.time()
        paths = [ls.create_log_file(folder) for _ in range(3)]
        end = time.time()
        stamp = paths[0].name[:-4]
        if paths[2].name.startswith(stamp):
            break  # all three in the same second
    assert [p.name for p in paths] == [f"{stamp}.log", f"{stamp}-1.log", f"{stamp}-2.log"]
    assert all(p.parent == folder and p.read_bytes() == b"" for p in paths)
    # Named by the local time of the call.
    assert stamp in {time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(t)) for t in (start, end)}


def test_create_log_file_skips_any_taken_suffix(log_dir):
    log_dir.mkdir()
    # Names taken for the next few seconds, so the call lands on "-3" whenever it runs.
    now = time.time()
    for second in range(5):
        stamp = time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(now + second))
        for name in (f"{stamp}.log", f"{stamp}-1.log", f"{stamp}-2.log"):
            (log_dir / name).write_text("keep")
    path = ls.create_log_file(log_dir)
    assert path.name.endswith("-3.log") and path.read_bytes() == b""


def test_create_log_file_in_missing_folder_fails(log_dir):
    with pytest.raises(FileNotFoundError):
        ls.create_log_file(log_dir / "missing")


# --- retention ----------------------------------------------------------------------------

def test_remove_old_logs_by_age(log_dir, monkeypatch):
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 14)
    cutoff = NOW - 14 * DAY
    old = [touch(log_dir / n, cutoff - 1) for n in
           ("2026-01-01_00-00-00-7.log", "2026-01-01_00-00-00.log", "2025-12-31_23-59-59.log")]
    at_cutoff = touch(log_dir / "2026-01-02_00-00-00.log", cutoff)
    fresh = touch(log_dir / "2026-02-01_00-00-00.log", NOW)
    keep = [touch(log_dir / "notes.log", 0), touch(log_dir / "2026-01-01_00-00-00.LOG", 0),
            touch(log_dir / "sub" / "2026-01-01_00-00-00.log", 0)]
    (log_dir / "2026-01-03_00-00-00.log").mkdir()  # a folder named like a log
    os.utime(log_dir / "2026-01-03_00-00-00.log", (0, 0))

    removed = ls.remove_old_logs(str(log_dir), NOW)
    assert removed == sorted(old)
    assert all(isinstance(p, Path) for p in removed)
    assert not any(p.exists() for p in old)
    assert all(p.exists() for p in [at_cutoff, fresh, *keep, log_dir / "2026-01-03_00-00-00.log"])


def test_zero_retention_removes_everything_older_than_now(log_dir, monkeypatch):
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 0)
    before = touch(log_dir / "2026-01-01_00-00-00.log", NOW - 0.5)
    same = touch(log_dir / "2026-01-01_00-00-01.log", NOW)
    assert ls.remove_old_logs(log_dir, NOW) == [before]
    assert same.exists()


def test_file_that_cannot_be_deleted_is_skipped(log_dir, monkeypatch):
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 1)
    names = ["2026-01-01_00-00-00.log", "2026-01-02_00-00-00.log", "2026-01-03_00-00-00.log"]
    paths = [touch(log_dir / n, 0) for n in names]
    real_unlink = os.unlink

    def held_open(path):
        if Path(path).name == names[1]:
            raise PermissionError(13, "The file is in use", str(path))
        real_unlink(path)

    monkeypatch.setattr(ls, "_unlink", held_open)
    assert ls.remove_old_logs(log_dir, NOW) == [paths[0], paths[2]]
    assert paths[1].exists()


def test_remove_old_logs_of_missing_folder_fails(log_dir):
    with pytest.raises(FileNotFoundError):
        ls.remove_old_logs(log_dir / "missing", NOW)


# --- configure_logging ------------------------------------------------------------------------

START = re.compile(
    r"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \[INFO\] kelvane\.log_setup: "
    r"Kelvane launcher (.*) \(compatibility (\d+)\) started \((.*)\), Python (.*) on (.*); logs in (.*)$")


def test_configure_logging_sets_up_the_run(log_dir, clean_logging, monkeypatch):
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 3)
    clean_logging.setLevel(logging.WARNING)
    app_dir = log_dir / "launcher"
    old = [touch(app_dir / n, time.time() - 4 * DAY) for n in
           ("2026-01-05_00-00-00.log", "2026-01-01_00-00-00.log", "2026-01-03_00-00-00-2.log")]
    kept = touch(app_dir / "2026-01-07_00-00-00.log", time.time() - 2 * DAY)

    path = ls.configure_logging("launcher")
    assert path.parent == app_dir and re.fullmatch(ls.LOG_NAME_PATTERN, path.name)
    assert not any(p.exists() for p in old) and kept.exists()

    sinks = [h for h in clean_logging.handlers if getattr(h, "kelvane_app_log", False)]
    assert len(sinks) == 1 and sinks[0].level == logging.DEBUG
    assert Path(sinks[0].baseFilename) == path.resolve()
    assert clean_logging.level == logging.INFO
    assert logging.getLogger("kelvane").level == logging.DEBUG

    logging.getLogger("kelvane.some.module").debug("D5 %s", "é")
    logging.getLogger("outside").debug("not written")
    logging.getLogger("outside").info("written")
    sinks[0].flush()
    lines = path.read_text(encoding="utf-8").splitlines()
    start = START.match(lines[0])
    assert start, lines[0]
    assert start.groups()[1:] == (settings.APP_VERSION, str(settings.LAUNCHER_VERSION), "launcher",
                                  platform.python_version(), start.group(6), str(log_dir))
    assert platform.system() in start.group(6)
    assert lines[1].endswith("[DEBUG] kelvane.log_setup: I87 3 | 3 | "
                             "2026-01-01_00-00-00.log | 2026-01-05_00-00-00.log")
    assert lines[2].endswith("[DEBUG] kelvane.some.module: D5 é")
    assert lines[3].endswith("[INFO] outside: written")
    assert len(lines) == 4


def test_no_i87_line_without_removals(log_dir, clean_logging):
    path = ls.configure_logging("app")
    clean_logging.handlers[-1].flush()
    assert "I87" not in path.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "before, after",
    [(logging.NOTSET, logging.INFO), (logging.DEBUG, logging.DEBUG), (logging.INFO, logging.INFO),
     (15, 15), (logging.WARNING, logging.INFO), (logging.ERROR, logging.INFO),
     (logging.CRITICAL, logging.INFO)],
)
def test_root_level(log_dir, clean_logging, before, after):
    clean_logging.setLevel(before)
    assert ls.configure_logging("app") is not None
    assert clean_logging.level == after


def test_packaged_build_lines_have_no_logger_name(log_dir, clean_logging, monkeypatch):
    monkeypatch.setattr(settings, "PACKAGED_BUILD", True)
    path = ls.configure_logging("app")
    clean_logging.handlers[-1].flush()
    assert re.match(r"^\S+ \S+ \[INFO\] Kelvane launcher ", path.read_text(encoding="utf-8"))


def test_unusable_log_folder_changes_nothing(log_dir, clean_logging, monkeypatch, tmp_path, caplog):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setenv("KELVANE_LOG_DIR", str(blocker / "logs"))
    clean_logging.setLevel(logging.WARNING)
    kelvane_level = logging.getLogger("kelvane").level
    with caplog.at_level(logging.WARNING, logger="kelvane.log_setup"):
        handlers = list(clean_logging.handlers)
        assert ls.configure_logging("app") is None
        assert clean_logging.handlers == handlers
    assert clean_logging.level == logging.WARNING
    assert logging.getLogger("kelvane").level == kelvane_level
    [record] = [r for r in caplog.records if r.name == "kelvane.log_setup"]
    assert record.levelno == logging.WARNING
    assert record.msg == "Application log unavailable in %s: %s"
    assert record.args[0] == blocker / "logs" / "app"
    assert isinstance(record.args[1], NotADirectoryError)


def test_each_call_adds_its_own_file(log_dir, clean_logging):
    first, second = ls.configure_logging("app"), ls.configure_logging("app")
    assert first != second and first.exists() and second.exists()
    assert sum(getattr(h, "kelvane_app_log", False) for h in clean_logging.handlers) == 2


def test_log_line_is_utf8_with_trace(log_dir, clean_logging):
    path = ls.configure_logging("app")
    try:
        raise RuntimeError("żółw")
    except RuntimeError:
        logging.getLogger("kelvane.x").exception("failed %s", "ą")
    clean_logging.handlers[-1].flush()
    text = path.read_text(encoding="utf-8")
    assert "[ERROR] kelvane.x: failed ą\nTraceback" in text and "RuntimeError: żółw" in text


# A thread ended at interpreter exit inside Python code that log set-up runs
# parks there (see support.exit_probe).
PROBES = {
    # The failure is logged once it is caught (a handler is Python code).
    "missing folder reported": ("""
import logging
from kelvane import log_setup
class Handler(logging.Handler):
    def handle(self, record):  # without the handler's lock, which logging's exit takes
        pause()
logging.getLogger("kelvane.log_setup").addHandler(Handler())
blocker = os.path.join(os.environ["HOME"], "blocker")
open(blocker, "w").close()
os.environ["KELVANE_LOG_DIR"] = blocker  # a file: no folder can be made in it
""", "log_setup.configure_logging('launcher')"),
    # A file that cannot be deleted is skipped and its failure let go; the
    # error's own code runs as it goes.
    "failed deletion let go": ("""
import errno
from kelvane import log_setup
class HeldOpen(PermissionError):
    def __del__(self):
        pause()
def held_open(path):
    raise HeldOpen(errno.EACCES, "held open")
log_setup._unlink = held_open
folder = os.environ["HOME"]
old = os.path.join(folder, "2020-01-01_00-00-00.log")
open(old, "w").close()
os.utime(old, (0, 0))
""", "log_setup.remove_old_logs(folder, time.time())"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_daemon_thread_ended_inside_log_set_up_parks(case):
    setup, call = PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
