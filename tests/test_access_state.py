"""The sign-in service: Python fakes of the server client and the state store,
and the real installer client against the development installer server."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import SRC, TESTS, exit_env
from support.devserver import devserver, server_urls  # noqa: F401  (fixture)
from support.exit_probe import ended_inside

from kelvane.account_access import access_state
from kelvane.launcher_core.server_link import installer_client
from kelvane.shared_contracts import auth_types as at
from kelvane.shared_contracts import server_contract as sc

S = at.SignInStatus
V = at.Verification
LOGGER_NAME = "kelvane.account_access.access_state"
SHA_A = "a" * 64
SHA_B = "b" * 64
APP = {"sha256": SHA_A, "url": "https://dl.example/app.tar.zst", "expires_at": "2030-01-02T03:04:05Z"}
WAIT = 10.0

_REAL_RLOCK = threading.RLock


def api_error(status=None, raw_code=None, failure=None):
    options = {"status": status, "raw_code": raw_code}
    if failure is not None:
        options["failure"] = failure
    return sc.ApiError("Test API", "POST", "https://server.example/api", **options)


def storage_error():
    return at.AuthStorageError("The sign-in cannot be stored.")


class Job(sc.SignOutJob):
    def __init__(self, server, token, error=None):
        self.server, self.token, self.error = server, token, error

    def run(self):
        self.server.posted.append(self.token)
        if self.error is not None:
            raise self.error


class FakeServer(sc.KelvaneServer):
    """Records every call; `errors[name]` is raised by that call and
    `hooks[name]` runs first (to block or to interleave a sign-out)."""

    def __init__(self, *, held=False, email="Ann@Example.com"):
        self.storage_error = False
        self.held = held
        self.email = email
        self.token = "access-1"
        self.link_answer = {"install_id": "install-1", "app": APP}
        self.calls = []
        self.errors = {}
        self.hooks = {}
        self.posted = []
        self.job_errors = []

    def _call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        hook = self.hooks.get(name)
        if hook is not None:
            hook()
        error = self.errors.get(name)
        if error is not None:
            raise error

    def names(self):
        return [c[0] for c in self.calls]

    def has_sign_in(self):
        self._call("has_sign_in")
        return self.held

    def sign_in(self, email, key):
        self._call("sign_in", email, key)
        self.held = True
        return sc.SignedIn(self.email)

    def keep_sign_in(self):
        self._call("keep_sign_in")

    def refresh(self):
        self._call("refresh")
        return sc.SignedIn(self.email)

    def forget_sign_in(self, *, keep_in_memory=False):
        self._call("forget_sign_in")
        self.held = False

    def sign_out(self):
        self._call("sign_out")
        self.held = False
        job = Job(self, self.token, self.job_errors.pop(0) if self.job_errors else None)
        self.token = None
        return job

    def access_token(self, rejected=None):
        self._call("access_token", rejected)
        return self.token

    def app_versions(self, *, platform=None, launcher=None):
        raise AssertionError("the sign-in service never asks for the app versions")

    def fetch_app_link(self, install_id, *, app_version=None, platform=None, want_link=False, retry=sc.NO_RETRY):
        self._call("fetch_app_link", install_id, app_version=app_version, platform=platform, want_link=want_link)
        return self.link_answer


class MemoryStates(at.StateStore):
    def __init__(self, email=""):
        self.saved = at.AuthState(email)
        self.saves = []
        self.fail_save = False
        self.load_error = None

    def load(self):
        if self.load_error is not None:
            raise self.load_error
        return self.saved

    def save(self, state):
        self.saves.append(state)
        if self.fail_save:
            raise storage_error()
        self.saved = state


class KeepingStates(MemoryStates):
    """A store that also keeps the SHA-256 of the last app-link answer."""

    def __init__(self, email="", sha256=None):
        super().__init__(email)
        self.sha256 = sha256
        self.sha256_saves = []
        self.fail_sha256 = False
        self.sha256_load_error = None

    def load_app_sha256(self):
        if self.sha256_load_error is not None:
            raise self.sha256_load_error
        return self.sha256

    def save_app_sha256(self, sha256):
        self.sha256_saves.append(sha256)
        if self.fail_sha256:
            raise storage_error()
        self.sha256 = sha256


def make_service(server=None, states=None, *, version="1.0", **options):
    """A service over fakes; the version choice goes through the fake
    server's recording (so hooks and errors apply) and answers `version`."""
    server = server if server is not None else FakeServer()
    states = states if states is not None else MemoryStates()

    def requested_app_version(sha256):
        server._call("requested_app_version", sha256)
        return version

    return access_state.SignInService(server, states, install_id=lambda: "install-1",
                                      requested_app_version=requested_app_version, **options)


def signed_in_service(server=None, states=None, **options):
    """A service with an accepted, committed sign-in of the fake's account."""
    server = server if server is not None else FakeServer()
    service = make_service(server, states, **options)
    assert service.sign_in("ann@example.com", "kv-key").status is S.ACCEPTED
    server.calls.clear()
    return service


