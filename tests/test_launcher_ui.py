"""The launcher's start-up road (kelvane.gui.launcher_ui) with its neighbours
replaced: the decision, the silent attempt, the sign-in-again loop, the
progress runner, loading and the start failures."""

from __future__ import annotations

import logging
import os
import sys
import threading
import time
from pathlib import Path

import pytest
from PyQt6.QtCore import QObject, QTimer, pyqtSignal
from PyQt6.QtWidgets import QApplication, QDialog, QProgressDialog, QWidget

from support.exit_probe import ended_inside

app = QApplication.instance() or QApplication([])

from kelvane.gui import launcher_ui as lui  # noqa: E402
from kelvane.shared_contracts.auth_types import SignInStatus, Verification  # noqa: E402
LOGGER = "kelvane.gui.launcher_ui"
SHA = "ab" * 32
MB = 1048576


class Link:
    def __init__(self, sha=SHA, url="http://127.0.0.1:1/download/a.tar.zst"):
        self.sha256, self.url, self.expires_at = sha, url, "2030-01-01T00:00:00Z"


class Calls:
    """Records calls of the neighbours that a test replaces."""

    def __init__(self):
        self.log = []

    def fake(self, name, result=None, effect=None):
        def call(*args, **kwargs):
            self.log.append((name, args, kwargs))
            if effect is not None:
                return effect(*args, **kwargs)
            return result

        return call

    def names(self):
        return [name for name, _, _ in self.log]

    def args(self, name):
        return [args for n, args, _ in self.log if n == name]


@pytest.fixture
def calls(monkeypatch):
    c = Calls()
    boxes = []
    monkeypatch.setattr(lui, "_error", c.fake("_error", effect=lambda parent, message: boxes.append(message)))
    c.boxes = boxes
    return c


def records(caplog, level=logging.DEBUG):
    return [(r.levelno, r.msg, r.args) for r in caplog.records if r.name == LOGGER and r.levelno >= level]


# ---------------------------------------------------------------------------
# Progress runner


@pytest.mark.parametrize("seconds, expected", [
    (0.4, "about 1 s"), (-3.0, "about 1 s"), (2.5, "about 2 s"), (3.5, "about 4 s"), (59.4, "about 59 s"),
    (59.5, "about 1 min 0 s"), (60.5, "about 1 min 0 s"), (125, "about 2 min 5 s"), (3725, "about 62 min 5 s"),
])
def test_format_time_left(seconds, expected):
    assert lui.format_time_left(QWidget(), seconds) == expected


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Watched(QProgressDialog):
    """The real dialog, noting what each tick leaves on it."""

    seen = []

    def setLabelText(self, label):
        super().setLabelText(label)
        Watched.seen.append((label, self.maximum(), self.value(), self.isVisible()))


@pytest.fixture
def watched(monkeypatch):
    Watched.seen = []
    monkeypatch.setattr(lui, "QProgressDialog", Watched)
    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock)
    return clock


def test_progress_labels_and_time_left_follow_the_stage(watched):
    shown = threading.Event()

    def wait_for(label):
        deadline = time.perf_counter() + 10
        while not any(label == s[0] for s in Watched.seen):
            assert time.perf_counter() < deadline, Watched.seen
            time.sleep(0.02)

    def job(report):
        report("download", 0, 3 * MB)
        wait_for("Downloading the app: 0 of 3 MB, ... left")
        report("download", MB, 3 * MB)
        watched.now += 10
        wait_for("Downloading the app: 1 of 3 MB, about 20 s left")
        report("download", 3 * MB, 3 * MB)
        wait_for("Downloading the app: 3 of 3 MB, about 1 s left")
        # A new stage restarts its clock: no estimate within its first second.
        watched.now += 5
        report("prepare", 1000, 5000)
        watched.now += 1.0
        wait_for("Preparing the app (first start only): 0 of 1 MB, ... left")
        watched.now += 0.5
        report("prepare", 1000 * 1, 3000)
        wait_for("Preparing the app (first start only): 0 of 1 MB, about 3 s left")
        shown.set()
        return "/apps/x"

    assert lui.run_with_progress(QWidget(), job) == "/apps/x"
    assert shown.is_set()
    by_label = {label: (maximum, value, visible) for label, maximum, value, visible in Watched.seen}
    assert by_label["Downloading the app: 1 of 3 MB, about 20 s left"] == (1000, 333, True)
    # At 100% the dialog neither resets nor closes while the job still runs.
    assert by_label["Downloading the app: 3 of 3 MB, about 1 s left"] == (1000, 1000, True)


