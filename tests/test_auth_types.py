import abc
import dataclasses
import enum
import pickle

import pytest

from kelvane.shared_contracts import auth_types as at
from kelvane.shared_contracts.auth_types import SignInStatus as S


def test_sign_in_status_members_are_their_text():
    assert [(m.name, m.value) for m in S] == [
        ("ACCEPTED", "accepted"),
        ("REFUSED", "refused"),
        ("UNREACHABLE", "unreachable"),
        ("STORAGE_ERROR", "storage_error"),
        ("SUPERSEDED", "superseded"),
    ]
    assert issubclass(S, enum.StrEnum)
    assert str(S.STORAGE_ERROR) == "storage_error" and f"{S.STORAGE_ERROR}" == "storage_error"
    assert "%s" % S.SUPERSEDED == "superseded"
    assert S.ACCEPTED == "accepted" and S("refused") is S.REFUSED
    assert {S.ACCEPTED: 1}["accepted"] == 1
    with pytest.raises(ValueError):
        S("Accepted")


def test_verification_defaults_and_value_semantics():
    v = at.Verification(S.REFUSED)
    assert (v.status, v.email, v.token_rejected, v.reason) == (S.REFUSED, "", False, "")
    full = at.Verification(S.REFUSED, email="a@b.c", token_rejected=True, reason="refresh_token_already_used")
    assert full == at.Verification(status=S.REFUSED, email="a@b.c", token_rejected=True,
                                   reason="refresh_token_already_used")
    assert full != v and hash(at.Verification(S.ACCEPTED)) == hash(at.Verification(S.ACCEPTED))
    with pytest.raises(AttributeError):
        v.status = S.ACCEPTED
    with pytest.raises(TypeError):
        at.Verification()
    with pytest.raises(TypeError):
        at.Verification(S.ACCEPTED, "a@b.c")  # fields after the status go by name


def test_verification_copy_with_replaced_fields_leaves_the_original():
    original = at.Verification(S.ACCEPTED, email="a@b.c")
    changed = dataclasses.replace(original, status=S.STORAGE_ERROR, reason="x")
    assert changed == at.Verification(S.STORAGE_ERROR, email="a@b.c", reason="x")
    assert original == at.Verification(S.ACCEPTED, email="a@b.c")
    assert pickle.loads(pickle.dumps(changed)) == changed


def test_auth_state():
    assert at.AuthState().email == ""
    assert at.AuthState() == at.AuthState() == at.AuthState("")
    assert at.AuthState("a@b.c") == at.AuthState(email="a@b.c") != at.AuthState()
    with pytest.raises(AttributeError):
        at.AuthState().email = "x"
    assert pickle.loads(pickle.dumps(at.AuthState("a@b.c"))) == at.AuthState("a@b.c")


@pytest.mark.parametrize(
    "error_type, catchers, not_caught_by",
    [
        (at.AuthRequired, (Exception,), (RuntimeError, OSError, ValueError)),
        (at.ServerUnreachable, (ConnectionError, OSError, Exception), (RuntimeError, ValueError)),
        (at.AuthStorageError, (RuntimeError, Exception), (OSError, ValueError)),
    ],
)
def test_failure_types_and_their_bases(error_type, catchers, not_caught_by):
    for catcher in catchers:
        with pytest.raises(catcher) as caught:
            raise error_type("One sentence for the user.")
        assert str(caught.value) == "One sentence for the user."
    for other in not_caught_by:
        assert not issubclass(error_type, other)
    again = pickle.loads(pickle.dumps(error_type("x")))
    assert type(again) is error_type and str(again) == "x"


class MemoryKeyStore(at.KeyStore):
    def __init__(self):
        self.key = None

    def read_key(self):
        return self.key

    def write_key(self, key):
        self.key = key

    def delete_key(self):
        self.key = None


class MemoryStateStore(at.StateStore):
    def __init__(self):
        self.state = None

    def load(self):
        return self.state or at.AuthState()

    def save(self, state):
        self.state = state


def test_python_stores_implement_the_interfaces():
    keys = MemoryKeyStore()
    keys.write_key("token")
    assert keys.read_key() == "token"
    keys.delete_key()
    assert keys.read_key() is None
    keys.delete_key()  # deleting when nothing is stored is no failure
    states = MemoryStateStore()
    assert states.load() == at.AuthState()
    states.save(at.AuthState("a@b.c"))
    assert states.load() == at.AuthState("a@b.c")
    assert isinstance(keys, at.KeyStore) and isinstance(states, at.StateStore)
    assert type(at.KeyStore) is abc.ABCMeta and type(at.StateStore) is abc.ABCMeta


@pytest.mark.parametrize(
    "interface, complete, operations",
    [
        (at.KeyStore, MemoryKeyStore, {"read_key", "write_key", "delete_key"}),
        (at.StateStore, MemoryStateStore, {"load", "save"}),
    ],
)
def test_store_operations_are_abstract(interface, complete, operations):
    assert interface.__abstractmethods__ == frozenset(operations)
    with pytest.raises(TypeError):
        interface()
    for missing in operations:
        namespace = {k: v for k, v in vars(complete).items() if k != missing}
        with pytest.raises(TypeError, match=missing):
            type("Incomplete", (interface,), namespace)()


def test_abstract_bodies_report_the_missing_implementation():
    with pytest.raises(NotImplementedError, match="MemoryKeyStore.write_key"):
        at.KeyStore.write_key(MemoryKeyStore(), "k")
    with pytest.raises(TypeError):
        at.KeyStore.write_key(MemoryKeyStore())
    with pytest.raises(NotImplementedError):
        at.StateStore.save(MemoryStateStore(), at.AuthState())
