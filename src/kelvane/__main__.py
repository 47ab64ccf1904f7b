"""The start script: `python3 -m kelvane`.

Creates the Qt application, sets the taskbar identity, starts logging, makes
sure only one launcher runs, lets the launcher make an app version importable
and then starts that app in this same process.

Exit status: the app's own status after a normal end (0), 1 when the start
failed or the user gave up before the app ran, 0 when a running launcher was
asked to show its window instead, 130 after Ctrl-C (SIGINT).

The app's entry is the module `kelvane.app_main` that the downloaded version
provides: `start()` shows the app's main window and returns it.
"""

from __future__ import annotations

import logging
import os
import signal
import socket
import sys
import threading

APP_ENTRY = "kelvane.app_main"
LOG_NAME = "launcher"


def _show_start_error(message: str) -> None:
    from PyQt6.QtWidgets import QMessageBox

    QMessageBox.warning(None, "Kelvane", message)


def _end_on_interrupt(instance) -> object:
    """Ctrl-C ends the launcher at once, in whatever wait it is: the sign-in
    dialog, the progress dialog, a message box or the app.

    Python runs a signal handler only when the main thread runs Python code,
    and while Qt waits for events it runs none: the signal also writes a byte
    to a socket that a QSocketNotifier watches, and the notifier's slot is
    the Python code in which the handler runs. The handler never raises (an
    exception inside a Qt slot aborts the process); it releases the
    single-instance guard, flushes the log and ends the process with the
    status of an interrupted command. A download in progress keeps its part
    file, so the next start resumes it. Returns what must stay alive.
    """
    if threading.current_thread() is not threading.main_thread():
        return None
    from PyQt6.QtCore import QSocketNotifier

    def interrupted(signum, frame) -> None:
        try:
            logging.getLogger("kelvane").warning("interrupted: the launcher ends")
            instance.close()
            logging.shutdown()
        finally:
            os._exit(128 + signum)

    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    notifier = QSocketNotifier(reader.fileno(), QSocketNotifier.Type.Read)

    def drain() -> None:
        try:
            reader.recv(512)
        except OSError:
            pass

    notifier.activated.connect(drain)
    signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
    signal.signal(signal.SIGINT, interrupted)
    return reader, writer, notifier


def main(argv: list[str] | None = None) -> int:
    from PyQt6.QtWidgets import QApplication

    from kelvane import log_setup, settings
    from kelvane.gui import single_instance, taskbar_identity

    # An application made before (by a wrapper that drives the windows, as
    # the demo's robot does) is used as it is.
    qt_app = QApplication.instance() or QApplication(list(sys.argv if argv is None else argv))
    qt_app.setApplicationName(settings.APP_NAME)
    # The sign-in and progress dialogs come and go before the app's window
    # exists; Qt must not end the main loop when the last of them closes.
    qt_app.setQuitOnLastWindowClosed(False)

    # The identity must be set before the first window exists, or the shell
    # groups that window under the interpreter's own identity.
    taskbar_identity.set_taskbar_identity()
    log_setup.configure_logging(LOG_NAME)

    instance = single_instance.SingleInstance()
    try:
        primary = instance.start_or_activate()
    except RuntimeError as error:
        _show_start_error(str(error))
        return 1
    if not primary:
        return 0
    wake_up = _end_on_interrupt(instance)  # noqa: F841  (kept alive until the end)
    try:
        return _run(qt_app, instance)
    finally:
        instance.close()


def _run(qt_app, instance) -> int:
    from kelvane.gui import launcher_ui

    try:
        if not launcher_ui.ensure_app_loaded():
            return 1
    except Exception:
        launcher_ui.app_did_not_start()
        return 1
    try:
        import importlib

        entry = importlib.import_module(APP_ENTRY)
        window = entry.start()
    except Exception:
        # The version was loaded but does not start: a packaged launcher
        # removes it so that the next start downloads the current one.
        launcher_ui.drop_app_that_cannot_start()
        return 1
    instance.bind_window(window)
    qt_app.setQuitOnLastWindowClosed(True)
    return qt_app.exec()


if __name__ == "__main__":
    sys.exit(main())
