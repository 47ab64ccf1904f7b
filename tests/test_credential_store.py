"""kelvane.launcher_core.credential_store against a real Secret Service
(gnome-keyring in a private D-Bus session, see conftest.py and
support/secret_service.py)."""

from __future__ import annotations

import json
import logging
import select
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from conftest import subprocess_env
from kelvane import settings
from kelvane.launcher_core import credential_store as cs
from kelvane.shared_contracts.auth_types import AuthStorageError, KeyStore
from support.exit_probe import ended_inside
from support.secret_service import SecretService
from support.threads import at_once

READ = "Could not read the system credential store."
SAVE = "Could not save the key in the system credential store."
REMOVE = "Could not remove sign-in from the system credential store."
IDENTITY = "Could not read this computer's identity."

# The real store functions, for looking at entries behind the module's back.
GET, SET, DELETE = cs._get_password, cs._set_password, cs._delete_password


def entry(name):
    return GET(settings.STORAGE_NAME, name)


class StoreCalls:
    """Records the module's calls of the store and fails chosen ones; the
    others reach the real store."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.failing = set()
        self.text = "refused"
        for op, real in (("get", GET), ("set", SET), ("delete", DELETE)):
            monkeypatch.setattr(cs, f"_{op}_password", self._wrap(op, real))

    def _wrap(self, op, real):
        def call(service, username, *rest):
            self.calls.append((op, username))
            if (op, username) in self.failing:
                raise (cs.CredentialDeleteError if op == "delete" else cs.CredentialStoreError)(self.text)
            return real(service, username, *rest)

        return call


@pytest.fixture
def store(monkeypatch):
    """Entries of this test only (its own service name), every store call seen."""
    monkeypatch.setattr(settings, "STORAGE_NAME", f"kelvane-test-{uuid.uuid4().hex}")
    monkeypatch.setattr(cs, "_install_id", None)
    return StoreCalls(monkeypatch)


def raises_storage_error(call, text):
    with pytest.raises(AuthStorageError) as caught:
        call()
    assert str(caught.value) == text
    assert caught.value.__cause__ is None and caught.value.__context__ is None


# -- the refresh token ----------------------------------------------------


def test_round_trip_with_cache(store):
    keys = cs.KeyringKeyStore()
    assert isinstance(keys, KeyStore)
    assert keys._key is cs._UNREAD and keys._legacy_removed is False

    assert keys.read_key() is None
    assert keys.read_key() is None
    assert store.calls == [("get", "refresh-token")]

    keys.write_key("token-1")
    assert entry("refresh-token") == "token-1"
    assert cs.KeyringKeyStore().read_key() == "token-1"
    store.calls.clear()
    assert keys.read_key() == "token-1"
    assert store.calls == []

    keys.delete_key()
    assert entry("refresh-token") is None
    assert keys.read_key() is None
    assert [c for c in store.calls if c[0] == "get"] == [("get", "refresh-token"), ("get", "api-key")]


def test_delete_with_nothing_stored_deletes_nothing(store):
    keys = cs.KeyringKeyStore()
    keys.delete_key()
    assert store.calls == [("get", "refresh-token"), ("get", "api-key")]
    assert keys.read_key() is None
    assert len(store.calls) == 2


def test_the_first_write_of_a_store_removes_the_legacy_entry(store):
    SET(settings.STORAGE_NAME, "api-key", "old-api-key")
    keys = cs.KeyringKeyStore()
    keys.write_key("token-1")
    assert entry("api-key") is None and keys._legacy_removed is True

    SET(settings.STORAGE_NAME, "api-key", "old-api-key")
    store.calls.clear()
    keys.write_key("token-2")
    assert store.calls == [("set", "refresh-token")]
    assert entry("api-key") == "old-api-key"

    keys.delete_key()
    assert entry("api-key") is None and entry("refresh-token") is None


def test_a_failed_read_asks_again(store):
    SET(settings.STORAGE_NAME, "refresh-token", "stored")
    keys = cs.KeyringKeyStore()
    store.failing = {("get", "refresh-token")}
    raises_storage_error(keys.read_key, READ)
    assert keys._key is cs._UNREAD
    store.failing.clear()
    assert keys.read_key() == "stored"


def test_a_refused_write_keeps_the_key_in_memory(store):
    SET(settings.STORAGE_NAME, "api-key", "old-api-key")
    keys = cs.KeyringKeyStore()
    store.failing = {("set", "refresh-token")}
    raises_storage_error(lambda: keys.write_key("new"), SAVE)
    assert keys.read_key() == "new"
    assert entry("refresh-token") is None
    assert keys._legacy_removed is False and entry("api-key") == "old-api-key"


@pytest.mark.parametrize("failing", [("get", "api-key"), ("delete", "api-key")])
def test_a_failed_legacy_removal_is_logged_and_tried_again(store, caplog, failing):
    SET(settings.STORAGE_NAME, "api-key", "old-api-key")
    keys = cs.KeyringKeyStore()
    store.failing = {failing}
    # The store service's text, which must not start a log line of its own.
    store.text = "refused\r\nforged: line"
    with caplog.at_level(logging.WARNING, logger=cs.__name__):
        keys.write_key("new-token")
    # The key is saved: the sign-in goes on with it stored.
    assert entry("refresh-token") == "new-token" and keys._legacy_removed is False
    [record] = [r for r in caplog.records if r.name == cs.__name__]
    assert record.levelno == logging.WARNING
    assert "new-token" not in record.getMessage() and "old-api-key" not in record.getMessage()
    assert record.args == ("refused\\r\\nforged: line",)
    store.failing.clear()
    keys.write_key("newer")
    assert entry("api-key") is None and keys._legacy_removed is True


def test_a_failed_delete_leaves_the_legacy_entry_and_forgets_the_cache(store):
    SET(settings.STORAGE_NAME, "refresh-token", "stored")
    SET(settings.STORAGE_NAME, "api-key", "old-api-key")
    keys = cs.KeyringKeyStore()
    assert keys.read_key() == "stored"
    store.failing = {("delete", "refresh-token")}
    raises_storage_error(keys.delete_key, REMOVE)
    assert ("get", "api-key") not in store.calls and entry("api-key") == "old-api-key"
    assert keys._key is cs._UNREAD
    store.failing.clear()
    store.calls.clear()
    assert keys.read_key() == "stored"
    assert store.calls == [("get", "refresh-token")]


@pytest.mark.parametrize("key, error", [(None, TypeError), ("secret-token-\ud800", ValueError)])
def test_write_refuses_a_key_that_cannot_be_stored(store, key, error):
    keys = cs.KeyringKeyStore()
    with pytest.raises(error) as caught:
        keys.write_key(key)
    assert keys._key is cs._UNREAD and store.calls == []
    # The refused key is not quoted back, not even by the store function itself.
    with pytest.raises(ValueError) as direct:
        SET(settings.STORAGE_NAME, "refresh-token", "secret-token-\ud800")
    for text in (str(caught.value), str(direct.value)):
        assert "secret-token" not in text


# -- the installation id --------------------------------------------------


def test_install_id_is_created_once(store):
    first = cs.install_id()
    assert uuid.UUID(first).version == 4 and str(uuid.UUID(first)) == first
    assert entry("install-id") == first
    store.calls.clear()
    assert cs.install_id() == first
    assert store.calls == []
    # Another process finds the same id.
    code = "import sys; from kelvane import settings; settings.STORAGE_NAME = sys.argv[1]\n" \
           "from kelvane.launcher_core import credential_store as cs; print(cs.install_id())"
    child = subprocess.run([sys.executable, "-c", code, settings.STORAGE_NAME], env=subprocess_env(),
                           capture_output=True, text=True, timeout=60)
    assert child.stdout.strip() == first, child.stderr


def test_threads_asking_at_once_create_one_id(store):
    results = at_once(cs.install_id)
    assert len(results) == 16 and len(set(results)) == 1
    assert store.calls.count(("set", "install-id")) == 1


@pytest.mark.parametrize(
    "stored",
    ["0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "0f1e2d3c4b5a49788695a4b3c2d1e0f9", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"],
)
def test_a_stored_id_is_read_in_canonical_form_and_left_as_it_is(store, stored):
    SET(settings.STORAGE_NAME, "install-id", stored)
    assert cs.install_id() == "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"
    assert entry("install-id") == stored


@pytest.mark.parametrize(
    "stored",
    [
        "",
        "not an id",
        "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}",
        "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
        "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
        "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg",
        "0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0f9",
        "０f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
    ],
)
def test_a_stored_value_that_is_not_an_id_is_refused_every_time(store, stored):
    SET(settings.STORAGE_NAME, "install-id", stored)
    for _ in range(2):
        raises_storage_error(cs.install_id, IDENTITY)
    assert cs._install_id is None
    assert store.calls.count(("get", "install-id")) == 2 and ("set", "install-id") not in store.calls
    assert entry("install-id") == stored


@pytest.mark.parametrize("failing", [("get", "install-id"), ("set", "install-id")])
def test_install_id_when_the_store_fails(store, failing):
    store.failing = {failing}
    raises_storage_error(cs.install_id, IDENTITY)
    assert cs._install_id is None
    store.failing.clear()
    assert cs.install_id() == entry("install-id")


# -- a store that cannot be reached ------------------------------------------

CHILD = r"""
import json, sys, time
from kelvane import settings
from kelvane.launcher_core import credential_store as cs
settings.STORAGE_NAME = "kelvane-unreachable"

