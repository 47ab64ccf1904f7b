import errno
import hashlib
import io
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import textwrap
import threading
import traceback
from pathlib import Path

import pytest
import zstandard

from conftest import subprocess_env
from kelvane import settings
from kelvane.launcher_core import archive_install as ai
from support import archives as A
from support.exit_probe import ended_inside
from support.threads import on_a_thread

FILES = A.SAMPLE_FILES


@pytest.fixture
def apps(private_folders):
    return private_folders["KELVANE_DATA_DIR"] / "app"


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "download.tar.zst"
    return path, A.app_archive(path, FILES)


def entries(apps):
    """The apps folder's entries, less the lock file that every install takes."""
    return sorted(n for n in os.listdir(apps) if n != ".install.lock")


def no_progress(done, total):
    pass


def install(path, sha):
    return ai.install(path, sha, no_progress)


# --- module definitions ------------------------------------------------------

def test_definitions_and_data_dir_at_call_time(monkeypatch, tmp_path):
    assert ai.MANIFEST_NAME == "manifest.json"
    assert ai.SHA256_HEX.fullmatch("0" * 64) and not ai.SHA256_HEX.fullmatch("A" * 64)
    assert issubclass(ai.InstallError, Exception) and not issubclass(ai.InstallError, OSError)
    monkeypatch.setattr(settings, "user_data_dir", lambda: tmp_path / "elsewhere")
    assert ai.data_dir() == tmp_path / "elsewhere"
    assert ai.apps_dir() == tmp_path / "elsewhere" / "app"
    assert not (tmp_path / "elsewhere").exists()


# --- loads / dumps -------------------------------------------------------------

GOOD = {"version": "1", "platform": "p", "min_launcher": 3, "files": {}}


@pytest.mark.parametrize("text", [
    b"[]",
    b'{"platform": "p", "min_launcher": 3, "files": {}, "version": "1"}'.replace(b'"platform": "p", ', b""),
    b'{"version": "1", "platform": "p", "min_launcher": true, "files": {}}',
    b'{"version": "1", "platform": "p", "min_launcher": 3.0, "files": {}}',
    b'{"version": "1", "platform": "p", "min_launcher": 3e0, "files": {}}',
    b'{"version": "1", "platform": "p", "min_launcher": "3", "files": {}}',
    b'{"version": null, "platform": "p", "min_launcher": 3, "files": {}}',
    b'{"version": "1", "platform": "p", "min_launcher": 3, "files": []}',
    b'{"version": "1", "platform": "p", "min_launcher": 3, "files": {"lib/a": 5}}',
])
def test_loads_refuses_wrong_fields(text):
    with pytest.raises(ai.InstallError, match=r"^Invalid manifest: wrong fields or types$"):
        ai.loads(text)


@pytest.mark.parametrize("text", [
    b"{", b"\xff{}", b'{"version": NaN}', b"[" * 100000,
    b'{"version": "1", "platform": "p", "min_launcher": 3, "files": {}, "x": -1e400}',
])
def test_loads_reports_the_reader_error_with_cause(text):
    with pytest.raises(ai.InstallError, match=r"^Invalid manifest: .") as caught:
        ai.loads(text)
    assert isinstance(caught.value.__cause__, ValueError)
    assert caught.value.args == (str(caught.value),)


def test_the_cause_of_an_install_error_keeps_every_frame_it_went_through():
    """The cause is shown as it was caught, down from the call our code made
    (json's own loads()), not only from the innermost Python code that
    handled it: the log of a failed install needs where it failed."""
    with pytest.raises(ai.InstallError) as caught:
        ai.loads(b"{")
    frames = traceback.extract_tb(caught.value.__cause__.__traceback__)
    assert [(Path(f.filename).parent.name, f.name) for f in frames][:1] == [("json", "loads")]


def test_loads_keeps_members_and_their_order():
    text = b'{"zeta": [1, {"b": null}], "files": {"lib/b": "x", "lib/a": "symlink"}, "version": "v",' \
           b' "platform": "p", "min_launcher": 123456789012345678901234567890}'
    m = ai.loads(text)
    assert list(m) == ["zeta", "files", "version", "platform", "min_launcher"]
    assert list(m["files"]) == ["lib/b", "lib/a"]
    assert ai.loads(ai.dumps(m)) == m


def test_dumps_canonical_form():
    m = {"version": "1.0", "platform": "win", "min_launcher": 2, "files": {"lib/a.py": "ab" * 32}}
    assert ai.dumps(m) == (
        b'{\n "files": {\n  "lib/a.py": "' + b"ab" * 32 + b'"\n },\n "min_launcher": 2,\n'
        b' "platform": "win",\n "version": "1.0"\n}')
    odd = {"version": "\u00e9\U0001F600\x7f\"\\\n\t\x01", "files": {}, "extra": [1, [], {}, 1.5, None, True],
           "Zz": -(10**30), "min_launcher": 1, "platform": ""}
    assert ai.dumps(odd) == (
        b'{\n "Zz": -1000000000000000000000000000000,\n "extra": [\n  1,\n  [],\n  {},\n  1.5,\n  null,\n'
        b'  true\n ],\n "files": {},\n "min_launcher": 1,\n "platform": "",\n'
        b' "version": "\\u00e9\\ud83d\\ude00\\u007f\\"\\\\\\n\\t\\u0001"\n}')
    # Keys sort by code point, not by their escaped form.
    assert ai.dumps({"#": 1, '"': 2, "\x01": 3}) == b'{\n "\\u0001": 3,\n "\\"": 2,\n "#": 1\n}'
    assert ai.loads(ai.dumps(odd | {"version": "x"})) == odd | {"version": "x"}