class Gate:
    """A hook that holds the calling thread until `go` is set."""

    def __init__(self):
        self.entered = threading.Event()
        self.go = threading.Event()

    def __call__(self):
        self.entered.set()
        assert self.go.wait(WAIT)


def in_thread(fn):
    box = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as error:  # noqa: BLE001  (handed to the test)
            box["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, box


def finish(thread, box):
    thread.join(WAIT)
    assert not thread.is_alive()
    if "error" in box:
        raise box["error"]
    return box["result"]


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME and r.levelno == logging.WARNING]


# ---------------------------------------------------------------------------
# Module and construction


def test_module_names():
    assert access_state._LOGGER is logging.getLogger(LOGGER_NAME)
    assert issubclass(access_state.AppUnknown, Exception)
    assert not issubclass(access_state.AppUnknown, (ValueError, RuntimeError))


@pytest.mark.parametrize("status, failure, raw_code, outcome, rejected, reason", [
    (401, None, "refresh_token_already_used", S.REFUSED, True, "refresh_token_already_used"),
    (400, None, "refresh_token_already_used", S.REFUSED, True, "refresh_token_already_used"),
    (400, None, None, S.REFUSED, False, ""),
    (401, sc.Failure.UNREACHABLE, "invalid_credentials", S.REFUSED, False, "invalid_credentials"),
    (403, sc.Failure.ACCESS_REFUSED, "account_revoked", S.REFUSED, False, "account_revoked"),
    (403, sc.Failure.SIGN_IN_REQUIRED, "unauthorized", S.UNREACHABLE, False, "unauthorized"),
    (429, None, None, S.UNREACHABLE, False, ""),
    (503, None, "busy", S.UNREACHABLE, False, "busy"),
    (None, sc.Failure.UNREACHABLE, None, S.UNREACHABLE, False, ""),
    (None, sc.Failure.ACCESS_REFUSED, None, S.REFUSED, False, ""),
])
def test_verification_from_error(status, failure, raw_code, outcome, rejected, reason):
    result = access_state.verification_from_error(api_error(status, raw_code, failure))
    assert result == V(outcome, token_rejected=rejected, reason=reason)
    assert result.email == ""


def test_construction_reads_the_store_and_the_server_only():
    server = FakeServer(held=True)
    service = make_service(server, MemoryStates("ann@example.com"))
    assert service.state == at.AuthState("ann@example.com")
    assert service.has_usable_sign_in and not service.storage_error
    assert server.names() == ["has_sign_in"]
    assert (service._revision, service.want_link, service.app, service.app_answered) == (0, False, None, False)
    assert service._releases == []
    assert isinstance(service._lock, type(_REAL_RLOCK()))
    assert service._lock is not service._refresh_lock


def test_construction_failures():
    server = FakeServer()
    server.errors["has_sign_in"] = storage_error()
    service = make_service(server)
    assert service.storage_error and not service.has_usable_sign_in

    server.errors["has_sign_in"] = OSError("boom")
    with pytest.raises(OSError):
        make_service(server)

    states = MemoryStates()
    states.load_error = storage_error()
    with pytest.raises(at.AuthStorageError):
        make_service(FakeServer(), states)


@pytest.mark.parametrize("required, email, usable", [
    (True, "", True), (True, "ann@example.com", True), (False, "", False), (False, "ann@example.com", True),
])
def test_has_usable_sign_in_modes(required, email, usable):
    service = make_service(FakeServer(held=True), MemoryStates(email), sign_in_required=required)
    assert service.has_usable_sign_in is usable
    assert make_service(FakeServer(held=False), MemoryStates(email), sign_in_required=required).has_usable_sign_in \
        is False


def test_save_replaces_the_state_before_the_store_fails():
    states = MemoryStates()
    service = make_service(FakeServer(), states)
    states.fail_save = True
    with pytest.raises(at.AuthStorageError):
        service._save(at.AuthState("x@example.com"))
    assert service.state == at.AuthState("x@example.com")


# ---------------------------------------------------------------------------
# Sign-in and re-check


def test_sign_in_normalises_the_typed_email_and_saves_the_servers_spelling():
    server, states = FakeServer(email="Ann@Example.com"), MemoryStates()
    service = make_service(server, states)
    result = service.sign_in("  ANN@example.COM\t", "kv-key ")
    assert result == V(S.ACCEPTED, email="Ann@Example.com")
    assert server.calls[:2] == [("has_sign_in", (), {}), ("sign_in", ("ann@example.com", "kv-key "), {})]
    assert "keep_sign_in" in server.names()
    assert states.saved == service.state == at.AuthState("Ann@Example.com")
    assert service._has_key and service.has_usable_sign_in


def test_sign_in_refused_changes_nothing():
    server, states = FakeServer(held=True), MemoryStates("old@example.com")
    service = make_service(server, states)
    server.errors["sign_in"] = api_error(401, "invalid_credentials")
    assert service.sign_in("ann@example.com", "wrong") == V(S.REFUSED, reason="invalid_credentials")
    assert states.saves == [] and service.state == at.AuthState("old@example.com") and service._has_key
    assert "keep_sign_in" not in server.names() and "forget_sign_in" not in server.names()


