import datetime as dt
import errno
import io
import json
import logging
import math
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import subprocess_env
from support.exit_probe import ended_inside
from kelvane.account_access import file_tools
from kelvane.launcher_core import settings_store as ss

LOGGER = "kelvane.launcher_core.settings_store"
DAMAGED = "The settings file %s is damaged; it is rewritten from empty"


@pytest.fixture
def path(private_folders):
    return private_folders["KELVANE_DATA_DIR"] / "settings.json"


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, (dict, list)):
        content = json.dumps(content)
    path.write_bytes(content.encode() if isinstance(content, str) else content)


def stored(path):
    return json.loads(path.read_text(encoding="utf-8"))


def leftovers(path):
    return sorted(p.name for p in path.parent.glob(".settings.json.*.tmp"))


# --- file format -------------------------------------------------------------

def test_first_save_creates_folder_and_exact_file(path, monkeypatch, tmp_path):
    assert ss.settings_path() == path
    assert not path.parent.exists()
    assert ss.read_settings() == {}
    ss.save_follow_reference_seams(False)
    assert path.read_bytes() == b'{\n  "follow_reference_seams": false\n}\n'
    # The location follows user_data_dir() at every call.
    monkeypatch.setenv("KELVANE_DATA_DIR", str(tmp_path / "elsewhere"))
    assert ss.settings_path() == tmp_path / "elsewhere" / "settings.json"


def test_layout_of_nested_values_and_texts(path):
    ss.save_settings({"name": 'é"\\\x01\n', "empty": {}, "list": [], "deep": {"a": [1, 2.5, None, True]}})
    assert path.read_text(encoding="utf-8") == (
        "{\n"
        '  "name": "é\\"\\\\\\u0001\\n",\n'
        '  "empty": {},\n'
        '  "list": [],\n'
        '  "deep": {\n'
        '    "a": [\n'
        "      1,\n"
        "      2.5,\n"
        "      null,\n"
        "      true\n"
        "    ]\n"
        "  }\n"
        "}\n"
    )


@pytest.mark.parametrize(
    "updates, remove, expected",
    [
        ({"b": 3}, (), [("a", 1), ("c", 2), ("b", 3)]),
        ({"c": 9}, (), [("a", 1), ("c", 9)]),
        ({"a": 7}, ["a"], [("c", 2), ("a", 7)]),
        ({}, ["a", "missing"], [("c", 2)]),
        ({"z": 1, "y": 2, "a": 0}, (), [("a", 0), ("c", 2), ("z", 1), ("y", 2)]),
    ],
)
def test_merge_keeps_key_order(path, updates, remove, expected):
    write(path, '{"a": 1, "c": 2}')
    ss.save_settings(updates, remove=remove)
    assert list(stored(path).items()) == expected
    assert list(ss.read_settings().items()) == expected


def test_crlf_file_reads(path):
    write(path, b'{\r\n  "a": 1\r\n}\r\n')
    assert ss.read_settings() == {"a": 1}


# --- damaged and unreadable files ----------------------------------------------

DAMAGED_FILES = [
    ("[]", ValueError, "Settings JSON must be an object: "),
    ("null", ValueError, "Settings JSON must be an object: "),
    ("", ValueError, "Invalid settings JSON: "),
    ('\ufeff{"a": 1}', ValueError, "Invalid settings JSON: "),
    ('{"a": NaN}', ValueError, "Invalid settings JSON: "),
    # Values that would read, then make every later save fail.
    ('{"a": 1e999}', ValueError, "Invalid settings JSON: "),
    ('{"a": [-1.5e400]}', ValueError, "Invalid settings JSON: "),
    ('{"a": "\\ud800"}', ValueError, "Invalid settings JSON: "),
    ('{"\\udc80x": 1}', ValueError, "Invalid settings JSON: "),
    ("[" * 100_000 + "]" * 100_000, ValueError, "Invalid settings JSON: "),
    (b'{"a": "\xff"}', UnicodeDecodeError, None),
]


