"""A daemon thread ended by the interpreter's exit at one chosen point
inside native code, every time.

CPython ends a daemon thread that takes the GIL once the interpreter
finalizes. Native code must then stop that thread right where it is (it
parks for good) instead of unwinding through its own frames, which would
drop Python objects without the GIL or meet a catch handler and abort.

`ended_inside(setup, call)` runs a child process in which:
  - `setup` (Python source) prepares the code under test; it arranges for
    `pause()` to be called from inside that code on the daemon thread: as
    a callback, a property, an `__eq__`/`__hash__`/`__str__`, a replaced
    module function, whatever Python code the native call runs there;
  - a daemon thread runs `call` (a Python expression); `pause()` tells the
    main thread it is there and sleeps, which releases the GIL;
  - the main thread then leaves. While the interpreter finalizes, an object
    dropped with sys.modules sleeps in its `__del__`: the daemon
    thread's sleep ends meanwhile, it asks for the GIL and CPython ends it.
    After that sleep the `__del__` prints whether the daemon thread is still
    there (parked) or gone.

The result is the child's exit status, its stderr and whether the thread
parked. A thread inside native code must park; one that is gone unwound
through native frames.

`started_late(setup, start, then)` runs a child in which a thread other than
the main one starts a Python thread as the interpreter ends, every time:
  - the child runs with a library preloaded (late_thread_start.so, built
    with the tests; see its source) that holds back every thread the
    interpreter starts from a thread other than the main one until the
    interpreter finalizes (at most 2 s), and can delay the next thread made
    (`_probe.kelvane_delay_next_thread(ms)`);
  - `setup` prepares, `start` (a statement) makes such a start happen; once
    the library holds it, `then` runs and the main thread leaves;
  - while the interpreter finalizes, an object dropped with sys.modules
    prints what the library saw:
    "held starts: H, run late: L, delayed threads ended: D", where L counts
    held threads that ran only once the interpreter had begun to finalize.
A start that the exit does not wait for runs late, on a thread state that was
freed: with freed memory poisoned (as in every exit child), a crash.
"""

from __future__ import annotations

import dataclasses
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from conftest import exit_env

# Both children: `_linger(seconds, report)` keeps an object in a module that
# is dropped when the interpreter empties sys.modules, after it began to
# finalize and deleted the other threads' states (not a global of __main__:
# a daemon thread's frames keep __main__'s globals alive). Its __del__ keeps
# the finalizing interpreter there for `seconds`, then calls `report`, whose
# names are bound when it is made (module globals are gone by then).
_LINGER = """
import os, sys, threading, time

class _Linger:
    def __init__(self, seconds, report):
        self.seconds, self.report = seconds, report
    def __del__(self, sleep=time.sleep):
        sleep(self.seconds)
        self.report()

def _linger(seconds, report):
    import types
    holder = types.ModuleType("_exit_probe_linger")
    holder.linger = _Linger(seconds, report)
    sys.modules[holder.__name__] = holder
"""

# The daemon thread wakes from pause() while the linger sleeps.
_CHILD = _LINGER + """
_entered = threading.Event()
_native_id = []

def pause():
    if not _native_id:
        _native_id.append(threading.get_native_id())
        _entered.set()
        time.sleep(0.3)

def _report(write=os.write, exists=os.path.exists, ids=_native_id):
    alive = bool(ids) and exists("/proc/self/task/%d" % ids[0])
    write(1, b"thread parked\\n" if alive else b"thread gone\\n")

_linger(1.0, _report)

{setup}

def _run():
    {call}

threading.Thread(target=_run, daemon=True).start()
if not _entered.wait(30):
    sys.exit("pause() was never called")
"""


# Setup that makes every import pause once `_armed` holds something: a
# failure's class looked up in its module (an import) meets the end there.
# The setup arms it (`_armed.append(True)`) at the moment that matters.
PAUSING_IMPORTS = """
import builtins
_import, _armed = builtins.__import__, []
def _import_pausing(*args, **kwargs):
    if _armed:
        pause()
    return _import(*args, **kwargs)
builtins.__import__ = _import_pausing
"""

# With PAUSING_IMPORTS: arms the pause once a failed request has become the
# API's transport error (its module imported as http_errors).
ARM_AT_TRANSPORT_ERROR = """
_transport_error = http_errors.transport_error
def transport_error(*args):
    error = _transport_error(*args)
    _armed.append(True)
    return error
http_errors.transport_error = transport_error
"""


_LATE_CHILD = _LINGER + """
import ctypes

_probe = ctypes.CDLL(None)

def _report(write=os.write, held=_probe.kelvane_held_thread_starts, late=_probe.kelvane_late_thread_starts,
            ended=_probe.kelvane_delayed_threads_ended):
    write(1, b"held starts: %d, run late: %d, delayed threads ended: %d\\n" % (held(), late(), ended()))

_linger(0.5, _report)

{setup}

{start}
_deadline = time.monotonic() + 30
while not _probe.kelvane_held_thread_starts():
    if time.monotonic() > _deadline:
        sys.exit("no thread start was held")
    time.sleep(0.001)

{then}
"""

LATE_START_LIBRARY = Path(__file__).resolve().parent / "late_thread_start.so"


@dataclasses.dataclass
class Ended:
    returncode: int
    stdout: str
    stderr: str

    @property
    def parked(self) -> bool:
        return self.returncode == 0 and "thread parked" in self.stdout and "Fatal Python error" not in self.stderr


def _run(script: str, **env: str) -> Ended:
    run = subprocess.run([sys.executable, "-c", script], env=exit_env(QT_QPA_PLATFORM="offscreen", **env),
                         capture_output=True, text=True, timeout=60)
    return Ended(run.returncode, run.stdout, run.stderr[-2000:])


def ended_inside(setup: str, call: str, **env: str) -> Ended:
    return _run(_CHILD.format(setup=textwrap.dedent(setup), call=call), **env)


def started_late(setup: str, start: str, then: str = "") -> Ended:
    assert LATE_START_LIBRARY.exists(), f"{LATE_START_LIBRARY} is built with the tests (scripts/test)"
    preload = " ".join(filter(None, [str(LATE_START_LIBRARY), os.environ.get("LD_PRELOAD")]))
    script = _LATE_CHILD.format(setup=textwrap.dedent(setup), start=textwrap.dedent(start),
                                then=textwrap.dedent(then))
    return _run(script, LD_PRELOAD=preload)
