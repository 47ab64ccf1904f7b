"""The sign-in dialog, the sign-in worker and AuthController, offscreen, with
the real sign-in service over a fake server client and state store."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import SRC, TESTS, subprocess_env
from support.exit_probe import ended_inside
from support.qt import application, run_deferred_deletes, wait_until
from test_access_state import FakeServer, Gate, Job, MemoryStates, make_service

application()

from PyQt6.QtCore import QThread  # noqa: E402
from PyQt6.QtWidgets import QDialog, QDialogButtonBox, QLineEdit, QWidget  # noqa: E402

from kelvane.gui import i18n  # noqa: E402
from kelvane.gui import lifecycle  # noqa: E402
from kelvane.gui import sign_in_ui as ui  # noqa: E402
from kelvane.shared_contracts import auth_types as at  # noqa: E402

S = at.SignInStatus
V = at.Verification
LOGGER = "kelvane.gui.sign_in_ui"
EMPTY = "Enter your email and API key."
BUSY = "Checking sign-in..."


@pytest.fixture
def holder(qapp):
    widget = QWidget()
    widget.translations = i18n.TranslationManager(widget)
    yield widget
    widget.deleteLater()
    run_deferred_deletes()


def signals(controller):
    """Records the controller's signals and the dialog's end, in order."""
    seen = []
    controller.access_changed.connect(lambda: seen.append(("access_changed", controller.is_running)))
    controller.idle.connect(lambda: seen.append(("idle", controller.is_running)))
    controller.dialog.finished.connect(lambda code: seen.append(("dialog", code)))
    return seen


# ---------------------------------------------------------------------------
# Dialog


def test_dialog_form(holder):
    dialog = ui.SignInDialog(holder)
    assert isinstance(dialog, QDialog) and dialog.parent() is holder and not dialog.isVisible()
    assert dialog.windowTitle() == "Sign in to Kelvane"
    assert dialog.windowModality().name == "WindowModal" and dialog.minimumWidth() == 420
    assert dialog.key_edit.echoMode() is QLineEdit.EchoMode.Password
    assert dialog.message_label.textFormat().name == "PlainText" and dialog.message_label.text() == ""
    assert dialog.message_label.wordWrap() and dialog.explanation.wordWrap()
    assert dialog.explanation.text() == "Sign in to register images or export results."
    assert (dialog.email_label.text(), dialog.key_label.text()) == ("Email", "API key")
    assert (dialog.email_edit.accessibleName(), dialog.key_edit.accessibleName()) == ("Email", "API key")
    assert dialog.sign_in_button.text() == "Sign in" and dialog.sign_in_button.isDefault()
    box = dialog.sign_in_button.parent()
    assert isinstance(box, QDialogButtonBox) and box.parent() is dialog
    assert box.buttonRole(dialog.sign_in_button) is QDialogButtonBox.ButtonRole.AcceptRole
    assert dialog.cancel_button is box.button(QDialogButtonBox.StandardButton.Cancel)
    assert dialog.cancel_button.text() == "Cancel"
    assert dialog._busy is False and ui.SignInDialog._busy is False
    assert list(ui.SIGN_IN_STATUS_TEXT) == [S.REFUSED, S.UNREACHABLE, S.STORAGE_ERROR]


@pytest.mark.parametrize("email, key, emitted", [
    ("  ann@example.com ", "\tkv-key  ", ("ann@example.com", "kv-key")),
    ("ann@example.com", "   ", None),
    ("", "kv-key", None),
])
def test_submit_trims_and_refuses_empty_fields(holder, email, key, emitted):
    dialog = ui.SignInDialog(holder)
    sent = []
    dialog.submitted.connect(lambda *values: sent.append(values))
    dialog.email_edit.setText(email)
    dialog.key_edit.setText(key)
    dialog.sign_in_button.click()
    assert sent == ([emitted] if emitted else [])
    assert dialog.message_label.text() == ("" if emitted else EMPTY)
    assert (dialog.email_edit.text(), dialog.key_edit.text()) == (email, key) and not dialog.isVisible()


def test_busy_state(holder):
    dialog = ui.SignInDialog(holder)
    dialog._submit()
    dialog.set_busy(False)  # not busy before: the message stays
    assert dialog.message_label.text() == EMPTY
    dialog.set_busy(True)
    inputs = (dialog.email_edit, dialog.key_edit, dialog.sign_in_button)
    assert [w.isEnabled() for w in inputs] == [False] * 3 and dialog.cancel_button.isEnabled()
    assert dialog.message_label.text() == BUSY and dialog._busy is True
    sent = []
    dialog.submitted.connect(lambda *values: sent.append(values))
    dialog.email_edit.setText("a@b.c")
    dialog.key_edit.setText("k")
    dialog.sign_in_button.click()
    assert sent == []
    dialog.set_busy(0)
    assert [w.isEnabled() for w in inputs] == [True] * 3 and dialog.message_label.text() == ""


def test_show_result_accepted_clears_the_key_and_accepts(holder):
    dialog = ui.SignInDialog(holder)
    dialog.email_edit.setText("ann@example.com")
    dialog.key_edit.setText("kv-key")
    dialog.open()
    dialog.set_busy(True)
    dialog.show_result(V(S.ACCEPTED, email="ann@example.com"))
    assert (dialog.email_edit.text(), dialog.key_edit.text()) == ("ann@example.com", "")
    assert dialog.message_label.text() == "" and dialog.email_edit.isEnabled()
    assert not dialog.isVisible() and dialog.result() == QDialog.DialogCode.Accepted.value


@pytest.mark.parametrize("result, shown", [
    (V(S.REFUSED, reason="unauthorized"), "Email or key not accepted. Check both and try again."),
    (V(S.REFUSED), "Email or key not accepted. Check both and try again."),
    (V(S.REFUSED, reason="no such code"), "Email or key not accepted. Check both and try again."),
    (V(S.UNREACHABLE), "The server cannot be reached. Please try again later."),
    (V(S.STORAGE_ERROR), "The system credential store or sign-in settings could not be accessed."),
    (V(S.SUPERSEDED), ""),
])
def test_show_result_texts(holder, result, shown):
    dialog = ui.SignInDialog(holder)
    dialog.key_edit.setText("kv-key")
    dialog._submit()  # some earlier text that the result replaces
    dialog.show_result(result)
    assert dialog.message_label.text() == shown and dialog.key_edit.text() == "kv-key"


def test_show_result_refusal_with_a_sentence_of_its_own(holder):
    dialog = ui.SignInDialog(holder)
    dialog.show_result(V(S.REFUSED, reason="invalid_credentials"))
    assert dialog.message_label.text() == "The e-mail or the key was not accepted."


POLISH = {
    "Sign in to {name}": "Zaloguj się do {name}",
    "Sign in": "Zaloguj",
    "Email": "E-mail",
    "API key": "Klucz API",
    "Cancel": "Anuluj",
    "Sign in to register images or export results.": "Zaloguj się, aby rejestrować obrazy.",
    EMPTY: "Wpisz e-mail i klucz API.",
}


def test_a_slot_error_whose_log_line_fails_goes_to_the_unraisable_hook(holder, monkeypatch):
    def broken(*args):
        raise ValueError("logging broken")

    seen = []
    dialog = ui.SignInDialog(holder)
    dialog._submit = lambda: 1 / 0
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((type(u.exc_value), u.object)))
    with monkeypatch.context() as patch:
        patch.setattr(logging, "getLogger", broken)
        dialog.sign_in_button.click()
    assert seen == [(ZeroDivisionError, "SignInDialog._submit"), (ValueError, "SignInDialog._submit")]


def test_language_switch_retranslates_every_visible_text(holder, monkeypatch):
    monkeypatch.setitem(i18n._catalogs, "pl", POLISH)
    dialog = ui.SignInDialog(holder)
    dialog._submit()
    holder.translations.set_language("pl")
    assert dialog.windowTitle() == "Zaloguj się do Kelvane"
    assert [dialog.sign_in_button.text(), dialog.cancel_button.text(), dialog.email_label.text(),
            dialog.key_label.text()] == ["Zaloguj", "Anuluj", "E-mail", "Klucz API"]
    assert (dialog.email_edit.accessibleName(), dialog.key_edit.accessibleName()) == ("E-mail", "Klucz API")
    assert dialog.explanation.text() == POLISH["Sign in to register images or export results."]
    assert dialog.message_label.text() == POLISH[EMPTY]


def test_dialog_without_a_manager_gets_its_texts_once(qapp, monkeypatch):
    parent = QWidget()
    dialog = ui.SignInDialog(parent)
    assert dialog.windowTitle() == "Sign in to Kelvane" and dialog.cancel_button.text() == "Cancel"
    monkeypatch.setattr("kelvane.settings.APP_NAME", "Other")
    dialog.retranslate_ui("pl")  # the title reads the product name anew
    assert dialog.windowTitle() == "Sign in to Other"
    parent.deleteLater()
    run_deferred_deletes()


# ---------------------------------------------------------------------------
# Worker


def run_worker(worker):
    worker.start()
    assert worker.wait(10_000)
    return worker.result


def test_worker_keeps_the_operations_result(qapp):
    result = V(S.ACCEPTED, email="ann@example.com")
    worker = ui.SignInWorker(lambda: result, None)
    assert isinstance(worker, QThread) and worker.abandonable is True and worker.result == V(S.UNREACHABLE)
    assert run_worker(worker) is result
    worker.deleteLater()


def test_worker_operation_that_raises_leaves_unreachable(qapp, monkeypatch):
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args))

    def broken():
        raise ValueError("boom")

    worker = ui.SignInWorker(broken, None, abandonable=False)
    assert run_worker(worker) == V(S.UNREACHABLE) and worker.isFinished()
    assert wait_until(lambda: reported)
    assert isinstance(reported[0].exc_value, ValueError) and reported[0].thread.daemon
    worker.deleteLater()


def test_a_failed_start_whose_report_fails_goes_to_the_unraisable_hook(qapp, monkeypatch):
    class Unstartable(ui.SignInWorker):
        @property
        def operation(self):
            raise RuntimeError("no operation")

        @operation.setter
        def operation(self, value):
            pass

    def broken(args):
        raise ValueError("report broken")

    seen = []
    monkeypatch.setattr(threading, "excepthook", broken)
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((type(u.exc_value), u.object)))
    worker = Unstartable(lambda: V(S.ACCEPTED), None)
    assert run_worker(worker) == V(S.UNREACHABLE)
    assert seen == [(ValueError, "SignInWorker.run")]
    worker.deleteLater()


def test_a_failed_start_without_a_traceback_is_reported():
    # The missing operation is refused by C code: its error carries no
    # traceback, and the report must not end the process for that. (In a
    # child: a failure would take the whole process down.)
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import threading
        from PyQt6.QtWidgets import QApplication
        app = QApplication([])
        from kelvane.gui import sign_in_ui as ui
        seen = []
        threading.excepthook = lambda args: seen.append((args.exc_type.__name__, args.exc_traceback))
        worker = ui.SignInWorker(lambda: None, None)
        del worker.operation
        worker.start()
        assert worker.wait(10_000)
        print(seen)
    """)], env=subprocess_env(QT_QPA_PLATFORM="offscreen"), capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout.strip()) == (0, "[('AttributeError', None)]"), child.stderr


