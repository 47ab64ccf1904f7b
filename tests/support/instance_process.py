"""A launcher stand-in for the single-instance tests, run as a child process.

    python instance_process.py <runtime_directory> primary
        takes the lock, binds a recording window, prints "ready" and serves
        activation requests until one arrives (or 10 s pass); then prints the
        window's calls and exits.
    python instance_process.py <runtime_directory> second
        prints what start_or_activate() answers ("True", "False" or the error).
    python instance_process.py <runtime_directory> hold
        takes the lock, prints "ready" and sleeps until it is killed.
"""

from __future__ import annotations

import os
import sys
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt6.QtCore import QCoreApplication, QTimer  # noqa: E402
from PyQt6.QtWidgets import QApplication, QWidget  # noqa: E402

from kelvane.gui.single_instance import SingleInstance  # noqa: E402


class RecordingWindow(QWidget):
    """Records what the guard asks of it instead of showing anything."""

    def __init__(self, minimized: bool = False, quit_when_active: bool = False):
        super().__init__()
        self.minimized = minimized
        self.quit_when_active = quit_when_active
        self.calls: list[str] = []

    def isMinimized(self):
        return self.minimized

    def showNormal(self):
        self.minimized = False
        self.calls.append("showNormal")

    def show(self):
        self.calls.append("show")

    def raise_(self):
        self.calls.append("raise")

    def activateWindow(self):
        self.calls.append("activateWindow")
        if self.quit_when_active:
            QCoreApplication.quit()


def main(directory: str, role: str) -> None:
    app = QApplication(["instance-test"])
    guard = SingleInstance(runtime_directory=directory)
    if role == "second":
        try:
            print(guard.start_or_activate(), flush=True)
        except RuntimeError as error:
            print(f"RuntimeError: {error}", flush=True)
        return
    assert guard.start_or_activate() is True
    if role == "hold":
        print("ready", flush=True)
        time.sleep(60)
        return
    window = RecordingWindow(minimized=True, quit_when_active=True)
    guard.bind_window(window)
    print("ready", flush=True)
    QTimer.singleShot(10_000, app.quit)
    app.exec()
    print(" ".join(window.calls), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
