import errno
import hashlib
import io
import math
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import subprocess_env
from support.exit_probe import ended_inside
from kelvane.account_access import file_tools as ft


# --- canonical_json_bytes ---------------------------------------------------

@pytest.mark.parametrize(
    "value, expected",
    [
        ({"b": 1, "a": [1.5, "é"]}, b'{"a":[1.5,"\xc3\xa9"],"b":1}'),
        ({"a": [1.5, "é"], "b": 1}, b'{"a":[1.5,"\xc3\xa9"],"b":1}'),
        ({"z": {"y": None, "x": True}, "a": False}, b'{"a":false,"z":{"x":true,"y":null}}'),
        # Code-point order: U+FF5E sorts before U+1F600 although its UTF-16
        # unit is larger than the first surrogate of U+1F600.
        ({"\U0001F600": 1, "\uff5e": 2, "Z": 3, "a": 4},
         '{"Z":3,"a":4,"～":2,"😀":1}'.encode()),
        # Ordered by the keys' code points, not by their escaped forms.
        ({"a#": 1, "a\"": 2, "a!": 3, "a\x01": 4}, b'{"a\\u0001":4,"a!":3,"a\\"":2,"a#":1}'),
        (2**64, b"18446744073709551616"),
        (-(10**40), b"-" + b"1" + b"0" * 40),
        (-5, b"-5"),
        ([1.0, 0.5, -0.0, 123.25, 1e16, 1e-05, 2.5e-07, 0.0001], b"[1.0,0.5,-0.0,123.25,1e+16,1e-05,2.5e-07,0.0001]"),
        ("q\"b\\\b\f\n\r\t\x00\x1f\x7f", b'"q\\"b\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\x7f"'),
        ((1, "x"), b'[1,"x"]'),
        ({}, b"{}"),
        ([], b"[]"),
    ],
)
def test_canonical_json_bytes(value, expected):
    assert ft.canonical_json_bytes(value) == expected


def test_canonical_json_integers_of_any_length():
    big = 7**6000  # more digits than the runtime's default int-to-text limit
    out = ft.canonical_json_bytes([big, -big])
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        expected = f"[{big},{-big}]".encode()
    finally:
        sys.set_int_max_str_digits(limit)
    assert out == expected


@pytest.mark.parametrize("bad", [math.nan, [1, math.inf], {"a": {"b": -math.inf}}])
def test_canonical_json_refuses_non_finite(bad):
    with pytest.raises(ValueError):
        ft.canonical_json_bytes(bad)


@pytest.mark.parametrize("bad, kind", [({1: "x"}, TypeError), ({"a": object()}, TypeError), ("\ud800", ValueError)])
def test_canonical_json_refuses_what_json_cannot_hold(bad, kind):
    with pytest.raises(kind):
        ft.canonical_json_bytes(bad)


def test_canonical_json_cycle_is_an_error_not_a_crash():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        ft.canonical_json_bytes(loop)


# --- file_sha256 ------------------------------------------------------------

@pytest.mark.parametrize("size", [0, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 12345])
def test_file_sha256(tmp_path, size):
    data = os.urandom(size)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    assert ft.file_sha256(path) == hashlib.sha256(data).hexdigest()
    assert ft.file_sha256(str(path)) == hashlib.sha256(data).hexdigest()


def test_file_sha256_missing_file(tmp_path):
    missing = tmp_path / "missing.bin"
    with pytest.raises(FileNotFoundError) as info:
        ft.file_sha256(missing)
    assert info.value.errno == errno.ENOENT
    assert info.value.filename == missing


def test_file_sha256_of_a_folder_is_an_os_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        ft.file_sha256(tmp_path)


# --- replace_file -----------------------------------------------------------

class FlakyRename:
    """Refuses the first `failures` renames with a permission failure."""

    def __init__(self, failures, error=PermissionError):
        self.failures = failures
        self.error = error
        self.calls = 0

    def __call__(self, source, destination):
        self.calls += 1
        if self.calls <= self.failures:
            raise self.error(errno.EACCES, f"refused {self.calls}", str(destination))
        os.replace(source, destination)


@pytest.fixture
def pauses(monkeypatch):
    taken = []
    monkeypatch.setattr(ft, "_sleep", taken.append)
    return taken


