"""The Qt application of the test process and helpers to drive its events.

One QApplication per process (Qt allows no second one), made on first use
with the offscreen platform so that no test touches a display.
"""

from __future__ import annotations

import os
import time
from typing import Callable


def application():
    """The process's QApplication, made on first use."""
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from PyQt6.QtWidgets import QApplication

    return QApplication.instance() or QApplication(["kelvane-tests"])


def process_events() -> None:
    from PyQt6.QtCore import QCoreApplication

    QCoreApplication.processEvents()


def run_deferred_deletes(rounds: int = 3) -> None:
    """Runs every pending deleteLater() now (no event loop is running).

    Several rounds: a deletion may post further ones (a destroyed handler
    that schedules another object, a worker pulled back from its thread).
    """
    from PyQt6.QtCore import QCoreApplication, QEvent

    for _ in range(rounds):
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete.value)
        QCoreApplication.processEvents()


def wait_until(condition: Callable[[], bool], timeout: float = 5.0) -> bool:
    """Processes events until `condition()` holds; False after `timeout` s."""
    from PyQt6.QtCore import QCoreApplication, QEventLoop

    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        QCoreApplication.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
        time.sleep(0.005)
    return True
