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
