"""The lifecycle reducer: every event kind, accepted and refused."""

from __future__ import annotations

import dataclasses

import pytest

from kelvane.gui.lifecycle import (
    LifecycleActionKind as A,
    LifecycleEvent,
    LifecycleEventKind as E,
    LifecycleState,
    RetiredGeneration,
    reduce_lifecycle,
)


def run(state, *events):
    """Reduces `events` in turn; every one must be accepted."""
    for event in events:
        result = reduce_lifecycle(state, event)
        assert result.accepted, event
        state = result.state
    return state


def kinds(result):
    return [a.kind for a in result.actions]


FRESH = LifecycleState()
# A worker that is its own thread, started, and a separate worker, started.
SELF_RUNNING = run(FRESH, LifecycleEvent(E.BEGIN, job_kind="sign_in", worker_is_thread=True),
                   LifecycleEvent(E.STARTED, 1))
PAIR_RUNNING = run(FRESH, LifecycleEvent(E.BEGIN, job_kind="copy"), LifecycleEvent(E.STARTED, 1))
SELF_FINISHED = run(SELF_RUNNING, LifecycleEvent(E.THREAD_FINISHED, 1))
PAIR_FINISHED = run(PAIR_RUNNING, LifecycleEvent(E.THREAD_FINISHED, 1))
SELF_RETIRED = run(SELF_FINISHED, LifecycleEvent(E.JOIN_SUCCEEDED, 1))
PAIR_RETIRED = run(PAIR_FINISHED, LifecycleEvent(E.JOIN_SUCCEEDED, 1))
SHUT_RUNNING = run(SELF_RUNNING, LifecycleEvent(E.SHUTDOWN, stop_active=False))


@pytest.mark.parametrize(
    "state, event, actions",
    [
        (FRESH, LifecycleEvent(E.BEGIN, worker_is_thread=True), [A.REGISTER_CLEANUP, A.START_THREAD]),
        (FRESH, LifecycleEvent(E.BEGIN, has_done_signal=True),
         [A.REGISTER_CLEANUP, A.MOVE_WORKER, A.WIRE_DONE_TO_QUIT, A.START_THREAD]),
        (SELF_RETIRED, LifecycleEvent(E.BEGIN, worker_is_thread=True), [A.REGISTER_CLEANUP, A.START_THREAD]),
        (run(FRESH, LifecycleEvent(E.BEGIN)), LifecycleEvent(E.STARTED, 1), []),
        (run(FRESH, LifecycleEvent(E.BEGIN)), LifecycleEvent(E.FAILED_START, 1), [A.RETAIN_FAILED_PAIR]),
        (SELF_RUNNING, LifecycleEvent(E.CANCEL, 1), [A.REQUEST_STOP]),
        (SELF_RUNNING, LifecycleEvent(E.SHUTDOWN), [A.REQUEST_STOP]),
        (SELF_RUNNING, LifecycleEvent(E.SHUTDOWN, stop_active=False), []),
        (FRESH, LifecycleEvent(E.SHUTDOWN), []),
        (SELF_RUNNING, LifecycleEvent(E.THREAD_FINISHED, 1), [A.JOIN_THREAD]),
        (SELF_FINISHED, LifecycleEvent(E.JOIN_RETRY, 1), [A.JOIN_THREAD]),
        (SELF_FINISHED, LifecycleEvent(E.JOIN_SUCCEEDED, 1), [A.RETAIN_PAIR, A.DELETE_THREAD]),
        (PAIR_FINISHED, LifecycleEvent(E.JOIN_SUCCEEDED, 1), [A.RETAIN_PAIR, A.DELETE_WORKER, A.DELETE_THREAD]),
        (PAIR_FINISHED, LifecycleEvent(E.JOIN_FAILED, 1), [A.RETAIN_PAIR]),
        (SELF_RETIRED, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="pair"), []),
        (PAIR_RETIRED, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="worker"), []),
        # A shut-down owner still finishes, joins and lets go of its last pair.
        (SHUT_RUNNING, LifecycleEvent(E.THREAD_FINISHED, 1), [A.JOIN_THREAD]),
        (run(SHUT_RUNNING, LifecycleEvent(E.THREAD_FINISHED, 1)), LifecycleEvent(E.JOIN_SUCCEEDED, 1),
         [A.RETAIN_PAIR, A.DELETE_THREAD]),
        (run(SHUT_RUNNING, LifecycleEvent(E.THREAD_FINISHED, 1), LifecycleEvent(E.JOIN_SUCCEEDED, 1)),
         LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="pair"), []),
    ],
)
def test_accepted_events_and_their_actions(state, event, actions):
    result = reduce_lifecycle(state, event)
    assert result.accepted
    assert kinds(result) == actions