@pytest.mark.parametrize("abandonable", [True, False])
def test_worker_interruption(qapp, abandonable):
    gate = Gate()
    worker = ui.SignInWorker(lambda: (gate(), V(S.ACCEPTED))[1], None, abandonable=abandonable)
    worker.start()
    assert gate.entered.wait(5)
    asked = time.monotonic()
    worker.requestInterruption()
    if abandonable:
        assert worker.wait(1000) and time.monotonic() - asked < 0.2
        assert worker.result == V(S.UNREACHABLE)
        gate.go.set()
        assert wait_until(lambda: worker.result.status is S.ACCEPTED)  # stored late, all the same
    else:
        assert not worker.wait(300)
        gate.go.set()
        assert worker.wait(5000) and worker.result.status is S.ACCEPTED
    worker.deleteLater()


# ---------------------------------------------------------------------------
# Controller


def controller_for(holder, server=None, states=None):
    service = make_service(server or FakeServer(), states or MemoryStates())
    return ui.AuthController(service, holder)


def sign_ins(server):
    return [args for name, args, _ in server.calls if name == "sign_in"]


def settle(controller):
    assert wait_until(lambda: not controller.is_running)


def test_controller_fields(holder):
    controller = controller_for(holder)
    assert controller.parent() is holder and controller.dialog.parent() is holder
    assert isinstance(controller.dialog, ui.SignInDialog)
    assert (controller._active, controller._closing, controller._operation_kind, controller._release_pending) == (
        None, False, "sign_in", False)
    assert controller._lifecycle_owner.parent() is controller and controller._reap_timer.parent() is controller
    assert controller._reap_timer.interval() == 10 and not controller._reap_timer.isSingleShot()
    assert not controller.is_running and controller.active_thread is None