def test_a_figure_that_cannot_be_shown_is_logged_and_the_job_still_ends(watched, caplog):
    # A tick is a Qt slot: what it raises must not reach Qt, which would end
    # the process.
    def job(report):
        report("download", 1, 1 << 70)
        time.sleep(0.5)
        return "/apps/x"

    assert lui.run_with_progress(QWidget(), job) == "/apps/x"
    unexpected = [r for r in caplog.records if r.name == LOGGER and r.msg == "unexpected error in %s"]
    assert unexpected and unexpected[0].args == ("refresh_progress",) and unexpected[0].exc_info


def test_escape_and_close_leave_the_dialog_until_the_job_ends(qapp):
    from PyQt6.QtCore import QEvent, Qt
    from PyQt6.QtGui import QKeyEvent

    seen = []

    def press_escape_and_close():
        dialogs = [w for w in QApplication.topLevelWidgets() if isinstance(w, QProgressDialog) and w.isVisible()]
        for dialog in dialogs:
            QApplication.sendEvent(dialog, QKeyEvent(QEvent.Type.KeyPress, Qt.Key.Key_Escape,
                                                     Qt.KeyboardModifier.NoModifier))
            dialog.close()
        seen.append([d.isVisible() for d in dialogs])
        release.set()

    release = threading.Event()
    QTimer.singleShot(100, press_escape_and_close)
    assert lui.run_with_progress(QWidget(), lambda report: release.wait(10) and "/apps/x") == "/apps/x"
    assert seen == [[True]]
    assert not any(isinstance(w, QProgressDialog) and w.isVisible() for w in QApplication.topLevelWidgets())


def test_the_progress_tick_runs_once_per_timer_beat(qapp, monkeypatch):
    # One connection per wait: a slot connected twice does every tick's
    # work twice, and its second run comes after the wait was told to end.
    timers = []

    class Recorded(QTimer):
        def __init__(self, *args):
            super().__init__(*args)
            timers.append(self)

    monkeypatch.setattr(lui, "QTimer", Recorded)
    counts = []
    release = threading.Event()

    def count():
        counts.append(timers[-1].receivers(timers[-1].timeout) if timers else None)
        release.set()

    QTimer.singleShot(100, count)
    assert lui.run_with_progress(QWidget(), lambda report: release.wait(10) and "/apps/x") == "/apps/x"
    assert counts == [1]


def test_a_job_without_a_total_keeps_the_busy_dialog(watched):
    def job(report):
        report("prepare", 5, 0)
        time.sleep(0.5)
        return None

    assert lui.run_with_progress(QWidget(), job) is None
    assert Watched.seen == []


@pytest.mark.parametrize("failure, logged", [
    ("install", [(logging.ERROR, "app setup failed: %s", ("offline",))]),
    ("empty", [(logging.ERROR, "app setup failed: %s", ("",))]),
    # A text that would forge a line of its own, or that has no UTF-8 form.
    ("forged", [(logging.ERROR, "app setup failed: %s", ("a\\nforged: line\\r",))]),
    ("undecodable", [(logging.ERROR, "app setup failed: %s", ("lib/\\udcff",))]),
    ("other", [(logging.ERROR, "app setup failed", ()), (logging.ERROR, "app setup failed: %s", ("unexpected error",))]),
    ("none", [(logging.DEBUG, "I71", ())]),
])
def test_job_outcomes_are_logged_and_give_none(caplog, failure, logged):
    caplog.set_level(logging.DEBUG, LOGGER)
    seen = {}

    def job(report):
        seen["thread"] = threading.current_thread()
        if failure == "install":
            raise lui.AppInstallError("offline")
        if failure == "empty":
            raise lui.AppInstallError("")
        if failure == "forged":
            raise lui.AppInstallError("a\nforged: line\r")
        if failure == "undecodable":
            raise lui.AppInstallError("lib/\udcff")
        if failure == "other":
            raise KeyError("boom")
        return None

    started = time.monotonic()
    assert lui.run_with_progress(QWidget(), job) is None
    assert time.monotonic() - started >= 0.19  # the first tick ends the wait
    assert records(caplog) == logged
    assert seen["thread"].name == "app-setup" and seen["thread"].daemon
    if failure == "other":
        assert [r for r in caplog.records if r.name == LOGGER][0].exc_info[0] is KeyError