@pytest.mark.parametrize("held, email", [(True, ""), (False, "ann@example.com")])
def test_recheck_without_saved_email_or_sign_in_sends_nothing(held, email):
    server = FakeServer(held=True)
    service = make_service(server, MemoryStates(email))
    server.held = held
    assert service.recheck() == V(S.REFUSED)
    assert "refresh" not in server.names() and not service._has_key


def test_recheck_accepted_writes_the_token_only_when_none_is_held():
    server = FakeServer(held=True, email="Ann@Example.com")
    states = MemoryStates("ann@example.com")
    service = make_service(server, states)
    assert service.recheck() == V(S.ACCEPTED, email="Ann@Example.com")
    assert "keep_sign_in" not in server.names()
    assert states.saved == at.AuthState("Ann@Example.com")

    server.email = ""
    assert service.recheck() == V(S.ACCEPTED, email="Ann@Example.com")  # the saved e-mail stands in

    # After a fresh sign-in whose credential-store write failed, the next
    # successful re-check writes the token and clears the storage error.
    server.errors["keep_sign_in"] = storage_error()
    assert service.sign_in("ann@example.com", "kv").status is S.STORAGE_ERROR
    assert not service._has_key and service.storage_error
    del server.errors["keep_sign_in"]
    server.calls.clear()
    assert service.recheck().status is S.ACCEPTED
    assert "keep_sign_in" in server.names()
    assert service._has_key and not service.storage_error


def test_recheck_refused_drops_the_sign_in_and_keeps_the_email():
    server, states = FakeServer(held=True), MemoryStates("ann@example.com")
    service = make_service(server, states)
    server.errors["refresh"] = api_error(400, "refresh_token_already_used")
    assert service.recheck() == V(S.REFUSED, token_rejected=True, reason="refresh_token_already_used")
    assert server.names()[-1] == "forget_sign_in"
    assert states.saved == service.state == at.AuthState("ann@example.com")
    assert not service.has_usable_sign_in


def test_recheck_unreachable_changes_nothing():
    server, states = FakeServer(held=True), MemoryStates("ann@example.com")
    service = make_service(server, states)
    server.errors["refresh"] = api_error(None, None, sc.Failure.UNREACHABLE)
    assert service.recheck() == V(S.UNREACHABLE)
    assert states.saves == [] and service.has_usable_sign_in and "forget_sign_in" not in server.names()


# Storage failures of sign-in and re-check: each gives STORAGE_ERROR with
# storage_error set, keeps the e-mail in memory and leaves _has_key as given.
@pytest.mark.parametrize("operation, failing, has_key", [
    ("sign_in", "keep_sign_in", False),  # the refresh token stays in the client's memory
    ("sign_in", "save", False),
    ("recheck", "has_sign_in", True),
    ("recheck", "refresh", True),  # the stored refresh token cannot be read
    ("recheck", "save", True),
    ("refused recheck", "save", False),
    ("refused recheck", "forget_sign_in", False),
])
def test_storage_failures(operation, failing, has_key, warnings):
    server, states = FakeServer(held=True, email="ann@example.com"), MemoryStates("ann@example.com")
    service = make_service(server, states)
    if failing == "save":
        states.fail_save = True
    else:
        server.errors[failing] = storage_error()
    if operation == "refused recheck":
        server.errors["refresh"] = api_error(401, "invalid_credentials")
    result = service.sign_in("ann@example.com", "kv") if operation == "sign_in" else service.recheck()
    assert result == V(S.STORAGE_ERROR)
    assert service.storage_error and service._has_key is has_key
    assert service.state == at.AuthState("ann@example.com")
    assert warnings() == []
    if operation == "refused recheck" and failing == "save":
        assert "forget_sign_in" not in server.names()  # the stored token stays with the e-mail


def test_renewed_token_not_stored_is_accepted_with_a_warning(warnings):
    server, states = FakeServer(held=True, email="ann@example.com"), MemoryStates("ann@example.com")
    service = make_service(server, states)
    server.storage_error = True
    assert service.recheck() == V(S.ACCEPTED, email="ann@example.com")
    assert warnings() == ["could not save the renewed sign-in; keeping it in memory"]
    assert service.storage_error and service.has_usable_sign_in
    server.storage_error = False
    assert service.recheck().status is S.ACCEPTED and not service.storage_error


