"""Installed app versions, their preparation and loading, and the download
and install of a version: against real archives, real folders, a fake
server client, and the loopback development server."""

from __future__ import annotations

import errno
import json
import os
import shutil
import subprocess
import sys
import tarfile
import textwrap
import types
from pathlib import Path

import pytest

from conftest import subprocess_env
from support import archives
from support.exit_probe import ended_inside
from support.threads import on_a_thread
from support.devserver import devserver, server_urls  # noqa: F401  (fixture)

from kelvane import settings
from kelvane.launcher_core import app_manager as am
from kelvane.launcher_core import archive_install as ai
from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import installer_client as ic
from kelvane.shared_contracts import server_contract as sc

APP_FILES = {
    "lib/kelvane/app_probe.py": b"PROBE = 'here'\n",
    "lib/kelvane/launcher_core/app_extra.py": b"EXTRA = 7\n",
    "lib/kelvane_core/__init__.py": b"",
}
OTHER_KEY = "b" * 64


def make_archive(tmp_path: Path, files=APP_FILES, name="app.tar.zst", **fields) -> tuple[Path, str]:
    path = tmp_path / name
    return path, archives.app_archive(path, files, **fields)


def install_version(tmp_path: Path, files=APP_FILES, **fields) -> tuple[Path, str]:
    """An installed version (folder and kept archive) in the apps folder."""
    archive, key = make_archive(tmp_path, files, **fields)
    return ai.install(archive, key, lambda done, total: None), key


def apps_entries() -> set[str]:
    """The apps folder's entries, less the lock file that install() keeps."""
    apps = ai.apps_dir()
    return set(os.listdir(apps)) - {".install.lock"} if apps.exists() else set()


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=subprocess_env(**env),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result


# ---------------------------------------------------------------------------
# Loading into the process


def test_load_app_makes_the_app_importable_once(tmp_path):
    folder, _ = install_version(tmp_path)
    # A plain module below kelvane, a package with a tuple path and a foreign
    # "kelvane_core" package are loaded first: none of them is merged.
    (tmp_path / "outside" / "kelvane_core").mkdir(parents=True)
    (tmp_path / "outside" / "kelvane_core" / "__init__.py").write_text("")
    out = run_python(f"""
        import importlib, json, os, sys, types
        sys.path.insert(0, {str(tmp_path / 'outside')!r})
        import kelvane, kelvane.settings, kelvane.launcher_core, kelvane_core
        from kelvane.launcher_core import app_manager as am
        odd = types.ModuleType("kelvane.odd")
        odd.__path__ = ("somewhere",)
        sys.modules["kelvane.odd"] = odd
        sys.modules["undecodable_\\udcff"] = types.ModuleType("undecodable")  # a name that is not UTF-8
        calls = []
        original = am._with_app
        def recording(path, name):
            calls.append((name, path is sys.modules[name].__path__))
            return original(path, name)
        am._with_app = recording

        before = am.app_present()
        am.load_app({str(folder)!r})
        am.load_app({str(folder)!r})
        import kelvane.app_probe, kelvane.launcher_core.app_extra
        lib = os.path.join({str(folder)!r}, "lib")
        print(json.dumps({{
            "before": before, "after": am.app_present(),
            "probe": kelvane.app_probe.PROBE, "extra": kelvane.launcher_core.app_extra.EXTRA,
            "env": os.environ["KELVANE_APP_DIR"], "lib": lib,
            "on_path": sys.path.count(lib),
            "kelvane_path": kelvane.__path__.count(os.path.join(lib, "kelvane")),
            "core_path": kelvane.launcher_core.__path__.count(os.path.join(lib, "kelvane", "launcher_core")),
            "no_bytecode": sys.dont_write_bytecode,
            "calls": calls,
        }}))
    """)
    seen = json.loads(out.stdout)
    assert (seen["before"], seen["after"]) == (False, True)
    assert (seen["probe"], seen["extra"]) == ("here", 7)
    assert seen["env"] == seen["lib"]
    assert (seen["on_path"], seen["kelvane_path"], seen["core_path"]) == (1, 1, 1)
    assert seen["no_bytecode"] is True
    names = [name for name, _ in seen["calls"]]
    assert all(live for _, live in seen["calls"])
    # Called again for each package by the second load.
    assert names.count("kelvane") == 2 and names.count("kelvane.launcher_core") == 2
    assert not {"kelvane.settings", "kelvane.odd", "kelvane_core"} & set(names)
    # Nothing was cached below the version, so it still verifies.
    assert not list(folder.rglob("__pycache__"))
    assert ai.verified_app(folder.name) == folder