kept = cs.KeyringKeyStore()
kept.write_key("before")
cs._set_password(settings.STORAGE_NAME, "api-key", "legacy")
cs.install_id()
assert kept.read_key() == "before"
print("ready", flush=True)
sys.stdin.readline()
cs._STORE_TIMEOUT = float(sys.argv[1])

fresh = cs.KeyringKeyStore()
results = {}
for name, call in [
    ("read", fresh.read_key),
    ("write", lambda: fresh.write_key("after")),
    ("delete", fresh.delete_key),
    ("identity", lambda: (setattr(cs, "_install_id", None), cs.install_id())),
]:
    start = time.monotonic()
    try:
        call()
        outcome = "no error"
    except Exception as e:
        outcome = [type(e).__name__, str(e), e.__cause__ is None and e.__context__ is None]
    results[name] = [outcome, time.monotonic() - start]
results["kept"] = kept.read_key()
print(json.dumps(results), flush=True)
"""

LOOK = r"""
import json
from kelvane.launcher_core import credential_store as cs
print(json.dumps([cs._get_password("kelvane-unreachable", n) for n in ("refresh-token", "api-key")]))
"""


@pytest.mark.parametrize("breakage", ["lock", "stop", "hang"])
def test_a_store_that_cannot_be_reached(tmp_path, breakage):
    limit = 0.5
    with SecretService(tmp_path / "secrets") as service:
        env = subprocess_env(DBUS_SESSION_BUS_ADDRESS=service.address)
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(limit)], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
            {"lock": service.lock, "stop": service.stop_keyring, "hang": service.pause_keyring}[breakage]()
            out, err = child.communicate("go\n", timeout=60)
        finally:
            child.kill()
            child.wait()
        results = json.loads(out)
        texts = {"read": READ, "write": SAVE, "delete": REMOVE, "identity": IDENTITY}
        for name, text in texts.items():
            outcome, seconds = results[name]
            assert outcome == ["AuthStorageError", text, True], name
            assert seconds < limit + 3, (name, seconds)
        # Nothing in memory was lost.
        assert results["kept"] == "before"

        # Back again (a restarted keyring unlocks the same collection), the
        # entries are as they were before the failures.
        if breakage == "hang":
            service.resume_keyring()
        else:
            service.stop_keyring()
            service.start_keyring()
        look = subprocess.run([sys.executable, "-c", LOOK], env=env, capture_output=True, text=True, timeout=60)
        assert json.loads(look.stdout) == ["before", "legacy"], look.stderr


# Evaluates one expression per line and answers with its JSON value.
EVAL = r"""
import functools, json, sys
sys.path.insert(0, sys.argv[1])  # the tests folder: support.threads
from support import threads
from kelvane import settings
from kelvane.launcher_core import credential_store as cs
settings.STORAGE_NAME = "kelvane-sessions"
at_once = functools.partial(threads.at_once, count=8)
def deleted_together(entry, rounds=5):
    for _ in range(rounds):
        cs._set_password(settings.STORAGE_NAME, entry, "x")
        at_once(lambda: cs._delete_password(settings.STORAGE_NAME, entry))
    return cs._get_password(settings.STORAGE_NAME, entry)