# --- hash_app_files / manifest_problems --------------------------------------

def test_hash_app_files_walk(tmp_path):
    assert ai.hash_app_files(tmp_path) == {}
    lib = tmp_path / "lib"
    (lib / "pkg" / "empty").mkdir(parents=True)
    (lib / "pkg" / "b.py").write_bytes(b"b")
    (lib / "a.py").write_bytes(b"a")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret").write_bytes(b"s")
    (lib / "linked_dir").symlink_to(tmp_path / "outside")
    (lib / "broken").symlink_to(tmp_path / "missing")
    (lib / "pkg" / "\udcff-raw").write_bytes(b"r")  # a name that is not UTF-8
    (tmp_path / "manifest.json").write_bytes(b"{}")
    result = ai.hash_app_files(tmp_path)
    assert list(result.items()) == [
        ("lib/a.py", hashlib.sha256(b"a").hexdigest()),
        ("lib/broken", "symlink"),
        ("lib/linked_dir", "symlink"),
        ("lib/pkg/b.py", hashlib.sha256(b"b").hexdigest()),
        ("lib/pkg/\udcff-raw", hashlib.sha256(b"r").hexdigest()),
    ]
    m = ai.build_manifest(tmp_path, "9", "plat", 7)
    assert m == {"version": "9", "platform": "plat", "min_launcher": 7, "files": result}


def test_hash_app_files_refuses_what_is_not_a_regular_file(tmp_path):
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "a.py").write_bytes(b"a")
    os.mkfifo(tmp_path / "lib" / "pipe")
    with pytest.raises(ai.InstallError, match="^Not a regular file: lib/pipe$"):
        ai.hash_app_files(tmp_path)


def test_manifest_problems_runs_in_order(tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "a").write_bytes(b"changed")
    (lib / "c").write_bytes(b"c")
    (lib / "f").write_bytes(b"f")
    m = ai.loads(json.dumps({"version": "1", "platform": "p", "min_launcher": 1, "files": {
        "lib/a": A.sha256(b"a"), "lib/b": A.sha256(b"b"), "lib/f": "symlink", "other/x": A.sha256(b"x")}}))
    assert ai.manifest_problems(tmp_path, m) == [
        "missing: lib/b", "missing: other/x", "changed: lib/a", "changed: lib/f", "extra: lib/c"]
    assert ai.manifest_problems(tmp_path / "nothing", m)[:2] == ["missing: lib/a", "missing: lib/b"]


# --- read_archive_manifest ---------------------------------------------------

DAMAGED = "^Archive is damaged: manifest.json is not the first member$"


@pytest.mark.parametrize("members, fmt", [
    ([A.directory("lib"), A.manifest_member(A.manifest({}))], tarfile.PAX_FORMAT),
    ([], tarfile.PAX_FORMAT),
    ([A.file("x/manifest.json", b"{}")], tarfile.USTAR_FORMAT),
    ([A.symlink("manifest.json", "lib/m")], tarfile.GNU_FORMAT),
    ([A.hardlink("manifest.json", "lib/m")], tarfile.GNU_FORMAT),
    ([A.directory("manifest.json")], tarfile.GNU_FORMAT),
])
def test_manifest_not_first(tmp_path, members, fmt):
    path = tmp_path / "a.tar.zst"
    A.write_archive(path, members, fmt=fmt)
    with pytest.raises(ai.InstallError, match=DAMAGED):
        ai.read_archive_manifest(path)


@pytest.mark.parametrize("content", [
    b"",
    b"plain bytes, not compressed",
    A.tar_bytes([A.manifest_member(A.manifest({}))]),
    A.compress(b"Zstandard, but no tar inside" * 40),
    A.compress(A.tar_bytes([A.manifest_member(A.manifest({"lib/a": b"x" * 5000}))]))[:60],
])
def test_unreadable_archives(tmp_path, content):
    path = tmp_path / "a.tar.zst"
    path.write_bytes(content)
    with pytest.raises(ai.InstallError, match="^Cannot read archive: .") as caught:
        ai.read_archive_manifest(path)
    assert isinstance(caught.value.__cause__, ai.TarError)


