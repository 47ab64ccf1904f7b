"""WorkerLifecycleOwner with real QThreads (offscreen Qt).

The reducer is reached through kelvane.gui.lifecycle's attributes at each
call; tests record its events, or bend its answers to reach the owner's
failure paths.
"""

from __future__ import annotations

import dataclasses
import logging
import threading

import pytest
from PyQt6 import sip
from PyQt6.QtCore import QObject, QThread, pyqtSignal, pyqtSlot
from PyQt6.QtTest import QSignalSpy

from kelvane.gui import lifecycle, worker_lifecycle
from kelvane.gui.lifecycle import LifecycleAction, LifecycleActionKind as A, LifecycleEventKind as E
from kelvane.gui.worker_lifecycle import WorkerLifecycleOwner
from support.qt import process_events, run_deferred_deletes, wait_until


class Worker(QObject):
    done = pyqtSignal()

    def work(self):
        self.done.emit()


class SelfWorker(QThread):
    """A worker that is its own thread; run() ends at once."""

    def run(self):
        pass


class BrokenStart(QThread):
    def start(self):
        raise OSError("no threads left")


@pytest.fixture
def owner(qapp):
    run_deferred_deletes()  # no late reports of an earlier test's objects
    return WorkerLifecycleOwner()


@pytest.fixture
def events(monkeypatch):
    """Every event the owner sends, in order."""
    seen = []
    real = lifecycle.reduce_lifecycle

    def recording(state, event):
        seen.append(event)
        return real(state, event)

    monkeypatch.setattr(lifecycle, "reduce_lifecycle", recording)
    return seen


def bend(monkeypatch, kind, *, actions=None, accepted=None):
    """Answers events of `kind` with other actions and/or acceptance."""
    real = lifecycle.reduce_lifecycle

    def bent(state, event):
        result = real(state, event)
        if event.kind is kind:
            changes = {}
            if actions is not None:
                changes["actions"] = tuple(LifecycleAction(k) for k in actions)
            if accepted is not None:
                changes["accepted"] = accepted
            result = dataclasses.replace(result, **changes)
        return result

    monkeypatch.setattr(lifecycle, "reduce_lifecycle", bent)


def finish(owner, thread):
    assert wait_until(thread.isFinished)
    assert owner.on_thread_finished(thread) is True
    assert thread.wait(2000)


def test_separate_worker_is_started_joined_retired_and_released(owner, events):
    thread, worker = QThread(), Worker()
    wired = []

    def wire(t, w):
        wired.append((t, w, t.isRunning()))
        t.started.connect(w.work)

    drained = QSignalSpy(owner.retired_drained)
    generation = owner.start_pair(thread, worker, "copy", done_signal=worker.done, wire=wire)
    assert wired == [(thread, worker, False)]
    assert worker.thread() is thread
    assert owner.state.generation == generation and owner.state.job_kind == "copy"

    finish(owner, thread)  # the done signal quit the thread directly
    assert owner.retire_joined(thread, worker) is True
    assert owner.is_retired(thread) and owner.has_retired_pairs()
    assert owner.retired_pairs() == [(thread, worker)]
    assert len(drained) == 0

    run_deferred_deletes()
    destroyed = [(e.generation, e.object_kind) for e in events if e.kind is E.OBJECT_DESTROYED]
    assert sorted(destroyed) == [(generation, "thread"), (generation, "worker")]
    assert len(drained) == 1
    assert owner._pairs == {} and owner._generation_by_thread == {} and owner.state.retired == ()


def test_worker_that_is_its_thread_is_reported_once_as_pair_and_deleted_once(owner, events, monkeypatch):
    # A reducer that also lists DELETE_WORKER: the thread is still deleted once.
    bend(monkeypatch, E.JOIN_SUCCEEDED, actions=[A.RETAIN_PAIR, A.DELETE_WORKER, A.DELETE_THREAD])
    worker = SelfWorker()
    drained = QSignalSpy(owner.retired_drained)
    first = owner.start_pair(worker, worker, "sign_in")
    finish(owner, worker)
    assert owner.on_thread_finished(worker) is True  # the second report is a join retry
    assert owner.retire_joined(worker, worker) is True
    run_deferred_deletes()
    reports = [(e.kind, e.generation, e.object_kind) for e in events
               if e.kind in (E.OBJECT_DESTROYED, E.JOIN_RETRY)]
    assert reports == [(E.JOIN_RETRY, first, None), (E.OBJECT_DESTROYED, first, "pair")]
    assert len(drained) == 1

    # A late report of the same generation finds no pair and emits nothing.
    owner.on_object_destroyed(first, "pair")
    assert len(drained) == 1