def test_load_app_keeps_an_existing_path_entry_in_place(tmp_path):
    folder = tmp_path / "v"
    (folder / "lib").mkdir(parents=True)
    out = run_python(f"""
        import sys
        lib = {str(folder / 'lib')!r}
        sys.path.insert(0, lib)
        from kelvane.launcher_core import app_manager as am
        am.load_app({str(folder)!r})
        print(sys.path.index(lib), sys.path.count(lib))
    """)
    assert out.stdout.split() == ["0", "1"]


@pytest.mark.parametrize("failing", ["with_app", "path_lookup"])
def test_a_failure_inside_the_walk_stops_load_app(tmp_path, failing):
    """A failing _with_app, or a package search path whose look-up fails
    with anything but AttributeError, propagates out of load_app."""
    out = run_python(f"""
        import os, sys, types
        from kelvane.launcher_core import app_manager as am
        if {failing!r} == "with_app":
            def broken(path, name):
                raise LookupError(name)
            am._with_app = broken
        else:
            lazy = types.ModuleType("kelvane.lazy")
            def module_getattr(attr):
                raise LookupError(attr)
            lazy.__getattr__ = module_getattr
            sys.modules["kelvane.lazy"] = lazy
        try:
            am.load_app({str(tmp_path)!r})
        except LookupError:
            print(os.environ["KELVANE_APP_DIR"] in sys.path)
    """)
    assert out.stdout.split() == ["True"]


# ---------------------------------------------------------------------------
# Preparation

LIBRARY_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void loaded(void) {
    FILE *f = fopen(getenv("LOAD_RECORD"), "a");
    fputs(NAME "\n", f);
    fclose(f);
}
"""


@pytest.fixture(scope="module")
def test_library(tmp_path_factory):
    """A shared library whose constructor records its NAME in $LOAD_RECORD."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("libs")
    (folder / "probe.c").write_text(LIBRARY_SOURCE)

    def build(name: str) -> bytes:
        out = folder / f"{name}.so"
        subprocess.run([compiler, "-x", "c", "-shared", "-fPIC", f'-DNAME="{name}"', "-o", str(out),
                        str(folder / "probe.c")], check=True, capture_output=True)
        return out.read_bytes()

    return build


def test_prepare_app_loads_each_library_once_in_order(tmp_path, test_library):
    folder = tmp_path / "v"
    libraries = {
        "kelvane_core/z.so": test_library("z"),
        "kelvane/sub/c.so": test_library("c"),
        "kelvane/a.so": test_library("a"),
        "kelvane/bad.so": b"not a library",
    }
    for name, data in libraries.items():
        (folder / "lib" / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / "lib" / name).write_bytes(data)
    (folder / "lib/kelvane/dir.pyd").mkdir()  # a folder that looks like one: its load fails
    for not_a_library in ("X.PYD", ".so", "..so", "x.so.1", "x.sox"):
        (folder / "lib/kelvane" / not_a_library).write_bytes(test_library("never"))
    (folder / "lib/other").mkdir()
    (folder / "lib/other/o.so").write_bytes(test_library("never"))
    record = tmp_path / "loaded.txt"
    out = run_python(f"""
        import json, os
        from kelvane.launcher_core import app_manager as am
        folder = {str(folder)!r}
        calls = []
        def progress(done, total):
            calls.append((done, total, os.path.exists(os.path.join(folder, ".ready"))))
        am.prepare_app(folder, progress)
        print(json.dumps({{"calls": calls, "ready": am.app_ready(folder)}}))
    """, LOAD_RECORD=str(record))
    seen = json.loads(out.stdout)
    assert record.read_text().split() == ["a", "c", "z"]
    lib = folder / "lib"
    sizes = [(lib / n).stat().st_size for n in
             ("kelvane/a.so", "kelvane/bad.so", "kelvane/dir.pyd", "kelvane/sub/c.so", "kelvane_core/z.so")]
    total = sum(sizes)
    done = [sum(sizes[:i + 1]) for i in range(len(sizes))]
    assert seen["calls"] == [[d, total, False] for d in done]
    assert seen["ready"] is True