@pytest.mark.parametrize("content, kind, message", DAMAGED_FILES)
def test_damaged_file_reads_empty_and_is_rewritten(path, caplog, content, kind, message):
    write(path, content)
    with pytest.raises(kind) as info:
        ss._read_settings_object(path)
    if message:
        assert str(info.value) == message + str(path)
    if message == "Invalid settings JSON: ":
        assert isinstance(info.value.__cause__, ValueError)
    assert ss.read_settings() == {}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        ss.save_settings({"k": 1})
    warnings = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelno, r.msg, r.args) for r in warnings] == [(logging.WARNING, DAMAGED, (path,))]
    assert path.read_bytes() == b'{\n  "k": 1\n}\n'


def test_unreadable_file_fails_save_and_keeps_it(path):
    path.mkdir(parents=True)  # a folder in place of the file
    assert ss.read_settings() == {}
    with pytest.raises(IsADirectoryError):
        ss.save_settings({"k": 1})
    assert path.is_dir() and list(path.iterdir()) == []


# Run in a child: a settings module that blocks on a FIFO would hang the
# run, and one that reads /dev/zero runs into its address-space limit.
NOT_A_SETTINGS_FILE = r"""
import json, logging, os, resource, stat, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from kelvane.launcher_core import settings_store as ss
path = ss.settings_path()
path.parent.mkdir(parents=True)
kind = sys.argv[1]
if kind == "fifo":
    os.mkfifo(path)
elif kind == "link to a fifo":
    os.mkfifo(path.with_name("pipe"))
    path.symlink_to("pipe")
elif kind == "link to /dev/zero":
    path.symlink_to("/dev/zero")
else:
    path.write_text('{"a": "' + "x" * (4 << 20) + '"}')
try:
    ss._read_settings_object(path)
    error = None
except ValueError as e:
    error = str(e)
warnings = []
logging.getLogger(ss.__name__).addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: warnings.append(r.msg)})())
empty = ss.read_settings()
ss.save_settings({"k": 1})
print(json.dumps([error, empty, warnings, stat.S_ISREG(os.lstat(path).st_mode), path.read_text()]))
"""


