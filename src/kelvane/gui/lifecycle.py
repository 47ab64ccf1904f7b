"""The lifecycle of worker pairs (a QThread and its worker), as values.

`reduce_lifecycle(state, event)` is pure: it returns whether the event is
accepted, the next state and the ordered actions that the executing object
(`kelvane.gui.worker_lifecycle.WorkerLifecycleOwner`) performs. Nothing here
touches Qt.

One generation is active at a time. A generation begins, starts, finishes,
is joined and is then retired until every object of its pair has been
reported destroyed. A shutdown only stops new begins: finishing, join and
destroyed events are still accepted afterwards, so that a shut-down owner
still joins its last pair and lets it go.
"""

from __future__ import annotations

import enum
from dataclasses import KW_ONLY, dataclass, replace
from typing import Optional


class LifecycleEventKind(enum.Enum):
    BEGIN = "begin"
    STARTED = "started"
    FAILED_START = "failed_start"
    CANCEL = "cancel"
    SHUTDOWN = "shutdown"
    THREAD_FINISHED = "thread_finished"
    JOIN_RETRY = "join_retry"
    JOIN_SUCCEEDED = "join_succeeded"
    JOIN_FAILED = "join_failed"
    OBJECT_DESTROYED = "object_destroyed"


class LifecycleActionKind(enum.Enum):
    REGISTER_CLEANUP = "register_cleanup"
    MOVE_WORKER = "move_worker"
    WIRE_DONE_TO_QUIT = "wire_done_to_quit"
    START_THREAD = "start_thread"
    RETAIN_FAILED_PAIR = "retain_failed_pair"
    RELEASE_UNSTARTED_THREAD = "release_unstarted_thread"
    REQUEST_STOP = "request_stop"
    JOIN_THREAD = "join_thread"
    RETAIN_PAIR = "retain_pair"
    DELETE_WORKER = "delete_worker"
    DELETE_THREAD = "delete_thread"


# Object kinds of destroyed reports: a worker that is its own thread is
# reported once as "pair"; a separate worker and its thread one each.
PAIR = "pair"
WORKER = "worker"
THREAD = "thread"


@dataclass(frozen=True)
class RetiredGeneration:
    """A joined generation whose objects are not all destroyed yet."""

    generation: int
    alive: frozenset[str]


@dataclass(frozen=True)
class LifecycleState:
    generation: Optional[int] = None
    job_kind: Optional[str] = None
    worker_is_thread: bool = False
    started: bool = False
    thread_finished: bool = False
    stop_requested: bool = False
    shut_down: bool = False
    # The last generation handed out: every begin gets a number never used
    # before, also after retired generations are gone.
    last_generation: int = 0
    retired: tuple[RetiredGeneration, ...] = ()


@dataclass(frozen=True)
class LifecycleEvent:
    kind: LifecycleEventKind
    generation: Optional[int] = None
    _: KW_ONLY
    job_kind: Optional[str] = None
    worker_is_thread: bool = False
    has_done_signal: bool = False
    stop_active: bool = True
    object_kind: Optional[str] = None


@dataclass(frozen=True)
class LifecycleAction:
    kind: LifecycleActionKind


@dataclass(frozen=True)
class LifecycleResult:
    accepted: bool
    state: LifecycleState
    actions: tuple[LifecycleAction, ...] = ()


_E = LifecycleEventKind
_A = LifecycleActionKind


def _accept(state: LifecycleState, *kinds: LifecycleActionKind) -> LifecycleResult:
    return LifecycleResult(True, state, tuple(LifecycleAction(k) for k in kinds))


def _refuse(state: LifecycleState) -> LifecycleResult:
    return LifecycleResult(False, state)


def _idle(state: LifecycleState, **changes) -> LifecycleState:
    """`state` with no active generation."""
    return replace(state, generation=None, job_kind=None, worker_is_thread=False, started=False,
                   thread_finished=False, stop_requested=False, **changes)


def _begin(state: LifecycleState, event: LifecycleEvent) -> LifecycleResult:
    if state.shut_down or state.generation is not None:
        return _refuse(state)
    generation = state.last_generation + 1
    nxt = replace(_idle(state), generation=generation, job_kind=event.job_kind,
                  worker_is_thread=event.worker_is_thread, last_generation=generation)
    # The caller's wiring (part of REGISTER_CLEANUP) and the move must be in
    # place before the thread can run, let alone finish.
    kinds = [_A.REGISTER_CLEANUP]
    if not event.worker_is_thread:
        kinds.append(_A.MOVE_WORKER)
    if event.has_done_signal:
        kinds.append(_A.WIRE_DONE_TO_QUIT)
    kinds.append(_A.START_THREAD)
    return _accept(nxt, *kinds)


