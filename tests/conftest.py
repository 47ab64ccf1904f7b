"""Test set-up shared by every test.

Every test runs with its own data folder, log folder and home folder, so
nothing touches the user's own files, and with the package importable from
src/ (scripts/test also sets PYTHONPATH).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
if str(SRC) not in sys.path:
    sys.path.insert(0, str(SRC))
TESTS = Path(__file__).resolve().parent
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

from support.secret_service import SecretService  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def private_secret_service(tmp_path_factory):
    """One private Secret Service (a D-Bus session with gnome-keyring) for the
    whole run: code that reaches the system credential store, in this process
    or in a child, meets a real one and never the user's own."""
    service = SecretService(tmp_path_factory.mktemp("secret-service")).start()
    saved = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = service.address
    try:
        yield service
    finally:
        if saved is None:
            os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = saved
        service.stop()


@pytest.fixture(autouse=True)
def private_folders(tmp_path_factory, monkeypatch):
    """A fresh data, log, home and runtime folder for each test."""
    base = tmp_path_factory.mktemp("user")
    folders = {
        "KELVANE_DATA_DIR": base / "data",
        "KELVANE_LOG_DIR": base / "logs",
        "HOME": base / "home",
        "XDG_RUNTIME_DIR": base / "run",
        "XDG_DATA_HOME": base / "home" / ".local" / "share",
        "XDG_CONFIG_HOME": base / "home" / ".config",
        "XDG_CACHE_HOME": base / "home" / ".cache",
    }
    for name, path in folders.items():
        monkeypatch.setenv(name, str(path))
    for name in ("HOME", "XDG_RUNTIME_DIR"):
        folders[name].mkdir(mode=0o700, parents=True)
    return folders


def subprocess_env(**extra: str) -> dict[str, str]:
    """The environment for a child Python process of a test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SRC), env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def exit_env(**extra: str) -> dict[str, str]:
    """The environment for a child that tests how the interpreter ends: glibc
    keeps no per-thread cache of freed blocks (which would hand one back
    whole, its old contents intact) and fills each freed block with a
    pattern, so that a read of freed memory meets garbage and crashes every
    time instead of by luck."""
    env = subprocess_env(**extra)
    tunables = [t for t in env.get("GLIBC_TUNABLES", "").split(":") if t]
    env["GLIBC_TUNABLES"] = ":".join(tunables + ["glibc.malloc.tcache_count=0"])
    env["MALLOC_PERTURB_"] = "165"
    return env


@pytest.fixture
def qapp():
    """The process's QApplication (offscreen), for tests of Qt objects."""
    from support.qt import application

    return application()