def test_sign_out_outcomes():
    server, states = FakeServer(held=True), MemoryStates("ann@example.com")
    service = signed_in_service(server, states)
    assert service.sign_out() == V(S.REFUSED)
    assert service._revision == 1 and not service._has_key and states.saved == at.AuthState()

    # Nothing signed in: still counts, queues a job and saves the empty state.
    assert service.sign_out() == V(S.REFUSED)
    assert service._revision == 2 and len(service._releases) == 2

    states.fail_save = True
    assert service.sign_out() == V(S.STORAGE_ERROR)
    assert service.state == at.AuthState() and len(service._releases) == 3

    states.fail_save = False
    server.storage_error = True  # the credential-store entry could not be removed
    assert service.sign_out() == V(S.STORAGE_ERROR)
    assert states.saves[-1] == at.AuthState()
    assert not service.storage_error  # a sign-out leaves the service's own flag alone


# ---------------------------------------------------------------------------
# A sign-out overtakes a running operation


class TracedLock:
    """An RLock that reports when a thread has to wait for it."""

    def __init__(self):
        self._lock = _REAL_RLOCK()
        self.waiting = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(False):
            return True
        self.waiting.set()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


def test_sign_out_while_sign_in_waits_for_the_refresh_lock(monkeypatch):
    server, states = FakeServer(), MemoryStates()
    with monkeypatch.context() as patched:
        patched.setattr(threading, "RLock", TracedLock)
        service = make_service(server, states)
    service._refresh_lock.acquire()
    thread, box = in_thread(lambda: service.sign_in("ann@example.com", "kv"))
    assert service._refresh_lock.waiting.wait(WAIT)
    service.sign_out()
    service._refresh_lock.release()
    assert finish(thread, box) == V(S.SUPERSEDED)
    assert "sign_in" not in server.names() and states.saves == [at.AuthState()]


def test_recheck_waiting_for_the_refresh_lock_finds_nothing_to_renew(monkeypatch):
    server = FakeServer(held=True)
    with monkeypatch.context() as patched:
        patched.setattr(threading, "RLock", TracedLock)
        service = make_service(server, MemoryStates("ann@example.com"))
    service._refresh_lock.acquire()
    thread, box = in_thread(service.recheck)
    assert service._refresh_lock.waiting.wait(WAIT)
    service.sign_out()
    service._refresh_lock.release()
    assert finish(thread, box) == V(S.REFUSED)
    assert "refresh" not in server.names()


@pytest.mark.parametrize("operation, blocked", [
    ("sign_in", "sign_in"), ("sign_in", "requested_app_version"), ("sign_in", "fetch_app_link"),
    ("recheck", "refresh"), ("recheck", "fetch_app_link"),
])
@pytest.mark.parametrize("fails", [False, True])
def test_sign_out_during_the_exchange_supersedes(operation, blocked, fails):
    server, states = FakeServer(held=True), KeepingStates("ann@example.com")
    service = make_service(server, states)
    service.request_app_link(True)
    gate = Gate()
    server.hooks[blocked] = gate
    if fails:
        server.errors[blocked] = api_error(401, "invalid_credentials")
    run = service.recheck if operation == "recheck" else lambda: service.sign_in("ann@example.com", "kv")
    thread, box = in_thread(run)
    assert gate.entered.wait(WAIT)
    saves = len(states.saves)
    assert service.sign_out().status is S.REFUSED
    gate.go.set()
    assert finish(thread, box) == V(S.SUPERSEDED)
    # Nothing of the sign-out is undone and the late outcome is not stored.
    assert states.saves[saves:] == [at.AuthState()] and service.state == at.AuthState()
    assert not service._has_key and "keep_sign_in" not in server.names() and "forget_sign_in" not in server.names()
    with pytest.raises(access_state.AppUnknown):
        service.app_link()
    assert service.app_sha256 is None and states.sha256 is None


def test_nothing_waits_for_a_server_call_in_progress():
    server = FakeServer(held=True)
    gate = Gate()
    server.hooks["sign_in"] = gate
    service = make_service(server, MemoryStates("ann@example.com"))
    thread, box = in_thread(lambda: service.sign_in("ann@example.com", "kv"))
    assert gate.entered.wait(WAIT)

    def quick_calls():
        started = time.monotonic()
        service.has_usable_sign_in
        service.app_sha256
        service.state
        service.storage_error
        service.request_app_link(True)
        with pytest.raises(access_state.AppUnknown):
            service.app_link()
        service.sign_out()
        return time.monotonic() - started

    # From this thread (which holds the GIL while it calls) and from another.
    assert quick_calls() < 5.0
    other, other_box = in_thread(quick_calls)
    assert finish(other, other_box) < 5.0
    gate.go.set()
    assert finish(thread, box) == V(S.SUPERSEDED)


# ---------------------------------------------------------------------------
# Access tokens


def test_access_token_passes_the_rejected_token_and_returns_the_clients():
    server = FakeServer(held=True)
    service = make_service(server, MemoryStates("ann@example.com"))
    assert service.access_token() == "access-1"
    assert service.access_token("old") == "access-1"
    assert server.calls[-2:] == [("access_token", (None,), {}), ("access_token", ("old",), {})]


