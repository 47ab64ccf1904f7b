"""A private Secret Service for tests: a D-Bus session bus and gnome-keyring.

Both daemons run in the foreground as child processes of the test run, with
their own runtime, home and data folders, and are stopped by their pids. The
bus reads no system service files, so nothing is ever started behind our back
(a stopped keyring stays stopped) and nothing reaches the user's own keyring.
The keyring's "login" collection is created, unlocked and made the default
one from a password given on stdin.

    service = SecretService(folder).start()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = service.address
    ...
    service.stop()
"""

from __future__ import annotations

import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

PASSWORD = b"kelvane-test-keyring"
SERVICE = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
LOGIN = "/org/freedesktop/secrets/collection/login"
START_TIMEOUT = 15.0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SecretService:
    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder)
        self.run_dir = self.folder / "run"
        self.home = self.folder / "home"
        self.address: str | None = None
        self.bus: subprocess.Popen | None = None
        self.keyring: subprocess.Popen | None = None

    # -- environment -------------------------------------------------------

    def _base_env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "GNOME_KEYRING", "DISPLAY", "WAYLAND_", "SSH_AUTH_SOCK"))}
        env.update(
            HOME=str(self.home),
            XDG_RUNTIME_DIR=str(self.run_dir),
            XDG_DATA_HOME=str(self.home / ".local" / "share"),
            XDG_CONFIG_HOME=str(self.home / ".config"),
            XDG_CACHE_HOME=str(self.home / ".cache"),
        )
        return env

    def env(self) -> dict[str, str]:
        """The environment of a daemon or tool on this bus."""
        env = self._base_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "SecretService":
        for folder in (self.run_dir, self.home, self.folder / "services"):
            folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        config = self.folder / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=self.run_dir / "bus", services=self.folder / "services"))
        with open(self.folder / "dbus.log", "ab") as log:
            self.bus = subprocess.Popen(
                ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
                stdout=subprocess.PIPE, stderr=log, env=self._base_env())
        try:
            self.address = self._first_line(self.bus)
            self.start_keyring()
        except BaseException:
            self.stop()
            raise
        return self

    def start_keyring(self) -> None:
        """Starts (again) the keyring daemon; the login collection it keeps in
        its home survives a restart and is unlocked by the same password."""
        with open(self.folder / "keyring.log", "ab") as log:
            self.keyring = subprocess.Popen(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                stdin=subprocess.PIPE, stdout=log, stderr=log, env=self.env())
        self.keyring.stdin.write(PASSWORD)
        self.keyring.stdin.close()
        deadline = time.monotonic() + START_TIMEOUT
        while self._call(SERVICE_PATH, "org.freedesktop.Secret.Service.ReadAlias", "string:default") != LOGIN:
            if self.keyring.poll() is not None:
                raise RuntimeError(f"gnome-keyring-daemon ended early; see {self.folder / 'keyring.log'}")
            if time.monotonic() > deadline:
                raise RuntimeError("gnome-keyring-daemon did not offer its login collection in time")
            time.sleep(0.05)

    def stop_keyring(self) -> None:
        _end(self.keyring)
        self.keyring = None

    def stop(self) -> None:
        self.stop_keyring()
        _end(self.bus)
        self.bus = None

    def __enter__(self) -> "SecretService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- changes a test makes ----------------------------------------------

    def lock(self) -> None:
        """Locks the login collection, as a screen lock or a timeout would."""
        self._call(SERVICE_PATH, "org.freedesktop.Secret.Service.Lock", f"array:objpath:{LOGIN}", check=True)

    def pause_keyring(self) -> None:
        """Stops the keyring daemon in its tracks: it keeps its bus name and
        answers nothing."""
        self.keyring.send_signal(signal.SIGSTOP)

    def resume_keyring(self) -> None:
        self.keyring.send_signal(signal.SIGCONT)

    def sessions(self) -> list[str]:
        """The names of the sessions that the keyring holds open, of every
        client."""
        result = subprocess.run(
            ["dbus-send", "--session", f"--dest={SERVICE}", "--print-reply=literal", "--reply-timeout=2000",
             f"{SERVICE_PATH}/session", "org.freedesktop.DBus.Introspectable.Introspect"],
            env=self.env(), capture_output=True, text=True, timeout=10, check=True)
        return re.findall(r'<node name="([^"]+)"', result.stdout)

    # -- helpers -----------------------------------------------------------

    def _call(self, path: str, method: str, *args: str, check: bool = False) -> str | None:
        """One method call with dbus-send; the first object path or string
        of the answer, or None when the call failed."""
        result = subprocess.run(
            ["dbus-send", "--session", f"--dest={SERVICE}", "--print-reply=literal", "--reply-timeout=2000",
             path, method, *args],
            env=self.env(), capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            if check:
                raise RuntimeError(f"{method} failed: {result.stderr.strip()}")
            return None
        words = result.stdout.split()
        return words[0] if words else ""

    @staticmethod
    def _first_line(process: subprocess.Popen) -> str:
        ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
        if not ready:
            raise RuntimeError("dbus-daemon did not print its address in time")
        line = process.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon ended without an address")
        return line


def _end(process: subprocess.Popen | None) -> None:
    """Stops a child by its pid and reaps it."""
    if process is None:
        return
    if process.poll() is None:
        try:
            process.send_signal(signal.SIGCONT)
            process.terminate()
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout:
        process.stdout.close()