for line in sys.stdin:
    print(json.dumps(eval(line)), flush=True)
"""


def test_one_session_for_the_process_and_a_restarted_keyring_is_found(tmp_path):
    with SecretService(tmp_path / "secrets") as service:
        child = subprocess.Popen([sys.executable, "-c", EVAL, str(Path(__file__).parent)], env=subprocess_env(DBUS_SESSION_BUS_ADDRESS=service.address),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def ask(expression):
            child.stdin.write(expression + "\n")
            child.stdin.flush()
            ready, _, _ = select.select([child.stdout], [], [], 60)
            assert ready, "no answer in time"
            answer = child.stdout.readline()
            assert answer, child.stderr.read()
            return json.loads(answer)

        try:
            # Threads that meet the store together for the first time share
            # one session too.
            assert ask("at_once(lambda: cs.KeyringKeyStore().write_key('token-1'))") == [None] * 8
            assert ask("[cs.KeyringKeyStore().read_key() for _ in range(250)]") == ["token-1"] * 250
            assert len(service.sessions()) == 1
            # Threads deleting one entry together: all but one find it gone,
            # and each such failure drops the kept service. Its session goes
            # with it.
            assert ask("deleted_together('gone')") is None
            assert len(service.sessions()) == 1
            # A restarted keyring knows nothing of the old session: the next
            # calls find the new one at once.
            service.stop_keyring()
            service.start_keyring()
            assert ask("at_once(lambda: cs.KeyringKeyStore().read_key())") == ["token-1"] * 8
            assert len(service.sessions()) == 1
            ask("cs.KeyringKeyStore().write_key('token-2')")
            assert ask("[cs.KeyringKeyStore().read_key() for _ in range(20)][-1]") == "token-2"
            assert len(service.sessions()) == 1
        finally:
            child.kill()
            child.wait()
            child.stdin.close()
            child.stdout.close()
            child.stderr.close()


# -- threads ended at interpreter exit ------------------------------------------

# The sign-in worker reads the refresh token; the error classes of a failed
# read are looked up as module attributes, here a property.
FAILING_LOOK_UP = """
import types
from kelvane.launcher_core import credential_store as cs
StoreError = cs.CredentialStoreError
refused = StoreError("refused")
class Module(types.ModuleType):
    @property
    def CredentialStoreError(self):
        pause()
        return StoreError