@pytest.mark.parametrize("error, raised, dropped", [
    (api_error(None, None, sc.Failure.UNREACHABLE), at.ServerUnreachable, False),
    (api_error(503, "busy"), at.ServerUnreachable, False),
    (api_error(429, "rate_limited", sc.Failure.TRY_LATER), at.ServerUnreachable, False),
    (api_error(401, "signed_out", sc.Failure.SIGN_IN_REQUIRED), at.AuthRequired, False),
    (api_error(401, "not_signed_in", sc.Failure.SIGN_IN_REQUIRED), at.AuthRequired, True),
    (api_error(401, "invalid_credentials"), at.AuthRequired, True),
    (api_error(400, "refresh_token_already_used"), at.AuthRequired, True),
    (api_error(403, "account_revoked", sc.Failure.ACCESS_REFUSED), at.AuthRequired, True),
    (api_error(404, "not_found", sc.Failure.REJECTED), at.AuthRequired, False),
])
def test_access_token_errors(error, raised, dropped):
    server, states = FakeServer(held=True), MemoryStates("ann@example.com")
    service = make_service(server, states)
    server.errors["access_token"] = error
    with pytest.raises(raised) as caught:
        service.access_token()
    if raised is at.ServerUnreachable:
        assert str(caught.value) == "The server cannot be reached."
        assert caught.value.__cause__ is error
    else:
        assert str(caught.value) == "Sign in or reconnect to the server."
        assert caught.value.__cause__ is None
    assert service.has_usable_sign_in is not dropped
    assert ("forget_sign_in" in server.names()) is dropped
    assert states.saved == service.state == at.AuthState("ann@example.com")
    assert not service.storage_error


def test_access_token_refusal_after_a_sign_out_drops_nothing():
    server, states = FakeServer(held=True), MemoryStates("ann@example.com")
    service = make_service(server, states)
    server.hooks["access_token"] = lambda: service.sign_out()
    server.errors["access_token"] = api_error(401, "invalid_credentials")
    with pytest.raises(at.AuthRequired):
        service.access_token()
    assert "forget_sign_in" not in server.names() and states.saves == [at.AuthState()]


def test_access_token_storage_failures():
    server, states = FakeServer(held=True), MemoryStates("ann@example.com")
    service = make_service(server, states)
    failure = storage_error()
    server.errors["access_token"] = failure
    with pytest.raises(at.AuthStorageError) as caught:
        service.access_token()
    assert caught.value is failure and service.storage_error and service.has_usable_sign_in

    service = make_service(server, states)
    server.errors["access_token"] = api_error(401, "invalid_credentials")
    states.fail_save = True
    with pytest.raises(at.AuthRequired):
        service.access_token()
    assert service.storage_error and not service.has_usable_sign_in


def test_other_failures_pass_through_with_the_locks_released():
    server = FakeServer(held=True)
    service = make_service(server, MemoryStates("ann@example.com"))
    for name, call in (("access_token", service.access_token), ("refresh", service.recheck),
                       ("sign_in", lambda: service.sign_in("a@b.c", "k"))):
        server.errors[name] = KeyError(name)
        with pytest.raises(KeyError):
            call()
    checker, box = in_thread(lambda: (service._lock.acquire(timeout=1), service._refresh_lock.acquire(timeout=1)))
    assert finish(checker, box) == (True, True)


# ---------------------------------------------------------------------------
# Release


def test_release_runs_the_queued_sign_outs_in_order():
    server = FakeServer(held=True)
    service = signed_in_service(server, MemoryStates())
    assert service.release() == V(S.ACCEPTED) and server.posted == []
    server.token = "token-1"
    service.sign_out()
    server.token = "token-2"
    service.sign_in("ann@example.com", "kv")
    service.sign_out()
    assert server.posted == []
    assert service.release() == V(S.ACCEPTED)
    assert server.posted == ["token-1", "token-2"]
    assert service.release() == V(S.ACCEPTED) and server.posted == ["token-1", "token-2"]


def test_release_runs_every_job_when_one_fails():
    server = FakeServer()
    service = make_service(server)
    first, later = RuntimeError("first"), RuntimeError("later")
    server.job_errors = [None, first, None, later, None]
    for token in "12345":
        server.token = token
        service.sign_out()
    with pytest.raises(RuntimeError) as caught:
        service.release()
    assert caught.value is first
    assert server.posted == list("12345") and service._releases == []


def test_release_interrupted_keeps_the_jobs_not_run():
    server = FakeServer()
    service = make_service(server)
    server.job_errors = [None, KeyboardInterrupt()]
    for token in "123":
        server.token = token
        service.sign_out()
    with pytest.raises(KeyboardInterrupt):
        service.release()
    assert server.posted == ["1", "2"]
    assert service.release() == V(S.ACCEPTED) and server.posted == ["1", "2", "3"]


# ---------------------------------------------------------------------------
# App link


def test_new_service_knows_no_app():
    service = make_service()
    with pytest.raises(access_state.AppUnknown) as caught:
        service.app_link()
    assert str(caught.value) == "Connect to the internet to get this version of the app."
    assert service.app_sha256 is None


