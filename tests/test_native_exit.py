"""The interpreter exits cleanly while daemon threads are inside native calls
that released the GIL, or inside Python code that a native call runs (a
callback, a pause, a write): CPython ends such a thread when it asks for the
GIL again, and that must not take the whole process down (SIGABRT, SIGSEGV,
"Fatal Python error").

Each case runs many short child processes at once; every child starts a few
daemon threads that loop one native call and exits while they run."""

from __future__ import annotations

import hashlib
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import exit_env
from support.exit_probe import ended_inside, started_late
from support.http_server import Reply, ScriptedServer

# Children per case. A crash at exit that remains is rare by nature (a few in
# a thousand children once the common paths were mended); the counts trade
# the suite's time for the chance to see one. The deterministic cases at the
# end of this file (PROBES) show each known point on every run.
RUNS = 100
CALLBACK_RUNS = 120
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

# Native calls that call back into Python, where Python code hands the GIL
# over or releases it: the thread is ended inside Python code run from C++.
# Log records go to a handler that drops them (but runs).
CALLBACK_CASES = {
    "download progress": """
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client
api = installer_client.InstallerServerApi(settings.ServerUrls.under(sys.argv[1] + "/"), None,
                                          api_name="Exit", user_agent="kelvane-test/1")
folder = sys.argv[2]
def progress(done, total):
    time.sleep(0)
def work():
    target = os.path.join(folder, "%d-%d.bin" % (os.getpid(), threading.get_ident()))
    api.download(sys.argv[1] + "/body", target, auth=False, progress=progress)
    os.unlink(target)
""",
    # Every attempt meets a busy server; between attempts the client logs
    # and pauses with its own sleep.
    "retry pause": """
import logging
logging.getLogger().addHandler(logging.NullHandler())
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client
from kelvane.shared_contracts import server_contract as sc
api = installer_client.InstallerServerApi(settings.ServerUrls.under(sys.argv[1] + "/"), None,
                                          api_name="Exit", user_agent="kelvane-test/1")
retry = sc.Retry(attempts=10**6, first_wait=0.0005, max_wait=0.0005)
target = os.path.join(sys.argv[2], "never-%d.bin" % os.getpid())
def work():
    api.download(sys.argv[1] + "/busy", target, auth=False, retry=retry)
""",
    # Downloads that fail at once: nothing listens on the port (every attempt
    # is refused, logged and paused for), or the target's folder is missing.
    "refused connection": """
import logging, socket
logging.getLogger().addHandler(logging.NullHandler())
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client
from kelvane.shared_contracts import server_contract as sc
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    closed = "http://127.0.0.1:%d" % probe.getsockname()[1]
api = installer_client.InstallerServerApi(settings.ServerUrls.under(closed + "/"), None,
                                          api_name="Exit", user_agent="kelvane-test/1")
retry = sc.Retry(attempts=10**6, first_wait=0.0005, max_wait=0.0005)
target = os.path.join(sys.argv[2], "never-%d.bin" % os.getpid())
def work():
    api.download(closed + "/body", target, auth=False, retry=retry)
""",
    "missing folder": """
import logging
logging.getLogger().addHandler(logging.NullHandler())
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client
api = installer_client.InstallerServerApi(settings.ServerUrls.under(sys.argv[1] + "/"), None,
                                          api_name="Exit", user_agent="kelvane-test/1")
target = os.path.join(sys.argv[2], "missing", "app.bin")
def work():
    try:
        api.download(sys.argv[1] + "/body", target, auth=False)
    except OSError:
        pass
""",
    # The lock, the read, the temporary file's write and sync, the replace.
    "save_settings": """
os.environ["KELVANE_DATA_DIR"] = os.path.join(sys.argv[2], "data-%d" % os.getpid())
from kelvane.launcher_core import settings_store
count = iter(range(10**9))
def work():
    settings_store.save_settings({"n": next(count)})
""",
    # The worker's QThread (no Python thread) takes the GIL to start the
    # daemon thread that runs the operation, and waits for it.
    "sign-in worker": """
from kelvane.gui import sign_in_ui
def operation():
    time.sleep(0)
def work():
    worker = sign_in_ui.SignInWorker(operation, None, abandonable=False)
    worker.start()
    worker.wait()
""",
    # The operation's thread replaces the worker's result, dropping the last
    # reference to an object whose __del__ hands the GIL over.
    "drop that runs Python": """
from kelvane.gui import sign_in_ui
class Dropped:
    def __del__(self):
        time.sleep(0)
def work():
    worker = sign_in_ui.SignInWorker(lambda: None, None, abandonable=False)
    worker.result = Dropped()
    worker.start()
    worker.wait()
""",
}


@pytest.fixture(scope="module")
def body_server():
    body = bytes(range(256)) * 1024  # 256 KiB
    server = ScriptedServer()

    def answer(request):
        if request.path == "/busy":
            return Reply(503, [("Content-Type", "application/json")], b"{}")
        return Reply(200, [("Content-Type", "application/octet-stream")], body)

    server.handler = answer
    with server:
        yield server


def run_children(script, server, folder, runs):
    """Runs `runs` children of `script`, PARALLEL at a time; the failures as
    (exit status, end of stderr)."""
    env = exit_env(QT_QPA_PLATFORM="offscreen")

    def run(_):
        return subprocess.run([sys.executable, "-c", script, server.url("").rstrip("/"), str(folder)],
                              env=env, capture_output=True, timeout=120)

    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run, range(runs)))
    return [(r.returncode, r.stderr.decode(errors="replace")[-400:]) for r in results
            if r.returncode != 0 or b"Fatal Python error" in r.stderr]