@pytest.mark.parametrize("layout", ["empty", "no_core", "zero_bytes"])
def test_prepare_app_progress_edges(tmp_path, layout):
    folder = tmp_path / "v"
    (folder / "lib/kelvane").mkdir(parents=True)
    if layout == "no_core":
        (folder / "lib/kelvane/a.so").write_bytes(b"x" * 10)
    if layout == "zero_bytes":
        (folder / "lib/kelvane/a.so").write_bytes(b"")
        (folder / "lib/kelvane/b.so").write_bytes(b"")
    calls = []
    am.prepare_app(folder, lambda done, total: calls.append((done, total)))
    assert calls == {"empty": [], "no_core": [(10, 10)], "zero_bytes": [(0, 0), (0, 0)]}[layout]
    assert am.app_ready(folder)


def test_prepare_app_stops_without_marker_when_progress_fails(tmp_path):
    folder = tmp_path / "v"
    (folder / "lib/kelvane").mkdir(parents=True)
    (folder / "lib/kelvane/a.so").write_bytes(b"not loadable")

    def progress(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        am.prepare_app(folder, progress)
    assert not am.app_ready(folder) and not (folder / ".ready").exists()
    assert not am.app_ready(tmp_path / "missing")


# ---------------------------------------------------------------------------
# Installed versions


def test_usable_app_table(tmp_path):
    folder, key = install_version(tmp_path)
    assert am.usable_app(key) == folder

    # The kept archive changed: the version is removed.
    kept = folder.parent / (key + ".tar.zst")
    kept.write_bytes(kept.read_bytes() + b"\0")
    assert am.usable_app(key) is None
    assert not folder.exists() and not kept.exists()

    # Verifies but does not fit this launcher: kept on disk.
    folder, key = install_version(tmp_path, min_launcher=settings.LAUNCHER_VERSION + 1)
    assert am.usable_app(key) is None
    assert folder.is_dir() and (folder.parent / (key + ".tar.zst")).is_file()

    # A kept archive without its folder stays.
    shutil.rmtree(folder)
    assert am.usable_app(key) is None
    assert apps_entries() == {key + ".tar.zst"}


@pytest.mark.parametrize("fifo", ["manifest.json", "lib/kelvane_core/__init__.py"])
def test_usable_app_removes_a_version_with_a_fifo_at_once(tmp_path, fifo):
    # A FIFO waits for a writer when opened for reading, and reads as empty
    # without one: in place of the manifest or of an empty listed file, the
    # version is damaged, and is found so without waiting.
    folder, key = install_version(tmp_path)
    (folder / fifo).unlink()
    os.mkfifo(folder / fifo)
    assert on_a_thread(lambda: am.usable_app(key)).result() is None
    assert apps_entries() == set()


@pytest.mark.parametrize("text", ["", ".", "..", "/", "A" * 64, "a" * 63, "a" * 64 + "\n", "../" + "a" * 61,
                                  None, 7])
def test_usable_app_and_install_app_refuse_what_is_not_a_key(tmp_path, text):
    folder, key = install_version(tmp_path)
    (folder.parent / "notes.txt").write_text("mine")
    data = Path(os.environ["KELVANE_DATA_DIR"])
    before = sorted(p.relative_to(data) for p in data.rglob("*"))

    assert am.usable_app(text) is None
    assert am.installed_app_version(text) is None
    with pytest.raises(am.AppInstallError) as caught:
        am.install_app(text, "https://example.invalid/x", lambda d, t: None)
    assert str(caught.value) == "Could not install the app: Invalid archive checksum"

    assert sorted(p.relative_to(data) for p in data.rglob("*")) == before


def test_remove_app_refuses_anything_but_a_version_folder(tmp_path):
    folder, key = install_version(tmp_path)
    apps = ai.apps_dir()
    outside = tmp_path / "elsewhere" / key
    outside.mkdir(parents=True)
    for target in (apps, apps.parent, apps / "..", apps / "", outside, apps / "notes", Path("/")):
        with pytest.raises(ValueError):
            am.remove_app(target)
    assert folder.is_dir() and outside.is_dir()

    am.remove_app(apps / OTHER_KEY)  # not there: nothing to do
    am.remove_app(str(folder))
    assert apps_entries() == set()


def test_remove_app_raises_when_the_kept_archive_cannot_go(tmp_path):
    folder, key = install_version(tmp_path)
    kept = folder.parent / (key + ".tar.zst")
    kept.unlink()
    kept.mkdir()  # unlink() of a folder fails with EISDIR
    with pytest.raises(IsADirectoryError):
        am.remove_app(folder)
    assert not folder.exists()


@pytest.fixture
def undeletable():
    """make(path): `path` can no longer be deleted until the test ends, also
    by root (an immutable file); for other users its folder turns
    read-only. Skips where the file system offers no immutable files."""
    undo = []

    def make(path: Path) -> None:
        if os.geteuid() != 0:
            path.parent.chmod(0o555)
            undo.append(lambda: path.parent.chmod(0o755))
            return
        chattr = shutil.which("chattr")
        if chattr is None:
            pytest.skip("chattr is not installed: no way to make a file that root cannot delete")
        done = subprocess.run([chattr, "+i", str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"this file system has no immutable files: {done.stderr.strip()}")
        undo.append(lambda: subprocess.run([chattr, "-i", str(path)], check=True))

    yield make
    for step in reversed(undo):
        step()


STUCK = "lib/stuck/data.bin"  # alone in its folder, so it is what fails either way


def test_a_version_that_cannot_be_removed_is_never_reported_gone(tmp_path, fake_server, undeletable):
    folder, key = install_version(tmp_path, {**APP_FILES, STUCK: b"stuck"})
    kept = folder.parent / (key + ".tar.zst")
    undeletable(folder / STUCK)

    with pytest.raises(PermissionError) as caught:
        am.remove_app(folder)
    assert caught.value.filename == str(folder / STUCK)
    assert caught.value.errno in (errno.EPERM, errno.EACCES)
    assert (folder / STUCK).is_file() and kept.is_file()

    # The version, now damaged, cannot go: an error of the usable check, not
    # "nothing usable" over a version still on disk.
    with pytest.raises(PermissionError):
        am.usable_app(key)

    # The roll-back of a failed install that cannot remove the version
    # raises its own failure, with the install's failure as its context.
    fake_server.client = FakeClient(failure=api_error(404))
    with pytest.raises(PermissionError) as caught:
        am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)
    assert isinstance(caught.value.__context__, am.AppInstallError)
    assert str(caught.value.__context__) == REFUSED.format(404)
    assert not (folder.parent / (key + ".tar.zst.part")).exists()


def test_remove_app_takes_a_file_or_link_in_place_of_the_folder(tmp_path):
    apps = ai.apps_dir()
    apps.mkdir(parents=True)
    target = tmp_path / "target"
    (target / "lib").mkdir(parents=True)
    (apps / OTHER_KEY).symlink_to(target)
    am.remove_app(apps / OTHER_KEY)
    (apps / OTHER_KEY).write_bytes(b"a file")
    am.remove_app(apps / OTHER_KEY)
    assert apps_entries() == set() and (target / "lib").is_dir()  # a link goes as a name only


def test_remove_all_apps(tmp_path):
    assert am.remove_all_apps() is False
    install_version(tmp_path)
    assert am.remove_all_apps() is True
    assert not ai.apps_dir().exists() and ai.data_dir().is_dir()


def test_installed_and_requested_app_version(tmp_path, monkeypatch):
    folder, key = install_version(tmp_path, version="2.0")
    other, other_key = install_version(tmp_path, {**APP_FILES, "lib/x.py": b"x"}, version="3.0")
    unfit, unfit_key = install_version(tmp_path, {**APP_FILES, "lib/y.py": b"y"}, version="4.0",
                                       min_launcher=settings.LAUNCHER_VERSION - 1)
    (ai.apps_dir() / ("c" * 64)).mkdir()  # a folder without manifest
    broken = ai.apps_dir() / ("d" * 64)
    broken.mkdir()
    (broken / "manifest.json").write_text('{"version": 1}')
    asked = []
    monkeypatch.setattr(am, "latest_app_version", lambda: asked.append(1) or "9.9")

    assert [am.installed_app_version(k) for k in (key, unfit_key, "c" * 64, "d" * 64, OTHER_KEY[:-1] + "c")] == \
        ["2.0", None, None, None, None]

    monkeypatch.setenv(am.APP_DIR_ENV, str(other / "lib"))
    assert am.requested_app_version(key) == "3.0"
    monkeypatch.setenv(am.APP_DIR_ENV, str(tmp_path / "nothing" / "lib"))
    assert am.requested_app_version(key) == "2.0"
    monkeypatch.setenv(am.APP_DIR_ENV, str(unfit / "lib"))
    assert am.requested_app_version(unfit_key) == "9.9"
    monkeypatch.setenv(am.APP_DIR_ENV, "")
    assert am.requested_app_version(None) == "9.9"
    monkeypatch.delenv(am.APP_DIR_ENV)
    assert am.requested_app_version("") == "9.9"
    assert len(asked) == 3


def test_read_installed_manifest_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        am.read_installed_manifest(tmp_path)
    (tmp_path / "manifest.json").write_text("[]")
    with pytest.raises(ai.InstallError):
        am.read_installed_manifest(tmp_path)


def test_a_fifo_manifest_is_invalid_without_waiting(tmp_path):
    folder, key = install_version(tmp_path)
    (folder / "manifest.json").unlink()
    os.mkfifo(folder / "manifest.json")

    def check():
        with pytest.raises(ai.InstallError, match="^Invalid manifest: not a regular file$"):
            am.read_installed_manifest(folder)
        return am.installed_app_version(key)

    assert on_a_thread(check).result() is None


# ---------------------------------------------------------------------------
# Download and install, with a fake server client


class FakeClient:
    """download_app writes `data` through the progress callable, or fails."""

    def __init__(self, data: bytes = b"", digest: str | None = None, failure: BaseException | None = None,
                 total: int | None = -1) -> None:
        self.data, self.digest, self.failure, self.total = data, digest, failure, total
        self.calls = []
        self.returned = []

    def download_app(self, link, to, *, progress=None):
        self.calls.append((link, Path(to)))
        if self.failure is not None:
            Path(to).write_bytes(b"partial")
            raise self.failure
        Path(to).write_bytes(self.data)
        total = len(self.data) if self.total == -1 else self.total
        self.returned.append(progress(len(self.data), total))
        return self.digest if self.digest is not None else archives.sha256(self.data)


@pytest.fixture
def fake_server(monkeypatch):
    holder = types.SimpleNamespace(client=FakeClient())
    monkeypatch.setattr(am, "server_api", types.SimpleNamespace(current=lambda: holder.client))
    return holder


def api_error(status):
    return sc.ApiError("Test API", "GET", "https://example.invalid/download/a", status=status)


REFUSED = "The download link was refused ({}); it may have expired."
SERVER_REFUSED = "The server refused the download ({})."
DID_NOT_FINISH = "The app download did not finish; try again."
NOT_ACCEPTABLE = "The download link is not acceptable."


@pytest.mark.parametrize("failure, text, with_cause", [
    (ValueError("The app link does not point at the download host"), NOT_ACCEPTABLE, False),
    (hc.InvalidURL("no URL"), NOT_ACCEPTABLE, False),
    (api_error(404), REFUSED.format(404), True),
    (api_error(400), REFUSED.format(400), True),
    (api_error(401), REFUSED.format(401), True),
    (api_error(403), REFUSED.format(403), True),
    (api_error(410), SERVER_REFUSED.format(410), True),
    (api_error(429), SERVER_REFUSED.format(429), True),
    (api_error(None), DID_NOT_FINISH, True),
    (api_error(503), DID_NOT_FINISH, True),
    (OSError(errno.ENOSPC, "No space left on device"),
     "Could not install the app: [Errno 28] No space left on device", False),
])
def test_install_app_download_failures(tmp_path, fake_server, failure, text, with_cause):
    folder, key = install_version(tmp_path)  # an earlier install of the same key goes too
    (folder.parent / (key + ".tar.zst.part")).write_bytes(b"left by an earlier run")
    fake_server.client = FakeClient(failure=failure)

    with pytest.raises(am.AppInstallError) as caught:
        am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)

    assert str(caught.value) == text
    assert caught.value.__cause__ is (failure if with_cause else None)
    assert apps_entries() == set()