def test_app_link_is_asked_only_while_wanted():
    from kelvane import settings

    server = FakeServer()
    service = make_service(server)
    service.sign_in("ann@example.com", "kv")
    assert "fetch_app_link" not in server.names() and "requested_app_version" not in server.names()
    with pytest.raises(access_state.AppUnknown):
        service.app_link()

    service.request_app_link(True)
    server.calls.clear()
    assert service.sign_in("ann@example.com", "kv").status is S.ACCEPTED
    link = service.app_link()
    assert (link.sha256, link.url, link.expires_at.year) == (SHA_A, APP["url"], 2030)
    assert service.app_sha256 == SHA_A
    # Asked with the token of the sign-in just accepted, before the commit
    # writes the refresh token.
    assert server.calls[1:4] == [
        ("requested_app_version", (None,), {}),
        ("fetch_app_link", ("install-1",), {"app_version": "1.0", "platform": settings.app_platform(),
                                            "want_link": True}),
        ("keep_sign_in", (), {}),
    ]


@pytest.mark.parametrize("version, answer, form", [
    (None, None, None),  # no version to ask for: no request, answered without an app
    ("1.0", {"app": APP}, SHA_A),
    ("1.0", {"app": {**APP, "sha256": SHA_A.upper()}}, None),
    ("1.0", {"app": None}, None),
    ("1.0", {"app": {**APP, "url": ""}}, None),
    ("1.0", {"app": {**APP, "expires_at": "soon"}}, None),
    ("1.0", {"install_id": "install-1"}, "unknown"),
    ("1.0", [APP], "unknown"),
])
def test_app_link_answers(version, answer, form):
    server = FakeServer()
    server.link_answer = answer
    service = make_service(server, version=version)
    service.request_app_link(True)
    assert service.sign_in("ann@example.com", "kv").status is S.ACCEPTED
    assert ("fetch_app_link" in server.names()) is (version is not None)
    if form == "unknown":
        with pytest.raises(access_state.AppUnknown):
            service.app_link()
    elif form is None:
        assert service.app_link() is None and service.app_answered
    else:
        assert service.app_link().sha256 == form


@pytest.mark.parametrize("failing", ["fetch_app_link", "requested_app_version"])
def test_failed_app_link_step_keeps_the_sign_in(failing):
    server, states = FakeServer(), MemoryStates()
    server.errors[failing] = api_error(503, "busy")
    service = make_service(server, states)
    service.request_app_link(True)
    assert service.sign_in("ann@example.com", "kv") == V(S.ACCEPTED, email="Ann@Example.com")
    assert states.saved == at.AuthState("Ann@Example.com") and service.has_usable_sign_in
    with pytest.raises(access_state.AppUnknown):
        service.app_link()


def test_installation_id_failure_is_a_storage_error():
    server = FakeServer()
    service = access_state.SignInService(server, MemoryStates(), install_id=lambda: (_ for _ in ()).throw(
        storage_error()), requested_app_version=lambda sha256: "1.0")
    service.request_app_link(True)
    assert service.sign_in("ann@example.com", "kv") == V(S.STORAGE_ERROR)
    assert service.storage_error and not service._has_key


def test_app_link_answer_is_forgotten_by_resets():
    server, states = FakeServer(held=True, email="Ann@Example.com"), MemoryStates()
    service = signed_in_service(server, states)
    service.request_app_link(True)
    assert service.recheck().status is S.ACCEPTED and service.app_sha256 == SHA_A

    # The same account typed in another letter case keeps the answer.
    service.request_app_link(False)
    assert service.sign_in("  ann@EXAMPLE.com", "kv").status is S.ACCEPTED
    assert service.app_link().sha256 == SHA_A

    # Another account forgets it before its own request.
    server.email = "bob@example.com"
    service.request_app_link(True)
    server.link_answer = {}
    assert service.sign_in("bob@example.com", "kv").status is S.ACCEPTED
    assert [c[1] for c in server.calls if c[0] == "requested_app_version"][-1] == (None,)
    with pytest.raises(access_state.AppUnknown):
        service.app_link()

    # A refused re-check forgets it; so does a sign-out.
    server.link_answer = {"app": APP}
    assert service.recheck().status is S.ACCEPTED and service.app_sha256 == SHA_A
    server.errors["refresh"] = api_error(401, "invalid_credentials")
    assert service.recheck().status is S.REFUSED
    with pytest.raises(access_state.AppUnknown):
        service.app_link()
    del server.errors["refresh"]
    server.held = True
    assert service.recheck().status is S.ACCEPTED and service.app_sha256 == SHA_A
    service.sign_out()
    with pytest.raises(access_state.AppUnknown):
        service.app_link()
    assert service.want_link  # no reset touches the wish


# ---------------------------------------------------------------------------
# The SHA-256 kept between runs