def test_read_archive_manifest_errors_pass_or_convert(tmp_path):
    with pytest.raises(FileNotFoundError):
        ai.read_archive_manifest(tmp_path / "missing.tar.zst")
    path = tmp_path / "a.tar.zst"
    A.write_archive(path, [A.manifest_member(b'{"version": ')])
    with pytest.raises(ai.InstallError, match="^Invalid manifest: Expecting value"):
        ai.read_archive_manifest(path)
    A.write_archive(path, [A.manifest_member(A.manifest({}, version="\u00e9"))])
    assert ai.read_archive_manifest(path)["version"] == "\u00e9"
    with ai.TarReader(path) as tf:
        assert ai.read_manifest_member(tf)["files"] == {}
        with pytest.raises(ai.InstallError, match=DAMAGED):  # no second manifest
            ai.read_manifest_member(tf)
    with pytest.raises(ValueError):
        ai.read_manifest_member(tf)


def test_manifest_member_size_is_capped(tmp_path):
    path = tmp_path / "a.tar.zst"
    huge = json.dumps(A.manifest({})).encode()[:-1] + b', "pad": "' + b"x" * (17 << 20) + b'"}'
    sha = A.write_archive(path, [A.manifest_member(huge)])
    with pytest.raises(ai.InstallError, match="^Invalid manifest: manifest.json is larger than 16 MiB$"):
        ai.read_archive_manifest(path)
    with pytest.raises(ai.InstallError, match="larger than"):
        install(path, sha)


# --- install -----------------------------------------------------------------

def test_install_reports_progress_and_writes_the_version(tmp_path, apps):
    path = tmp_path / "a.tar.zst"
    files = {"lib/a": b"A", "lib/p/b": b"B", "lib/p/c": b"C"}
    members = [A.manifest_member(A.manifest(files)), A.directory("lib/"), A.file("lib/a", b"A"),
               A.directory("lib/p"), A.file("lib/p/b", b"B"), A.file("lib/p/c", b"C")]
    sha = A.write_archive(path, members)
    calls = []
    folder = ai.install(path, sha, lambda done, total: calls.append((done, total, threading.get_ident())))
    assert calls == [(1, 3, threading.get_ident()), (2, 3, threading.get_ident()), (3, 3, threading.get_ident())]
    assert folder == apps / sha and isinstance(folder, Path)
    assert entries(apps) == [sha, sha + ".tar.zst"]
    assert (folder / "manifest.json").read_bytes() == ai.dumps(A.manifest(files))
    assert (apps / (sha + ".tar.zst")).read_bytes() == path.read_bytes()
    assert path.exists()
    assert ai.verified_app(sha) == folder


@pytest.mark.parametrize("key", ["A" * 64, "a" * 64 + "\n", "a" * 63, "", b"a" * 64])
def test_invalid_checksum_touches_nothing(sample, apps, key):
    with pytest.raises(ai.InstallError, match="^Invalid archive checksum$"):
        install(sample[0], key)
    assert not apps.parent.exists()


def test_checksum_mismatch_writes_nothing(sample, apps):
    with pytest.raises(ai.InstallError, match="^Downloaded archive does not match its checksum$"):
        install(sample[0], "0" * 64)
    assert not apps.parent.exists()
    with pytest.raises(FileNotFoundError):
        install(sample[0].with_name("missing"), "0" * 64)


def _manifest_plus(*members, files=None):
    files = files or {"lib/a": b"a"}
    return [A.manifest_member(A.manifest(files)), A.directory("lib"), A.file("lib/a", b"a"), *members]


FORBIDDEN = "^Archive contains a forbidden entry: "
UNEXPECTED = "^Archive contains an unexpected path: "
UNPACK = "^Cannot unpack archive: ."


