"""The single-instance guard: a real lock file and local server, offscreen."""

from __future__ import annotations

import hashlib
import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from PyQt6.QtCore import QLockFile
from PyQt6.QtNetwork import QLocalSocket

from conftest import exit_env, subprocess_env
from kelvane.gui.single_instance import SingleInstance, _windows_server_name
from support.instance_process import RecordingWindow as Window
from support.qt import wait_until

CHILD = Path(__file__).resolve().parent / "support" / "instance_process.py"
BUSY = "Another Kelvane window is open or still starting. Close it and try again."


def spawn(directory, role):
    return subprocess.Popen([sys.executable, str(CHILD), str(directory), role], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=subprocess_env(QT_QPA_PLATFORM="offscreen"))


RAISED = ["show", "raise", "activateWindow"]


@pytest.fixture
def guard(qapp, tmp_path):
    made = SingleInstance(runtime_directory=tmp_path / "run")
    yield made
    made.close()


def connect(name):
    socket = QLocalSocket()
    socket.connectToServer(name)
    assert socket.waitForConnected(1000)
    return socket


def test_second_launcher_brings_the_first_ones_window_forward(tmp_path):
    primary = spawn(tmp_path, "primary")
    try:
        assert primary.stdout.readline().strip() == "ready"
        second = spawn(tmp_path, "second")
        out, err = second.communicate(timeout=30)
        assert (out.strip(), second.returncode) == ("False", 0), err
        out, err = primary.communicate(timeout=30)
    finally:
        primary.kill()
    # It started minimized: restored, raised and activated, once.
    assert (out.strip(), primary.returncode) == ("showNormal raise activateWindow", 0), err


def test_lock_of_a_killed_launcher_does_not_block_the_next_start(qapp, tmp_path):
    holder = spawn(tmp_path, "hold")
    try:
        assert holder.stdout.readline().strip() == "ready"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.communicate(timeout=30)
    assert (tmp_path / "instance.lock").exists() and (tmp_path / "s").exists()
    guard = SingleInstance(runtime_directory=tmp_path)
    assert guard.start_or_activate() is True
    guard.close()


def test_primary_answers_every_connection_with_a_raise(guard, tmp_path):
    assert guard._name == str(tmp_path / "run" / "s")
    assert stat.S_IMODE((tmp_path / "run").stat().st_mode) == 0o700
    assert guard.start_or_activate() is True
    server = guard._server
    assert guard.start_or_activate() is True  # nothing touched the second time
    assert guard._server is server and server.isListening()

    window = Window()
    guard.bind_window(window)
    assert window.calls == []
    sockets = [connect(guard._name), connect(guard._name)]
    assert wait_until(lambda: len(window.calls) == 6)
    assert window.calls == RAISED * 2
    assert not guard._pending_activation
    del sockets

    # A second guard of the same process and folder: the lock is taken, the
    # server answers.
    other = SingleInstance(runtime_directory=tmp_path / "run")
    assert other.start_or_activate() is False
    assert wait_until(lambda: len(window.calls) == 9)
    other.close()  # not primary: nothing happens
    assert server.isListening()


def test_a_request_before_a_window_is_bound_waits_for_it(guard):
    assert guard.start_or_activate()
    socket = connect(guard._name)
    assert wait_until(lambda: guard._pending_activation)
    guard.raise_window()  # no window: the request stays pending
    assert guard._pending_activation
    window = Window(minimized=True)
    guard.bind_window(window)
    assert window.calls == ["showNormal", "raise", "activateWindow"]
    assert not guard._pending_activation
    guard.bind_window(None)
    assert guard._window is None
    socket.abort()


def test_a_request_without_a_bound_window_raises_the_shown_dialog(guard):
    # Before the app's window exists, the sign-in or progress dialog is what
    # the user of a second start must see.
    from PyQt6.QtWidgets import QDialog

    dialog = QDialog()
    dialog.setModal(True)
    dialog.showMinimized()
    try:
        assert guard.start_or_activate()
        socket = connect(guard._name)
        assert wait_until(lambda: not dialog.isMinimized())
        assert not guard._pending_activation
        socket.abort()
    finally:
        dialog.close()


