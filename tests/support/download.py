"""Support for the download tests: an injected sleep and clock."""

from __future__ import annotations


class Sleeps:
    """An injected sleep that records its pauses instead of waiting."""

    def __init__(self) -> None:
        self.pauses: list[float] = []

    def __call__(self, seconds: float) -> None:
        self.pauses.append(seconds)


class Clock:
    """A client clock that moves by `step` at every reading."""

    def __init__(self, step: float = 0.0) -> None:
        self.now = 1000.0
        self.step = step

    def __call__(self) -> float:
        self.now += self.step
        return self.now
