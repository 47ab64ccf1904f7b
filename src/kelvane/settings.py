"""Fixed product values of the Kelvane launcher.

Every value is read by the other modules at the moment of use, so a test or
the demo may change a value here (or the environment variables below) and
the next call sees it.

Environment variables:
    KELVANE_DATA_DIR    the per-user data folder (default: the platform's
                        per-user data location)
    KELVANE_SERVER_URL  the installer server's base URL
"""

from __future__ import annotations

import os
import platform
import sys
from dataclasses import dataclass
from pathlib import Path

APP_NAME = "Kelvane"
APP_VERSION = "1.0.0"
# Compatibility number of this launcher: an app version fits only when its
# manifest names the same number.
LAUNCHER_VERSION = 1
# Packaged builds write log lines without logger names.
PACKAGED_BUILD = False
LOG_RETENTION_DAYS = 14
# The server's name in user texts ({api}). Polish sentences treat it as a
# neuter noun that takes no ending ("Kelvane API nie przyjęło zapytania."),
# so it must read as one in both languages.
KELVANE_API_NAME = "Kelvane API"
APPLICATION_NAME = "Kelvane.Launcher"
# Service name of every credential-store entry.
STORAGE_NAME = "kelvane"

DATA_DIR_ENV = "KELVANE_DATA_DIR"
SERVER_URL_ENV = "KELVANE_SERVER_URL"
SERVER_URL = "https://installer.kelvane.app/"


def user_data_dir() -> Path:
    """The per-user data folder; it need not exist yet."""
    override = os.environ.get(DATA_DIR_ENV)
    if override:
        return Path(override)
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or str(Path.home() / "AppData" / "Local")
        return Path(base) / APP_NAME
    if sys.platform == "darwin":
        return Path.home() / "Library" / "Application Support" / APP_NAME
    base = os.environ.get("XDG_DATA_HOME") or str(Path.home() / ".local" / "share")
    return Path(base) / APP_NAME


def app_platform() -> str:
    """The platform text sent to the installer server, e.g. "linux-x86_64"."""
    system = {"win32": "windows", "darwin": "macos"}.get(sys.platform, sys.platform)
    machine = platform.machine().lower() or "unknown"
    machine = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    return f"{system}-{machine}"


@dataclass(frozen=True)
class ServerUrls:
    """The installer server's URLs, each an absolute URL.

    `app_archive` is not called: every app download link must begin with it.
    It must end with "/" so that a plain prefix test cannot admit another
    host ("https://dl.example" would admit "https://dl.example.evil/").
    """

    token: str
    logout: str
    app_version: str
    app_link_url: str
    app_archive: str

    def __post_init__(self) -> None:
        if not self.app_archive.endswith("/"):
            raise ValueError("app_archive must end with '/'")

    @classmethod
    def under(cls, base: str) -> "ServerUrls":
        """The URL set of a server whose endpoints lie below `base`."""
        base = base if base.endswith("/") else base + "/"
        return cls(
            token=base + "api/v1/token",
            logout=base + "api/v1/logout",
            app_version=base + "api/v1/app/versions",
            app_link_url=base + "api/v1/app/link",
            app_archive=base + "download/",
        )


def server_urls() -> ServerUrls:
    """The URL set of the configured installer server."""
    return ServerUrls.under(os.environ.get(SERVER_URL_ENV) or SERVER_URL)
