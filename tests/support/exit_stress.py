"""Stress run of the exit cases of test_native_exit.py: many more children
than the test suite runs, optionally on a machine kept busy, with the
failures counted by kind.

    PYTHONPATH=src:tests /usr/bin/python3 -m support.exit_stress \\
        --runs 1000 --busy 8 "download progress" "refused connection"

--src runs the same children against another build of the package (its
src folder), to compare before and after a change.

With no case named, every case runs. A child that does not end within
--timeout seconds counts as a hang; one that ends by a signal, with a status
other than 0, or with "Fatal Python error" on stderr counts as a crash.
"""

from __future__ import annotations

import argparse
import collections
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS))

import test_native_exit as cases  # noqa: E402
from conftest import exit_env  # noqa: E402
from support import http_server  # noqa: E402
from support.http_server import Reply, ScriptedServer  # noqa: E402

# A stress run of one case outlasts a test's server lifetime.
http_server.MAX_LIFETIME = 24 * 3600.0


def _spin() -> None:
    while True:
        pass


def _verdict(run) -> str:
    if isinstance(run, subprocess.TimeoutExpired):
        return "hang"
    if run.returncode < 0:
        return "crash " + signal.Signals(-run.returncode).name
    if run.returncode != 0:
        return f"crash exit {run.returncode}"
    if b"Fatal Python error" in run.stderr:
        return "crash fatal error"
    return "ok"


def stress(script: str, url: str, folder: Path, runs: int, parallel: int, timeout: float, src: str | None = None):
    env = exit_env(QT_QPA_PLATFORM="offscreen")
    if src:
        env["PYTHONPATH"] = os.pathsep.join([src, env["PYTHONPATH"]])

    def run(_):
        try:
            return subprocess.run([sys.executable, "-c", script, url, str(folder)], env=env,
                                  capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as hung:
            return hung

    with ThreadPoolExecutor(parallel) as pool:
        results = list(pool.map(run, range(runs)))
    verdicts = collections.Counter(_verdict(r) for r in results)
    first = next((r for r in results if _verdict(r) != "ok"), None)
    return verdicts, first


def main() -> int:
    every = {**cases.CASES, **cases.CALLBACK_CASES}
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", nargs="*", help="cases to run (default: all): " + ", ".join(every))
    parser.add_argument("--runs", type=int, default=200, help="children per case")
    parser.add_argument("--parallel", type=int, default=cases.PARALLEL)
    parser.add_argument("--busy", type=int, default=0, help="processes that keep the CPUs busy meanwhile")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--src", help="the package folder the children import (default: this checkout's src);"
                        " for figures of another build of the same cases")
    args = parser.parse_args()
    unknown = [c for c in args.case if c not in every]
    if unknown:
        parser.error("unknown case: " + ", ".join(unknown))

    body = bytes(range(256)) * 1024

    def answer(request):
        if request.path == "/busy":
            return Reply(503, [("Content-Type", "application/json")], b"{}")
        return Reply(200, [("Content-Type", "application/octet-stream")], body)

    burners = [multiprocessing.Process(target=_spin, daemon=True) for _ in range(args.busy)]
    for b in burners:
        b.start()
    failed = False
    try:
        for name in args.case or list(every):
            with ScriptedServer() as server, tempfile.TemporaryDirectory() as folder:
                server.handler = answer
                (Path(folder) / "data.bin").write_bytes(bytes(4 << 20))
                script = textwrap.dedent(cases.CHILD).format(setup=textwrap.dedent(every[name]))
                started = time.monotonic()
                verdicts, first = stress(script, server.url("").rstrip("/"), Path(folder),
                                         args.runs, args.parallel, args.timeout, args.src)
                took = time.monotonic() - started
                bad = args.runs - verdicts["ok"]
                failed |= bad > 0
                print(f"{name}: {bad} of {args.runs} failed ({dict(verdicts)}) in {took:.0f} s", flush=True)
                if first is not None:
                    tail = (first.stderr or b"")[-600:].decode(errors="replace")
                    print(textwrap.indent(tail, "    "), flush=True)
    finally:
        for b in burners:
            b.kill()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
