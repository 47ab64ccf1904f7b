"""A robot that drives the launcher's real windows inside the launcher's own
process, as a user would: it runs the start script (`kelvane.__main__`) and,
from a timer on the GUI thread, answers every window that shows up.

    python3 tests/support/launcher_robot.py --events FILE [--sign-in EMAIL KEY]...
                                            [--shots DIR] [--timeout S] [test behaviour]

- a sign-in dialog: types the next --sign-in pair and presses Sign in; when
  the pairs are used up, presses Cancel. A dialog that shows a message after
  a refusal gets the next pair.
- a message box: notes its text and closes it.
- the progress dialog: notes each new label.
- the app's window: notes its text and closes it after a moment, which ends
  the app.

Test behaviour, for the tests of interruptions:
- --idle-at-sign-in: the first sign-in dialog is noted and left alone, and
  the robot stops (no Python code of its own runs after that).
- --minimize sign_in|progress: the first such window (a progress dialog once
  it shows figures) is minimized ("minimized"); once something brings it back,
  "restored" is noted and the robot goes on as usual.
- --escape-progress: the first progress dialog that shows figures gets
  Escape and a close request; a moment later "progress_after_escape" notes
  whether it is still "shown".
- --cancel-when-busy: a sign-in dialog is cancelled as soon as it shows that
  its sign-in runs ("cancel_busy").
- --hold-interrupt FILE: the launcher's Ctrl-C handler is held right after
  it has logged the interruption ("interrupt_held"), until FILE exists; the
  handler then goes on as it would have.

Every step is appended to the --events file as one JSON object per line
(kind, text), so a test or a person can follow the run. With --shots, a PNG
of each window is saved the first time it shows something new to say.
The process exits with the start script's status, or 99 when --timeout
passes first.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import re
import sys
import time
from pathlib import Path

POLL_MS = 50
BUSY_TEXT = "Checking sign-in..."
INTERRUPTED = "interrupted: the launcher ends"
# Only a bound against a test that never lets go: the test's own waits are
# far shorter.
HOLD_LIMIT_S = 120.0


class InterruptHold(logging.Handler):
    """Holds the thread that logs the interruption, the first time only.

    Attached after the launcher's log file, so the line is on disk by then,
    and the handler has not yet given back the instance lock nor flushed the
    log. The hold sleeps in Python in short steps: a signal that comes
    meanwhile is handled as it would be anywhere else in Python code."""

    def __init__(self, robot: "Robot", release_file: Path) -> None:
        super().__init__(logging.WARNING)
        self.robot, self.release_file, self.held = robot, release_file, False

    def emit(self, record: logging.LogRecord) -> None:
        if self.held or record.getMessage() != INTERRUPTED:
            return
        self.held = True
        self.robot.note("interrupt_held")
        deadline = time.monotonic() + HOLD_LIMIT_S
        while not self.release_file.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.robot.note("interrupt_released", "file" if self.release_file.exists() else "limit")


class Robot:
    def __init__(self, events: Path, pairs: list[tuple[str, str]], shots: Path | None, prefix: str,
                 behaviour: argparse.Namespace | None = None) -> None:
        self.behaviour = behaviour or argparse.Namespace(idle_at_sign_in=False, minimize=None,
                                                         escape_progress=False, cancel_when_busy=False,
                                                         hold_interrupt=None)
        self.timer = None
        self.minimized = None
        self.escaped = False
        self.events = events
        self.pairs = list(pairs)
        self.shots = shots
        self.prefix = prefix
        self.shot_count = 0
        self.dialog_acts: dict[int, float] = {}
        self.progress_labels: set[str] = set()
        self.figure_labels = 0
        self.windows_done: set[int] = set()

    # -- notes and pictures ---------------------------------------------------

    def note(self, kind: str, text: str = "") -> None:
        with open(self.events, "a", encoding="utf-8") as out:
            out.write(json.dumps({"kind": kind, "text": text, "time": time.time()}) + "\n")

    def shoot(self, widget, name: str) -> None:
        if self.shots is None:
            return
        self.shots.mkdir(parents=True, exist_ok=True)
        self.shot_count += 1
        path = self.shots / f"{self.prefix}{self.shot_count:02d}-{name}.png"
        widget.grab().save(str(path))
        self.note("screenshot", path.name)

    # -- the poll ---------------------------------------------------------------

    def poll(self) -> None:
        from PyQt6.QtWidgets import QApplication, QMainWindow, QMessageBox, QProgressDialog

        self.hold_interrupt()
        if self.minimized is not None:
            if self.minimized.isMinimized():
                return
            self.note("restored")
            self.minimized = None
        for widget in QApplication.topLevelWidgets():
            if not widget.isVisible():
                continue
            if isinstance(widget, QMessageBox):
                self.message_box(widget)
            elif isinstance(widget, QProgressDialog):
                self.progress(widget)
            elif hasattr(widget, "email_edit") and hasattr(widget, "sign_in_button"):
                self.sign_in_dialog(widget)
            elif isinstance(widget, QMainWindow):
                self.app_window(widget)

    def hold_interrupt(self) -> None:
        # Once the launcher's log file is attached (it is by the first
        # window), so that the hold comes after the line is written there.
        root = logging.getLogger()
        if self.behaviour.hold_interrupt is None or not any(
                getattr(h, "kelvane_app_log", False) for h in root.handlers):
            return
        root.addHandler(InterruptHold(self, Path(self.behaviour.hold_interrupt)))
        self.behaviour.hold_interrupt = None

    def message_box(self, box) -> None:
        self.note("message_box", box.text())
        self.shoot(box, "message")
        box.buttons()[0].click()

    def minimize(self, window, kind: str) -> bool:
        if self.behaviour.minimize != kind:
            return False
        self.behaviour.minimize = None
        window.showMinimized()
        self.minimized = window
        self.note("minimized", kind)
        return True

    def progress(self, dialog) -> None:
        from PyQt6.QtCore import QTimer

        label = dialog.labelText()
        if label in self.progress_labels:
            return
        self.progress_labels.add(label)
        self.note("progress", label)
        if re.search(r"\d", label):
            if self.minimize(dialog, "progress"):
                return
            if self.behaviour.escape_progress and not self.escaped:
                self.escape(dialog)
                QTimer.singleShot(300, lambda: self.note("progress_after_escape",
                                                         "shown" if dialog.isVisible() else "hidden"))
        # One picture once the figures have run for a second or so (a label
        # a tick, five ticks a second): by then the time left is estimated.
        if re.search(r"\d", label):
            self.figure_labels += 1
            if self.figure_labels == 6:
                self.shoot(dialog, "progress")

    def escape(self, dialog) -> None:
        from PyQt6.QtCore import QEvent, Qt
        from PyQt6.QtGui import QKeyEvent
        from PyQt6.QtWidgets import QApplication

        self.escaped = True
        for kind in (QEvent.Type.KeyPress, QEvent.Type.KeyRelease):
            QApplication.sendEvent(dialog, QKeyEvent(kind, Qt.Key.Key_Escape, Qt.KeyboardModifier.NoModifier))
        dialog.close()
        self.note("escape")

    def sign_in_dialog(self, dialog) -> None:
        key = id(dialog)
        message = dialog.message_label.text()
        busy = not dialog.sign_in_button.isEnabled() or message == BUSY_TEXT
        if busy:
            if self.behaviour.cancel_when_busy and key in self.dialog_acts:
                self.behaviour.cancel_when_busy = False
                self.note("cancel_busy")
                dialog.reject()
            return
        if self.behaviour.idle_at_sign_in:
            self.note("sign_in_dialog", message)
            self.timer.stop()
            return
        if key not in self.dialog_acts and self.minimize(dialog, "sign_in"):
            return
        acted = self.dialog_acts.get(key)
        if acted is not None and (not message or time.monotonic() - acted < 0.3):
            return
        # A dialog seen for the first time, or one that answered our last try.
        self.note("sign_in_dialog", message)
        self.shoot(dialog, "sign-in")
        self.dialog_acts[key] = time.monotonic()
        if not self.pairs:
            self.note("cancel")
            dialog.reject()
            return
        email, api_key = self.pairs.pop(0)
        dialog.email_edit.setText(email)
        dialog.key_edit.setText(api_key)
        self.note("submit", email)
        dialog.sign_in_button.click()

    def app_window(self, window) -> None:
        from PyQt6.QtCore import QTimer

        if id(window) in self.windows_done:
            return
        self.windows_done.add(id(window))
        central = window.centralWidget()
        self.note("app_window", central.text() if hasattr(central, "text") else window.windowTitle())
        self.shoot(window, "app")
        QTimer.singleShot(800, window.close)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", required=True)
    parser.add_argument("--sign-in", nargs=2, action="append", default=[], metavar=("EMAIL", "KEY"))
    parser.add_argument("--shots", default=None)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--idle-at-sign-in", action="store_true")
    parser.add_argument("--minimize", choices=("sign_in", "progress"))
    parser.add_argument("--escape-progress", action="store_true")
    parser.add_argument("--cancel-when-busy", action="store_true")
    parser.add_argument("--hold-interrupt", metavar="FILE")
    args = parser.parse_args()

    from PyQt6.QtCore import QTimer
    from PyQt6.QtWidgets import QApplication

    app = QApplication([sys.argv[0]])
    robot = Robot(Path(args.events), [tuple(p) for p in args.sign_in], Path(args.shots) if args.shots else None,
                  args.prefix, args)
    timer = robot.timer = QTimer()
    timer.setInterval(POLL_MS)
    timer.timeout.connect(robot.poll)
    timer.start()
    deadline = QTimer()
    deadline.setSingleShot(True)

    def give_up() -> None:
        robot.note("timeout")
        os._exit(99)

    deadline.timeout.connect(give_up)
    deadline.start(int(args.timeout * 1000))

    from kelvane.__main__ import main as start

    status = start()
    robot.note("exit", str(status))
    return status


if __name__ == "__main__":
    sys.exit(main())