@pytest.mark.parametrize("case", CASES)
def test_exit_while_daemon_threads_are_in_native_calls(case, body_server, tmp_path):
    script = textwrap.dedent(CHILD).format(setup=textwrap.dedent(CASES[case]))
    (tmp_path / "data.bin").write_bytes(bytes(4 << 20))
    failed = run_children(script, body_server, tmp_path, RUNS)
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"


@pytest.mark.parametrize("case", CALLBACK_CASES)
def test_exit_while_daemon_threads_run_python_from_native_calls(case, body_server, tmp_path):
    script = textwrap.dedent(CHILD).format(setup=textwrap.dedent(CALLBACK_CASES[case]))
    failed = run_children(script, body_server, tmp_path, CALLBACK_RUNS)
    assert not failed, f"{len(failed)} of {CALLBACK_RUNS} runs failed; first: {failed[0]}"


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
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "empty")], env=exit_env(),
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip()) == (0, hashlib.sha256(b"").hexdigest()), out.stderr


@pytest.mark.parametrize("first", ["kelvane", "ssl"])
def test_exit_while_daemon_threads_verify_an_installed_version(body_server, tmp_path, first):
    # Each file of the version gets a SHA-256 context of its own, so the
    # threads keep asking libcrypto for its digest while the process exits:
    # libcrypto's state must outlive them (its own exit handler used to free
    # it under their feet). Importing ssl first initialises libcrypto with
    # that handler, whatever our modules ask for later.
    from kelvane.launcher_core import archive_install
    from support import archives

    files = {f"lib/kelvane/part_{i}.py": b"PART = %d\n" % i for i in range(2000)}
    key = archives.app_archive(tmp_path / "app.tar.zst", files)
    archive_install.install(tmp_path / "app.tar.zst", key, lambda done, total: None)
    script = textwrap.dedent(CHILD).format(setup=textwrap.dedent(f"""
        import {"ssl" if first == "ssl" else "kelvane"}
        from kelvane.launcher_core import app_manager
        def work():
            assert app_manager.usable_app({key!r}) is not None
    """))
    failed = run_children(script, body_server, tmp_path, RUNS)
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"


# One daemon thread ended, every time, at a chosen point inside a native call
# while the interpreter finalizes (support.exit_probe): it must park there.
# Each case makes the native code run `pause()` where it runs Python code:
# a property, an __eq__/__hash__, a replaced module function, a method of an
# object handed in.
API = """
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client as ic
from kelvane.shared_contracts import server_contract as sc
api = ic.InstallerServerApi(settings.ServerUrls.under("http://127.0.0.1:9/"), None,
                            api_name="Exit", user_agent="kelvane-test/1")
"""

PROBES = {
    # Whether a log line is on is read from the loggers' attributes; some of
    # them are properties (Manager.disable), here one that pauses.
    "log level look-up": ("""
import logging
class Manager(logging.Manager):
    @property
    def disable(self):
        pause()
        return 0
    @disable.setter
    def disable(self, value):
        pass
logging.root.manager.__class__ = Manager
for name in ("installer_client", "http_client", "http_client.connection"):
    logging.getLogger("kelvane.launcher_core.server_link." + name)
""" + API, "api.download('http://127.0.0.1:9/x', '/nonexistent/x', auth=False)"),
    # The retryable failures are a set: membership hashes the failure.
    "retry test": ("""
from kelvane.launcher_core.server_link import installer_client as ic
from kelvane.shared_contracts import server_contract as sc
class Failure:
    def __hash__(self):
        pause()
        return 1
class Error:
    failure = Failure()
    retry_after = None
    sent = False
""", "ic._may_retry(Error(), True, 1, sc.Retry(attempts=5))"),
    # A failed exchange becomes the API's error after the failure is caught.
    "transport failure": ("""
from kelvane.launcher_core.server_link import http_errors
def transport_error(*args):
    pause()
http_errors.transport_error = transport_error
""" + API, "api.download('http://127.0.0.1:9/x', '/nonexistent/x', auth=False)"),
    # An answer that fails while it is read is closed before the failure
    # goes on.
    "clean-up after a failure": (API + """
class Answer:
    is_consumed = False
    request = None
    def iter_raw(self):
        raise OSError("broken")
    def close(self):
        pause()
""", "api._read(None, Answer())"),
    # An iteration left early (its body refuses an answer that is too long)
    # closes the generator, which runs its finally block.
    "generator left early": (API + """
class Answer:
    is_consumed = False
    request = None
    def iter_raw(self):
        try:
            yield b"x" * 100000
        finally:
            pause()
    def close(self):
        pass
""", "api._read(None, Answer())"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_a_native_call_parks(case):
    setup, call = PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended


# The sign-in worker's QThread (no Python thread) starts the operation's
# thread as the main thread leaves (support.exit_probe.started_late): the
# exit waits until that thread runs (no held start runs late). A second
# worker's QThread, made as the main thread leaves and let run a second
# later, while the exit waits for the first, tries its start once the exit
# has begun: refused, its QThread ends with no thread started, no operation
# run and nothing reported.
LATE_START = """
from kelvane.gui import sign_in_ui
def operation(name):
    return lambda: os.write(1, b"operation ran: %s\\n" % name)
first = sign_in_ui.SignInWorker(operation(b"first"), None, abandonable=False)
second = sign_in_ui.SignInWorker(operation(b"second"), None, abandonable=False)
"""


def test_a_thread_started_off_the_main_thread_as_the_interpreter_ends_runs_before_it_ends():
    ended = started_late(LATE_START, "first.start()", "_probe.kelvane_delay_next_thread(1000)\nsecond.start()")
    assert (ended.returncode, ended.stderr) == (0, ""), ended
    assert "held starts: 1, run late: 0, delayed threads ended: 1\n" in ended.stdout, ended
    assert "second" not in ended.stdout, ended