def test_kept_sha256_between_runs():
    server, states = FakeServer(held=True), KeepingStates("ann@example.com")
    service = make_service(server, states)
    service.request_app_link(True)
    assert service.recheck().status is S.ACCEPTED
    assert states.sha256 == SHA_A and states.sha256_saves == [SHA_A]

    # The next run answers from the store and asks for that version.
    server.calls.clear()
    later = make_service(server, states)
    assert later.app_sha256 == SHA_A
    with pytest.raises(access_state.AppUnknown):
        later.app_link()
    later.request_app_link(True)
    server.link_answer = {"app": None}
    assert later.recheck().status is S.ACCEPTED
    assert ("requested_app_version", (SHA_A,), {}) in server.calls
    assert later.app_sha256 is None and states.sha256 is None

    # A sign-out forgets it.
    server.link_answer = {"app": APP}
    assert later.recheck().status is S.ACCEPTED and states.sha256 == SHA_A
    later.sign_out()
    assert later.app_sha256 is None and states.sha256 is None
    assert make_service(server, states).app_sha256 is None


def test_kept_sha256_is_forgotten_by_a_dropped_sign_in():
    server, states = FakeServer(held=True), KeepingStates("ann@example.com", SHA_B)
    service = make_service(server, states)
    assert service.app_sha256 == SHA_B
    server.errors["access_token"] = api_error(401, "invalid_credentials")
    with pytest.raises(at.AuthRequired):
        service.access_token()
    assert service.app_sha256 is None and states.sha256 is None
    assert states.saved == at.AuthState("ann@example.com")


@pytest.mark.parametrize("kept", [SHA_A.upper(), "a" * 63, b"a" * 64, 12, "g" * 64, "", "unreadable"])
def test_kept_value_that_is_not_a_version_key_reads_as_none(kept):
    states = KeepingStates(sha256=kept)
    if kept == "unreadable":
        states.sha256_load_error = storage_error()
    service = make_service(FakeServer(), states)
    assert service.app_sha256 is None
    service.sign_out()
    assert states.sha256_saves == [None]  # a sign-out leaves nothing behind in the store


def test_kept_sha256_write_failure_is_a_storage_error():
    server, states = FakeServer(), KeepingStates()
    service = make_service(server, states)
    service.request_app_link(True)
    states.fail_sha256 = True
    assert service.sign_in("ann@example.com", "kv") == V(S.STORAGE_ERROR)
    assert service.storage_error


class LoadOnlyStates(MemoryStates):
    def load_app_sha256(self):
        return SHA_B


@pytest.mark.parametrize("states", [MemoryStates("ann@example.com"), LoadOnlyStates("ann@example.com")])
def test_store_without_the_kept_value_keeps_nothing(states):
    server = FakeServer(held=True)
    assert make_service(server, states).app_sha256 is None
    service = make_service(server, states)
    service.request_app_link(True)
    assert service.recheck().status is S.ACCEPTED and service.app_sha256 == SHA_A
    assert make_service(server, states).app_sha256 is None


def test_interpreter_exit_with_threads_inside_the_service():
    """The sign-in worker and the app-setup thread are daemon threads: the
    process ends while they block in a server call or wait for a lock."""
    script = textwrap.dedent("""
        import threading
        from test_access_state import FakeServer, Gate, MemoryStates, make_service

        server = FakeServer(held=True)
        gate = Gate()
        server.hooks["sign_in"] = gate
        service = make_service(server, MemoryStates("ann@example.com"))
        threading.Thread(target=lambda: service.sign_in("ann@example.com", "kv"), daemon=True).start()
        assert gate.entered.wait(10)
        threading.Thread(target=service.recheck, daemon=True).start()
        service._lock.acquire()
        threading.Thread(target=lambda: service.has_usable_sign_in, daemon=True).start()
        threading.Event().wait(0.3)
        print("done")
    """)
    env = exit_env(PYTHONPATH=os.pathsep.join([str(SRC), str(TESTS)]))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")


# A sign-in worker ended at interpreter exit inside Python code that the
# service runs parks there (see support.exit_probe).
SERVICE = """
import types
from kelvane.account_access import access_state
from kelvane.shared_contracts import auth_types as at
from kelvane.shared_contracts import server_contract as sc

class Server:
    storage_error = False
    def has_sign_in(self):
        return True
    def sign_in(self, email, key):
        return sc.SignedIn(email)
    def keep_sign_in(self):
        pass
    def sign_out(self):
        return None
    def fetch_app_link(self, install_id, **options):
        return {}

class States:
    def load(self):
        return at.AuthState()
    def save(self, state):
        pass

def service(server, install_id=lambda: "install-1"):
    return access_state.SignInService(server, States(), install_id=install_id,
                                      requested_app_version=lambda sha256: "1.0")
"""

# A service whose server refuses the sign-in.
REFUSED = """
refused = sc.ApiError("Test API", "POST", "https://server.example/api", status=401)
class Refusing(Server):
    def sign_in(self, email, key):
        raise refused
worker = service(Refusing())
"""

