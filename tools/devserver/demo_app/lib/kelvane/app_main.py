"""The demo app's entry: a window that says which app version runs and for
which account.

The start script calls start() once the launcher has made this version
importable; start() shows the window and returns it, and the start script
runs the Qt main loop.
"""

from __future__ import annotations

import ctypes
import json
import os
from pathlib import Path

LIBRARY = "libdemo_render.so"


def app_folder() -> Path | None:
    """The version folder of the running app (the parent of its lib folder)."""
    lib = os.environ.get("KELVANE_APP_DIR")
    return Path(lib).parent if lib else None


def app_version() -> str:
    folder = app_folder()
    if folder is None:
        return "unknown"
    try:
        manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return "unknown"
    return str(manifest.get("version", "unknown"))


def account() -> str:
    """The e-mail address the launcher signed in with (the app shares the
    launcher's one sign-in service)."""
    from kelvane.launcher_core import auth_factory

    email = auth_factory.create_authentication().state.email
    return email or "nobody"


def native_check() -> str:
    folder = app_folder()
    if folder is None:
        return "not loaded"
    try:
        lib = ctypes.CDLL(str(folder / "lib" / "kelvane_core" / LIBRARY))
    except OSError:
        return "not loaded"
    lib.kelvane_demo_checksum.restype = ctypes.c_uint32
    lib.kelvane_demo_checksum.argtypes = (ctypes.c_char_p, ctypes.c_uint64)
    data = b"kelvane"
    ok = lib.kelvane_demo_answer() == 42 and lib.kelvane_demo_checksum(data, len(data)) == 0x3235DACB
    return "ok" if ok else "wrong answer"


def start():
    """Shows the demo window and returns it."""
    from PyQt6.QtCore import Qt
    from PyQt6.QtWidgets import QLabel, QMainWindow

    window = QMainWindow()
    window.setWindowTitle("Kelvane")
    label = QLabel(
        f"<h2>Kelvane {app_version()}</h2>"
        f"<p>The app is running for <b>{account()}</b>.</p>"
        f"<p>Native library: {native_check()}</p>"
    )
    label.setObjectName("app_label")
    label.setAlignment(Qt.AlignmentFlag.AlignCenter)
    label.setMargin(24)
    window.setCentralWidget(label)
    window.resize(460, 220)
    window.show()
    return window