@pytest.mark.parametrize("case", ["damaged", "forbidden", "unfit"])
def test_install_app_failures_after_the_download(tmp_path, fake_server, case):
    if case == "damaged":
        archive, key = make_archive(tmp_path)
        fake_server.client = FakeClient(archive.read_bytes(), digest="0" * 64)
        text = "The downloaded app is damaged; try again."
    elif case == "forbidden":
        path = tmp_path / "bad.tar.zst"
        key = archives.app_archive(path, APP_FILES, extra=[archives.symlink("lib/link", "/etc/passwd")])
        fake_server.client = FakeClient(path.read_bytes())
        text = "Could not install the app: Archive contains a forbidden entry: lib/link"
    else:
        for delta in (1, -1):
            archive, key = make_archive(tmp_path, min_launcher=settings.LAUNCHER_VERSION + delta)
            fake_server.client = FakeClient(archive.read_bytes())
            with pytest.raises(am.AppInstallError) as caught:
                am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)
            assert str(caught.value) == "This app does not fit this installer; download the latest installer."
            assert apps_entries() == set()
        return

    with pytest.raises(am.AppInstallError) as caught:
        am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)
    assert str(caught.value) == text and caught.value.__cause__ is None
    assert apps_entries() == set()


@pytest.mark.parametrize("name, shown", [
    ("lib/\udcff", "lib/\\udcff"),  # not UTF-8
    ("lib/a\nforged line", "lib/a\\nforged line"),
])
def test_install_app_texts_of_odd_member_names_are_escaped(tmp_path, fake_server, name, shown):
    path = tmp_path / "odd.tar.zst"
    key = archives.write_archive(path, archives.app_members(APP_FILES) + [archives.file(name, b"z")],
                                 fmt=tarfile.GNU_FORMAT)
    fake_server.client = FakeClient(path.read_bytes())
    with pytest.raises(am.AppInstallError) as caught:
        am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)
    text = str(caught.value)
    assert text.startswith("Could not install the app: ") and shown in text and text.isprintable()
    assert apps_entries() == set()