def test_overlapping_start_is_refused_and_changes_nothing(owner):
    running = SelfWorker()
    owner.start_pair(running, running, "sign_in")
    state, pairs = owner.state, dict(owner._pairs)
    thread, worker = QThread(), Worker()
    wired = []
    with pytest.raises(RuntimeError, match="^Cannot start a worker after lifecycle shutdown or overlap$"):
        owner.start_pair(thread, worker, "copy", wire=lambda t, w: wired.append(t))
    assert owner.state == state and owner._pairs == pairs and wired == []
    assert worker.thread() is not thread and not thread.isRunning()
    finish(owner, running)
    assert owner.retire_joined(running, running)
    # Next begin is accepted once the active pair is retired; none after a shutdown.
    owner.request_shutdown(stop_active=False)
    with pytest.raises(RuntimeError, match="after lifecycle shutdown"):
        owner.start_pair(QThread(), Worker(), "copy")


def test_failed_start_is_retained_logged_once_and_frees_the_slot(owner, caplog):
    caplog.set_level(logging.ERROR, logger="kelvane.gui.worker_lifecycle")
    before = len(worker_lifecycle._FAILED_QOBJECT_PAIRS)
    failed_pairs = owner.failed_pairs
    broken = BrokenStart()
    with pytest.raises(OSError, match="no threads left"):
        owner.start_pair(broken, broken, "sign_in")
    other = BrokenStart()
    with pytest.raises(OSError):
        owner.start_pair(other, other, "")  # no job kind: the class name is logged

    assert owner.failed_generations == [1, 2]
    assert failed_pairs == {1: (broken, broken), 2: (other, other)}  # the live map
    assert worker_lifecycle._FAILED_QOBJECT_PAIRS[before:] == [(broken, broken), (other, other)]
    assert owner._pairs == {} and owner._generation_by_thread == {}
    records = [(r.getMessage(), r.exc_info[0]) for r in caplog.records]
    assert records == [
        ("Failed to start GUI worker sign_in in lifecycle generation 1", OSError),
        ("Failed to start GUI worker BrokenStart in lifecycle generation 2", OSError),
    ]
    # A destroyed report for a failed generation changes nothing.
    owner.on_object_destroyed(1, "pair")
    assert owner.failed_generations == [1, 2]

    good = SelfWorker()
    assert owner.start_pair(good, good, "sign_in") == 3
    finish(owner, good)
    assert owner.retire_joined(good, good)


def test_missing_done_signal_fails_after_the_earlier_actions(owner, monkeypatch, caplog):
    bend(monkeypatch, E.BEGIN, actions=[A.REGISTER_CLEANUP, A.MOVE_WORKER, A.WIRE_DONE_TO_QUIT, A.START_THREAD])
    thread, worker = QThread(), Worker()
    wired = []
    with pytest.raises(RuntimeError, match="^Lifecycle reducer requested a missing done signal$"):
        owner.start_pair(thread, worker, "copy", wire=lambda t, w: wired.append((t, w)))
    assert wired == [(thread, worker)] and worker.thread() is thread
    assert not thread.isRunning()
    assert owner._pairs == {} and owner.failed_generations == [1]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "Failed to start GUI worker copy in lifecycle generation 1"]


def test_refusals_of_the_reducer_on_start(owner, monkeypatch):
    bend(monkeypatch, E.STARTED, accepted=False)
    worker = SelfWorker()
    with pytest.raises(RuntimeError, match="^Lifecycle reducer rejected a successfully started worker$"):
        owner.start_pair(worker, worker, "sign_in")
    assert owner._pairs == {1: (worker, worker)} and owner.failed_generations == []
    assert worker.wait(2000)  # it was started all the same

    bend(monkeypatch, E.FAILED_START, accepted=False)
    other = WorkerLifecycleOwner()
    broken = BrokenStart()
    with pytest.raises(RuntimeError, match="^Lifecycle reducer rejected a failed worker start$"):
        other.start_pair(broken, broken, "sign_in")
    assert other._pairs == {1: (broken, broken)}


def test_shutdown_with_a_running_worker_still_releases_it(owner, events):
    release = threading.Event()

    class Waiting(QThread):
        def run(self):
            release.wait(5)

    worker = Waiting()
    drained = QSignalSpy(owner.retired_drained)
    owner.start_pair(worker, worker, "sign_in")
    owner.request_shutdown(stop_active=False)  # quiet: no stop asked
    assert owner.state.shut_down and worker.isRunning()
    with pytest.raises(RuntimeError, match="^Cancellable worker shutdown requires a stop executor$"):
        owner.request_shutdown()
    assert owner.state.stop_requested  # the state was kept before the raise
    stops = []
    owner.request_shutdown(lambda: stops.append(1))
    assert stops == []  # the stop was asked for already

    release.set()
    finish(owner, worker)
    assert owner.retire_joined(worker, worker)
    run_deferred_deletes()
    assert len(drained) == 1 and owner._pairs == {}


