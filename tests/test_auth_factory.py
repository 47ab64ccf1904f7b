"""kelvane.launcher_core.auth_factory: the app versions query, the sign-in
settings store, the request headers and the one sign-in service of a process."""

from __future__ import annotations

import functools
import importlib
import json
import subprocess
import sys
import time
import types

import pytest

from conftest import subprocess_env
from kelvane import settings
from kelvane.launcher_core import auth_factory, credential_store, server_link
from kelvane.launcher_core.settings_store import settings_path
from kelvane.shared_contracts.auth_types import (AuthRequired, AuthState, AuthStorageError, ServerUnreachable,
                                                 StateStore)
from kelvane.shared_contracts.server_contract import ApiError, Failure
from support.exit_probe import ended_inside
from support.secret_service import SecretService
from support.threads import at_once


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



# -- the sign-in settings store --------------------------------------------

SAVE_FAILED = "Could not save sign-in settings."


@pytest.mark.parametrize(
    "content, email",
    [
        (None, ""),
        ("{}", ""),
        ('{"other": 1}', ""),
        ('{"auth_email": 5}', ""),
        ('{"auth_email": true}', ""),
        ('{"auth_email": null}', ""),
        ('{"auth_email": {"a": "b"}}', ""),
        ('{"auth_email": ["ann@example.com"]}', ""),
        ('{"auth_email": "ann', ""),
        ('["ann@example.com"]', ""),
        ('{"auth_email": " Ann@Example.COM "}', " Ann@Example.COM "),
    ],
)
def test_load(content, email):
    if content is not None:
        settings_path().parent.mkdir(parents=True)
        settings_path().write_text(content, encoding="utf-8")
    store = auth_factory.SettingsStateStore()
    assert isinstance(store, StateStore)
    assert store.load() == AuthState(email)


def test_save_replaces_the_e_mail_and_drops_the_old_keys():
    settings_path().parent.mkdir(parents=True)
    settings_path().write_text(
        json.dumps({"theme": "dark", "auth_verified": True, "auth_expires_at": "x", "auth_email": "old@x"}))
    store = auth_factory.SettingsStateStore()
    store.save(AuthState("ann@example.com"))
    assert json.loads(settings_path().read_text()) == {"theme": "dark", "auth_email": "ann@example.com"}
    store.save(AuthState())
    assert json.loads(settings_path().read_text()) == {"theme": "dark", "auth_email": ""}
    assert store.load() == AuthState("")


def test_the_kept_app_sha256_lies_beside_the_e_mail():
    store = auth_factory.SettingsStateStore()
    assert store.load_app_sha256() is None
    store.save(AuthState("ann@example.com"))
    store.save_app_sha256("a" * 64)
    assert store.load_app_sha256() == "a" * 64
    store.save_app_sha256(None)
    assert json.loads(settings_path().read_text()) == {"auth_email": "ann@example.com"}
    # Handed back as stored: the sign-in service judges what it reads.
    settings_path().write_text('{"app_sha256": 12}')
    assert store.load_app_sha256() == 12


@pytest.mark.parametrize("save", [lambda s: s.save(AuthState("ann@example.com")),
                                  lambda s: s.save_app_sha256("a" * 64), lambda s: s.save_app_sha256(None)])
def test_a_settings_folder_that_cannot_be_written(private_folders, save):
    # A file where the data folder should be: no permission bits involved,
    # so this holds for root too.
    private_folders["KELVANE_DATA_DIR"].write_text("not a folder")
    with pytest.raises(AuthStorageError) as caught:
        save(auth_factory.SettingsStateStore())
    assert str(caught.value) == SAVE_FAILED
    assert caught.value.__cause__ is None and caught.value.__context__ is None


@pytest.mark.parametrize("email, error", [(float("nan"), AuthStorageError), (object(), TypeError)])
def test_a_value_that_cannot_be_written(email, error):
    # A value error is a failed save; any other error is the caller's fault and passes unchanged.
    with pytest.raises(error):
        auth_factory.SettingsStateStore().save(AuthState(email))
    assert not settings_path().exists()


# -- the sign-in service factory ---------------------------------------------


class Services:
    """Stands in for SignInService and records every build."""

    def __init__(self, delay=0.0):
        self.built = []
        self.delay = delay
        self.fail = None

    def __call__(self, server, states, **options):
        time.sleep(self.delay)
        if self.fail is not None:
            raise self.fail
        service = types.SimpleNamespace(server=server, states=states, options=options)
        self.built.append(service)
        return service


def app_manager_module(monkeypatch):
    """app_manager, or a stand-in where it is not built on this checkout."""
    try:
        return importlib.import_module("kelvane.launcher_core.app_manager")
    except ImportError:
        stand_in = types.ModuleType("kelvane.launcher_core.app_manager")
        stand_in.requested_app_version = lambda sha256=None: None
        monkeypatch.setitem(sys.modules, stand_in.__name__, stand_in)
        return stand_in