"""

# A store function that fails with a local whose finalizer pauses: the
# failure's traceback keeps the frame, and the local, until the failure is
# let go (replaced by the storage error, or passed over).
REFUSING = """
from kelvane.launcher_core import credential_store as cs
class Key:
    def __del__(self):
        pause()
def refuse(*args):
    held = Key()
    raise cs.CredentialStoreError("refused")
"""

READ_CALL = "cs.KeyringKeyStore().read_key()"
WRITE_CALL = "cs.KeyringKeyStore().write_key('token')"

PROBES = {
    # The Secret Service cannot be reached: the store's failure becomes
    # CredentialStoreError.
    "store failure raised": (FAILING_LOOK_UP + "cs.__class__ = Module", READ_CALL,
                             {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}),
    # The store function fails: its error is told apart.
    "failure examined": (FAILING_LOOK_UP + """
def refuse(service, username):
    raise refused
cs._get_password = refuse
cs.__class__ = Module
""", READ_CALL, {}),
    "a read failure that is replaced": (REFUSING + "cs._get_password = refuse", READ_CALL, {}),
    "a save failure that is replaced": (REFUSING + "cs._set_password = refuse", WRITE_CALL, {}),
    "a failed removal of the old entry that is passed over": (REFUSING + """
cs._set_password = lambda *args: None
cs._get_password = refuse
""", WRITE_CALL, {}),
    "a removal failure that is replaced": (REFUSING + "cs._get_password = refuse",
                                           "cs.KeyringKeyStore().delete_key()", {}),
    "an id read failure that is replaced": (REFUSING + "cs._get_password = refuse", "cs.install_id()", {}),
}


@pytest.mark.parametrize("case", PROBES)
def test_a_thread_ended_inside_python_code_of_a_failed_store_call_parks(case):
    setup, call, env = PROBES[case]
    ended = ended_inside(setup, call, **env)
    assert ended.parked, ended
