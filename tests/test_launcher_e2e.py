"""The launcher end to end: `python3 -m kelvane` in a child process against
the development installer server, with a private credential store and a
robot (support/launcher_robot.py) driving the real dialogs offscreen."""

from __future__ import annotations

import importlib
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, subprocess_env
from support.devserver import TOOLS  # noqa: F401  (puts tools/ on the path)

for _name, _attr in (("kelvane.account_access.access_state", "SignInService"),
                     ("kelvane.launcher_core.app_manager", "usable_app"),
                     ("kelvane.launcher_core.auth_factory", "create_authentication"),
                     ("kelvane.launcher_core.credential_store", "KeyringKeyStore"),
                     ("kelvane.gui.sign_in_ui", "AuthController"),
                     ("kelvane.gui.single_instance", "SingleInstance"),
                     ("kelvane.gui.taskbar_identity", "set_taskbar_identity")):
    try:
        getattr(importlib.import_module(_name), _attr)
    except (ImportError, AttributeError) as error:
        pytest.skip(f"the launcher is not complete yet ({error})", allow_module_level=True)

from devserver import DevServer, demo_app  # noqa: E402
from support.secret_service import SecretService  # noqa: E402

ROBOT = ROOT / "tests" / "support" / "launcher_robot.py"
OFFLINE = "Connect to the internet to get this version of the app."
NOT_AVAILABLE = "This version of the app is not available."
DOWNLOAD_FAILED = "The app download failed. Sign in again."


@pytest.fixture(scope="module")
def demo_archive(tmp_path_factory):
    path = tmp_path_factory.mktemp("demo") / "demo.tar.zst"
    return path, demo_app.build_archive(path, filler_mb=3)


@pytest.fixture
def keyring(tmp_path):
    """A credential store of this test's own: a stored sign-in never reaches
    the next test."""
    with SecretService(tmp_path / "secrets") as service:
        yield {"DBUS_SESSION_BUS_ADDRESS": service.address}


@pytest.fixture
def server(demo_archive):
    path, _ = demo_archive
    # Paced, so that the progress dialog shows a few figures on the way.
    with DevServer(lifetime=300, download_rate=6 * 1048576) as dev:
        dev.demo_release = dev.add_release(demo_app.DEMO_VERSION, path=path)
        yield dev


class Launcher:
    """Runs the launcher under the robot with one data folder and keyring."""

    def __init__(self, tmp_path: Path, keyring: dict, server: DevServer) -> None:
        self.tmp = tmp_path
        self.keyring = keyring
        self.server_url = server.base_url
        self.data = tmp_path / "data"
        self.runs = 0

    def run(self, *pairs: tuple[str, str], timeout: float = 90.0):
        self.runs += 1
        events = self.tmp / f"events-{self.runs}.jsonl"
        argv = [sys.executable, str(ROBOT), "--events", str(events), "--timeout", str(timeout - 10)]
        for email, key in pairs:
            argv += ["--sign-in", email, key]
        env = subprocess_env(**self.keyring, KELVANE_SERVER_URL=self.server_url, KELVANE_DATA_DIR=str(self.data),
                             KELVANE_LOG_DIR=str(self.tmp / "logs"), QT_QPA_PLATFORM="offscreen",
                             LANG="C.UTF-8", LC_ALL="C.UTF-8")
        proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
        seen = [json.loads(line) for line in events.read_text().splitlines()] if events.exists() else []
        return proc, [(e["kind"], e["text"]) for e in seen if e["kind"] not in ("screenshot",)]

    @property
    def apps(self) -> Path:
        return self.data / "app"


@pytest.fixture
def launcher(tmp_path, keyring, server):
    return Launcher(tmp_path, keyring, server)


def account(server):
    return server.config.email, server.config.api_key


def kinds(events):
    """What happened, without the progress labels (a silent attempt shows the
    progress dialog before anything else)."""
    return [kind for kind, _ in events if kind != "progress"]


