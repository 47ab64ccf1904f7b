"""Imports kelvane.gui.launcher_ui for tests that replace its neighbours.

launcher_ui binds its neighbours by dotted name when it loads. Where one of
them cannot be imported (not built on this checkout), a bare stand-in takes
its place for the import only and is taken out of sys.modules again at once,
so no other test ever sees it. The tests replace every neighbour function
they reach through launcher_ui's own attributes, so they test the same thing
with the real neighbours and with the stand-ins.
"""

from __future__ import annotations

import importlib
import sys
import types


def _unavailable(name):
    def call(*args, **kwargs):
        raise NotImplementedError(f"{name} is not available on this checkout")

    call.__name__ = name
    return call


def _stand_ins() -> dict[str, types.ModuleType]:
    from PyQt6.QtCore import QObject

    class AppUnknown(Exception):
        pass

    class AppInstallError(Exception):
        pass

    class TranslationManager(QObject):
        pass

    def text(widget, key, **fields):
        try:
            return key.format(**fields)
        except (KeyError, IndexError, ValueError):
            return key

    specs = {
        "kelvane.account_access.access_state": {"AppUnknown": AppUnknown},
        "kelvane.launcher_core.app_manager": {
            "APP_DIR_ENV": "KELVANE_APP_DIR",
            "AppInstallError": AppInstallError,
            **{name: _unavailable(name) for name in (
                "app_present", "app_ready", "install_app", "load_app", "prepare_app", "remove_app", "usable_app")},
        },
        "kelvane.launcher_core.auth_factory": {"create_authentication": _unavailable("create_authentication")},
        "kelvane.gui.sign_in_ui": {"AuthController": _unavailable("AuthController")},
        "kelvane.gui.i18n": {"EN_MESSAGES": {}, "TranslationManager": TranslationManager, "text": text},
    }
    made = {}
    for name, attrs in specs.items():
        try:
            module = importlib.import_module(name)
            if all(hasattr(module, attr) for attr in attrs):
                continue
        except ImportError:
            pass
        stand_in = types.ModuleType(name)
        stand_in.__dict__.update(attrs)
        made[name] = stand_in
    return made


def import_launcher_ui():
    """launcher_ui, and the names of the neighbours that were stood in for."""
    if "kelvane.gui.launcher_ui" in sys.modules:
        module = sys.modules["kelvane.gui.launcher_ui"]
        return module, getattr(module, "_stood_in", [])
    made = _stand_ins()
    saved = {name: sys.modules.get(name) for name in made}
    sys.modules.update(made)
    try:
        module = importlib.import_module("kelvane.gui.launcher_ui")
    finally:
        for name, before in saved.items():
            if before is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = before
    module._stood_in = sorted(made)
    return module, module._stood_in