@pytest.fixture
def factory(monkeypatch):
    """A factory with a fresh mode and memo, building stand-in services."""
    monkeypatch.setattr(auth_factory, "_SIGN_IN_REQUIRED", [True])
    monkeypatch.setattr(auth_factory, "_default_authentication",
                        functools.cache(auth_factory._default_authentication.__wrapped__))
    services = Services()
    monkeypatch.setattr(auth_factory, "SignInService", services)
    server = object()
    monkeypatch.setattr(server_link, "current", lambda: server)
    services.server = server
    services.app_manager = app_manager_module(monkeypatch)
    return services


def test_one_service_built_with_its_collaborators(factory):
    service = auth_factory.create_authentication()
    assert auth_factory.create_authentication() is service
    assert auth_factory.create_authentication(sign_in_required=True) is service
    assert factory.built == [service]
    assert service.server is factory.server
    assert type(service.states) is auth_factory.SettingsStateStore
    # The two functions are handed over, not called.
    assert service.options == {"sign_in_required": True, "install_id": credential_store.install_id,
                               "requested_app_version": factory.app_manager.requested_app_version}


def test_the_mode_is_chosen_before_the_first_service(factory):
    service = auth_factory.create_authentication(sign_in_required=False)
    assert service.options["sign_in_required"] is False
    assert auth_factory.create_authentication() is service
    assert auth_factory.create_authentication(sign_in_required=False) is service
    with pytest.raises(RuntimeError) as caught:
        auth_factory.create_authentication(sign_in_required=True)
    assert str(caught.value) == "this process already has its sign-in service"
    assert auth_factory._SIGN_IN_REQUIRED == [False]
    assert auth_factory.create_authentication() is service and len(factory.built) == 1


@pytest.mark.parametrize("failure", ["source", "constructor"])
def test_a_failed_build_leaves_nothing_behind(factory, monkeypatch, failure):
    error = OSError("no client")
    if failure == "source":
        def broken():
            raise error
        monkeypatch.setattr(server_link, "current", broken)
    else:
        factory.fail = error
    with pytest.raises(OSError) as caught:
        auth_factory.create_authentication(sign_in_required=False)
    assert caught.value is error
    assert auth_factory._default_authentication.cache_info().currsize == 0
    assert auth_factory._SIGN_IN_REQUIRED == [False]  # the mode asked for stays chosen

    monkeypatch.setattr(server_link, "current", lambda: factory.server)
    factory.fail = None
    service = auth_factory.create_authentication(sign_in_required=True)
    assert service.options["sign_in_required"] is True and factory.built == [service]


def test_many_threads_get_one_service(factory):
    factory.delay = 0.05
    results = at_once(auth_factory.create_authentication)
    assert len(results) == 16 and len(factory.built) == 1
    assert all(r is factory.built[0] for r in results)


# -- request headers -----------------------------------------------------------


class TokenSource:
    def __init__(self, token="tok-1", error=None):
        self.token = token
        self.error = error
        self.asked = []

    def access_token(self, *args, **kwargs):
        self.asked.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.token


def test_headers_carry_the_bearer_token():
    source = TokenSource()
    headers = auth_factory.AuthHeaders(authentication=source)
    first = headers.headers()
    second = headers.headers(rejected="tok-0")
    assert first == second == {"Authorization": "Bearer tok-1"}
    assert first is not second
    assert source.asked == [((None,), {}), (("tok-0",), {})]


def test_headers_without_a_service_use_the_process_service(factory, monkeypatch):
    source = TokenSource("tok-9")
    monkeypatch.setattr(auth_factory, "SignInService", lambda *a, **k: factory.built.append(source) or source)
    headers = auth_factory.AuthHeaders()
    assert headers.headers() == {"Authorization": "Bearer tok-9"}
    assert headers.headers() == {"Authorization": "Bearer tok-9"}
    assert headers._authentication is None
    assert auth_factory.create_authentication() is source and factory.built == [source]


def test_a_storage_failure_asks_for_a_sign_in():
    source = TokenSource(error=AuthStorageError("Could not read the system credential store."))
    with pytest.raises(AuthRequired) as caught:
        auth_factory.AuthHeaders(authentication=source).headers()
    assert str(caught.value) == "Sign in to register images or export results."
    assert caught.value.__cause__ is None and caught.value.__context__ is None


@pytest.mark.parametrize("error", [AuthRequired("Sign in or reconnect to the server."),
                                   ServerUnreachable("The server cannot be reached."), KeyError("x")])
def test_other_failures_pass_unchanged(error):
    with pytest.raises(type(error)) as caught:
        auth_factory.AuthHeaders(authentication=TokenSource(error=error)).headers()
    assert caught.value is error


# -- threads ended at interpreter exit ------------------------------------------

KEY = """
from kelvane.launcher_core import auth_factory as af
from kelvane.shared_contracts import auth_types as at
class Key:
    def __del__(self):
        pause()
"""

