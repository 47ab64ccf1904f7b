"""The interpreter exits cleanly while daemon threads are inside native calls
that released the GIL: CPython ends such a thread when it tries to take the
GIL back, and that must not take the whole process down (SIGABRT, exit 134).

Each case runs many short child processes at once; every child starts a few
daemon threads that loop one native call and exits while they run."""

from __future__ import annotations

import hashlib
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import subprocess_env
from support.http_server import Reply, ScriptedServer

RUNS = 30
PARALLEL = 8

# Every child: start THREADS daemon threads looping `work()` (set up by the
# case's code), let them run a moment, then leave the main thread.
CHILD = """
import os, sys, threading, time
THREADS = 4
started = threading.Barrier(THREADS + 1)
{setup}
def loop():
    started.wait()
    while True:
        work()
for _ in range(THREADS):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.05 + (os.getpid() % 7) * 0.01)
"""

CASES = {
    # Answers dropped unread (the box closes them), read whole, or closed.
    "http answers": """
from kelvane.launcher_core.server_link import http_client
client = http_client.Client()
url = sys.argv[1] + "/body"
def work():
    client.send(client.build_request("GET", url), stream=True)
    client.send(client.build_request("GET", url)).read()
    with client.send(client.build_request("GET", url), stream=True) as answer:
        for _ in answer.iter_raw():
            pass
""",
    "file_sha256": """
from kelvane.account_access import file_tools
path = os.path.join(sys.argv[2], "data.bin")
def work():
    file_tools.file_sha256(path)
""",
    # The body moves without the GIL; the running hash has a worker thread
    # of its own.
    "download": """
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client
api = installer_client.InstallerServerApi(settings.ServerUrls.under(sys.argv[1] + "/"), None,
                                          api_name="Exit", user_agent="kelvane-test/1")
folder = sys.argv[2]
def work():
    target = os.path.join(folder, "%d-%d.bin" % (os.getpid(), threading.get_ident()))
    api.download(sys.argv[1] + "/body", target, auth=False)
    os.unlink(target)
""",
}


@pytest.fixture(scope="module")
def body_server():
    body = bytes(range(256)) * 1024  # 256 KiB
    server = ScriptedServer()
    server.handler = lambda request: Reply(200, [("Content-Type", "application/octet-stream")], body)
    with server:
        yield server


@pytest.mark.parametrize("case", CASES)
def test_exit_while_daemon_threads_are_in_native_calls(case, body_server, tmp_path):
    script = textwrap.dedent(CHILD).format(setup=textwrap.dedent(CASES[case]))
    env = subprocess_env()
    (tmp_path / "data.bin").write_bytes(bytes(4 << 20))

    def run(_):
        return subprocess.run([sys.executable, "-c", script, body_server.url("").rstrip("/"), str(tmp_path)],
                              env=env, capture_output=True, timeout=120)

    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run, range(RUNS)))
    failed = [(r.returncode, r.stderr.decode(errors="replace")[-400:]) for r in results if r.returncode != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"


def test_a_native_call_made_while_the_interpreter_finalizes_returns(tmp_path):
    # A __del__ run when module globals are cleared, after the interpreter
    # began to finalize: that thread takes the GIL back as usual.
    script = textwrap.dedent("""
        import sys
        from kelvane.account_access import file_tools
        class Late:
            # Bound now: module globals are gone when it runs.
            def __del__(self, path=sys.argv[1], sha256=file_tools.file_sha256, out=sys.stdout):
                out.write(sha256(path) + "\\n")
                out.flush()
        keep = Late()
    """)
    (tmp_path / "empty").write_bytes(b"")
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "empty")], env=subprocess_env(),
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip()) == (0, hashlib.sha256(b"").hexdigest()), out.stderr
