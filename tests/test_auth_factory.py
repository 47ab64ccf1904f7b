"""kelvane.launcher_core.auth_factory: the app versions query, the sign-in
settings store, the request headers and the one sign-in service of a process."""

from __future__ import annotations

import pytest

from kelvane import settings
from kelvane.launcher_core import auth_factory, server_link
from kelvane.shared_contracts.server_contract import ApiError, Failure


class VersionsClient:
    """A server client whose versions query answers with a fixed value."""

    api_name = "Versions test"

    def __init__(self, answer=None, error=None):
        self.answer = answer
        self.error = error
        self.calls = []

    def app_versions(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.fixture
def client(monkeypatch):
    fake = VersionsClient()
    monkeypatch.setattr(server_link, "current", lambda: fake)
    return fake


@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"current": {"version": "2.1.0", "size": 3}, "newer": None}, ("2.1.0", None)),
        ({"current": {"version": 7}, "newer": {"version": "3.0"}}, (None, "3.0")),
        ({"current": None, "newer": {"version": None}, "extra": 1}, (None, None)),
        ({"current": {"version": " 1.0 "}, "newer": {"version": {}}}, (" 1.0 ", None)),
    ],
)
def test_app_versions_reads_the_two_entries(client, monkeypatch, answer, expected):
    client.answer = answer
    monkeypatch.setattr(settings, "LAUNCHER_VERSION", 42)
    monkeypatch.setattr(settings, "app_platform", lambda: "plan9-mips")
    assert auth_factory.app_versions() == expected
    assert auth_factory.latest_app_version() == expected[0]
    # Platform first, launcher second, positionally, with the client's own retry policy.
    assert client.calls == [(("plan9-mips", 42), {})] * 2


@pytest.mark.parametrize(
    "answer",
    [
        {"current": None},
        [],
        [{"current": None, "newer": None}],
        "current",
        None,
        {"current": "2.0", "newer": None},
        {"current": {"name": "2.0"}, "newer": None},
        {"current": None, "newer": ["2.0"]},
        {"current": None, "newer": 3},
    ],
)
def test_an_unreadable_answer_is_an_unreachable_server(client, answer):
    client.answer = answer
    for call in (auth_factory.app_versions, auth_factory.latest_app_version):
        with pytest.raises(ApiError) as caught:
            call()
        error = caught.value
        assert (error.api_name, error.method, error.url) == ("Versions test", "GET", "functions/app-version")
        assert (error.status, error.raw_code, error.failure) == (200, "invalid_answer", Failure.UNREACHABLE)
        assert error.cause is None
        assert error.__cause__ is None and error.__context__ is None


def test_a_failed_request_passes_unchanged(client):
    client.error = ApiError("Versions test", "GET", "https://x/v", status=None, cause=OSError("refused"))
    with pytest.raises(ApiError) as caught:
        auth_factory.latest_app_version()
    assert caught.value is client.error


def test_a_failing_source_is_not_turned_into_an_answer_error(monkeypatch):
    def broken():
        raise KeyError("no client")

    monkeypatch.setattr(server_link, "current", broken)
    with pytest.raises(KeyError):
        auth_factory.app_versions()


@pytest.mark.parametrize(
    "entry, expected",
    [(None, None), ({"version": "1.2"}, "1.2"), ({"version": 1.2}, None), ({"version": None}, None)],
)
def test_entry_version(entry, expected):
    assert auth_factory.entry_version(entry) == expected


@pytest.mark.parametrize("entry, error", [({}, KeyError), ("1.2", TypeError), ([], TypeError), (3, TypeError)])
def test_entry_version_refuses_what_it_cannot_read(entry, error):
    with pytest.raises(error):
        auth_factory.entry_version(entry)


def test_versions_from_the_development_server(devserver, monkeypatch):
    """The whole road: the process's own client asks the server."""
    devserver.add_release("4.5.6", b"app", platform=settings.app_platform())
    monkeypatch.setenv(settings.SERVER_URL_ENV, devserver.url("/"))
    monkeypatch.setattr(server_link, "_client", None)
    assert auth_factory.latest_app_version() == "4.5.6"


from support.devserver import devserver  # noqa: E402,F401  (fixture)