@pytest.mark.parametrize("failures, attempts, moved, renames", [(0, 5, True, 1), (4, 5, True, 5), (5, 5, False, 5), (2, 1, False, 1)])
def test_replace_file_retries_permission_failures(tmp_path, monkeypatch, pauses, failures, attempts, moved, renames):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_text("new")
    dst.write_text("old")
    rename = FlakyRename(failures)
    monkeypatch.setattr(ft, "_rename", rename)
    if moved:
        ft.replace_file(src, dst, attempts=attempts, pause=0.25)
        assert dst.read_text() == "new" and not src.exists()
    else:
        with pytest.raises(PermissionError) as info:
            ft.replace_file(src, dst, attempts=attempts, pause=0.25)
        assert info.value.strerror == f"refused {renames}"  # the last failure passes on
        assert dst.read_text() == "old"
    assert rename.calls == renames
    assert pauses == [0.25] * (renames - 1)


def test_replace_file_default_rename(tmp_path, pauses):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"x")
    dst.write_bytes(b"y")
    ft.replace_file(str(src), dst)
    assert dst.read_bytes() == b"x" and not src.exists()
    with pytest.raises(FileNotFoundError) as info:
        ft.replace_file(src, dst)
    assert info.value.filename == src and info.value.filename2 == dst
    assert pauses == []


def test_replace_file_other_failure_is_not_retried(tmp_path, monkeypatch, pauses):
    rename = FlakyRename(3, error=FileNotFoundError)
    monkeypatch.setattr(ft, "_rename", rename)
    with pytest.raises(FileNotFoundError):
        ft.replace_file(tmp_path / "a", tmp_path / "b")
    assert rename.calls == 1 and pauses == []


# --- atomic_write -----------------------------------------------------------

def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


def test_atomic_write_creates_and_replaces(tmp_path):
    target = tmp_path / "settings.json"
    with ft.atomic_write(target) as stream:
        stream.write(b"first")
        # The target appears only when the scope ends.
        assert not target.exists()
        temp = leftovers(tmp_path)
        assert len(temp) == 1 and temp[0].startswith(".settings.json.")
        assert (os.stat(tmp_path / temp[0]).st_mode & 0o777) == 0o600
    assert target.read_bytes() == b"first"
    with ft.atomic_write(str(target), fsync=True) as stream:
        stream.write(b"second")
    assert target.read_bytes() == b"second"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("fsync, close_in_scope, synced", [(False, False, 0), (True, False, 1), (True, True, 1)])
def test_atomic_write_syncs_only_when_asked(tmp_path, monkeypatch, fsync, close_in_scope, synced):
    calls = []

    def spy(fd, path):
        # The data is complete in the temporary file when it is synced.
        with open(path, "rb") as temp:
            calls.append((temp.read(), path))
        real_fsync(fd, path)

    real_fsync = ft._fsync
    monkeypatch.setattr(ft, "_fsync", spy)
    target = tmp_path / "t.bin"
    with ft.atomic_write(target, fsync=fsync) as stream:
        stream.write(b"data")
        if close_in_scope:
            stream.close()
    assert target.read_bytes() == b"data"
    assert len(calls) == synced
    if synced:
        [(content, path)] = calls
        assert content == b"data" and os.path.dirname(path) == str(tmp_path) and path.endswith(".tmp")


def test_atomic_write_prefix_suffix(tmp_path):
    target = tmp_path / "t.txt"
    with ft.atomic_write(target, prefix="pre-", suffix=".part") as stream:
        names = [p.name for p in tmp_path.iterdir()]
        assert len(names) == 1 and names[0].startswith("pre-") and names[0].endswith(".part")
        stream.write(b"x")
    assert [p.name for p in tmp_path.iterdir()] == ["t.txt"]


def test_atomic_write_text_mode_writes_platform_line_end(tmp_path):
    target = tmp_path / "t.txt"
    with ft.atomic_write(target, "w", encoding="utf-8") as stream:
        stream.write("a\nż\n")
    assert target.read_bytes() == ("a" + os.linesep + "ż" + os.linesep).encode()


class Boom(Exception):
    pass


@pytest.mark.parametrize("error", [Boom("inside"), KeyboardInterrupt()])
def test_atomic_write_failure_in_scope_leaves_target(tmp_path, error):
    target = tmp_path / "data.bin"
    target.write_bytes(b"old")
    with pytest.raises(type(error)) as info:
        with ft.atomic_write(target) as stream:
            stream.write(b"half of the new")
            raise error
    assert info.value is error
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_atomic_write_removal_failure_does_not_hide_the_callers_failure(tmp_path):
    target = tmp_path / "data.bin"
    with pytest.raises(Boom, match="mine"):
        with ft.atomic_write(target) as stream:
            stream.write(b"new")
            [temp] = leftovers(tmp_path)
            os.unlink(tmp_path / temp)
            (tmp_path / temp).mkdir()  # removing it now fails (EISDIR)
            raise Boom("mine")
    assert not target.exists()