@pytest.mark.parametrize(
    "state, event",
    [
        (SELF_RUNNING, LifecycleEvent(E.BEGIN)),  # overlap
        (run(FRESH, LifecycleEvent(E.SHUTDOWN)), LifecycleEvent(E.BEGIN)),
        (SELF_RUNNING, LifecycleEvent(E.STARTED, 1)),  # twice
        (SELF_RUNNING, LifecycleEvent(E.STARTED, 2)),  # not the active generation
        (SELF_RUNNING, LifecycleEvent(E.FAILED_START, 1)),  # it did start
        (SELF_FINISHED, LifecycleEvent(E.CANCEL, 1)),
        (run(SELF_RUNNING, LifecycleEvent(E.CANCEL, 1)), LifecycleEvent(E.CANCEL, 1)),
        (FRESH, LifecycleEvent(E.CANCEL, None)),
        (SELF_RETIRED, LifecycleEvent(E.THREAD_FINISHED, 1)),  # an older generation
        (SELF_RUNNING, LifecycleEvent(E.JOIN_RETRY, 1)),
        (SELF_RUNNING, LifecycleEvent(E.JOIN_SUCCEEDED, 1)),
        (SELF_RUNNING, LifecycleEvent(E.JOIN_FAILED, 1)),
        (SELF_RETIRED, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="worker")),
        (FRESH, LifecycleEvent(E.OBJECT_DESTROYED, 7, object_kind="pair")),
    ],
)
def test_refused_events_change_nothing(state, event):
    result = reduce_lifecycle(state, event)
    assert not result.accepted
    assert result.state == state
    assert result.actions == ()


def test_generations_are_never_reused_and_retired_entries_drain_by_object():
    state = run(PAIR_RETIRED, LifecycleEvent(E.BEGIN, worker_is_thread=True))
    assert state.generation == 2
    assert state.retired == (RetiredGeneration(1, frozenset({"worker", "thread"})),)
    state = run(state, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="thread"))
    assert [r.generation for r in state.retired] == [1]
    state = run(state, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="worker"))
    assert state.retired == ()
    # The active generation is untouched by the old pair's reports.
    assert state.generation == 2 and state.job_kind is None


def test_begin_records_the_job_and_a_failed_start_frees_the_slot():
    begun = run(FRESH, LifecycleEvent(E.BEGIN, job_kind="sign_in"))
    assert (begun.generation, begun.job_kind, begun.thread_finished) == (1, "sign_in", False)
    failed = run(begun, LifecycleEvent(E.FAILED_START, 1))
    assert failed.generation is None
    assert run(failed, LifecycleEvent(E.BEGIN)).generation == 2


def test_an_active_thread_destroyed_before_its_join_ends_the_generation():
    state = run(SELF_RUNNING, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="pair"))
    assert state.generation is None
    assert run(state, LifecycleEvent(E.BEGIN)).generation == 2


def test_a_separate_worker_destroyed_before_its_join_leaves_only_the_thread_to_wait_for():
    early = run(PAIR_RUNNING, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="worker"))
    # Listed at once, so that the owner keeps the active pair.
    assert early.generation == 1 and early.retired == (RetiredGeneration(1, frozenset({"thread"})),)
    assert not reduce_lifecycle(early, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="worker")).accepted

    finished = run(early, LifecycleEvent(E.THREAD_FINISHED, 1))
    joined = reduce_lifecycle(finished, LifecycleEvent(E.JOIN_SUCCEEDED, 1))
    assert kinds(joined) == [A.RETAIN_PAIR, A.DELETE_THREAD]  # the worker is gone: not deleted again
    assert joined.state.generation is None and joined.state.retired == early.retired
    assert run(joined.state, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="thread")).retired == ()

    # Its thread going before the join ends the generation and its entry.
    gone = run(early, LifecycleEvent(E.OBJECT_DESTROYED, 1, object_kind="thread"))
    assert gone.generation is None and gone.retired == ()


def test_values_are_frozen():
    with pytest.raises(dataclasses.FrozenInstanceError):
        FRESH.generation = 3
    with pytest.raises(TypeError):
        LifecycleEvent(E.BEGIN, None, "sign_in")  # only kind and generation by position