# Each archive is refused with the given text; nothing is left behind.
CRAFTED = {
    "parent": (_manifest_plus(A.file("../x", b"evil")), UNEXPECTED + r"\.\./x$"),
    "parent inside lib": (_manifest_plus(A.file("lib/../../x", b"evil")), UNPACK),
    "outside lib via ..": (_manifest_plus(A.file("lib/../x", b"evil")), UNPACK),
    # The reader's text names a member that is not UTF-8: still InstallError.
    "escape with a name not UTF-8": (_manifest_plus(A.file("lib/\udcff/../../x", b"evil")), UNPACK + r".*\\udcff"),
    "absolute": (_manifest_plus(A.file("/tmp/kelvane-evil", b"evil")), UNEXPECTED + "/tmp/kelvane-evil$"),
    "symlink in lib": (_manifest_plus(A.symlink("lib/s", "/etc")), FORBIDDEN + "lib/s$"),
    "symlink outside lib": (_manifest_plus(A.symlink("x", "/etc")), FORBIDDEN + "x$"),
    "hard link": (_manifest_plus(A.hardlink("lib/h", "lib/a")), FORBIDDEN + "lib/h$"),
    "fifo": (_manifest_plus(A.fifo("lib/f")), FORBIDDEN + "lib/f$"),
    "device": (_manifest_plus(A.char_device("lib/null")), FORBIDDEN + "lib/null$"),
    "libs": (_manifest_plus(A.file("libs/a", b"x")), UNEXPECTED + "libs/a$"),
    "dot lib": (_manifest_plus(A.file("./lib/a", b"x")), UNEXPECTED + r"\./lib/a$"),
    # Listed, so that the file reaches the disk and meets what is in its way.
    "file over folder": (_manifest_plus(A.directory("lib/d"), A.file("lib/d", b"x"),
                                        files={"lib/a": b"a", "lib/d": b"x"}), UNPACK + ".*Is a directory"),
    "folder over file": (_manifest_plus(A.directory("lib/a")), UNPACK + ".*File exists"),
    "file under file": (_manifest_plus(A.file("lib/a/b", b"x"), files={"lib/a": b"a", "lib/a/b": b"x"}),
                        UNPACK + ".*Not a directory"),
    "link then through it": (_manifest_plus(A.symlink("lib/d", "/tmp"), A.file("lib/d/x", b"x")),
                             FORBIDDEN + "lib/d$"),
    "symlink manifest later": (_manifest_plus(A.symlink("manifest.json", "/etc/passwd")), None),
    "extra file": (_manifest_plus(A.file("lib/zz", b"z")),
                   r"^Archive content does not match its manifest \(extra: lib/zz\)$"),
    "extra file named not UTF-8": (_manifest_plus(A.file("lib/\udcff", b"z")),
                                   "^Archive content does not match its manifest \\(extra: lib/\udcff\\)$"),
    "missing file named by a lone surrogate": (_manifest_plus(files={"lib/a": b"a", "lib/\ud800": b"b"}),
                                               "^Archive content does not match its manifest "
                                               "\\(missing: lib/\ud800\\)$"),
    "missing file": (_manifest_plus(files={"lib/a": b"a", "lib/b": b"b"}),
                     r"^Archive content does not match its manifest \(missing: lib/b\)$"),
    "changed file": (_manifest_plus(files={"lib/a": b"other"}),
                     r"^Archive content does not match its manifest \(changed: lib/a\)$"),
    "symlink listed": (_manifest_plus(files={"lib/a": b"a"}) + [A.symlink("lib/l", "a")], FORBIDDEN + "lib/l$"),
}


@pytest.mark.parametrize("name", CRAFTED)
def test_crafted_archives_are_refused(tmp_path, apps, name):
    members, expected = CRAFTED[name]
    path = tmp_path / "crafted.tar.zst"
    sha = A.write_archive(path, members, fmt=tarfile.GNU_FORMAT)
    if expected is None:  # a later member named manifest.json is skipped, whatever it is
        install(path, sha)
        assert (apps / sha / "manifest.json").is_file()
        return
    with pytest.raises(ai.InstallError, match=expected) as caught:
        install(path, sha)
    if expected.startswith(UNPACK):
        assert isinstance(caught.value.__cause__, (ai.TarError, OSError))
    assert entries(apps) == []
    assert not Path("/tmp/kelvane-evil").exists() and not (tmp_path / "x").exists()
    assert not (apps.parent / "x").exists()


def _stream_cases():
    good = A.tar_bytes(A.app_members({"lib/a": b"a" * 100000}))
    whole = A.compress(good)
    return {
        "plain tar": good,
        "cut zstd stream": whole[: len(whole) - 8],
        "cut in the tar padding": A.compress(good)[:-3],
        "trailing garbage": whole + b"garbage after the archive",
        "second frame of garbage": whole + A.compress(b"x")[:6],
        "zero bytes": b"",
        "gzip inside zstd": A.compress(__import__("gzip").compress(good)),
        "damaged block": whole[:40] + bytes([whole[40] ^ 0xFF]) + whole[41:],
        # A frame that asks for a 256 MiB window: refused before any memory is taken.
        "window above 2^27": _wide_window(good),
    }


def _wide_window(data: bytes) -> bytes:
    params = zstandard.ZstdCompressionParameters.from_level(3, window_log=28)
    out = io.BytesIO()
    with zstandard.ZstdCompressor(compression_params=params).stream_writer(out, closefd=False) as writer:
        writer.write(data)
    return out.getvalue()


@pytest.mark.parametrize("name", list(_stream_cases()))
def test_damaged_streams_are_refused(tmp_path, apps, name):
    path = tmp_path / "a.tar.zst"
    sha = A.write_bytes(path, _stream_cases()[name])
    with pytest.raises(ai.InstallError, match=UNPACK) as caught:
        install(path, sha)
    assert isinstance(caught.value.__cause__, ai.TarError)
    assert entries(apps) == []


def test_concatenated_frames_and_path_with_dotdot_inside_lib(tmp_path, apps):
    files = {"lib/a": b"a", "lib/b": b"b"}
    raw = A.tar_bytes([A.manifest_member(A.manifest(files)), A.file("lib/x/../a", b"a"), A.file("lib/./b", b"b")])
    path = tmp_path / "a.tar.zst"
    sha = A.write_bytes(path, A.compress(raw[:700]) + A.compress(raw[700:]))
    folder = install(path, sha)
    assert ai.hash_app_files(folder) == {k: A.sha256(v) for k, v in files.items()}


