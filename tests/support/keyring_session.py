"""A private credential store for child processes: a D-Bus session bus and
gnome-keyring's Secret Service, both started in the foreground as children
and stopped by pid.

    with keyring_session(tmp_path) as env:
        subprocess.run([...], env={**os.environ, **env})

`env` holds DBUS_SESSION_BUS_ADDRESS and the private HOME, XDG_RUNTIME_DIR
and XDG_DATA_HOME under `base` in which the keyring lives, so nothing
touches the user's own keyring.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import time
from pathlib import Path


@contextlib.contextmanager
def keyring_session(base: Path):
    home, run = base / "home", base / "run"
    for folder in (home, run):
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    env = {
        "HOME": str(home),
        "XDG_RUNTIME_DIR": str(run),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
    }
    child_env = {**os.environ, **env}
    children: list[subprocess.Popen] = []
    try:
        read_end, write_end = os.pipe()
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={run}/bus",
             f"--print-address={write_end}"],
            env=child_env, pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(bus)
        os.close(write_end)
        with os.fdopen(read_end) as lines:
            address = lines.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = child_env["DBUS_SESSION_BUS_ADDRESS"] = address
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=child_env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(keyring)
        keyring.stdin.close()  # an empty password: the login keyring is made unlocked
        _wait_for_secret_service(child_env)
        yield env
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def _wait_for_secret_service(env: dict, seconds: float = 10.0) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        probe = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
            env=env, capture_output=True, text=True)
        if "boolean true" in probe.stdout:
            return
        time.sleep(0.05)
    raise RuntimeError("the Secret Service did not come up")