@pytest.mark.parametrize(
    "kind, message",
    [
        ("fifo", "Settings file is not a regular file: "),
        ("link to a fifo", "Settings file is not a regular file: "),
        ("link to /dev/zero", "Settings file is not a regular file: "),
        ("too large", "Settings file is too large: "),
    ],
)
def test_a_settings_file_that_is_no_small_regular_file_is_damaged(path, kind, message):
    child = subprocess.run([sys.executable, "-c", NOT_A_SETTINGS_FILE, kind], env=subprocess_env(),
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    error, empty, warnings, regular, text = json.loads(child.stdout)
    assert error == message + str(path)
    assert empty == {} and warnings == [DAMAGED]
    # The save replaced the entry itself: it did not write through the link
    # or into the FIFO.
    assert regular and text == '{\n  "k": 1\n}\n'


def test_a_save_too_large_to_read_back_is_refused(path):
    write(path, '{"a": 1}')
    with pytest.raises(ValueError, match="^Settings JSON too large to save: "):
        ss.save_settings({"big": "x" * (4 << 20)})
    assert stored(path) == {"a": 1} and leftovers(path) == []


@pytest.mark.parametrize(
    "updates, kind",
    [({"bad": object()}, TypeError), ({"bad": math.nan}, ValueError), ({"bad": "\ud800"}, ValueError)],
)
def test_value_that_is_not_json_changes_nothing(path, updates, kind):
    write(path, '{"a": 1}')
    before = path.read_bytes()
    with pytest.raises(kind):
        ss.save_settings(updates)
    assert path.read_bytes() == before
    assert leftovers(path) == []


def test_failed_write_keeps_old_file(path, monkeypatch):
    write(path, '{"a": 1}')
    before = path.read_bytes()

    def no_space(source, destination):
        raise OSError(errno.ENOSPC, "No space left on device", str(destination))

    monkeypatch.setattr(file_tools, "_rename", no_space)
    with pytest.raises(OSError) as info:
        ss.save_settings({"b": 2})
    assert info.value.errno == errno.ENOSPC
    assert path.read_bytes() == before
    assert leftovers(path) == []


def test_a_write_that_fails_in_c_code_is_handed_to_the_writer(path, monkeypatch):
    """A full disk fails the stream's write in C code, with no traceback:
    the writer's __exit__ still gets the failure and removes its temporary
    file, and the save fails with that OSError."""
    write(path, '{"a": 1}')
    before = path.read_bytes()

    def full_disk(fd, mode, **kwargs):
        os.close(fd)
        return io.TextIOWrapper(io.FileIO("/dev/full", "w"), encoding="utf-8", write_through=True)

    with monkeypatch.context() as patched, pytest.raises(OSError) as info:
        patched.setattr(io, "open", full_disk)
        ss.save_settings({"b": 2})
    assert info.value.errno == errno.ENOSPC
    assert path.read_bytes() == before
    assert leftovers(path) == []


def test_writes_go_through_atomic_write_with_fsync(path, monkeypatch):
    calls = []
    real = file_tools.atomic_write

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(file_tools, "atomic_write", spy)
    ss.save_settings({"a": 1})
    assert calls == [((path, "w"), {"encoding": "utf-8", "fsync": True})]


# --- concurrency -------------------------------------------------------------------

def test_concurrent_saves_lose_no_key(path):
    def saver(n):
        for i in range(20):
            ss.save_settings({f"t{n}-{i}": i})

    threads = [threading.Thread(target=saver, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(stored(path)) == 6 * 20
    assert leftovers(path) == []


SAVER = """
import sys
from kelvane.launcher_core import settings_store as ss
n = sys.argv[1]
sys.stdin.readline()  # all start together
for i in range(50):
    ss.save_settings({f"p{n}-{i}": i})
"""


def test_saves_of_several_processes_lose_no_key(path):
    write(path, {"first": 0})
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, str(n)], env=subprocess_env(),
                               stdin=subprocess.PIPE, text=True) for n in range(4)]
    for p in savers:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in savers:
        p.stdin.close()
        assert p.wait(timeout=120) == 0
    assert len(stored(path)) == 1 + 4 * 50
    assert leftovers(path) == []


def test_save_sweeps_stale_temporary_files(path):
    write(path, {"a": 1})
    stale = [".settings.json.k3x9q0w1e2r4.tmp", ".settings.json.zz.tmp"]
    for name in stale:
        (path.parent / name).write_text('{"half": ')
    kept = ["other.json.abc.tmp", ".settings.json.tmp", "settings.json.abc.tmp"]
    for name in kept:
        (path.parent / name).write_text("not ours")
    (path.parent / ".settings.json.dir.tmp").mkdir()
    ss.save_settings({"b": 2})
    assert stored(path) == {"a": 1, "b": 2}
    names = {p.name for p in path.parent.iterdir()}
    assert not names & set(stale)
    assert set(kept) | {".settings.json.dir.tmp"} <= names


def test_save_waits_for_the_lock_without_holding_the_gil(path):
    done = threading.Event()
    with ss._SETTINGS_LOCK:
        worker = threading.Thread(target=lambda: (ss.save_settings({"a": 1}), done.set()))
        worker.start()
        # This thread keeps running Python while the saver waits.
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            pass
        assert not done.is_set() and not path.exists()
    worker.join(5)
    assert done.is_set() and stored(path) == {"a": 1}


# --- option ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "content, expected",
    [({}, True), ({"follow_reference_seams": 0}, True), ({"follow_reference_seams": "false"}, True),
     ({"follow_reference_seams": None}, True), ({"follow_reference_seams": False}, False),
     ({"follow_reference_seams": True}, True), ("[]", True)],
)
def test_read_follow_reference_seams(path, content, expected):
    write(path, content)
    assert ss.read_follow_reference_seams() is expected


