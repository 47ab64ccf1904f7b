"""Failure texts: the two tables, their translation and the cause chain."""

from __future__ import annotations

import pytest

import kelvane.gui.i18n as i18n
from kelvane import settings
from kelvane.gui import failure_texts as ft
from kelvane.shared_contracts.server_contract import ApiError, ErrorCode, Failure
from support.exit_probe import ended_inside

UNREACHABLE = "The {api} cannot be reached. Check the internet connection and try again."
SIGN_IN_AGAIN = "Sign in again to continue."
NOT_ACCEPTED = "The e-mail or the key was not accepted."


@pytest.fixture
def translated(monkeypatch):
    """Every call of the translation function, answered with a marked text."""
    calls = []

    def text(context, key, /, **fields):
        calls.append((context, key, fields))
        return "T:" + key.format(**fields)

    monkeypatch.setattr(i18n, "text", text)
    return calls


def api_error(error=None, failure=None):
    return ApiError("Installer API", "POST", "https://h/api/v1/token", status=400, error=error, failure=failure)


def test_tables():
    assert list(ft.FAILURE_TEXT.items()) == [
        (Failure.UNREACHABLE, UNREACHABLE),
        (Failure.SIGN_IN_REQUIRED, SIGN_IN_AGAIN),
        (Failure.ACCESS_REFUSED, i18n.ACCESS_REFUSED_KEY),
        (Failure.TRY_LATER, "The {api} cannot do this right now. Try again later."),
        (Failure.REJECTED, "The {api} did not accept the request."),
    ]
    assert dict(ft.ERROR_TEXT) == {ErrorCode.INVALID_CREDENTIALS: NOT_ACCEPTED}
    # Every text is a catalog key, the access refusal among them.
    assert set(ft.FAILURE_TEXT.values()) | set(ft.ERROR_TEXT.values()) <= set(i18n.EN_MESSAGES)
    with pytest.raises(TypeError):
        ft.FAILURE_TEXT[Failure.REJECTED] = "changed"


@pytest.mark.parametrize(
    "error, failure, key, fields",
    [
        (ErrorCode.INVALID_CREDENTIALS, Failure.UNREACHABLE, NOT_ACCEPTED, {}),  # the code's row wins
        (None, Failure.SIGN_IN_REQUIRED, SIGN_IN_AGAIN, {"api": settings.KELVANE_API_NAME}),
        (ErrorCode.UNAUTHORIZED, Failure.TRY_LATER, "The {api} cannot do this right now. Try again later.",
         {"api": settings.KELVANE_API_NAME}),
    ],
)
def test_api_error_text(translated, error, failure, key, fields):
    widget = object()
    assert ft.api_error_text(widget, api_error(error, failure)).startswith("T:")
    assert translated == [(widget, key, fields)]


def test_failure_text_reads_the_api_name_at_each_call(translated, monkeypatch):
    monkeypatch.setattr(settings, "KELVANE_API_NAME", "Test API")
    assert ft.failure_text(None, Failure.UNREACHABLE) == "T:" + UNREACHABLE.format(api="Test API")
    monkeypatch.setattr(settings, "KELVANE_API_NAME", "Other API")
    assert ft.failure_text(None, Failure.REJECTED) == "T:The Other API did not accept the request."
    for bad in (None, "unreachable", Failure.UNREACHABLE.value):
        with pytest.raises(KeyError):
            ft.failure_text(None, bad)


def test_failure_text_through_the_english_catalog(qapp):
    from PyQt6.QtWidgets import QLabel

    from kelvane.launcher_core import settings_store

    settings_store.save_settings({"language": "en"})  # whatever the desktop speaks
    assert ft.failure_text(QLabel(), Failure.UNREACHABLE) == UNREACHABLE.format(api=settings.KELVANE_API_NAME)


def test_api_error_text_needs_the_two_attributes(translated):
    with pytest.raises(AttributeError):
        ft.api_error_text(None, ValueError("not a server failure"))


@pytest.mark.parametrize(
    "code, expected",
    [("invalid_credentials", NOT_ACCEPTED), ("unauthorized", None), ("", None), ("no_such_code", None),
     (None, None)],
)
def test_refusal_text(translated, code, expected):
    assert ft.refusal_text(code) == expected
    assert translated == []  # the key itself, untranslated


def chain(*errors):
    """Each error raised from the next one: errors[0].__cause__ is errors[1]."""
    for outer, inner in zip(errors, errors[1:]):
        outer.__cause__ = inner
    return errors[0]


def test_find_api_error():
    first, second = api_error(), api_error()
    assert ft.find_api_error(first) is first
    assert ft.find_api_error(chain(RuntimeError("a"), OSError("b"), first, second)) is first
    assert ft.find_api_error(None) is None

    implicit = RuntimeError("handled while another was raised")
    implicit.__context__ = first
    assert ft.find_api_error(implicit) is None

    a, b = RuntimeError("a"), RuntimeError("b")
    chain(a, b, a)  # a loop without an ApiError
    assert ft.find_api_error(a) is None


# A look-up in the tables hashes its key (Enum.__hash__ is Python code) on
# the caller's thread, which the interpreter's exit may end right there; so
# may reading the caller's error (its attributes may be properties, its
# class may answer isinstance() through Python code).
EXIT_PROBES = {
    "table look-up": ("""
from kelvane.gui import failure_texts as ft
class Failure:
    def __hash__(self):
        pause()
        return 1
""", "ft.failure_text(None, Failure())"),
    "error code read": ("""
from kelvane.gui import failure_texts as ft
class Error:
    @property
    def error(self):
        pause()
""", "ft.api_error_text(None, Error())"),
    "error class asked": ("""
from kelvane.gui import failure_texts as ft
class Error(Exception):
    @property
    def __class__(self):
        pause()
        return Error
""", "ft.find_api_error(Error())"),
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_a_daemon_thread_ended_inside_a_look_up_parks(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