def test_atomic_write_failed_replace_removes_temp(tmp_path, monkeypatch):
    target = tmp_path / "data.bin"
    target.write_bytes(b"old")
    monkeypatch.setattr(ft, "_sleep", lambda s: None)
    monkeypatch.setattr(ft, "_rename", FlakyRename(99))
    with pytest.raises(PermissionError):
        with ft.atomic_write(target) as stream:
            stream.write(b"new")
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_atomic_write_missing_folder_fails_on_entry(tmp_path):
    writer = ft.atomic_write(tmp_path / "nope" / "x.json")
    with pytest.raises(FileNotFoundError):
        writer.__enter__()


def test_atomic_write_stream_refused_after_taking_the_descriptor(tmp_path, monkeypatch):
    # io.open closes the descriptor itself when its text layer refuses the
    # encoding; by then the number may be another file's (here at once), and
    # that file must stay open.
    real_open = io.open
    other = {}

    def open_then_reuse(fd, *args, **kwargs):
        try:
            return real_open(fd, *args, **kwargs)
        except LookupError:
            spare = os.open(os.devnull, os.O_RDONLY)
            if spare != fd:
                os.dup2(spare, fd)
                os.close(spare)
            other["fd"] = fd
            raise

    monkeypatch.setattr(io, "open", open_then_reuse)
    with pytest.raises(LookupError):
        with ft.atomic_write(tmp_path / "t.txt", "w", encoding="no-such-codec"):
            pass
    try:
        assert os.path.samestat(os.fstat(other["fd"]), os.stat(os.devnull))
    finally:
        os.close(other["fd"])
    assert leftovers(tmp_path) == []


def test_atomic_write_bad_mode():
    with pytest.raises(ValueError):
        ft.atomic_write("x", "r")


def test_atomic_write_killed_mid_write_leaves_old_or_new(tmp_path):
    target = tmp_path / "big.bin"
    old = b"o" * (4 << 20)
    target.write_bytes(old)
    script = textwrap.dedent(
        f"""
        import sys, time
        from kelvane.account_access.file_tools import atomic_write
        with atomic_write({str(target)!r}) as s:
            for i in range(64):
                s.write(b"n" * 65536)
                s.flush()
                if i == 8:
                    print("writing", flush=True)
                time.sleep(0.02)
        print("done", flush=True)
        time.sleep(30)
        """
    )
    for kill_after in ("writing", "done"):
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=subprocess_env())
        try:
            while proc.stdout.readline().decode().strip() != kill_after:
                pass
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.wait(10)
        content = target.read_bytes()
        if kill_after == "writing":
            assert content == old
        else:
            assert content == b"n" * (64 * 65536)



# How the stream of a failed write closes.
CLOSES = {
    # Its close is Python code.
    "close run": """
    def close(self):
        pause()
""",
    # Its close fails too; that failure is let go, and with it the error's
    # own Python code.
    "failed close let go": """
    def close(self):
        raise Failed(errno.EIO, "Input/output error")
class Failed(OSError):
    def __del__(self):
        pause()
""",
}


@pytest.mark.parametrize("close", CLOSES)
def test_a_daemon_thread_ended_while_a_failed_write_is_cleaned_up_parks(close):
    # A write that fails as it is flushed (a settings save on the sign-in
    # worker) closes its stream and removes the temporary file once the
    # failure is caught: a thread ended at interpreter exit in there parks (see
    # support.exit_probe).
    ended = ended_inside("""
import errno, io
from kelvane.account_access import file_tools as ft
class Stream:
    closed = False
    def write(self, data):
        return len(data)
    def flush(self):
        raise OSError(errno.ENOSPC, "No space left on device")
""" + CLOSES[close] + """
io.open = lambda *args, **kwargs: Stream()
def save(path):
    with ft.atomic_write(path, fsync=True) as stream:
        stream.write(b"settings")
""", "save(os.path.join(os.environ['HOME'], 'data.bin'))")
    assert ended.parked, ended