def test_save_follow_reference_seams_stores_truth_value(path):
    write(path, {"x": 1})
    ss.save_follow_reference_seams([])  # falsy
    assert stored(path) == {"x": 1, "follow_reference_seams": False}
    ss.save_follow_reference_seams("yes")
    assert stored(path)["follow_reference_seams"] is True


# --- consent -------------------------------------------------------------------------

def test_constants():
    assert ss.CONSENT_TEXT_VERSION == 5
    assert ss.FOLLOW_REFERENCE_SEAMS_KEY == "follow_reference_seams"
    assert ss.CROP_UPLOAD_SUBMISSION_KEY == "crop_upload_submission"
    assert ss._LOGGER is logging.getLogger(LOGGER)


@pytest.mark.parametrize(
    "version, consent, dismissed, expected_version",
    [(4, False, False, 4), (5, True, True, 5), (6, True, True, 6), (5.0, False, False, None),
     (True, False, False, None), (None, False, False, None), ("5", False, False, None)],
)
def test_read_consent_by_text_version(path, version, consent, dismissed, expected_version):
    record = {"crop_upload_consent": True, "crop_upload_prompt_dismissed": True, "consent_date": "2026-01-02"}
    if version is not None:
        record["consent_text_version"] = version
    write(path, json.dumps(record))
    assert ss.read_consent() == ss.ConsentRecord(
        crop_upload_consent=consent, consent_text_version=expected_version,
        consent_date="2026-01-02", crop_upload_prompt_dismissed=dismissed)


@pytest.mark.parametrize("stored_consent", [1, "true", None])
def test_consent_must_be_exactly_true(path, stored_consent):
    write(path, {"crop_upload_consent": stored_consent, "consent_text_version": 5, "consent_date": 7})
    record = ss.read_consent()
    assert record.crop_upload_consent is False and record.consent_date is None


def test_consent_record_is_immutable():
    record = ss.read_consent()
    assert record == ss.ConsentRecord(False, None, None, False)
    with pytest.raises(AttributeError):
        record.crop_upload_consent = True


def test_save_consent_writes_version_and_utc_date(path):
    before = dt.datetime.now(dt.timezone.utc)
    ss.save_consent(1)
    data = stored(path)
    assert list(data) == ["crop_upload_consent", "consent_text_version", "consent_date"]
    assert data["crop_upload_consent"] is True and data["consent_text_version"] == 5
    moment = dt.datetime.fromisoformat(data["consent_date"])
    assert data["consent_date"].endswith("+00:00") and "T" in data["consent_date"]
    assert before <= moment <= dt.datetime.now(dt.timezone.utc)


def test_consent_and_submission_flow(path):
    submission = {"crops": [1, 2], "note": "é"}
    assert ss.save_submission_if_consented(submission) is False
    assert not path.exists()  # nothing written, not even an empty file

    ss.save_consent(True)
    assert ss.save_submission_if_consented(submission) is True
    first_date = stored(path)["consent_date"]
    time.sleep(0.001)
    ss.save_consent(True)  # same answer: the submission stays, the date moves
    assert stored(path)["crop_upload_submission"] == submission
    assert stored(path)["consent_date"] != first_date

    ss.save_consent(False)
    assert "crop_upload_submission" not in stored(path)
    before = path.read_bytes()
    assert ss.save_submission_if_consented(submission) is False
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "old, answer",
    [
        # Consent under an older text reads as no consent: giving it again is
        # a change and drops what was collected under the older text.
        ({"crop_upload_consent": True, "consent_text_version": 4}, True),
        # A refusal never keeps a submission, whatever the stored consent
        # looked like.
        ({"crop_upload_consent": True, "consent_text_version": 4}, False),
        ({"crop_upload_consent": 1, "consent_text_version": 5}, False),
        ({"crop_upload_consent": False, "consent_text_version": 5}, False),
    ],
)
def test_submission_dropped_on_change_or_refusal(path, old, answer):
    write(path, {**old, "crop_upload_submission": {"x": 1}})
    ss.save_consent(answer)
    data = stored(path)
    assert "crop_upload_submission" not in data
    assert data["crop_upload_consent"] is answer and data["consent_text_version"] == 5