def test_close_releases_lock_and_server(guard, tmp_path):
    guard.close()  # not primary yet: no effect
    assert guard.start_or_activate()
    guard.close()
    guard.close()
    assert not guard._primary and not guard._server.isListening()
    lock = QLockFile(str(tmp_path / "run" / "instance.lock"))
    assert lock.tryLock(0)
    lock.unlock()
    assert guard.start_or_activate() is True  # it may become primary again


def test_lock_held_without_a_server_gives_the_busy_text(qapp, tmp_path):
    lock = QLockFile(str(tmp_path / "instance.lock"))
    assert lock.tryLock(0)
    guard = SingleInstance(runtime_directory=tmp_path)
    with pytest.raises(RuntimeError) as caught:
        guard.start_or_activate()
    assert str(caught.value) == BUSY
    assert not guard._primary
    lock.unlock()


def test_a_socket_path_too_long_fails_to_listen_and_frees_the_lock(qapp, tmp_path):
    folder = tmp_path / ("x" * 120)
    guard = SingleInstance(runtime_directory=folder)
    with pytest.raises(RuntimeError, match="^Could not listen for Kelvane window activation: .+"):
        guard.start_or_activate()
    assert not guard._primary
    lock = QLockFile(str(folder / "instance.lock"))
    assert lock.tryLock(0)
    lock.unlock()


def test_default_folder_is_kelvane_in_the_runtime_location(qapp, private_folders):
    guard = SingleInstance()
    assert guard._name == str(private_folders["XDG_RUNTIME_DIR"] / "kelvane" / "s")


def test_unusable_runtime_location(qapp, tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("")
    # Neither the runtime folder nor Qt's fallback below the temporary folder
    # can be used.
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(blocker))
    monkeypatch.setenv("TMPDIR", str(blocker))
    with pytest.raises(RuntimeError) as caught:
        SingleInstance()
    assert str(caught.value) == "Could not locate the user runtime directory."


def test_folder_creation(qapp, tmp_path):
    existing = tmp_path / "shared"
    existing.mkdir(mode=0o755)
    existing.chmod(0o755)
    SingleInstance(runtime_directory=existing)
    assert stat.S_IMODE(existing.stat().st_mode) == 0o755  # left as it was
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError) as caught:
        SingleInstance(runtime_directory=blocker / "run")
    assert caught.value.errno is not None


@pytest.mark.parametrize("path", ["C:\\Users\\Ann\\AppData\\Local\\Kelvane", "C:\\Użytkownicy\\Zoë", ""])
def test_windows_server_name(path):
    name = _windows_server_name(path)
    assert name == "kelvane-" + hashlib.sha256(path.encode()).hexdigest()[:24]
    assert len(name) == 32


EXIT_UNTIDY = """
import sys
from PyQt6.QtCore import QThread
from PyQt6.QtWidgets import QApplication, QWidget
from kelvane.gui.single_instance import SingleInstance
from kelvane.gui.worker_lifecycle import WorkerLifecycleOwner

class Quick(QThread):
    def run(self):
        pass

class Broken(QThread):
    def start(self):
        raise OSError("no threads left")

app = QApplication([])
window = QWidget()
guard = SingleInstance(runtime_directory=sys.argv[1])
assert guard.start_or_activate()
guard.bind_window(window)
holder = QWidget()
owner = WorkerLifecycleOwner(holder)
loose = WorkerLifecycleOwner()
retired = Quick()
owner.start_pair(retired, retired, "sign_in")
retired.wait()
owner.on_thread_finished(retired)
owner.retire_joined(retired, retired)  # its deletion is never run
broken = Broken()
try:
    loose.start_pair(broken, broken, "sign_in")
except OSError:
    pass
finished = Quick()
loose.start_pair(finished, finished, "sign_in")
finished.wait()
print("built", flush=True)
"""


def test_a_process_that_exits_without_tidying_up_exits_cleanly(tmp_path):
    done = subprocess.run([sys.executable, "-c", EXIT_UNTIDY, str(tmp_path)], capture_output=True, text=True,
                          timeout=60, env=exit_env(QT_QPA_PLATFORM="offscreen"))
    assert (done.returncode, done.stdout) == (0, "built\n"), done.stderr
    for fatal in ("Fatal", "QThread: Destroyed", "terminate called", "Traceback", "Segmentation"):
        assert fatal not in done.stderr