def test_install_app_success_and_progress(tmp_path, fake_server):
    archive, key = make_archive(tmp_path)
    data = archive.read_bytes()
    fake_server.client = FakeClient(data, total=None)
    seen = []

    folder = am.install_app(sha256=key, url="https://example.invalid/download/a",
                            progress=lambda done, total: seen.append((done, total)) or "ignored")

    assert folder == ai.apps_dir() / key
    assert seen == [(len(data), 0)]  # an unknown length is reported as 0
    assert fake_server.client.returned == ["ignored"]
    assert fake_server.client.calls == [("https://example.invalid/download/a", ai.apps_dir() / (key + ".tar.zst.part"))]
    assert apps_entries() == {key, key + ".tar.zst"}
    assert am.usable_app(key) == folder and not am.app_ready(folder)


def test_install_app_passes_other_failures_through(tmp_path, fake_server):
    key = "a" * 64
    fake_server.client = FakeClient(failure=RuntimeError("boom"))
    with pytest.raises(RuntimeError, match="boom"):
        am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)
    assert apps_entries() == {key + ".tar.zst.part"}  # left for a later resume

    # An apps folder that cannot be made: its own error, unconverted.
    shutil.rmtree(ai.data_dir())
    ai.data_dir().write_text("a file where the data folder should be")
    with pytest.raises(OSError) as caught:
        am.install_app(key, "https://example.invalid/download/a", lambda d, t: None)
    assert not isinstance(caught.value, am.AppInstallError)