def test_submitted_sign_in_accepted(holder):
    server = FakeServer()
    controller = controller_for(holder, server)
    seen = signals(controller)
    controller.show_sign_in()
    dialog = controller.dialog
    dialog.email_edit.setText(" Ann@Example.com ")
    dialog.key_edit.setText("kv-key")
    dialog.sign_in_button.click()
    assert controller.is_running and dialog.message_label.text() == BUSY
    assert controller.active_thread is controller._active and controller.active_thread.abandonable
    settle(controller)
    assert sign_ins(server) == [("ann@example.com", "kv-key")]
    assert seen == [("access_changed", False), ("dialog", QDialog.DialogCode.Accepted.value), ("idle", False)]
    assert dialog.key_edit.text() == "" and controller.service.has_usable_sign_in


def test_refused_sign_in_shows_the_text_and_a_second_request_is_dropped(holder):
    from kelvane.shared_contracts import server_contract as sc

    server = FakeServer()
    gate = Gate()
    server.hooks["sign_in"] = gate
    server.errors["sign_in"] = sc.ApiError("Test API", "POST", "https://server.example/token", status=401)
    controller = controller_for(holder, server)
    seen = signals(controller)
    controller.sign_in("ann@example.com", "kv-key")
    assert gate.entered.wait(5)
    worker = controller._active
    controller.sign_in("bob@example.com", "other")  # dropped
    controller.startup()
    assert controller._active is worker and seen == [] and sign_ins(server) == [("ann@example.com", "kv-key")]
    gate.go.set()
    settle(controller)
    dialog = controller.dialog
    assert dialog.isVisible() and dialog.email_edit.isEnabled()
    assert dialog.message_label.text() == "Email or key not accepted. Check both and try again."
    assert seen == [("access_changed", False), ("idle", False)]
    dialog.reject()