PROBES = {
    # The sign-in worker saves the e-mail; a failed save is told apart and
    # becomes the storage error, a module attribute (here a property).
    "failed settings save": ("""
import types
from kelvane.launcher_core import auth_factory as af
from kelvane.shared_contracts import auth_types as at
class Settings:
    def save_settings(self, updates, remove=()):
        raise OSError(28, "No space left on device")
af.app_settings = Settings()
StorageError = af.AuthStorageError
class Module(types.ModuleType):
    @property
    def AuthStorageError(self):
        pause()
        return StorageError
af.__class__ = Module
""", "af.SettingsStateStore().save(at.AuthState('ann@example.com'))"),
    # Any thread may be the first to ask for the service, which is built then.
    "service built": ("""
from kelvane.launcher_core import auth_factory as af
def build(sign_in_required):
    pause()
af._default_authentication = build
""", "af.create_authentication()"),
    # Failures replaced by the storage error or by AuthRequired are let go,
    # and with their tracebacks the frames that raised them and those
    # frames' locals, whose finalizer is where the thread meets the end.
    "a failed settings save that is replaced": (KEY + """
class Settings:
    def save_settings(self, updates, remove=()):
        held = Key()
        raise OSError(28, "No space left on device")
af.app_settings = Settings()
""", "af.SettingsStateStore().save(at.AuthState('ann@example.com'))"),
    "a storage failure that asks for a sign-in": (KEY + """
class Source:
    def access_token(self, rejected):
        held = Key()
        raise at.AuthStorageError("Could not read the system credential store.")
""", "af.AuthHeaders(authentication=Source()).headers()"),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_thread_ended_inside_python_code_of_the_factory_parks(case):
    setup, call = PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended


# -- a sign-in that survives a restart ------------------------------------------

CHILD = r"""
import json, logging, sys, types
logging.basicConfig(filename=sys.argv[2], level=logging.DEBUG, format="%(name)s %(message)s")
try:
    import kelvane.launcher_core.app_manager
except ImportError:
    stand_in = types.ModuleType("kelvane.launcher_core.app_manager")
    stand_in.requested_app_version = lambda sha256=None: None
    sys.modules[stand_in.__name__] = stand_in
from kelvane.launcher_core import auth_factory, credential_store
from kelvane import settings

service = auth_factory.create_authentication()
usable = service.has_usable_sign_in
if sys.argv[1] == "sign-in":
    result = service.sign_in(sys.argv[3], sys.argv[4])
else:
    result = service.recheck()
headers = auth_factory.AuthHeaders().headers()
reprs = [repr(x) for x in (service, service._server, service._states, service._server._credentials, result,
                           service.state, auth_factory.AuthHeaders(authentication=service))]
print(json.dumps({
    "usable_before": usable, "status": str(result.status), "usable": service.has_usable_sign_in,
    "state": service.state.email, "reprs": reprs, "bearer": headers["Authorization"],
    "refresh_token": credential_store._get_password(settings.STORAGE_NAME, "refresh-token"),
}))
"""


def test_a_restart_keeps_the_sign_in(tmp_path, devserver, private_folders):
    email, key = "Ann.Smith@Example.COM", "kv-ann-secret-key"
    devserver.add_account(email, key)
    with SecretService(tmp_path / "secrets") as service:
        env = subprocess_env(DBUS_SESSION_BUS_ADDRESS=service.address, KELVANE_SERVER_URL=devserver.url("/"))
        runs = []
        for step, log in (("sign-in", tmp_path / "first.log"), ("restart", tmp_path / "second.log")):
            child = subprocess.run([sys.executable, "-c", CHILD, step, str(log), email, key], env=env,
                                   capture_output=True, text=True, timeout=120)
            assert child.returncode == 0, child.stderr
            runs.append(json.loads(child.stdout))
    first, second = runs
    assert (first["usable_before"], first["status"], first["usable"]) == (False, "accepted", True)
    assert (second["usable_before"], second["status"], second["usable"]) == (True, "accepted", True)
    assert first["state"] == second["state"] and first["state"].lower() == email.lower()
    # The second run renewed with the stored refresh token alone.
    grants = [seen.query.get("grant_type", [""])[0] for seen in devserver.requests_to("/api/v1/token")]
    assert grants[0] == "password" and set(grants[1:]) == {"refresh_token"}
    assert all(key.encode() not in seen.body for seen in devserver.requests_to("/api/v1/token")[1:])

    # Neither secret shows in the settings file, a log line or a repr.
    secrets = [key, first["refresh_token"], second["refresh_token"],
               first["bearer"].split()[1], second["bearer"].split()[1]]
    assert all(secrets)
    texts = [settings_path().read_text() if settings_path().exists() else "",
             (tmp_path / "first.log").read_text(), (tmp_path / "second.log").read_text(),
             *first["reprs"], *second["reprs"]]
    for secret in secrets:
        for text in texts:
            assert secret not in text


from support.devserver import devserver  # noqa: E402,F401  (fixture)