# ---------------------------------------------------------------------------
# Install and preparation jobs


@pytest.mark.parametrize("usable, ready, expected_reports, expected_debug", [
    (True, True, [], "I76 %s"),
    (True, False, [("prepare", 5, 10)], "I76 %s"),
    (False, False, [("download", 1, 2), ("prepare", 5, 10)], "I77"),
])
def test_install_from_link(monkeypatch, caplog, calls, usable, ready, expected_reports, expected_debug):
    caplog.set_level(logging.DEBUG, LOGGER)
    folder = Path("/apps") / SHA

    def install(sha, url, progress):
        progress(1, 2)
        return folder

    monkeypatch.setattr(lui, "usable_app", calls.fake("usable_app", folder if usable else None))
    monkeypatch.setattr(lui, "install_app", calls.fake("install_app", effect=install))
    monkeypatch.setattr(lui, "app_ready", calls.fake("app_ready", ready))
    monkeypatch.setattr(lui, "prepare_app", calls.fake("prepare_app", effect=lambda f, progress: progress(5, 10)))
    reports = []
    assert lui.install_from_link(Link(), lambda *a: reports.append(a)) == folder
    assert reports == expected_reports
    assert records(caplog)[0][1] == expected_debug
    if not usable:
        assert calls.args("install_app")[0][:2] == (SHA, Link().url)


def test_preparation_job_prepares_and_returns_its_folder(monkeypatch, calls):
    monkeypatch.setattr(lui, "prepare_app", calls.fake("prepare_app", effect=lambda f, progress: progress(3, 3)))
    reports = []
    assert lui.preparation_job("/apps/v")(lambda *a: reports.append(a)) == "/apps/v"
    assert reports == [("prepare", 3, 3)]


# ---------------------------------------------------------------------------
# Loading


@pytest.mark.parametrize("ready, prepared, present, expected, removals", [
    (True, None, True, True, "others"),
    (True, None, False, False, "this"),
    (False, "/apps/v", True, True, "others"),
    (False, None, True, False, "this"),  # preparation failed: not loaded at all
])
def test_load_installed_app(monkeypatch, caplog, calls, ready, prepared, present, expected, removals):
    monkeypatch.setattr(lui, "app_ready", calls.fake("app_ready", ready))
    monkeypatch.setattr(lui, "run_with_progress", calls.fake("run_with_progress", prepared))
    monkeypatch.setattr(lui, "load_app", calls.fake("load_app"))
    monkeypatch.setattr(lui, "app_present", calls.fake("app_present", present))
    monkeypatch.setattr(lui, "remove_app", calls.fake("remove_app"))
    monkeypatch.setattr(lui, "remove_other_apps", calls.fake("remove_other_apps"))
    assert lui.load_installed_app(QWidget(), "/apps/v") is expected
    assert ("run_with_progress" in calls.names()) is (not ready)
    assert ("load_app" in calls.names()) is (ready or prepared is not None)
    if removals == "others":
        assert calls.args("remove_other_apps") == [("/apps/v",)] and "remove_app" not in calls.names()
    else:
        assert calls.args("remove_app") == [("/apps/v",)] and "remove_other_apps" not in calls.names()
    if ready and not present:
        assert (logging.ERROR, "app in %s does not load; removed", ("/apps/v",)) in records(caplog)


def test_context_gives_independent_holders():
    first, second = lui._context(), lui._context()
    assert first is not second and first.translations is not second.translations
    assert first.translations.parent() is first and not first.isVisible()


# ---------------------------------------------------------------------------
# Silent attempt


class Service:
    def __init__(self, status=SignInStatus.ACCEPTED, link=None, sha=None, usable=False):
        self.status, self.link, self.app_sha256, self.has_usable_sign_in = status, link, sha, usable
        self.requests, self.sign_outs = [], 0

    def recheck(self):
        return Verification(self.status)

    def app_link(self):
        if isinstance(self.link, Exception):
            raise self.link
        return self.link

    def request_app_link(self, wanted):
        self.requests.append(wanted)

    def sign_out(self):
        self.sign_outs += 1
        self.has_usable_sign_in = False
        return Verification(SignInStatus.REFUSED)