@pytest.mark.parametrize("held, email, opens, starts", [
    (False, "", True, False),
    (True, "ann@example.com", False, True),
    (False, "ann@example.com", True, True),  # the dialog is open and busy while the re-check runs
])
def test_startup(holder, caplog, held, email, opens, starts):
    caplog.set_level(logging.DEBUG, LOGGER)
    controller = controller_for(holder, FakeServer(held=held), MemoryStates(email))
    controller.startup()
    assert controller.dialog.isVisible() is opens and controller.is_running is starts
    if starts:
        assert controller._operation_kind == "startup" and controller.dialog._busy
        settle(controller)
        status = "accepted" if held else "refused"
        assert [(r.msg, r.args) for r in caplog.records if r.name == LOGGER] == [("I63 %s", (status,))]
    controller.dialog.reject()


def test_start_refused_by_the_lifecycle_owner(holder):
    controller = controller_for(holder)
    controller._lifecycle_owner.request_shutdown(stop_active=False)
    seen = signals(controller)
    controller.sign_in("ann@example.com", "kv-key")
    assert seen == [("idle", False)] and not controller.is_running
    assert controller.dialog.message_label.text() == "The server cannot be reached. Please try again later."


def test_sign_out_during_a_recheck_releases_after_the_reap(holder, monkeypatch):
    server = FakeServer(held=True)
    gate = Gate()
    server.hooks["refresh"] = gate
    release_gate = Gate()
    posting = Job.run
    monkeypatch.setattr(Job, "run", lambda job: (release_gate(), posting(job))[1])
    controller = controller_for(holder, server, MemoryStates("ann@example.com"))
    seen = signals(controller)
    controller.startup()
    assert gate.entered.wait(5)
    controller.sign_out()
    dialog = controller.dialog
    assert seen == [("access_changed", True)] and controller._release_pending
    assert dialog.isVisible() and dialog.message_label.text() == BUSY and not dialog.key_edit.isEnabled()
    assert dialog.email_edit.text() == ""  # the saved e-mail was dropped by the sign-out
    gate.go.set()
    assert wait_until(lambda: len(seen) == 3) and release_gate.entered.wait(5)
    # The re-check's outcome (superseded) is not shown; the release runs.
    assert seen[1:] == [("access_changed", False), ("idle", True)]
    assert controller._operation_kind == "release" and not controller.active_thread.abandonable
    assert dialog.message_label.text() == BUSY and server.posted == []
    release_gate.go.set()
    settle(controller)
    assert seen[3:] == [("access_changed", False), ("idle", False)]
    assert server.posted == ["access-1"] and not controller._release_pending
    assert dialog.message_label.text() == "" and dialog.key_edit.isEnabled()
    dialog.reject()


