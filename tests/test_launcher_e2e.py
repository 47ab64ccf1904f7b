"""The launcher end to end: `python3 -m kelvane` in a child process against
the development installer server, with a private credential store and a
robot (support/launcher_robot.py) driving the real dialogs offscreen."""

from __future__ import annotations

import importlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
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


def read_events(path: Path):
    seen = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
    return [(e["kind"], e["text"]) for e in seen if e["kind"] not in ("screenshot",)]


class Running:
    """A launcher process that runs while the test acts on it."""

    def __init__(self, proc: subprocess.Popen, events: Path, stderr: Path) -> None:
        self.proc, self.events_path, self.stderr_path = proc, events, stderr

    def events(self):
        return read_events(self.events_path)

    def wait_for(self, kind: str, text: str = "", timeout: float = 60.0) -> None:
        """Until the robot notes `kind` (with `text` in its text, a pattern)."""
        deadline = time.monotonic() + timeout
        while not any(k == kind and re.search(text, t) for k, t in self.events()):
            assert self.proc.poll() is None, (self.events(), self.stderr())
            assert time.monotonic() < deadline, self.events()
            time.sleep(0.05)

    def wait(self, timeout: float) -> int:
        return self.proc.wait(timeout=timeout)

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""


class Launcher:
    """Runs the launcher under the robot with one data folder and keyring."""

    def __init__(self, tmp_path: Path, keyring: dict, server: DevServer) -> None:
        self.tmp = tmp_path
        self.keyring = keyring
        self.server_url = server.base_url
        self.data = tmp_path / "data"
        self.runs = 0
        self.running: list[Running] = []

    def start(self, *pairs: tuple[str, str], flags: tuple[str, ...] = (), timeout: float = 90.0) -> Running:
        self.runs += 1
        events = self.tmp / f"events-{self.runs}.jsonl"
        stderr = self.tmp / f"stderr-{self.runs}.txt"
        argv = [sys.executable, str(ROBOT), "--events", str(events), "--timeout", str(timeout - 10), *flags]
        for email, key in pairs:
            argv += ["--sign-in", email, key]
        env = subprocess_env(**self.keyring, KELVANE_SERVER_URL=self.server_url, KELVANE_DATA_DIR=str(self.data),
                             KELVANE_LOG_DIR=str(self.tmp / "logs"), QT_QPA_PLATFORM="offscreen",
                             LANG="C.UTF-8", LC_ALL="C.UTF-8")
        with open(stderr, "w") as err:
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err)
        running = Running(proc, events, stderr)
        self.running.append(running)
        return running

    def run(self, *pairs: tuple[str, str], flags: tuple[str, ...] = (), timeout: float = 90.0):
        running = self.start(*pairs, flags=flags, timeout=timeout)
        running.wait(timeout)
        proc = subprocess.CompletedProcess(running.proc.args, running.proc.returncode, "", running.stderr())
        return proc, running.events()

    def stop(self) -> None:
        for running in self.running:
            if running.proc.poll() is None:
                running.proc.kill()
                running.proc.wait(timeout=30)

    @property
    def apps(self) -> Path:
        return self.data / "app"


@pytest.fixture
def launcher(tmp_path, keyring, server):
    launcher = Launcher(tmp_path, keyring, server)
    yield launcher
    launcher.stop()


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


@pytest.mark.parametrize("announced, kept", [(str(1 << 64), 0), (str((1 << 63) - 1), 1 << 20)])
def test_a_download_length_beyond_any_real_size_fails_the_download(launcher, server, announced, kept):
    # 2**64 does not fit 64 bits at all; 2**63-1 does, but not once it is
    # added to the bytes of a part file that an earlier start kept.
    server.faults.announced_length = announced
    part = launcher.apps / f"{server.demo_release.sha256}.tar.zst.part"
    for _ in range(2):
        if kept:
            part.parent.mkdir(parents=True, exist_ok=True)
            part.write_bytes(server.demo_release.path.read_bytes()[:kept])
        proc, events = launcher.run(account(server))
        assert proc.returncode == 1, proc.stderr
        assert "Fatal Python error" not in proc.stderr
        assert ("message_box", DOWNLOAD_FAILED) in events
        assert kinds(events)[-2:] == ["cancel", "exit"]
        assert not part.exists()
    server.faults.announced_length = None
    proc, events = launcher.run(account(server))
    assert proc.returncode == 0, proc.stderr
    assert "app_window" in kinds(events)