UNKNOWN = "unknown"


@pytest.mark.parametrize("status, link, install, loads, result, boxes, error", [
    (SignInStatus.UNREACHABLE, None, None, None, False, [lui.OFFLINE_TEXT], "offline"),
    (SignInStatus.REFUSED, None, None, None, None, [], "stored sign-in not usable"),
    (SignInStatus.SUPERSEDED, None, None, None, None, [], "stored sign-in not usable"),
    (SignInStatus.ACCEPTED, UNKNOWN, None, None, False, [lui.OFFLINE_TEXT], "offline"),
    (SignInStatus.ACCEPTED, None, None, None, "This version of the app is not available.", [], "no app published"),
    (SignInStatus.ACCEPTED, Link(), "damaged", None, lui.DOWNLOAD_FAILED_TEXT, [],
     "The downloaded app is damaged; try again."),
    (SignInStatus.ACCEPTED, Link(), "crash", None, lui.DOWNLOAD_FAILED_TEXT, [], "unexpected error"),
    (SignInStatus.ACCEPTED, Link(), "ok", False, lui.DOWNLOAD_FAILED_TEXT, [], None),
    (SignInStatus.ACCEPTED, Link(), "ok", True, True, [], None),
])
def test_silent_attempt_outcomes(monkeypatch, caplog, calls, status, link, install, loads, result, boxes, error):
    caplog.set_level(logging.DEBUG, LOGGER)
    service = Service(status, lui.AppUnknown("no answer") if link == UNKNOWN else link)

    def install_from_link(got, report):
        assert got is link
        if install == "damaged":
            raise lui.AppInstallError("The downloaded app is damaged; try again.")
        if install == "crash":
            raise RuntimeError("disk on fire")
        return "/apps/" + SHA

    monkeypatch.setattr(lui, "install_from_link", calls.fake("install_from_link", effect=install_from_link))
    monkeypatch.setattr(lui, "_load", calls.fake("_load", loads))
    assert lui.fetch_and_load_app(QWidget(), service) == result
    assert calls.boxes == boxes
    errors = [args for level, msg, args in records(caplog, logging.ERROR) if msg == "app setup failed: %s"]
    assert errors == ([(error,)] if error else [])
    assert ("install_from_link" in calls.names()) is (install is not None)


# ---------------------------------------------------------------------------
# Start-up decision


@pytest.fixture
def road(monkeypatch, calls):
    """ensure_app_loaded with every step it calls replaced."""
    service = Service(sha=SHA)
    holders = []

    class Holder(QWidget):
        deleted = 0

        def deleteLater(self):
            Holder.deleted += 1
            super().deleteLater()

    def context():
        holder = Holder()
        holders.append(holder)
        return holder

    monkeypatch.setattr(lui, "_context", context)
    monkeypatch.setattr(lui, "app_present", calls.fake("app_present", False))
    monkeypatch.setattr(lui, "create_authentication", calls.fake("create_authentication", service))
    monkeypatch.setattr(lui, "usable_app", calls.fake("usable_app", "/apps/" + SHA))
    monkeypatch.setattr(lui, "load_installed_app", calls.fake("load_installed_app", True))
    monkeypatch.setattr(lui, "fetch_and_load_app", calls.fake("fetch_and_load_app", True))
    monkeypatch.setattr(lui, "retry_after_sign_in", calls.fake("retry_after_sign_in", False))
    calls.service, calls.holders, calls.Holder = service, holders, Holder
    return calls


def test_an_importable_app_is_used_without_anything_else(road, monkeypatch):
    monkeypatch.setattr(lui, "app_present", road.fake("app_present", True))
    assert lui.ensure_app_loaded() is True
    assert road.names() == ["app_present"] and road.holders == []