def test_sign_out_without_a_usable_sign_in_starts_nothing(holder):
    controller = controller_for(holder)
    seen = signals(controller)
    controller.dialog.key_edit.setText("typed")
    controller.sign_out()
    assert seen == [("access_changed", False)] and not controller.is_running
    assert controller.dialog.isVisible() and controller.dialog.key_edit.text() == ""
    controller.dialog.reject()


def test_reap_waits_for_the_join(holder, monkeypatch):
    controller = controller_for(holder)
    seen = signals(controller)
    owner = controller._lifecycle_owner
    real = owner.on_thread_finished
    reports = []

    def join_not_allowed_yet(thread):
        reports.append(thread)
        return real(thread) if len(reports) > 2 else False

    monkeypatch.setattr(owner, "on_thread_finished", join_not_allowed_yet)
    controller.sign_in("ann@example.com", "kv-key")
    assert wait_until(lambda: controller._reap_timer.isActive())
    settle(controller)
    assert len(reports) == 3 and not controller._reap_timer.isActive()
    assert seen == [("access_changed", False), ("dialog", QDialog.DialogCode.Accepted.value), ("idle", False)]
    controller._finalize_for_cleanup()  # nothing left to reap
    assert len(seen) == 3


# ---------------------------------------------------------------------------
# Closing, and faults of the plain design that are mended here


def test_closing_controller_still_reaches_the_server_with_a_pending_sign_out(holder):
    server = FakeServer(held=True)
    gate = Gate()
    server.hooks["refresh"] = gate
    controller = controller_for(holder, server, MemoryStates("ann@example.com"))
    controller.startup()
    assert gate.entered.wait(5)
    controller.sign_out()
    seen = signals(controller)
    busy_calls = []
    controller.dialog.set_busy = busy_calls.append
    controller.shutdown()
    # The owner still accepts the server sign-out that waits.
    assert not controller._lifecycle_owner.state.shut_down
    controller.show_sign_in()
    controller.sign_in("x@example.com", "k")
    gate.go.set()
    assert wait_until(lambda: server.posted == ["access-1"])
    settle(controller)
    assert seen == [("idle", True), ("idle", False)] and busy_calls == []
    assert controller._lifecycle_owner.state.shut_down


def test_sign_out_after_an_idle_shutdown_still_reaches_the_server(holder):
    server = FakeServer(held=True)
    controller = controller_for(holder, server, MemoryStates("ann@example.com"))
    controller.shutdown()
    seen = signals(controller)
    controller.sign_out()
    assert controller.is_running and controller._operation_kind == "release"
    assert wait_until(lambda: server.posted == ["access-1"])
    settle(controller)
    assert seen == [("access_changed", False), ("idle", False)]
    assert controller._lifecycle_owner.state.shut_down
    controller.dialog.reject()


def test_broken_lifecycle_reaches_the_caller_and_the_worker_is_still_reaped(holder, monkeypatch):
    real = lifecycle.reduce_lifecycle

    def refuse_started(state, event):
        if event.kind is lifecycle.LifecycleEventKind.STARTED:
            return lifecycle.LifecycleResult(False, state)
        return real(state, event)

    monkeypatch.setattr(lifecycle, "reduce_lifecycle", refuse_started)
    controller = controller_for(holder)
    seen = signals(controller)
    with pytest.raises(RuntimeError, match="rejected a successfully started worker"):
        controller.sign_in("ann@example.com", "kv-key")
    assert controller.is_running
    settle(controller)
    assert seen == [("access_changed", False), ("dialog", QDialog.DialogCode.Accepted.value), ("idle", False)]