def downloads(server):
    return [r for r in server.requests if r.path.startswith("/download/")]


def test_first_start_then_a_second_start_without_dialog_or_download(launcher, server):
    proc, events = launcher.run(account(server))
    assert proc.returncode == 0, proc.stderr
    assert kinds(events)[:2] == ["sign_in_dialog", "submit"]
    assert any(kind == "progress" and "MB" in text for kind, text in events)
    window = [text for kind, text in events if kind == "app_window"]
    assert window and demo_app.DEMO_VERSION in window[0] and server.config.email in window[0]
    assert "Native library: ok" in window[0]
    sha = server.demo_release.sha256
    assert (launcher.apps / sha / ".ready").is_file()
    assert "message_box" not in kinds(events)

    fetched = len(downloads(server))
    proc, events = launcher.run()
    assert proc.returncode == 0, proc.stderr
    assert kinds(events) == ["app_window", "exit"]
    assert len(downloads(server)) == fetched

    # With the server gone, the installed version named by the kept sign-in
    # state still starts.
    server.stop()
    proc, events = launcher.run()
    assert proc.returncode == 0, proc.stderr
    assert kinds(events) == ["app_window", "exit"]


def test_server_down_with_nothing_installed_ends_the_start(launcher, server):
    assert launcher.run(account(server))[0].returncode == 0
    for entry in launcher.apps.iterdir():
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    server.stop()
    proc, events = launcher.run()
    assert proc.returncode == 1
    assert [e for e in events if e[0] != "progress"][:1] == [("message_box", OFFLINE)]
    assert "sign_in_dialog" not in kinds(events)


def test_no_app_published(launcher, server):
    server.releases = []
    proc, events = launcher.run(account(server))
    assert proc.returncode == 1
    assert kinds(events)[:4] == ["sign_in_dialog", "submit", "message_box", "sign_in_dialog"]
    assert ("message_box", NOT_AVAILABLE) in events
    assert downloads(server) == []


def test_a_corrupt_archive_asks_to_sign_in_again(launcher, server):
    path = server.demo_release.path
    broken = server._scratch / "broken.tar.zst"
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    broken.write_bytes(bytes(data))
    with server.lock:
        server._files[server.demo_release.name] = (broken, 99)
    proc, events = launcher.run(account(server))
    assert proc.returncode == 1
    assert ("message_box", DOWNLOAD_FAILED) in events
    assert kinds(events)[-2:] == ["cancel", "exit"]
    assert not any(p.is_dir() for p in launcher.apps.glob("*"))


def test_a_refused_stored_sign_in_opens_the_dialog_without_a_message(launcher, server):
    assert launcher.run(account(server))[0].returncode == 0
    for entry in launcher.apps.iterdir():
        if entry.is_dir():
            shutil.rmtree(entry)
    with server.lock:
        server._refresh.clear()
    proc, events = launcher.run(account(server))
    assert proc.returncode == 0, proc.stderr
    assert kinds(events)[:2] == ["sign_in_dialog", "submit"]
    assert "message_box" not in kinds(events)


def test_a_refused_sign_in_keeps_the_dialog(launcher, server):
    email, key = account(server)
    proc, events = launcher.run((email, "wrong-key"), (email, key))
    assert proc.returncode == 0, proc.stderr
    dialogs = [text for kind, text in events if kind == "sign_in_dialog"]
    assert len(dialogs) == 2 and dialogs[0] == "" and dialogs[1]
    assert "message_box" not in kinds(events)


def test_a_download_that_breaks_off_resumes(launcher, server):
    server.faults.cut_after = [1 << 20]
    proc, events = launcher.run(account(server))
    assert proc.returncode == 0, proc.stderr
    ranged = [r for r in downloads(server) if "Range" in r.headers]
    assert ranged and ranged[0].headers["Range"].startswith("bytes=1048576-")