def _shutdown(state: LifecycleState, event: LifecycleEvent) -> LifecycleResult:
    nxt = replace(state, shut_down=True)
    running = state.generation is not None and not state.thread_finished
    if event.stop_active and running and not state.stop_requested:
        return _accept(replace(nxt, stop_requested=True), _A.REQUEST_STOP)
    return _accept(nxt)


def _entry(state: LifecycleState, generation: Optional[int]) -> Optional[RetiredGeneration]:
    return next((entry for entry in state.retired if entry.generation == generation), None)


def _without(state: LifecycleState, generation: Optional[int]) -> tuple[RetiredGeneration, ...]:
    return tuple(entry for entry in state.retired if entry.generation != generation)


def _retire(state: LifecycleState, generation: int) -> LifecycleState:
    if _entry(state, generation) is not None:
        # Its worker went before the join: the entry already waits for the thread.
        return _idle(state)
    alive = frozenset({PAIR} if state.worker_is_thread else {WORKER, THREAD})
    return _idle(state, retired=state.retired + (RetiredGeneration(generation, alive),))


def _destroyed(state: LifecycleState, event: LifecycleEvent) -> LifecycleResult:
    kind = event.object_kind
    active = event.generation is not None and event.generation == state.generation
    for index, entry in enumerate(state.retired):
        if entry.generation != event.generation:
            continue
        if kind not in entry.alive:
            return _refuse(state)
        alive = entry.alive - {kind}
        rest = state.retired[:index] + state.retired[index + 1:]
        if alive:
            rest = state.retired[:index] + (RetiredGeneration(entry.generation, alive),) + state.retired[index + 1:]
        elif active:
            # The thread of an active generation whose worker went early.
            return _accept(_idle(state, retired=rest))
        return _accept(replace(state, retired=rest))
    if active:
        # The thread of the active generation went before it could be joined
        # (its parent was deleted): nothing is left to join, the generation ends.
        if kind == (PAIR if state.worker_is_thread else THREAD):
            return _accept(_idle(state))
        # A separate worker that goes before the join (it deleted itself when
        # done) leaves its thread to be joined. Its entry is made now: the
        # owner keeps a pair whose generation is listed, and the retired
        # entry of the join must not wait for a report already sent.
        if kind == WORKER and not state.worker_is_thread:
            return _accept(replace(state, retired=state.retired + (
                RetiredGeneration(event.generation, frozenset({THREAD})),)))
    return _refuse(state)


def reduce_lifecycle(state: LifecycleState, event: LifecycleEvent) -> LifecycleResult:
    """The answer to `event` in `state`: (accepted, next state, actions)."""
    kind = event.kind
    if kind is _E.BEGIN:
        return _begin(state, event)
    if kind is _E.SHUTDOWN:
        return _shutdown(state, event)
    if kind is _E.OBJECT_DESTROYED:
        return _destroyed(state, event)

    # Every other event names the active generation.
    if event.generation is None or event.generation != state.generation:
        return _refuse(state)
    if kind is _E.STARTED:
        if state.started:
            return _refuse(state)
        return _accept(replace(state, started=True))
    if kind is _E.FAILED_START:
        if state.started:
            return _refuse(state)
        # The objects are kept for good and never deleted here: after a
        # failed start nobody knows what state the thread is in, and
        # deleting a QThread that runs ends the process.
        return _accept(_idle(state, retired=_without(state, event.generation)), _A.RETAIN_FAILED_PAIR)
    if kind is _E.CANCEL:
        if state.thread_finished or state.stop_requested:
            return _refuse(state)
        return _accept(replace(state, stop_requested=True), _A.REQUEST_STOP)
    if kind is _E.THREAD_FINISHED:
        return _accept(replace(state, thread_finished=True), _A.JOIN_THREAD)
    if kind is _E.JOIN_RETRY:
        if not state.thread_finished:
            return _refuse(state)
        return _accept(state, _A.JOIN_THREAD)
    if kind is _E.JOIN_SUCCEEDED:
        if not state.thread_finished:
            return _refuse(state)
        worker_alive = not state.worker_is_thread and _entry(state, event.generation) is None
        deletions = [_A.DELETE_WORKER, _A.DELETE_THREAD] if worker_alive else [_A.DELETE_THREAD]
        return _accept(_retire(state, event.generation), _A.RETAIN_PAIR, *deletions)
    if kind is _E.JOIN_FAILED:
        if not state.thread_finished:
            return _refuse(state)
        # The pair is kept until its objects go by other means; the owner may
        # begin the next generation meanwhile.
        return _accept(_retire(state, event.generation), _A.RETAIN_PAIR)
    return _refuse(state)