def test_storage_error_of_a_sign_out_keeps_the_running_operation_busy(holder):
    server = FakeServer(held=True)
    gate = Gate()
    server.hooks["refresh"] = gate
    states = MemoryStates("ann@example.com")
    controller = controller_for(holder, server, states)
    controller.startup()
    assert gate.entered.wait(5)
    states.fail_save = True
    controller.sign_out()
    dialog = controller.dialog
    assert dialog.message_label.text() == ui.SIGN_IN_STATUS_TEXT[S.STORAGE_ERROR]
    assert not dialog.email_edit.isEnabled() and not dialog.sign_in_button.isEnabled() and dialog._busy
    gate.go.set()
    settle(controller)
    dialog.reject()


def test_storage_error_of_a_sign_out_while_idle_is_shown(holder):
    states = MemoryStates()
    states.fail_save = True
    controller = controller_for(holder, states=states)
    controller.sign_out()
    assert controller.dialog.message_label.text() == ui.SIGN_IN_STATUS_TEXT[S.STORAGE_ERROR]
    controller.dialog.reject()


# ---------------------------------------------------------------------------
# Process exit


EXIT_SCRIPT = textwrap.dedent("""
    import sys, time
    from support.qt import application, run_deferred_deletes, wait_until
    from test_access_state import FakeServer, Gate, MemoryStates, make_service
    app = application()
    from PyQt6.QtWidgets import QWidget
    from kelvane.gui import sign_in_ui as ui

    # An abandoned sign-in, still blocked in the server call at exit.
    server = FakeServer()
    gate = Gate()
    server.hooks["sign_in"] = gate
    holder = QWidget()
    controller = ui.AuthController(make_service(server, MemoryStates()), holder)
    controller.sign_in("ann@example.com", "kv-key")
    assert gate.entered.wait(5)
    controller.active_thread.requestInterruption()
    assert wait_until(lambda: not controller.is_running, 1.0)

    # A server sign-out that runs while its controller's parent goes.
    server2 = FakeServer(held=True)
    gate2 = Gate()
    server2.hooks["refresh"] = gate2
    holder2 = QWidget()
    controller2 = ui.AuthController(make_service(server2, MemoryStates("ann@example.com")), holder2)
    controller2.startup()
    assert gate2.entered.wait(5)
    controller2.sign_out()
    holder2.deleteLater()
    del controller2
    run_deferred_deletes()
    wait_until(lambda: False, 0.2)
    print("ending", flush=True)
""")


def test_process_ends_while_an_abandoned_operation_blocks():
    env = subprocess_env(PYTHONPATH=os.pathsep.join([str(SRC), str(TESTS)]), QT_QPA_PLATFORM="offscreen")
    child = subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ending\n"
    ending = time.monotonic()
    out, err = child.communicate(timeout=30)
    assert (child.returncode, out) == (0, "")
    assert time.monotonic() - ending < 1.0
    assert "Fatal" not in err and "QThread" not in err and "terminate" not in err, err


# ---------------------------------------------------------------------------
# Threads ended at interpreter exit

EXIT_PROBES = {
    # A worker whose operation cannot be started reports that on its QThread
    # as threading reports an uncaught exception, once the failure's catch
    # handler has ended.
    "failed start report": ("""
import threading
from kelvane.gui import sign_in_ui as ui
class Worker(ui.SignInWorker):
    @property
    def operation(self):
        raise RuntimeError("no operation")
    @operation.setter
    def operation(self, value):
        pass
threading.excepthook = lambda args: pause()
worker = Worker(lambda: None, None)
""", "worker.start(); worker.wait()"),
    # The operation's thread has ended by the time start() returns, so the
    # worker's QThread holds the Thread object's last reference: letting go
    # of it runs the object's finalizer (and threading's weakref callback)
    # there. Replaced only once the probe's own thread runs.
    "released operation thread": ("""
import threading
from kelvane.gui import sign_in_ui as ui
class JoinedThread(threading.Thread):
    def start(self):
        super().start()
        self.join()
    def __del__(self):
        pause()
worker = ui.SignInWorker(lambda: None, None)
""", "threading.Thread = JoinedThread; worker.start(); worker.wait()"),
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_a_worker_thread_ended_inside_python_code_parks(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