def test_request_stop(owner, monkeypatch, events):
    stops = []
    owner.request_stop(lambda: stops.append(1))
    assert stops == [] and events == []  # nothing active: the reducer is not asked

    release = threading.Event()

    class Waiting(QThread):
        def run(self):
            release.wait(5)

    worker = Waiting()
    owner.start_pair(worker, worker, "sign_in")
    bend(monkeypatch, E.CANCEL, actions=[A.REQUEST_STOP, A.REQUEST_STOP], accepted=False)
    owner.request_stop(lambda: stops.append(1))
    assert stops == [1]
    assert owner.state.stop_requested  # a refused result's state is kept
    release.set()
    finish(owner, worker)
    assert owner.retire_joined(worker, worker)


def test_unknown_and_old_threads_are_answered_without_an_event(owner, events):
    stranger = QThread()
    assert owner.on_thread_finished(stranger) is False
    owner.on_join_failed(stranger)
    assert owner.retire_joined(stranger, stranger) is False
    assert events == []

    old = SelfWorker()
    owner.start_pair(old, old, "sign_in")
    finish(owner, old)
    assert owner.retire_joined(old, old)
    new = SelfWorker()
    owner.start_pair(new, new, "sign_in")
    count = len(events)
    assert owner.retire_joined(old, old) is False  # an older generation: nothing deleted
    assert owner.on_thread_finished(old) is False
    assert len(events) == count
    finish(owner, new)
    assert owner.retire_joined(new, new)


def test_failed_join_retains_the_pair_and_deletes_nothing(owner, events):
    worker = SelfWorker()
    gone = []
    worker.destroyed.connect(lambda: gone.append(1))
    owner.start_pair(worker, worker, "sign_in")
    assert wait_until(worker.isFinished)
    owner.on_join_failed(worker)  # not reported finished yet: THREAD_FINISHED first
    assert [e.kind for e in events][-2:] == [E.THREAD_FINISHED, E.JOIN_FAILED]
    assert owner.retired_pairs() == [(worker, worker)]
    run_deferred_deletes()
    assert gone == [] and owner._pairs


def test_owner_thread_check(owner):
    errors = []

    def other_thread():
        for call in (owner.assert_owner_thread, lambda: owner.start_pair(None, None, "x"),
                     lambda: owner.retire_joined(None, None)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    assert errors == ["Qt lifecycle ownership must run on its QObject thread"] * 3
    owner.assert_owner_thread()


def test_face_behaves_as_a_qobject(qapp):
    parent = QObject()

    class Custom(WorkerLifecycleOwner):
        def __init__(self, parent=None):
            super().__init__(parent)
            self.note = "kept"

    owner = Custom(parent)
    assert isinstance(owner, QObject) and owner.parent() is parent
    assert parent.findChild(QObject) is owner  # PyQt hands back the same wrapper
    assert owner.note == "kept" and owner.state == lifecycle.LifecycleState()
    spy = QSignalSpy(owner.retired_drained)
    owner.retired_drained.emit()
    assert len(spy) == 1
    owner.deleteLater()
    run_deferred_deletes()
    with pytest.raises(RuntimeError):
        owner.objectName()
    with pytest.raises(TypeError):
        WorkerLifecycleOwner.start_pair(QObject(), QThread(), QThread(), "x")


@pytest.mark.parametrize("report_first", [True, False], ids=["report-before-join", "report-after-join"])
def test_worker_that_deletes_itself_when_done_still_lets_the_pair_go(owner, events, report_first):
    # The common Qt idiom: the worker's done signal also deletes it, in its
    # thread, so it is gone before the thread is joined. The owner must not
    # touch it, and its early report must still let the generation drain.
    class SelfDeleting(QObject):
        done = pyqtSignal()

        @pyqtSlot()
        def work(self):
            self.done.emit()
            self.deleteLater()

    thread, worker = QThread(), SelfDeleting()
    drained = QSignalSpy(owner.retired_drained)
    owner.start_pair(thread, worker, "copy", done_signal=worker.done,
                      wire=lambda t, w: t.started.connect(w.work))
    assert thread.wait(2000)
    assert sip.isdeleted(worker)
    if report_first:
        process_events()  # the queued "worker" report arrives while the pair is active
    assert owner.on_thread_finished(thread) is True
    assert owner.retire_joined(thread, worker) is True
    run_deferred_deletes()
    destroyed = [e.object_kind for e in events if e.kind is E.OBJECT_DESTROYED]
    assert sorted(destroyed) == ["thread", "worker"]
    assert len(drained) == 1
    assert owner._pairs == {} and owner.state.retired == () and not owner.has_retired_pairs()