PROBES = {
    # A refused sign-in: the class of its failure is looked up as a module
    # attribute, here a property.
    "failure examined": (SERVICE + REFUSED + """
ApiError = sc.ApiError
class Contract(types.ModuleType):
    @property
    def ApiError(self):
        pause()
        return ApiError
sc.__class__ = Contract
""", "worker.sign_in('ann@example.com', 'kv-key')"),
    # The outcome of a refused sign-in is a record: its __init__ is Python
    # code.
    "outcome built": (SERVICE + REFUSED + """
Verification = at.Verification
def verification(*args, **kwargs):
    pause()
    return Verification(*args, **kwargs)
at.Verification = verification
""", "worker.sign_in('ann@example.com', 'kv-key')"),
    # The app-link step calls the installation id source back.
    "collaborator called": (SERVICE + """
def install_id():
    pause()
    return "install-1"
worker = service(Server(), install_id)
worker.request_app_link(True)
""", "worker.sign_in('ann@example.com', 'kv-key')"),
    # The server's storage flag may be a property.
    "server attribute read": (SERVICE + """
class Flagging(Server):
    @property
    def storage_error(self):
        pause()
        return False
worker = service(Flagging())
""", "worker.sign_out()"),
    # A refusal is let go once its outcome is known, and the error's own
    # code runs as it goes.
    "failure let go": (SERVICE + """
class Refused(sc.ApiError):
    def __del__(self):
        pause()
class Refusing(Server):
    def sign_in(self, email, key):
        raise Refused("Test API", "POST", "https://server.example/api", status=401)
worker = service(Refusing())
""", "worker.sign_in('ann@example.com', 'kv-key')"),
    # The queued sign-out jobs are let go once they have run.
    "released job let go": (SERVICE + """
class Job:
    def run(self):
        pass
    def __del__(self):
        pause()
class SigningOut(Server):
    def sign_out(self):
        return Job()
worker = service(SigningOut())
worker.sign_out()
""", "worker.release()"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_sign_in_worker_ended_inside_python_code_of_the_service_parks(case):
    setup, call = PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended


# ---------------------------------------------------------------------------
# With the real installer client and the development server


class MemoryKeyStore(at.KeyStore):
    def __init__(self, key=None):
        self.key = key

    def read_key(self):
        return self.key

    def write_key(self, key):
        self.key = key

    def delete_key(self):
        self.key = None


def real_client(server, keys):
    return installer_client.InstallerServerApi(server_urls(server), keys, api_name="Test API",
                                               user_agent="kelvane-test/1")


def test_real_client_sign_in_app_link_and_sign_out(devserver):
    devserver.add_account("Ann.Smith@Example.COM", "kv-ann-key")
    release = devserver.add_release("2.0", b"the app archive")
    keys, states = MemoryKeyStore(), KeepingStates()
    versions = []
    service = access_state.SignInService(real_client(devserver, keys), states, install_id=lambda: "install-1",
                                         requested_app_version=lambda sha256: versions.append(sha256) or "2.0")
    service.request_app_link(True)
    result = service.sign_in("  Ann.Smith@EXAMPLE.com ", "kv-ann-key")
    assert result == V(S.ACCEPTED, email="ann.smith@example.com")
    assert keys.key and states.saved == at.AuthState("ann.smith@example.com")
    link = service.app_link()
    assert link.sha256 == release.sha256 == states.sha256 and link.url.startswith(devserver.archive_prefix)
    assert devserver.installs["install-1"]["app_version"] == "2.0"

    first_key = keys.key
    assert service.recheck().status is S.ACCEPTED and keys.key != first_key
    assert versions == [None, release.sha256]
    token = service.access_token()
    assert token in devserver.access_tokens()

    assert service.sign_out() == V(S.REFUSED)
    assert keys.key is None and states.saved == at.AuthState() and states.sha256 is None
    assert not devserver.requests_to("api/v1/logout")
    assert service.release() == V(S.ACCEPTED)
    [logout] = devserver.requests_to("api/v1/logout")
    assert logout.headers["Authorization"] == f"Bearer {token}"


def test_real_client_used_refresh_token_and_lost_server(devserver):
    keys, states = MemoryKeyStore(), MemoryStates()
    service = make_service(real_client(devserver, keys), states)
    assert service.sign_in(devserver.config.email, devserver.config.api_key).status is S.ACCEPTED
    used = keys.key
    assert service.recheck().status is S.ACCEPTED

    # A later run that still holds the used refresh token is refused.
    old_keys = MemoryKeyStore(used)
    again = make_service(real_client(devserver, old_keys), states)
    assert again.recheck() == V(S.REFUSED, token_rejected=True, reason="refresh_token_already_used")
    assert old_keys.key is None and states.saved == at.AuthState(devserver.config.email)
    assert not again.has_usable_sign_in

    # Without the server, a renewal is ServerUnreachable and the sign-in stays.
    token = service.access_token()
    devserver.stop()
    with pytest.raises(at.ServerUnreachable) as caught:
        service.access_token(token)
    assert isinstance(caught.value.__cause__, sc.ApiError)
    assert service.has_usable_sign_in
    assert service.recheck().status is S.UNREACHABLE and service.has_usable_sign_in