@pytest.mark.parametrize("state", ["sign_in", "progress"])
def test_ctrl_c_ends_the_launcher_at_once_and_the_download_resumes(launcher, server, state):
    # The launcher's handler takes milliseconds and ends with the process, so
    # a test that waited for a sign of it would find it over and send its
    # second press to a process that is gone; two presses sent back to back
    # may instead be merged into one by the kernel. So the robot holds the
    # handler at the one point of it a test can see: its log line has been
    # written, and the instance lock is not given back nor the log flushed
    # yet. The second press is sent there, and only then is the hold let go.
    release = launcher.tmp / "release-interrupt"
    hold = ("--hold-interrupt", str(release))
    if state == "sign_in":
        # Nothing of the robot's runs any more: the launcher waits for input.
        running = launcher.start(flags=("--idle-at-sign-in", *hold))
        running.wait_for("sign_in_dialog")
    else:
        server.config.download_rate = 512 * 1024
        running = launcher.start(account(server), flags=hold)
        running.wait_for("progress", r": [1-9]\d* of")
        # Held back: the download must still run when the signal comes.
        server.config.download_rate = 16 * 1024
    running.proc.send_signal(signal.SIGINT)
    running.wait_for("interrupt_held", timeout=15)
    # A second press while the first is handled changes nothing.
    running.proc.send_signal(signal.SIGINT)
    release.touch()
    assert running.wait(15) == 130
    assert "Fatal Python error" not in running.stderr()
    # The guard's lock is given back and the log is written out before the end.
    assert not (Path(os.environ["XDG_RUNTIME_DIR"]) / "kelvane" / "instance.lock").exists()
    log = "".join(path.read_text() for path in (launcher.tmp / "logs").rglob("*.log"))
    assert "interrupted: the launcher ends" in log
    if state == "progress":
        parts = list(launcher.apps.glob("*.part"))
        assert parts and parts[0].stat().st_size > 0
        server.config.download_rate = None
        proc, events = launcher.run()
        assert proc.returncode == 0, proc.stderr
        assert "app_window" in kinds(events)
        ranged = [r for r in downloads(server) if "Range" in r.headers]
        assert ranged and ranged[0].headers["Range"] != "bytes=0-"


def test_escape_and_close_leave_the_progress_dialog_on_screen(launcher, server):
    # Held back until the robot has looked at the dialog after Escape, so
    # that the job cannot end (and close it) in the meantime.
    server.config.download_rate = 32 * 1024
    running = launcher.start(account(server), flags=("--escape-progress",))
    running.wait_for("progress_after_escape")
    server.config.download_rate = None
    assert running.wait(60) == 0, running.stderr()
    events = running.events()
    assert ("progress_after_escape", "shown") in events
    assert "app_window" in kinds(events)


def test_cancel_during_a_slow_sign_in_ends_the_launcher_promptly(launcher, server):
    from devserver.server import TOKEN_PATH

    server.delays[TOKEN_PATH] = 120.0
    running = launcher.start(account(server), flags=("--cancel-when-busy",))
    running.wait_for("cancel_busy")
    # The sign-in call would wait on the server for at least 10 s more.
    started = time.monotonic()
    assert running.wait(30) == 1
    assert time.monotonic() - started < 7
    assert "Fatal Python error" not in running.stderr()


@pytest.mark.parametrize("state", ["sign_in", "progress"])
def test_a_second_start_brings_the_running_launchers_window_forward(launcher, server, state):
    if state == "progress":
        # Held back until the window is back, however long the second start
        # takes on a busy machine; then the download runs at full speed.
        server.config.download_rate = 32 * 1024
    first = launcher.start(account(server), flags=("--minimize", state))
    first.wait_for("minimized")
    proc, events = launcher.run()
    assert proc.returncode == 0 and kinds(events) == ["exit"], (proc.stderr, events)
    first.wait_for("restored")
    server.config.download_rate = None
    assert first.wait(60) == 0