def test_unlisted_file_is_refused_before_it_is_written(tmp_path, apps):
    # A hostile archive could make an unlisted member as large as it likes.
    path = tmp_path / "a.tar.zst"
    sha = A.app_archive(path, {"lib/a": b"a"}, extra=[A.file("lib/zz", bytes(32 << 20))])
    assert path.stat().st_size < 8192
    calls = []
    with pytest.raises(ai.InstallError, match=r"\(extra: lib/zz\)$"):
        ai.install(path, sha, lambda d, t: calls.append((d, t)))
    assert calls == [(1, 1)]  # progress comes after a file is written: lib/zz never was


@pytest.mark.parametrize("mode, expected", [
    (0o644, 0o644), (0o755, 0o755), (0o4777, 0o755), (0o2775, 0o755), (0o1666, 0o644),
    (0o444, 0o644), (0o000, 0o600), (0o077, 0o644), (0o711, 0o711), (0o100, 0o700),
])
def test_data_policy_permission_bits(tmp_path, apps, mode, expected):
    path = tmp_path / "a.tar.zst"
    members = [A.manifest_member(A.manifest({"lib/f": b"f", "lib/p/g": b"g"})), A.directory("lib", mode=0o777),
               A.file("lib/f", b"f", mode=mode), A.file("lib/p/g", b"g", mode=mode)]
    sha = A.write_archive(path, members)
    # With no umask to narrow them, folders get the cap of the files.
    umask = os.umask(0)
    try:
        folder = install(path, sha)
    finally:
        os.umask(umask)
    assert stat.S_IMODE((folder / "lib" / "f").stat().st_mode) == expected
    assert stat.S_IMODE((folder / "manifest.json").stat().st_mode) == 0o644
    for made in (folder, folder / "lib", folder / "lib" / "p"):  # version, member, parent of a member
        assert stat.S_IMODE(made.stat().st_mode) == 0o755