def test_app_install_error_type():
    error = am.AppInstallError("text")
    assert str(error) == "text" and error.args == ("text",)
    assert not isinstance(error, (ai.InstallError, sc.ApiError)) and isinstance(error, Exception)
    assert (am.APP_DIR_ENV, am.READY_MARKER) == ("KELVANE_APP_DIR", ".ready")


# ---------------------------------------------------------------------------
# Download and install over loopback


def test_install_app_from_the_development_server_resumes_a_part_file(tmp_path, devserver, monkeypatch):
    files = {**APP_FILES, "lib/kelvane/data.bin": os.urandom(400_000)}
    archive, key = make_archive(tmp_path, files)
    data = archive.read_bytes()
    link = devserver.add_file("app.tar.zst", data)
    api = ic.InstallerServerApi(server_urls(devserver), None, api_name="Test API", user_agent="kelvane-test/1")
    monkeypatch.setattr(am, "server_api", types.SimpleNamespace(current=lambda: api))
    apps = ai.apps_dir()
    apps.mkdir(parents=True)
    (apps / (key + ".tar.zst.part")).write_bytes(data[:1000])  # a broken earlier download
    seen = []

    folder = am.install_app(key, link, lambda done, total: seen.append((done, total)))

    (request,) = devserver.requests_to("download/app.tar.zst")
    assert request.headers["Range"] == "bytes=1000-"
    assert seen[0][0] > 1000 and seen[-1] == (len(data), len(data))
    assert apps_entries() == {key, key + ".tar.zst"}
    assert am.usable_app(key) == folder

    with pytest.raises(am.AppInstallError) as caught:
        am.install_app(OTHER_KEY, "https://elsewhere.invalid/download/x", lambda d, t: None)
    assert str(caught.value) == NOT_ACCEPTABLE