def test_prompt_dismissed_only_when_given(path):
    write(path, {"crop_upload_prompt_dismissed": True})
    ss.save_consent(True)
    assert stored(path)["crop_upload_prompt_dismissed"] is True
    ss.save_consent(False, prompt_dismissed=False)
    assert stored(path)["crop_upload_prompt_dismissed"] is False
    assert ss.read_consent().crop_upload_prompt_dismissed is False


# A daemon thread ended at interpreter exit inside Python code that a save or a
# read runs (the sign-in worker and the app-setup thread save and read
# settings) parks there: see support.exit_probe.
SAVE = "ss.save_settings({'language': 'en'})"

# An object whose finalizer is where the thread meets the end: it is let go
# by native code once that code is done with it.
KEY = """
class Key:
    def __del__(self):
        pause()
"""

PROBES = {
    # A damaged file is logged once its failure is caught; a handler is
    # Python code.
    "damaged file": ("""
import logging
class Handler(logging.Handler):
    def handle(self, record):  # without the handler's lock, which logging's exit takes
        pause()
logging.getLogger("kelvane.launcher_core.settings_store").addHandler(Handler())
path = ss.settings_path()
path.parent.mkdir(parents=True, exist_ok=True)
path.write_text("{damaged")
""", SAVE),
    # A failed write is handed to the writer's __exit__ once it is caught,
    # which closes the stream.
    "failed write": ("""
import errno, io
class Stream:
    def write(self, text):
        raise OSError(errno.ENOSPC, "No space left on device")
    def close(self):
        pause()
io.open = lambda *args, **kwargs: Stream()
""", SAVE),
    # Each key of `remove` is let go by the loop once it is popped: a
    # generator's item is held by nothing else.
    "a for_each item with a __del__": (KEY + """
def keys():
    yield Key()
""", "ss.save_settings({'language': 'en'}, remove=keys())"),
    # A key that cannot be looked up fails the loop's body: the item goes as
    # that failure unwinds the loop. The settings hold a key, so that the
    # look-up hashes the one removed (an empty dict's pop() hashes nothing).
    "a for_each item let go as its body fails": (KEY + """
class Unhashable(Key):
    __hash__ = None
def keys():
    yield Unhashable()
path = ss.settings_path()
path.parent.mkdir(parents=True, exist_ok=True)
path.write_text('{"language": "pl"}')
""", "ss.save_settings({'language': 'en'}, remove=keys())"),
    # A write failure that the writer's __exit__ swallows is let go, and
    # with its traceback the frame that raised it and that frame's locals.
    "a write failure that __exit__ swallows": (KEY + """
import errno
import io
from kelvane.account_access import file_tools
class Stream:
    def write(self, text):
        held = Key()
        raise OSError(errno.ENOSPC, "No space left on device")
class Writer:
    def __enter__(self):
        return Stream()
    def __exit__(self, *failure):
        return True
file_tools.atomic_write = lambda *args, **kwargs: Writer()
""", SAVE),
    # A read that fails reads as empty settings; its failure is let go the
    # same way.
    "a read failure that is swallowed": (KEY + """
from kelvane import settings
def user_data_dir():
    held = Key()
    raise TypeError("no data folder")
settings.user_data_dir = user_data_dir
""", "ss.read_settings()"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_a_save_or_read_parks(case):
    setup, call = PROBES[case]
    ended = ended_inside("from kelvane.launcher_core import settings_store as ss\n" + setup, call)
    assert ended.parked, ended