def test_progress_failures(sample, apps):
    path, sha = sample

    def broken(done, total):
        raise RuntimeError("callback broke")

    with pytest.raises(RuntimeError, match="callback broke"):
        ai.install(path, sha, broken)
    assert entries(apps) == []

    def interrupted(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ai.install(path, sha, interrupted)
    assert entries(apps) == []

    def disk_full(done, total):
        raise OSError(errno.ENOSPC, "No space left on device")

    with pytest.raises(ai.InstallError, match=r"^Cannot unpack archive: \[Errno 28\]") as caught:
        ai.install(path, sha, disk_full)
    assert isinstance(caught.value.__cause__, OSError)
    assert entries(apps) == []


INSTALLER = """
import sys
from kelvane.launcher_core import archive_install as ai
sys.stdin.readline()  # all start together
for _ in range(3):
    ai.install(sys.argv[1], sys.argv[2], lambda done, total: None)
"""


def test_installs_of_one_key_in_threads_and_processes_take_turns(tmp_path, apps):
    files = {f"lib/p{i % 5}/m{i}.py": os.urandom(4096) for i in range(200)}
    path = tmp_path / "a.tar.zst"
    sha = A.app_archive(path, files)
    children = [subprocess.Popen([sys.executable, "-c", INSTALLER, str(path), sha], env=subprocess_env(),
                                 stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    failures = []
    start = threading.Event()

    def installer():
        start.wait()
        try:
            for _ in range(3):
                assert install(path, sha) == apps / sha
        except BaseException as e:
            failures.append(e)

    threads = [threading.Thread(target=installer) for _ in range(3)]
    for t in threads:
        t.start()
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    start.set()
    for t in threads:
        t.join(120)
    outcomes = [(child.wait(timeout=120), child.communicate()[1]) for child in children]
    assert failures == [] and [code for code, _ in outcomes] == [0, 0], (failures, outcomes)
    assert ai.verified_app(sha) == apps / sha
    # No staging leftovers; the lock file is not a version's and stays.
    assert sorted(os.listdir(apps)) == sorted([sha, sha + ".tar.zst", ".install.lock"])
    ai.remove_other_apps(apps / sha)
    assert (apps / ".install.lock").exists()


def test_leftover_staging_folder_is_replaced(sample, apps):
    path, sha = sample
    staging = apps / (".tmp-" + sha)
    (staging / "lib" / "deep").mkdir(parents=True)
    (staging / "lib" / "deep" / "junk").write_bytes(b"junk")
    (staging / "lib" / "link").symlink_to(path.parent)  # must not be followed while deleting
    install(path, sha)
    assert not staging.exists() and path.exists()
    assert ai.verified_app(sha) == apps / sha


def test_install_removes_the_folders_its_key_left_aside(sample, apps, tmp_path):
    path, sha = sample
    other = "b" * 64
    outside = tmp_path / "outside"
    outside.mkdir()
    for name in (aside(sha), aside(sha, "12345678"), aside(other)):
        (apps / name / "lib" / "deep").mkdir(parents=True)
        (apps / name / "lib" / "deep" / "junk").write_bytes(b"junk")
        (apps / name / "lib" / "out").symlink_to(outside)  # must not be followed while deleting
    (outside / "keep-me").write_bytes(b"k")
    assert install(path, sha) == apps / sha
    # Another key's leftovers are the sweep's.
    assert entries(apps) == sorted([sha, sha + ".tar.zst", aside(other)])
    assert os.listdir(outside) == ["keep-me"]
    assert ai.verified_app(sha) == apps / sha


def test_reinstall_replaces_folder_and_kept_archive(sample, apps):
    path, sha = sample
    folder = install(path, sha)
    (folder / ".ready").write_bytes(b"")
    kept = apps / (sha + ".tar.zst")
    kept_inode = kept.stat().st_ino
    assert install(path, sha) == folder
    assert not (folder / ".ready").exists()
    assert kept.stat().st_ino != kept_inode and kept.read_bytes() == path.read_bytes()
    assert entries(apps) == [sha, sha + ".tar.zst"]


@pytest.mark.parametrize("as_path", [Path, str, os.fsencode], ids=["Path", "str", "bytes"])
def test_install_from_the_kept_archive_copies_nothing(sample, apps, as_path):
    path, sha = sample
    install(path, sha)
    kept = apps / (sha + ".tar.zst")
    before = kept.stat()
    assert install(as_path(kept), sha) == apps / sha
    after = kept.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_install_from_the_part_file_keeps_it(apps):
    apps.mkdir(parents=True)
    part = apps / "download.part"
    sha = A.app_archive(part, FILES)
    final = apps / (sha + ".tar.zst.part")
    part.rename(final)
    install(final, sha)
    assert final.exists() and (apps / (sha + ".tar.zst")).read_bytes() == final.read_bytes()


def unmark(path, *options):
    return subprocess.run(["chattr", *options, "-i", str(path)], capture_output=True)


@pytest.fixture
def immutable(apps):
    """Marks files immutable (chattr +i) so that deleting them fails, even for root. The flag is lifted
    afterwards from the whole apps folder: an install may have moved a marked file elsewhere in it."""
    marked = []

    def mark(path):
        if not shutil.which("chattr"):
            pytest.skip("chattr is not available")
        result = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
        if result.returncode != 0:
            pytest.skip("this file system or user cannot set the immutable flag")
        marked.append(path)

    yield mark
    if marked:
        unmark(apps, "-R")


def test_half_failed_deletion_of_the_old_version_keeps_it_installable(sample, apps, immutable):
    path, sha = sample
    folder = install(path, sha)
    stuck = folder / "lib" / "kelvane_app" / "stuck.pyc"
    stuck.write_bytes(b"cannot be deleted")
    immutable(stuck)
    assert ai.verified_app(sha) is None  # an extra file
    assert install(path, sha) == folder
    assert ai.verified_app(sha) == folder
    leftovers = [n for n in entries(apps) if n not in (sha, sha + ".tar.zst")]
    assert len(leftovers) == 1 and leftovers[0].startswith(".tmp-" + sha)
    # The old version's folder, moved aside, stays only while it cannot be deleted: the next install of the
    # key takes it away.
    assert unmark(apps / leftovers[0] / "lib" / "kelvane_app" / "stuck.pyc").returncode == 0
    assert install(path, sha) == folder
    assert entries(apps) == [sha, sha + ".tar.zst"]


def test_non_ascii_names_do_not_depend_on_the_locale(tmp_path):
    files = {"lib/\u00e9t\u00e9/\u65e5\u672c.py": b"x = 1\n"}
    path = tmp_path / "a.tar.zst"
    sha = A.app_archive(path, files)
    script = textwrap.dedent(f"""
        import os, sys
        from kelvane.launcher_core import archive_install as ai
        folder = ai.install({str(path)!r}, {sha!r}, lambda d, t: None)
        print(sorted(os.listdir(os.path.join(os.fsencode(folder), b"lib"))))
    """)
    env = subprocess_env(LC_ALL="C", LANG="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(["\u00e9t\u00e9".encode()])


def test_apps_folder_that_cannot_be_made(sample, private_folders):
    private_folders["KELVANE_DATA_DIR"].mkdir(parents=True)
    (private_folders["KELVANE_DATA_DIR"] / "app").write_bytes(b"a file in the way")
    with pytest.raises(FileExistsError):
        install(*sample)


def test_many_files_large_and_sparse(tmp_path, apps):
    files = {f"lib/pkg{i % 7}/m{i}.py": (b"%d\n" % i) * (i % 50) for i in range(300)}
    files["lib/big.bin"] = os.urandom(3 << 20)
    path = tmp_path / "a.tar.zst"
    sha = A.app_archive(path, files)
    folder = install(path, sha)
    assert ai.manifest_problems(folder, ai.loads((folder / "manifest.json").read_bytes())) == []
    assert len(ai.hash_app_files(folder)) == 301


# --- verified_app --------------------------------------------------------------

def _break_kept_byte(apps, sha, folder):
    kept = apps / (sha + ".tar.zst")
    data = bytearray(kept.read_bytes())
    data[len(data) // 2] ^= 1
    kept.write_bytes(bytes(data))


VERIFY_BREAKERS = {
    "kept archive missing": lambda apps, sha, folder: (apps / (sha + ".tar.zst")).unlink(),
    "kept archive one byte": _break_kept_byte,
    "manifest missing": lambda apps, sha, folder: (folder / "manifest.json").unlink(),
    "manifest differs": lambda apps, sha, folder: (folder / "manifest.json").write_bytes(
        ai.dumps(ai.loads((folder / "manifest.json").read_bytes()) | {"version": "other"})),
    "manifest invalid": lambda apps, sha, folder: (folder / "manifest.json").write_bytes(b"{"),
    "lib file changed": lambda apps, sha, folder: (folder / "lib/kelvane_app/core.py").write_bytes(b"x"),
    "lib file added": lambda apps, sha, folder: (folder / "lib/kelvane_app/__pycache__").mkdir()
    or (folder / "lib/kelvane_app/__pycache__/core.pyc").write_bytes(b""),
    "lib file removed": lambda apps, sha, folder: (folder / "lib/kelvane_app/data/table.bin").unlink(),
    "folder missing": lambda apps, sha, folder: shutil.rmtree(folder),
    "folder is a file": lambda apps, sha, folder: shutil.rmtree(folder) or folder.write_bytes(b""),
    "lib file is a socket": lambda apps, sha, folder: _bind_socket(folder / "lib/kelvane_app/core.py"),
}


@pytest.mark.parametrize("name", VERIFY_BREAKERS)
def test_verified_app_detects(sample, apps, name):
    path, sha = sample
    folder = install(path, sha)
    VERIFY_BREAKERS[name](apps, sha, folder)
    assert ai.verified_app(sha) is None


@pytest.mark.parametrize("fifo", ["manifest.json", "lib/kelvane_app/empty.txt", "../{key}.tar.zst"])
def test_verified_app_refuses_a_fifo_at_once(apps, tmp_path, fifo):
    """Opened for reading, a FIFO waits for a writer, and reads as empty
    without one: in place of the manifest, of an empty listed file or of the
    kept archive it is damage, found without waiting."""
    key = A.app_archive(tmp_path / "app.tar.zst", FILES | {"lib/kelvane_app/empty.txt": b""})
    folder = install(tmp_path / "app.tar.zst", key)
    assert ai.verified_app(key) == folder
    path = folder / fifo.format(key=key)
    path.unlink()
    os.mkfifo(path)
    assert on_a_thread(lambda: ai.verified_app(key)).result() is None


def test_verified_app_does_not_wait_for_a_kept_archive_turned_fifo(sample, apps, monkeypatch):
    """The kept archive is a regular file when its kind is looked at and a
    FIFO by the time its manifest is read (the path is given once for each,
    here by the apps folder's own path class): the read sees it for what it
    is without waiting for a writer."""
    path, sha = sample
    install(path, sha)
    kept = apps / (sha + ".tar.zst")
    given = []

    class Swapping(type(Path())):
        def __fspath__(self):
            text = super().__fspath__()
            if self.name == kept.name:
                given.append(text)
                if len(given) == 2:
                    os.unlink(text)
                    os.mkfifo(text)
            return text

    monkeypatch.setattr(settings, "user_data_dir", lambda: Swapping(apps.parent))
    checking = on_a_thread(lambda: ai.verified_app(sha))
    if checking.thread.is_alive():
        os.close(os.open(kept, os.O_WRONLY | os.O_NONBLOCK))  # lets the waiting open go on
        checking.thread.join(10)
        pytest.fail("the kept archive's FIFO held the check")
    assert checking.result() is None and len(given) >= 2


def test_verified_app_accepts_equal_manifest_in_other_form(sample, apps):
    path, sha = sample
    folder = install(path, sha)
    m = ai.loads((folder / "manifest.json").read_bytes())
    (folder / "manifest.json").write_text(json.dumps(m, indent=3, sort_keys=False))
    (folder / "lib" / "empty").mkdir()
    assert ai.verified_app(sha) == folder
    assert ai.verified_app("not a key") is None


@pytest.mark.parametrize("damage", [None, "kept archive one byte", "manifest differs"])
def test_verified_app_keeps_the_order_of_its_checks(sample, apps, damage):
    """Every file is hashed at once, but a file under lib that cannot be read
    counts only once the kept archive and both manifests have passed, as in a
    check made step by step. (Tests may run as root, whom permissions do not
    stop: the file's path is too long to open, while its folder's is not.)"""
    path, sha = sample
    folder = install(path, sha)
    deep = _deep_folder(folder / "lib")
    name = "f" * 250
    fd = os.open(name, os.O_WRONLY | os.O_CREAT, dir_fd=deep)
    os.close(fd)
    os.close(deep)
    if damage is None:
        with pytest.raises(OSError) as caught:
            ai.verified_app(sha)
        assert caught.value.errno == errno.ENAMETOOLONG and caught.value.filename.endswith("/" + name)
    else:
        VERIFY_BREAKERS[damage](apps, sha, folder)
        assert ai.verified_app(sha) is None


def _deep_folder(top):
    """A descriptor of a new folder under `top` whose path is just short of
    PATH_MAX (4096 bytes with its end): a name of 250 bytes in it is too long
    to open by path, while the folder can still be listed."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    total = len(os.fsencode(top))
    while total + 201 < 4095:
        os.mkdir("d" * 200, dir_fd=fd)
        inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
        total += 201
    return fd


def _bind_socket(path):
    """Puts a Unix socket in place of the file at `path`."""
    path.unlink()
    cwd = os.getcwd()
    os.chdir(path.parent)  # a socket's path must be short
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(path.name)
    finally:
        os.chdir(cwd)


# --- remove_other_apps -----------------------------------------------------------

def aside(key, random="abcdefgh"):
    """The name under which a re-install moves the old version folder aside."""
    return f".tmp-{key}.old-{random}"


def test_remove_other_apps_sweep(apps, tmp_path):
    K, L, M = "a" * 64, "b" * 64, "c" * 64
    apps.mkdir(parents=True)
    # Folders moved aside by interrupted re-installs go, the kept key's too.
    for d in (K, ".tmp-" + K, L, ".tmp-" + L, aside(K), aside(L, "0z9y8x7w")):
        (apps / d / "lib" / "deep").mkdir(parents=True)
        (apps / d / "lib" / "deep" / "f").write_bytes(b"f")
    for f in (K + ".tar.zst", K + ".tar.zst.part", ".tmp-" + K + ".tar.zst", L + ".tar.zst",
              L + ".tar.zst.part", ".tmp-" + L + ".tar.zst", M, "notes.txt",
              aside(M),                               # a version that was a file when it was moved aside
              "notes.old-abcdefgh", K + ".old-abcdefgh", aside(K, "abc"), aside(K, "ABCDEFGH")):
        (apps / f).write_bytes(b"x")
    (apps / (L + ".part")).mkdir()           # a folder that reduces to a key but is not named like one
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep-me").write_bytes(b"k")
    (apps / ("d" * 64)).symlink_to(outside)  # a link to a folder is not followed
    (apps / aside(L, "linklink")).symlink_to(outside)
    ai.remove_other_apps(apps / K)
    unrelated = ["notes.old-abcdefgh", K + ".old-abcdefgh", aside(K, "abc"), aside(K, "ABCDEFGH")]
    assert sorted(os.listdir(apps)) == sorted([K, K + ".tar.zst", K + ".tar.zst.part", M, "notes.txt",
                                               L + ".part", "d" * 64] + unrelated)
    assert os.listdir(outside) == ["keep-me"] and (apps / K / "lib" / "deep" / "f").exists()
    ai.remove_other_apps(str(apps / "not-a-key") + "/")
    assert sorted(os.listdir(apps)) == sorted([M, "notes.txt", L + ".part", "d" * 64] + unrelated)


def test_remove_other_apps_without_apps_folder(apps):
    with pytest.raises(FileNotFoundError):
        ai.remove_other_apps(apps / ("a" * 64))


# --- a daemon thread ended at interpreter exit -------------------------------
# inside Python code that the app-setup thread's verify and install steps run
# parks there: see support.exit_probe.

PROBES = {
    # The apps folder is joined to the data folder with the path's own `/`.
    "apps folder": ("""
import pathlib
from kelvane import settings
class Folder(type(pathlib.Path())):
    def __truediv__(self, name):
        pause()
        return super().__truediv__(name)
settings.user_data_dir = lambda: Folder("/nonexistent")
""", "ai.verified_app('a' * 64)"),
    # A failed unpack is told by its failure's text, read once it is caught.
    "text of a failed install": ("""
class Interrupted(OSError):
    def __str__(self):
        pause()
        return "interrupted"
def progress(done, total):
    raise Interrupted()
""", "ai.install(os.environ['ARCHIVE'], os.environ['KEY'], progress)"),
    # A version whose folder is gone is no version: its failure is let go,
    # and with its traceback the frame that raised it and that frame's
    # locals, whose finalizer is where the thread meets the end.
    "a verify failure that is passed over": ("""
import errno, pathlib
from kelvane import settings
class Key:
    def __del__(self):
        pause()
class Folder(type(pathlib.Path())):
    def __fspath__(self):
        held = Key()
        raise FileNotFoundError(errno.ENOENT, "No such file or directory")
settings.user_data_dir = lambda: Folder("/nonexistent")
""", "ai.verified_app('a' * 64)"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_an_install_step_parks(sample, case):
    setup, call = PROBES[case]
    path, key = sample
    ended = ended_inside("from kelvane.launcher_core import archive_install as ai\n" + setup, call,
                         ARCHIVE=str(path), KEY=key)
    assert ended.parked, ended
