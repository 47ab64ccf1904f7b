"""Many threads calling one function at the same moment."""

from __future__ import annotations

import threading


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


def on_a_thread(call, timeout: float = 10.0) -> tuple[list, threading.Thread]:
    """Runs `call()` on a daemon thread and waits for it at most `timeout`
    seconds: its result as a one-item list ([] while it has not returned,
    or when it raised), and the thread. A call that waits for good is left
    waiting, and the test fails on the empty list instead of hanging."""
    result = []
    thread = threading.Thread(target=lambda: result.append(call()), daemon=True)
    thread.start()
    thread.join(timeout)
    return result, thread
