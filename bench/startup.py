"""Start-up cost of the launcher against the verification it cannot avoid.

A second start of an installed, prepared app version (`ensure_app_loaded()`
in a fresh launcher process) is timed against `usable_app` alone on the same
version (also in a fresh process), and the ratio of the medians is printed.
The goal is a ratio of at most 1.2: start-up adds little to verifying the
version's files.

Run after `scripts/test` has built the modules:

    /usr/bin/python3 bench/startup.py [--runs N] [--filler-mb MB]

It starts its own development installer server (127.0.0.1), a private
credential store and data folder, installs the demo app once with the robot
signing in, and removes everything again at the end.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tests"), str(ROOT / "tools")]

from devserver import DevServer, demo_app  # noqa: E402
from support.secret_service import SecretService  # noqa: E402

TIME_START = """
import sys, time
from PyQt6.QtWidgets import QApplication
app = QApplication(sys.argv[:1])
from kelvane.gui import launcher_ui
began = time.perf_counter()
loaded = launcher_ui.ensure_app_loaded()
print(time.perf_counter() - began, loaded)
"""

TIME_VERIFY = """
import sys, time
from kelvane.launcher_core.app_manager import usable_app
began = time.perf_counter()
folder = usable_app(sys.argv[1])
print(time.perf_counter() - began, folder is not None)
"""


def timed(code: str, env: dict, *args: str) -> float:
    out = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit(f"bench: a timed run failed:\n{out.stderr}")
    seconds, ok = out.stdout.split()
    if ok != "True":
        raise SystemExit(f"bench: the installed version was not used:\n{out.stderr}")
    return float(seconds)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--filler-mb", type=int, default=demo_app.DEFAULT_FILLER_MB)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelvane-bench-") as tmp_text:
        tmp = Path(tmp_text)
        archive = tmp / "demo.tar.zst"
        sha = demo_app.build_archive(archive, filler_mb=args.filler_mb)
        with SecretService(tmp / "secrets") as secrets, DevServer(lifetime=900) as server:
            server.add_release(demo_app.DEMO_VERSION, path=archive)
            env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": secrets.address,
                   "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT / "src"), os.environ.get("PYTHONPATH")])),
                   "KELVANE_SERVER_URL": server.base_url, "KELVANE_DATA_DIR": str(tmp / "data"),
                   "KELVANE_LOG_DIR": str(tmp / "logs"), "QT_QPA_PLATFORM": "offscreen"}
            first = subprocess.run(
                [sys.executable, str(ROOT / "tests" / "support" / "launcher_robot.py"), "--events",
                 str(tmp / "events.jsonl"), "--sign-in", server.config.email, server.config.api_key],
                env=env, capture_output=True, text=True, timeout=300)
            if first.returncode != 0:
                raise SystemExit(f"bench: the first start failed:\n{first.stderr}")
            starts, verifies = [], []
            for _ in range(args.runs):
                starts.append(timed(TIME_START, env))
                verifies.append(timed(TIME_VERIFY, env, sha))
    start, verify = statistics.median(starts), statistics.median(verifies)
    print(f"app version: {args.filler_mb} MiB of files, {args.runs} runs each")
    print(f"second start (ensure_app_loaded): median {start * 1000:.1f} ms")
    print(f"usable_app alone:                 median {verify * 1000:.1f} ms")
    print(f"ratio start / verification: {start / verify:.2f} (goal <= 1.2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