# ---------------------------------------------------------------------------
# A daemon thread ended at interpreter exit inside Python code that these calls
# run (the app-setup thread's verify, install and load steps, the sign-in
# worker's choice of version) parks there: see support.exit_probe.

# An object whose finalizer pauses, and the modules the cases below change.
KEY = """
import types
from kelvane.launcher_core import app_manager as am
from kelvane.launcher_core import archive_install as ai
class Key:
    def __del__(self):
        pause()
"""

PROBES = {
    # The archive module's functions are called through the module attribute.
    "verify step": ("""
from kelvane.launcher_core import app_manager as am
from kelvane.launcher_core import archive_install as ai
def verified_app(sha256):
    pause()
ai.verified_app = verified_app
""", "am.usable_app('a' * 64)"),
    # The folder named by KELVANE_APP_DIR is read through path properties.
    "version of the loaded app": ("""
import os, pathlib
from kelvane.launcher_core import app_manager as am
os.environ["KELVANE_APP_DIR"] = "/nonexistent/" + "a" * 64 + "/lib"
parent = pathlib.PurePath.parent
def slow_parent(self):
    pause()
    return parent.fget(self)
pathlib.PurePath.parent = property(slow_parent)
""", "am.requested_app_version(None)"),
    # The lib folder becomes text (a path's __str__) for os.environ.
    "load": ("""
import pathlib
from kelvane.launcher_core import app_manager as am
text = pathlib.PurePath.__str__
def slow_str(self):
    pause()
    return text(self)
pathlib.PurePath.__str__ = slow_str
""", "am.load_app('/nonexistent/app')"),
    # A failed download removes what it left once its failure is caught.
    "clean-up after a failed download": ("""
import os.path, types
from kelvane.launcher_core import app_manager as am
class Client:
    def download_app(self, url, to, progress):
        raise OSError(5, "Input/output error")
am.server_api = types.SimpleNamespace(current=Client)
realpath = os.path.realpath
def slow_realpath(path, **options):
    pause()
    return realpath(path, **options)
os.path.realpath = slow_realpath
""", "am.install_app('a' * 64, 'https://example.invalid/app', lambda done, total: None)"),
    # Failures that a step passes over or replaces are let go, and with their
    # tracebacks the frames that raised them and those frames' locals: a
    # finalizer there is where the thread meets the end.
    "a library that does not load": (KEY + """
import ctypes, os
lib = os.path.join(os.environ["FOLDER"], "lib", "kelvane")
os.makedirs(lib)
open(os.path.join(lib, "a.so"), "wb").close()
def CDLL(name, mode=0):
    held = Key()
    raise OSError("not a library")
ctypes.CDLL = CDLL
""", "am.prepare_app(os.environ['FOLDER'], lambda done, total: None)"),
    "a version that cannot be read": (KEY + """
def apps_dir():
    held = Key()
    raise OSError(5, "Input/output error")
ai.apps_dir = apps_dir
""", "am.installed_app_version('a' * 64)"),
    "a failed download that is replaced": (KEY + """
class Client:
    def download_app(self, url, to, progress):
        held = Key()
        raise OSError(5, "Input/output error")
am.server_api = types.SimpleNamespace(current=Client)
""", "am.install_app('a' * 64, 'https://example.invalid/app', lambda done, total: None)"),
    "a refused link that is replaced": (KEY + """
class Client:
    def download_app(self, url, to, progress):
        held = Key()
        raise ValueError("not a link")
am.server_api = types.SimpleNamespace(current=Client)
""", "am.install_app('a' * 64, 'https://example.invalid/app', lambda done, total: None)"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_an_app_step_parks(case, tmp_path):
    setup, call = PROBES[case]
    ended = ended_inside(setup, call, FOLDER=str(tmp_path))
    assert ended.parked, ended