def test_the_named_installed_version_loads(road, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert lui.ensure_app_loaded() is True
    assert road.args("usable_app") == [(SHA,)]
    assert road.service.requests == [False]
    assert road.Holder.deleted == 1
    assert (logging.DEBUG, "I80 %s", (SHA,)) in records(caplog)


def test_an_unusable_installed_version_leads_to_sign_in_again(road, monkeypatch, caplog):
    monkeypatch.setattr(lui, "load_installed_app", road.fake("load_installed_app", False))
    assert lui.ensure_app_loaded() is False
    (holder, service), kwargs = road.log[-1][1], road.log[-1][2]
    assert service is road.service and kwargs == {"failure": lui.DOWNLOAD_FAILED_TEXT}
    assert road.service.requests == [True, False]
    assert (logging.WARNING, "the installed app cannot be used", ()) in records(caplog, logging.WARNING)


def test_a_failing_look_up_shows_the_start_failure(road, monkeypatch, caplog):
    def broken(sha):
        raise PermissionError(13, "denied", "/apps")

    monkeypatch.setattr(lui, "usable_app", broken)
    monkeypatch.setattr(lui, "_context", lambda: QWidget())
    assert lui.ensure_app_loaded() is False
    assert road.boxes == [lui._START_FAILED]
    assert road.service.requests == [False]
    failure = [r for r in caplog.records if r.msg == "Kelvane could not start"]
    assert failure and failure[0].exc_info[0] is PermissionError


@pytest.mark.parametrize("sha", [None, ""])
@pytest.mark.parametrize("fetched, expected, retried_with", [
    (True, True, None), (False, False, None),
    (None, False, None), ("This version of the app is not available.", False,
                              "This version of the app is not available."),
])
def test_without_an_installed_version_the_silent_attempt_decides(road, caplog, sha, fetched, expected,
                                                                  retried_with, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    road.service.app_sha256 = sha
    monkeypatch.setattr(lui, "fetch_and_load_app", road.fake("fetch_and_load_app", fetched))
    assert lui.ensure_app_loaded() == expected
    assert "usable_app" not in road.names()
    assert (logging.DEBUG, "I73", ()) in records(caplog)
    assert road.service.requests == [True, False]
    retried = [kwargs for name, _, kwargs in road.log if name == "retry_after_sign_in"]
    assert retried == ([] if isinstance(fetched, bool) else [{"failure": retried_with}])


@pytest.mark.parametrize("kept, failure", [("cd" * 32, None), (SHA, PermissionError(13, "denied", "/apps"))])
def test_the_kept_version_is_checked_while_the_service_is_built(road, monkeypatch, caplog, kept, failure):
    # The settings name `kept`; the service names SHA. Only a check of SHA may
    # decide, and its OSError meets the same handling as a check made in line.
    from kelvane.launcher_core import auth_factory

    class Settings:
        @staticmethod
        def read_settings():
            return {"app_sha256": kept}

    def usable_app(sha):
        if failure is not None:
            raise failure
        return "/apps/" + sha

    monkeypatch.setattr(auth_factory, "app_settings", Settings)
    threads = []
    monkeypatch.setattr(lui, "usable_app", road.fake(
        "usable_app", effect=lambda sha: (threads.append(threading.current_thread().name), usable_app(sha))[1]))
    assert lui.ensure_app_loaded() is (failure is None)
    checked = road.args("usable_app")
    assert checked[0] == (kept,) and threads[0] == "app-check"
    assert not [t for t in threading.enumerate() if t.name == "app-check"]
    if failure is None:
        assert checked == [(kept,), (SHA,)] and threads[1] == threading.main_thread().name
        assert road.args("load_installed_app")[0][1] == "/apps/" + SHA
    else:
        assert checked == [(SHA,)] and road.boxes == [lui._START_FAILED]
        assert "load_installed_app" not in road.names()
        failed = [r for r in caplog.records if r.msg == "Kelvane could not start"]
        assert failed and failed[0].exc_info[1] is failure
    assert road.service.requests == [False] and road.Holder.deleted == 1


def test_a_failing_factory_reaches_the_caller_after_the_clean_up(road, monkeypatch):
    def broken():
        raise RuntimeError("this process already has its sign-in service")

    monkeypatch.setattr(lui, "create_authentication", broken)
    with pytest.raises(RuntimeError, match="already has"):
        lui.ensure_app_loaded()
    assert road.Holder.deleted == 1 and road.service.requests == []


# ---------------------------------------------------------------------------
# Sign-in-again loop


class Controller(QObject):
    """Stands in for AuthController: the members the loop relies on."""

    access_changed = pyqtSignal()
    idle = pyqtSignal()
    made = []
    script = []  # one function per pass, called after sign_out()

    def __init__(self, service, parent):
        super().__init__(parent)
        self.service = service
        self.dialog = QDialog(parent)
        self.running = False
        Controller.made.append(self)

    @property
    def is_running(self):
        return self.running

    def sign_out(self):
        self.service.sign_out()
        self.access_changed.emit()
        self.dialog.open()
        step = Controller.script[len(Controller.made) - 1]
        QTimer.singleShot(20, lambda: step(self))


def sign_in_with(link_or_error):
    def step(controller):
        controller.running = True

        def done():
            controller.running = False
            controller.service.has_usable_sign_in = True
            controller.service.link = link_or_error
            controller.access_changed.emit()
            controller.idle.emit()

        QTimer.singleShot(50, done)

    return step


def cancel(controller):
    controller.dialog.reject()


class Operation:
    """The running worker as the loop sees it."""

    def __init__(self):
        self.interrupted = False

    def requestInterruption(self):
        self.interrupted = True


def cancel_while_running(controller):
    # An operation that does not end while the test runs (a slow server).
    controller.running = True
    controller.active_thread = Operation()
    controller.dialog.reject()


def refused_then_cancel(controller):
    controller.access_changed.emit()  # a refusal: nothing usable, the dialog stays
    controller.idle.emit()
    QTimer.singleShot(100, lambda: Controller.made[-1].dialog.isVisible() and controller.dialog.reject())


@pytest.fixture
def loop(monkeypatch, calls):
    Controller.made = []
    monkeypatch.setattr(lui, "AuthController", Controller)
    monkeypatch.setattr(lui, "install_with_progress", calls.fake("install_with_progress", "/apps/v"))
    monkeypatch.setattr(lui, "_load", calls.fake("_load", True))
    return calls


def run_loop(script, failure=None):
    Controller.script = script
    holder = lui._context()
    return lui.retry_after_sign_in(holder, Service(usable=True), failure=failure), holder


def test_cancel_while_idle_ends_the_loop(loop, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    result, holder = run_loop([cancel])
    assert result is False and loop.boxes == []
    assert [m for _, m, _ in records(caplog)] == ["I70", "I75", "I82"]
    dialog = Controller.made[0].dialog
    assert dialog.parent() is None and dialog.translations is holder.translations


def test_cancel_during_an_operation_ends_the_loop_at_once(loop, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    result, _ = run_loop([cancel_while_running])
    assert result is False and Controller.made[0].active_thread.interrupted
    assert [m for _, m, _ in records(caplog)] == ["I70", "I75", "I82"]
    assert "install_with_progress" not in loop.names()


@pytest.mark.parametrize("during_sign_out", [True, False])
def test_an_error_in_a_slot_of_the_wait_ends_it_and_reaches_the_caller(loop, during_sign_out):
    # A slot cannot raise into Qt (PyQt would abort the process).
    class Broken(Service):
        def app_link(self):
            raise KeyError("no link")

        def sign_out(self):
            result = super().sign_out()
            self.has_usable_sign_in = during_sign_out  # the slot then fails inside sign_out()
            return result

    def signed_in(controller):
        controller.service.has_usable_sign_in = True
        controller.access_changed.emit()

    Controller.script = [(lambda controller: None) if during_sign_out else signed_in]
    with pytest.raises(KeyError, match="no link"):
        lui.retry_after_sign_in(lui._context(), Broken(usable=True), failure=None)


def test_a_refusal_keeps_the_dialog_of_the_pass(loop):
    result, _ = run_loop([refused_then_cancel])
    assert result is False and len(Controller.made) == 1


def test_a_sign_in_with_a_link_installs_and_loads(loop, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    link = Link()
    result, _ = run_loop([sign_in_with(link)], failure="")
    assert result is True and loop.boxes == []
    assert loop.args("install_with_progress")[0][1] is link
    assert (logging.DEBUG, "I81 %s | %s", (SHA, link.expires_at)) in records(caplog)


def test_messages_and_failed_installs_start_new_passes(loop, monkeypatch, caplog):
    results = iter([None, "/apps/v"])
    monkeypatch.setattr(lui, "install_with_progress", loop.fake("install_with_progress",
                                                                effect=lambda *a: next(results)))
    result, _ = run_loop([sign_in_with(None), sign_in_with(lui.AppUnknown("x")), sign_in_with(Link()),
                          sign_in_with(Link())], failure=lui.DOWNLOAD_FAILED_TEXT)
    assert result is True
    assert loop.boxes == [lui.DOWNLOAD_FAILED_TEXT, "This version of the app is not available.", lui.OFFLINE_TEXT,
                          lui.DOWNLOAD_FAILED_TEXT]
    assert len(Controller.made) == 4
    warnings = [m for _, m, _ in records(caplog, logging.WARNING)]
    assert warnings[0] == "server names no app for this app version and platform"
    assert "app setup failed: signing out, sign-in again" in warnings


# ---------------------------------------------------------------------------
# Start failures and message boxes


def test_error_translates_catalog_keys_only(monkeypatch):
    shown = []
    monkeypatch.setattr(lui, "text", lambda widget, key, **f: "T:" + key)
    monkeypatch.setattr(lui, "EN_MESSAGES", {lui.OFFLINE_TEXT: lui.OFFLINE_TEXT})

    class Box:
        @staticmethod
        def warning(parent, title, message):
            shown.append((parent, title, message))

    monkeypatch.setattr(lui, "QMessageBox", Box)
    lui._error(QWidget(), lui.OFFLINE_TEXT)
    lui._error(QWidget(), "disk full")
    assert shown == [(None, "T:Kelvane", "T:" + lui.OFFLINE_TEXT), (None, "T:Kelvane", "disk full")]


@pytest.mark.parametrize("frozen, inside, removed", [(True, True, True), (False, True, False), (True, False, False)])
def test_drop_app_that_cannot_start(monkeypatch, tmp_path, caplog, calls, frozen, inside, removed):
    apps = tmp_path / "app"
    version = (apps if inside else tmp_path / "elsewhere") / SHA
    (version / "lib").mkdir(parents=True)
    monkeypatch.setenv("KELVANE_APP_DIR", str(version / "lib"))
    monkeypatch.setattr(lui, "apps_dir", lambda: apps)
    monkeypatch.setattr(lui, "remove_app", calls.fake("remove_app"))
    if frozen:
        monkeypatch.setattr(sys, "frozen", True, raising=False)
    try:
        import kelvane.app_that_is_missing  # noqa: F401
    except ImportError:
        lui.drop_app_that_cannot_start()
    assert calls.args("remove_app") == ([(version,)] if removed else [])
    assert calls.boxes == [lui.APP_REMOVED_TEXT if removed else lui._START_FAILED]
    logged = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert logged[0].getMessage() == ("the downloaded app does not import: removed, the next start downloads the "
                                      "current one" if removed else "Kelvane could not start")
    assert logged[0].exc_info[0] is ModuleNotFoundError


def test_a_version_that_cannot_be_removed_is_not_reported_removed(monkeypatch, tmp_path, caplog, calls):
    apps = tmp_path / "app"
    version = apps / SHA
    (version / "lib").mkdir(parents=True)
    monkeypatch.setenv("KELVANE_APP_DIR", str(version / "lib"))
    monkeypatch.setattr(lui, "apps_dir", lambda: apps)
    monkeypatch.setattr(sys, "frozen", True, raising=False)

    def refuse(folder):
        raise PermissionError(1, "Operation not permitted", str(folder / "lib" / "x.so"))

    monkeypatch.setattr(lui, "remove_app", calls.fake("remove_app", effect=refuse))
    try:
        import kelvane.app_that_is_missing  # noqa: F401
    except ImportError:
        lui.drop_app_that_cannot_start()
    assert calls.boxes == [lui._START_FAILED]
    logged = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in logged] == ["the downloaded app does not import and could not be removed",
                                                "Kelvane could not start"]
    assert [r.exc_info[0] for r in logged] == [PermissionError, ModuleNotFoundError]

    # Loading: the version that does not import stays, and the log says so.
    caplog.clear()
    monkeypatch.setattr(lui, "load_app", calls.fake("load_app"))
    monkeypatch.setattr(lui, "app_present", calls.fake("app_present", False))
    with pytest.raises(PermissionError):
        lui._load(version)
    assert records(caplog, logging.ERROR) == [(logging.ERROR, "app in %s does not load and could not be removed",
                                               (version,))]


def test_drop_app_without_a_loaded_app(monkeypatch, calls):
    monkeypatch.delenv("KELVANE_APP_DIR", raising=False)
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(lui, "remove_app", calls.fake("remove_app"))
    lui.drop_app_that_cannot_start()
    assert calls.boxes == [lui._START_FAILED] and "remove_app" not in calls.names()


# ---------------------------------------------------------------------------
# The app-setup thread ended at interpreter exit


# The silent attempt's job, kept instead of run behind a dialog, so that the
# probe's daemon thread runs it as the app-setup thread would.
SILENT_JOB = """
from kelvane.gui import launcher_ui as lui
jobs = []
lui.run_with_progress = lambda holder, job: jobs.append(job)
class Answer:
    def __init__(self, status):
        self.status = status
def silent_job(service):
    lui.fetch_and_load_app(None, service)
    return jobs.pop()
"""

# The body of the app-setup thread that run_with_progress starts for `job`,
# kept instead of started: run_with_progress runs on the main thread, as on
# the GUI thread, with a dialog, timer and loop that do nothing, and the
# probe's daemon thread runs the body.
APP_SETUP_BODY = """
import logging, threading
from PyQt6.QtCore import QObject
from kelvane.gui import launcher_ui as lui
class Anything:
    def __init__(self, *args, **kwargs):
        pass
    def __getattr__(self, name):
        return self
    def __call__(self, *args, **kwargs):
        return None
class Dialog(QObject):
    def __init__(self, *args):
        super().__init__()
    def __getattr__(self, name):
        return Anything()
class Thread(Anything):
    bodies = []
    def __init__(self, target, **kwargs):
        Thread.bodies.append(target)
def app_setup_body(job):
    lui.QProgressDialog, lui.QTimer, lui.QEventLoop = Dialog, Anything, Anything
    lui.text = lambda parent, key, **fields: key
    started, threading.Thread = threading.Thread, Thread
    try:
        lui.run_with_progress(None, job)
    finally:
        threading.Thread = started
    return Thread.bodies.pop()
"""

EXIT_PROBES = {
    # The sign-in check calls the caller's service.
    "service call": (SILENT_JOB + """
class Service:
    def recheck(self):
        pause()
job = silent_job(Service())
""", "job(lambda *report: None)"),
    # Its answer's status is compared with the members.
    "status comparison": (SILENT_JOB + """
class Status:
    def __eq__(self, other):
        pause()
        return False
class Service:
    def recheck(self):
        return Answer(Status())
job = silent_job(Service())
""", "job(lambda *report: None)"),
    # A job that fails unexpectedly is logged from the app-setup thread,
    # once the failure's catch handler has ended.
    "failure log line": (APP_SETUP_BODY + """
def job(report):
    raise KeyError("boom")
body = app_setup_body(job)
class Pausing(logging.Handler):
    # Not emit(): the atexit flush of the handlers would wait for the lock
    # that handle() holds around it.
    def handle(self, record):
        pause()
logging.getLogger("kelvane.gui.launcher_ui").addHandler(Pausing())
""", "body()"),
    # Once logged, the failure is let go: its traceback keeps the job's
    # frames, and a local there runs Python code as it goes.
    "failed job's frames": (APP_SETUP_BODY + """
class Answer:
    def __del__(self):
        pause()
def job(report):
    answer = Answer()
    raise KeyError("boom")
body = app_setup_body(job)
""", "body()"),
    # The install job lets go of the link's key, whose last reference it
    # holds, as it returns.
    "link's key let go": ("""
from kelvane.gui import launcher_ui as lui
class Key(str):
    def __del__(self):
        pause()
class Link:
    @property
    def sha256(self):
        return Key("ab" * 32)
lui.usable_app = lambda sha: "/apps/installed"
lui.app_ready = lambda folder: True
""", "lui.install_from_link(Link(), lambda *report: None)"),
    # The check begun on the app-check thread lets go of the function it
    # called, replaced meanwhile: its last reference was the thread's own.
    "app check let go": ("""
import threading
from kelvane.gui import launcher_ui as lui
from kelvane.launcher_core import auth_factory
class Settings:
    @staticmethod
    def read_settings():
        return {"app_sha256": "ab" * 32}
class Check:
    def __call__(self, sha):
        lui.usable_app = None
    def __del__(self):
        pause()
auth_factory.app_settings = Settings
lui.app_present = lambda: False
lui.usable_app = Check()
lui._context = lambda: None
lui.create_authentication = threading.Event().wait
""", "lui.ensure_app_loaded()"),
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_the_start_up_threads_ended_inside_python_code_park(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
