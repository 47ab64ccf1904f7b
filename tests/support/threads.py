"""Calls made on threads other than the test's: many at the same moment, or
one that must not hold the test up."""

from __future__ import annotations

import threading

import pytest


def at_once(call, count: int = 16, timeout: float = 30.0) -> list:
    """The results of `count` threads that call `call()` together, released
    by one barrier so that they really overlap."""
    barrier = threading.Barrier(count)
    results = []

    def run():
        barrier.wait()
        results.append(call())

    threads = [threading.Thread(target=run) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results


class Outcome:
    """What a call made on another thread came to, for the test thread to
    check: `result()` gives its value, raises here what it raised, and
    fails the test when it has not returned in time."""

    def __init__(self, call, timeout: float) -> None:
        self.timeout = timeout
        self._value = None
        self._error: BaseException | None = None
        # Daemon: a call that waits for good must not keep pytest from ending.
        self.thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self.thread.start()
        self.thread.join(timeout)

    def _run(self, call) -> None:
        # BaseException: pytest.fail and a failed pytest.raises inside the
        # call raise an outcome that is not an Exception.
        try:
            self._value = call()
        except BaseException as error:  # noqa: BLE001  (handed to the test thread)
            self._error = error

    def result(self):
        if self.thread.is_alive():
            pytest.fail(f"the call did not return within {self.timeout} s", pytrace=False)
        if self._error is not None:
            # The exception keeps the frames of the thread it was raised on,
            # so the report shows where inside the call it came from.
            raise self._error
        return self._value


def on_a_thread(call, timeout: float = 10.0) -> Outcome:
    """Runs `call()` on a daemon thread and waits for it at most `timeout`
    seconds. A call that waits for good is left waiting, and the test fails
    on `result()` instead of hanging; `thread` tells a test that must let
    such a call go on first."""
    return Outcome(call, timeout)
