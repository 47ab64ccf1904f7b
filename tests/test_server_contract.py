import abc
import copy
import datetime as dt
import enum
import inspect
import math
import pickle
import sys

import pytest

from kelvane.shared_contracts import server_contract as sc
from support.exit_probe import ended_inside
from kelvane.shared_contracts.server_contract import ErrorCode as E
from kelvane.shared_contracts.server_contract import Failure as F

RETRY_INVALID = "Retry needs at least one attempt and non-negative waits"


# --- Failure, ErrorCode and the code sets -------------------------------------

def test_failure_members_are_plain_enum_values_in_order():
    assert [(m.name, m.value) for m in F] == [
        ("UNREACHABLE", "unreachable"),
        ("SIGN_IN_REQUIRED", "sign_in_required"),
        ("ACCESS_REFUSED", "access_refused"),
        ("TRY_LATER", "try_later"),
        ("REJECTED", "rejected"),
    ]
    assert issubclass(F, enum.Enum) and not issubclass(F, str)
    assert F.UNREACHABLE != "unreachable"
    assert F("rejected") is F.REJECTED


def test_error_codes_are_text_named_by_their_upper_case_value():
    values = [m.value for m in E]
    assert values == [
        "unauthorized", "invalid_credentials", "refresh_token_already_used", "account_revoked",
        "user_banned", "over_request_rate_limit", "daily_quota", "unfinished_quota", "invalid_request",
        "request_too_large", "not_found", "range_not_satisfiable", "catalogue_unavailable",
        "service_unavailable", "database_error", "internal_error",
    ]
    assert all(m.name == m.value.upper() for m in E)
    assert E("daily_quota") is E.DAILY_QUOTA
    assert E.DAILY_QUOTA == "daily_quota" and str(E.DAILY_QUOTA) == "daily_quota"
    for unknown in ("Unauthorized", "unknown", ""):
        with pytest.raises(ValueError):
            E(unknown)


def test_code_sets():
    assert sc.SIGN_IN_CODES == {E.UNAUTHORIZED, E.INVALID_CREDENTIALS, E.REFRESH_TOKEN_ALREADY_USED}
    assert sc.REFUSED_CODES == {E.ACCOUNT_REVOKED, E.USER_BANNED}
    assert sc.QUOTA_CODES == {E.DAILY_QUOTA, E.UNFINISHED_QUOTA}
    assert sc.BUSY_CODES == {E.CATALOGUE_UNAVAILABLE, E.SERVICE_UNAVAILABLE, E.OVER_REQUEST_RATE_LIMIT}
    assert all(isinstance(s, frozenset) for s in
               (sc.SIGN_IN_CODES, sc.REFUSED_CODES, sc.QUOTA_CODES, sc.BUSY_CODES))


@pytest.mark.parametrize(
    "status, error, expected",
    [
        (None, None, F.UNREACHABLE),
        (None, E.OVER_REQUEST_RATE_LIMIT, F.TRY_LATER),
        (429, None, F.TRY_LATER),
        (429, E.UNAUTHORIZED, F.TRY_LATER),
        (429, E.DAILY_QUOTA, F.REJECTED),
        (429, E.UNFINISHED_QUOTA, F.REJECTED),
        (503, None, F.UNREACHABLE),
        (503, E.SERVICE_UNAVAILABLE, F.TRY_LATER),
        (200, E.CATALOGUE_UNAVAILABLE, F.TRY_LATER),
        (500, E.ACCOUNT_REVOKED, F.UNREACHABLE),
        (502, E.INVALID_CREDENTIALS, F.UNREACHABLE),
        (None, E.USER_BANNED, F.UNREACHABLE),
        (403, E.USER_BANNED, F.ACCESS_REFUSED),
        (401, E.ACCOUNT_REVOKED, F.ACCESS_REFUSED),
        (401, None, F.SIGN_IN_REQUIRED),
        (400, E.INVALID_CREDENTIALS, F.SIGN_IN_REQUIRED),
        (400, E.REFRESH_TOKEN_ALREADY_USED, F.SIGN_IN_REQUIRED),
        (401, E.DAILY_QUOTA, F.SIGN_IN_REQUIRED),
        (404, E.NOT_FOUND, F.REJECTED),
        (413, E.REQUEST_TOO_LARGE, F.REJECTED),
        (400, None, F.REJECTED),
        (499, E.INTERNAL_ERROR, F.REJECTED),
        (10**30, None, F.UNREACHABLE),
    ],
)
def test_failure_for(status, error, expected):
    assert sc.failure_for(status, error) is expected


def test_failure_for_code_sets_hold_every_code_once():
    sets = [sc.SIGN_IN_CODES, sc.REFUSED_CODES, sc.QUOTA_CODES, sc.BUSY_CODES]
    assert sum(len(s) for s in sets) == len(frozenset().union(*sets))
    # Codes outside the sets follow from the status alone.
    for code in set(E) - frozenset().union(*sets):
        assert [sc.failure_for(s, code) for s in (None, 400, 401, 429, 500)] == \
            [F.UNREACHABLE, F.REJECTED, F.SIGN_IN_REQUIRED, F.TRY_LATER, F.UNREACHABLE]


# --- status_text and describe_exchange ------------------------------------------

@pytest.mark.parametrize(
    "status, text",
    [
        (404, "404 Not Found"),
        (503, "503 Service Unavailable"),
        (401, "401 Unauthorized"),
        (200, "200 OK"),
        (413, "413 Content Too Large"),
        (416, "416 Range Not Satisfiable"),
        (422, "422 Unprocessable Content"),
        (429, "429 Too Many Requests"),
        (418, "418"),
        (599, "599"),
        (0, "0"),
        (-1, "-1"),
        (10**20, "100000000000000000000"),
    ],
)
def test_status_text(status, text):
    assert sc.status_text(status) == text


def test_status_text_refuses_what_is_not_an_integer():
    with pytest.raises(TypeError):
        sc.status_text("404")


@pytest.mark.parametrize(
    "method, url, version, status, text",
    [
        ("POST", "https://h/t", "HTTP/1.1", 401, 'POST https://h/t "HTTP/1.1 401 Unauthorized"'),
        ("POST", "https://h/t", "", 401, 'POST https://h/t "401 Unauthorized"'),
        ("POST", "https://h/t", None, 401, 'POST https://h/t "401 Unauthorized"'),
        ("GET", "https://h/a", "HTTP/2", 599, 'GET https://h/a "HTTP/2 599"'),
    ],
)
def test_describe_exchange(method, url, version, status, text):
    assert sc.describe_exchange(method, url, version, status) == text


# --- ApiError --------------------------------------------------------------------

def full_error(**options):
    fields = dict(status=429, http_version="HTTP/1.1", error=E.DAILY_QUOTA, raw_code="daily_quota",
                  details={"limit": 5, "nested": [1, {"a": None}]}, sent=True, retry_after=120.0,
                  cause=None, failure=F.TRY_LATER)
    fields.update(options)
    return sc.ApiError("Installer API", "POST", "https://h/app-link", **fields)


FIELD_NAMES = ["api_name", "method", "url", "status", "http_version", "error", "raw_code", "details",
               "sent", "retry_after", "cause", "failure"]


def fields_of(error):
    return {name: getattr(error, name) for name in FIELD_NAMES}


def test_api_error_defaults_and_base():
    error = sc.ApiError("Api", "GET", "https://h/p")
    assert isinstance(error, Exception) and not isinstance(error, (ValueError, OSError))
    assert fields_of(error) == dict(api_name="Api", method="GET", url="https://h/p", status=None,
                                    http_version=None, error=None, raw_code=None, details={}, sent=True,
                                    retry_after=None, cause=None, failure=F.UNREACHABLE)


def test_api_error_options_are_keyword_only():
    with pytest.raises(TypeError):
        sc.ApiError("Api", "GET", "https://h/p", 401)
    with pytest.raises(TypeError):
        sc.ApiError("Api", "GET")


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(status=401, http_version="HTTP/1.1", raw_code="invalid_credentials"),
         'POST U "HTTP/1.1 401 Unauthorized" error=invalid_credentials'),
        (dict(status=401, http_version="HTTP/1.1"), 'POST U "HTTP/1.1 401 Unauthorized"'),
        (dict(status=401, http_version="HTTP/1.1", raw_code=""), 'POST U "HTTP/1.1 401 Unauthorized"'),
        (dict(status=404, http_version="", raw_code="nope", error=None), 'POST U "404 Not Found" error=nope'),
        # The suffix shows the raw code, never the member.
        (dict(status=400, error=E.INVALID_REQUEST, raw_code="local_code"), 'POST U "400 Bad Request" error=local_code'),
        (dict(status=400, error=E.INVALID_REQUEST), 'POST U "400 Bad Request"'),
        (dict(cause="ConnectTimeout", sent=False), "POST U no answer (ConnectTimeout)"),
        (dict(), "POST U no answer (None)"),
    ],
)
def test_api_error_message(options, message):
    error = sc.ApiError("Api", "POST", "U", **options)
    assert str(error) == message
    assert error.args == (message,)
    assert message in repr(error)


def test_api_error_failure_is_derived_unless_given():
    assert sc.ApiError("A", "GET", "u", status=503).failure is F.UNREACHABLE
    assert sc.ApiError("A", "GET", "u", status=403, error=E.USER_BANNED).failure is F.ACCESS_REFUSED
    assert sc.ApiError("A", "GET", "u", status=503, failure=F.REJECTED).failure is F.REJECTED


def test_api_error_details_are_a_read_only_copy():
    given = {"a": 1}
    error = sc.ApiError("A", "GET", "u", status=400, details=given)
    given["b"] = 2
    assert dict(error.details) == {"a": 1}
    with pytest.raises(TypeError):
        error.details["c"] = 3
    assert sc.ApiError("A", "GET", "u", details={}).details == {}
    with pytest.raises(TypeError):
        sc.ApiError("A", "GET", "u").details["x"] = 1


def test_api_error_fields_are_read_only():
    error = full_error()
    for name in FIELD_NAMES:
        with pytest.raises(AttributeError):
            setattr(error, name, None)
        with pytest.raises(AttributeError):
            delattr(error, name)
    assert error.status == 429


@pytest.mark.parametrize(
    "copier",
    [
        lambda e: pickle.loads(pickle.dumps(e)),
        lambda e: pickle.loads(pickle.dumps(e, protocol=0)),
        copy.copy,
        copy.deepcopy,
    ],
    ids=["pickle", "pickle-0", "copy", "deepcopy"],
)
@pytest.mark.parametrize(
    "error",
    [
        full_error(),
        # An explicit kind that differs from the derived one survives.
        full_error(status=503, error=None, failure=F.REJECTED),
        sc.ApiError("A", "GET", "https://h/x", cause="ReadTimeout"),
        sc.ApiError("A", "GET", "https://h/x", status=500, raw_code="weird", sent=False, details=None),
    ],
)
def test_api_error_round_trips_keep_every_field(copier, error):
    twin = copier(error)
    assert type(twin) is sc.ApiError and twin is not error
    assert fields_of(twin) == fields_of(error)
    assert twin.failure is error.failure
    assert str(twin) == str(error)
    with pytest.raises(TypeError):
        twin.details["new"] = 1


def test_api_error_reduces_to_rebuild_api_error():
    error = full_error(status=503, failure=F.REJECTED)
    rebuild, args = error.__reduce__()
    assert rebuild is sc.rebuild_api_error
    api_name, method, url, fields = args
    assert (api_name, method, url) == ("Installer API", "POST", "https://h/app-link")
    assert list(fields) == FIELD_NAMES[3:]
    assert type(fields["details"]) is dict
    again = sc.rebuild_api_error(api_name, method, url, fields)
    assert again.failure is F.REJECTED and again.status == 503
    with pytest.raises(TypeError):
        sc.rebuild_api_error("A", "GET", "u", {"bogus": 1})


def test_api_error_is_raised_and_caught_by_type():
    with pytest.raises(sc.ApiError) as caught:
        raise full_error()
    assert caught.value.failure is F.TRY_LATER


# --- Retry ----------------------------------------------------------------------

def test_retry_defaults_and_presets():
    assert (sc.Retry().attempts, sc.Retry().first_wait, sc.Retry().max_wait) == (1, 1.0, 30.0)
    assert sc.NO_RETRY == sc.Retry()
    assert sc.BACKGROUND_RETRY == sc.Retry(attempts=3) == sc.Retry(3, 1.0, 30.0)
    assert sc.DOWNLOAD_RETRY == sc.Retry(attempts=5)
    assert sc.Retry(attempts=3) != sc.DOWNLOAD_RETRY
    assert hash(sc.Retry(attempts=3)) == hash(sc.BACKGROUND_RETRY)
    assert {sc.Retry(attempts=5): "x"}[sc.DOWNLOAD_RETRY] == "x"
    with pytest.raises(AttributeError):
        sc.NO_RETRY.attempts = 2
    assert repr(sc.DOWNLOAD_RETRY) == "Retry(attempts=5, first_wait=1.0, max_wait=30.0)"


@pytest.mark.parametrize(
    "options",
    [dict(attempts=0), dict(attempts=-3), dict(first_wait=-1.0), dict(max_wait=-0.5),
     dict(first_wait=math.nan), dict(max_wait=math.nan), dict(attempts=0, first_wait=-1.0)],
)
def test_retry_validation(options):
    with pytest.raises(ValueError) as caught:
        sc.Retry(**options)
    assert str(caught.value) == RETRY_INVALID


@pytest.mark.parametrize("options", [dict(attempts="3"), dict(attempts=2.5), dict(first_wait="1")])
def test_retry_refuses_values_of_the_wrong_type(options):
    with pytest.raises(TypeError):
        sc.Retry(**options)


@pytest.mark.parametrize(
    "attempt, retry_after, expected",
    [(1, None, 1.0), (2, None, 2.0), (3, None, 4.0), (4, None, 8.0), (5, None, 16.0), (6, None, 30.0),
     (0, None, 0.5), (-1, None, 0.25), (3, 120.0, 120.0), (3, 0.0, 0.0), (1, 30.0, 30.0),
     (10**6, None, 30.0), (sys.maxsize, None, 30.0), (10**100, None, 30.0), (-(10**100), None, 0.0)],
)
def test_retry_wait_download(attempt, retry_after, expected):
    result = sc.DOWNLOAD_RETRY.wait(attempt, retry_after)
    assert result == expected and isinstance(result, float)


def test_retry_wait_returns_retry_after_unchanged():
    marker = 1e9
    assert sc.Retry(max_wait=1.0).wait(1, marker) is marker
    assert sc.DOWNLOAD_RETRY.wait(2) == 2.0


@pytest.mark.parametrize(
    "policy, waits",
    [
        (sc.Retry(attempts=3, first_wait=5.0, max_wait=12.0), [5.0, 10.0, 12.0]),
        (sc.Retry(attempts=1, first_wait=0.0, max_wait=0.0), [0.0, 0.0, 0.0]),
        (sc.Retry(attempts=2, first_wait=60.0, max_wait=30.0), [30.0, 30.0, 30.0]),
    ],
)
def test_retry_wait_other_policies(policy, waits):
    assert [policy.wait(a, None) for a in (1, 2, 3)] == waits


@pytest.mark.parametrize(
    "policy",
    [sc.Retry(first_wait=0.0), sc.Retry(first_wait=math.inf, max_wait=math.inf), sc.Retry(max_wait=math.inf),
     sc.Retry(first_wait=math.inf), sc.Retry(first_wait=5e-324), sc.Retry(first_wait=1e308, max_wait=1e308)],
)
def test_retry_wait_never_overflows_or_makes_nan(policy):
    for attempt in (-(10**40), -5000, -1075, 0, 1, 1024, 1025, 5000, 10**40):
        pause = policy.wait(attempt, None)
        assert not math.isnan(pause) and 0.0 <= pause <= policy.max_wait


# --- Server interface ----------------------------------------------------------

def test_signed_in_is_an_immutable_value():
    assert sc.SignedIn("a@b.c") == sc.SignedIn(email="a@b.c")
    assert sc.SignedIn("a@b.c") != sc.SignedIn("x@b.c")
    assert len({sc.SignedIn("a@b.c"), sc.SignedIn("a@b.c")}) == 1
    with pytest.raises(AttributeError):
        sc.SignedIn("a@b.c").email = "x"


class FakeJob(sc.SignOutJob):
    def __init__(self):
        self.ran = 0

    def run(self):
        self.ran += 1


class FakeServer(sc.KelvaneServer):
    """A complete server written in Python, as tests of the sign-in service use."""

    def __init__(self):
        self.storage_error = False
        self.token = None

    def has_sign_in(self):
        return self.token is not None

    def sign_in(self, email, key):
        self.token = key
        return sc.SignedIn(email.strip().lower())

    def keep_sign_in(self):
        pass

    def refresh(self):
        return sc.SignedIn("a@b.c")

    def forget_sign_in(self, *, keep_in_memory=False):
        if not keep_in_memory:
            self.token = None

    def sign_out(self):
        self.token = None
        return FakeJob()

    def access_token(self, rejected=None):
        return "access"

    def app_versions(self, platform, launcher):
        return {"versions": []}

    def fetch_app_link(self, install_id, *, app_version=None, platform=None, want_link=False,
                       retry=sc.NO_RETRY):
        return {"app": None}


def test_fake_server_subclass_is_accepted():
    server = FakeServer()
    assert isinstance(server, sc.KelvaneServer) and type(sc.KelvaneServer) is abc.ABCMeta
    assert server.sign_in(" A@B.C ", "k") == sc.SignedIn("a@b.c")
    assert server.has_sign_in() and not server.storage_error
    job = server.sign_out()
    assert isinstance(job, sc.SignOutJob)
    job.run()
    assert job.ran == 1 and not server.has_sign_in()


def test_interface_members_are_abstract():
    assert sc.KelvaneServer.__abstractmethods__ == frozenset(
        {"has_sign_in", "sign_in", "keep_sign_in", "refresh", "forget_sign_in", "sign_out", "access_token",
         "app_versions", "fetch_app_link"})
    assert sc.SignOutJob.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError):
        sc.KelvaneServer()
    with pytest.raises(TypeError):
        sc.SignOutJob()


@pytest.mark.parametrize("missing", sorted(sc.KelvaneServer.__abstractmethods__))
def test_a_server_missing_one_operation_cannot_be_instantiated(missing):
    namespace = {k: v for k, v in vars(FakeServer).items() if k != missing}
    incomplete = type("Incomplete", (sc.KelvaneServer,), namespace)
    with pytest.raises(TypeError, match=missing):
        incomplete()


def test_virtual_subclass_registration():
    class Native:
        storage_error = False

    sc.KelvaneServer.register(Native)
    assert isinstance(Native(), sc.KelvaneServer)


def test_interface_operations_declare_the_callers_parameters():
    server = FakeServer()
    # Calling the abstract body through super() reports the missing implementation
    # after the arguments were bound as declared.
    with pytest.raises(NotImplementedError, match="FakeServer.fetch_app_link"):
        sc.KelvaneServer.fetch_app_link(server, "id", app_version="1", platform="p", want_link=True,
                                        retry=sc.DOWNLOAD_RETRY)
    with pytest.raises(TypeError):
        sc.KelvaneServer.fetch_app_link(server, "id", "1")  # app_version only by name
    with pytest.raises(TypeError):
        sc.KelvaneServer.forget_sign_in(server, True)  # keep_in_memory only by name
    with pytest.raises(NotImplementedError):
        sc.KelvaneServer.access_token(server)
    with pytest.raises(NotImplementedError):
        sc.SignOutJob.run(FakeJob())
    assert "storage_error" in sc.KelvaneServer.__annotations__


@pytest.mark.parametrize(
    "name, signature",
    [
        ("has_sign_in", "(self)"),
        ("sign_in", "(self, email, key)"),
        ("keep_sign_in", "(self)"),
        ("refresh", "(self)"),
        ("forget_sign_in", "(self, *, keep_in_memory=False)"),
        ("sign_out", "(self)"),
        ("access_token", "(self, rejected=None)"),
        ("app_versions", "(self, platform, launcher)"),
        ("fetch_app_link",
         "(self, install_id, *, app_version=None, platform=None, want_link=False, "
         "retry=Retry(attempts=1, first_wait=1.0, max_wait=30.0))"),
    ],
)
def test_interface_signatures(name, signature):
    operation = getattr(sc.KelvaneServer, name)
    assert str(inspect.signature(operation)) == signature
    assert operation.__qualname__ == f"KelvaneServer.{name}" and operation.__doc__



# --- App link ---------------------------------------------------------------------

DIGEST = "0123456789abcdef" * 4
UTC = dt.timezone.utc


def app(**overrides):
    value = {"sha256": DIGEST, "url": "https://dl.example/app.tar.zst", "expires_at": "2026-12-14T18:00:00Z"}
    for key, item in overrides.items():
        if item is KeyError:
            value.pop(key)
        else:
            value[key] = item
    return value


@pytest.mark.parametrize(
    "expires_at, expected",
    [
        ("2026-12-14T18:00:00Z", dt.datetime(2026, 12, 14, 18, 0, tzinfo=UTC)),
        ("2026-12-14T18:00:00z", dt.datetime(2026, 12, 14, 18, 0, tzinfo=UTC)),
        ("2026-12-14T18:00:00+00:00", dt.datetime(2026, 12, 14, 18, 0, tzinfo=UTC)),
        ("2026-12-14T18:00:00+02:00", dt.datetime(2026, 12, 14, 18, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
        ("2026-12-14T18:00:00-05:30",
         dt.datetime(2026, 12, 14, 18, 0, tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30)))),
        ("2026-12-14T18:00:00+0200", dt.datetime(2026, 12, 14, 18, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
        ("2026-12-14T18:00:00+02", dt.datetime(2026, 12, 14, 18, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
        ("2026-12-14T18:00:00", dt.datetime(2026, 12, 14, 18, 0)),
        ("2026-12-14 18:00", dt.datetime(2026, 12, 14, 18, 0)),
        ("2026-12-14T18:00:00.5Z", dt.datetime(2026, 12, 14, 18, 0, 0, 500000, tzinfo=UTC)),
        ("2026-12-14T18:00:00.123456789Z", dt.datetime(2026, 12, 14, 18, 0, 0, 123456, tzinfo=UTC)),
        ("2024-02-29T23:59:59Z", dt.datetime(2024, 2, 29, 23, 59, 59, tzinfo=UTC)),
    ],
)
def test_parse_app_link_accepts(expires_at, expected):
    link = sc.parse_app_link(app(expires_at=expires_at))
    assert link == sc.AppLink(DIGEST, "https://dl.example/app.tar.zst", expected)
    assert link.expires_at.tzinfo == expected.tzinfo
    assert link.expires_at.utcoffset() == expected.utcoffset()


def test_parse_app_link_zone_z_gives_offset_zero_and_extra_members_are_ignored():
    link = sc.parse_app_link(app(extra=[1, 2], version="1.2.3"))
    assert (link.sha256, link.url) == (DIGEST, "https://dl.example/app.tar.zst")
    assert link.expires_at.utcoffset() == dt.timedelta(0)
    with pytest.raises(AttributeError):
        link.url = "https://elsewhere"


@pytest.mark.parametrize(
    "overrides",
    [
        dict(sha256=DIGEST.upper()),
        dict(sha256=DIGEST[:63]),
        dict(sha256=DIGEST + "0"),
        dict(sha256=" " + DIGEST),
        dict(sha256=DIGEST + "\n"),
        dict(sha256="g" * 64),
        dict(sha256=KeyError),
        dict(sha256=None),
        dict(sha256=123),
        dict(url=""),
        dict(url=5),
        dict(url=None),
        dict(url=KeyError),
        dict(expires_at=KeyError),
        dict(expires_at=None),
        dict(expires_at=1765735200),
        dict(expires_at=""),
        dict(expires_at="tomorrow"),
        dict(expires_at="2026-12-14"),
        dict(expires_at="2026-02-30T10:00:00Z"),
        dict(expires_at="2025-02-29T10:00:00Z"),
        dict(expires_at="2026-13-01T10:00:00Z"),
        dict(expires_at="2026-12-14T24:00:00Z"),
        dict(expires_at="2026-12-14T23:60:00Z"),
        dict(expires_at="2026-12-14T23:59:60Z"),
        dict(expires_at="0000-01-01T00:00:00Z"),
        dict(expires_at="2026-12-14T18:00:00+24:00"),
        dict(expires_at="2026-12-14T18:00:00+02:60"),
        dict(expires_at="2026-12-14T18:00:00+2:00"),
        dict(expires_at=" 2026-12-14T18:00:00Z"),
        dict(expires_at="2026-12-14T18:00:00Z "),
        dict(expires_at="2026-12-14T18:00:00.Z"),
        dict(expires_at="2026-12-14T18:00:00ZZ"),
        dict(expires_at="２０２６-12-14T18:00:00Z"),
        dict(expires_at="2026-12-14T18:00:00\udc80"),
    ],
)
def test_parse_app_link_refuses(overrides):
    assert sc.parse_app_link(app(**overrides)) is None


@pytest.mark.parametrize("value", [None, [], [app()], "text", 5, 1.5, True, b"{}"])
def test_parse_app_link_needs_an_object(value):
    assert sc.parse_app_link(value) is None


def test_app_link_is_a_value():
    when = dt.datetime(2026, 1, 1, tzinfo=UTC)
    assert sc.AppLink(DIGEST, "u", when) == sc.AppLink(sha256=DIGEST, url="u", expires_at=when)
    assert sc.AppLink(DIGEST, "u", when) != sc.AppLink(DIGEST, "v", when)
    assert "sig=" not in repr(sc.AppLink(DIGEST, "https://dl.example/a?sig=s3cret", when))
    assert sc._SHA256.fullmatch(DIGEST) and not sc._SHA256.fullmatch(DIGEST + "a")
    assert list(inspect.signature(sc.AppLink).parameters) == ["sha256", "url", "expires_at"]


def test_a_thread_ended_while_an_error_message_is_formatted_parks():
    """The message of an error made on the sign-in worker formats the
    caller's values, whose str() may be Python code (see
    support.exit_probe)."""
    setup = """
from kelvane.shared_contracts import server_contract as sc
class Version:
    def __str__(self):
        pause()
        return "HTTP/1.1"
version = Version()
"""
    ended = ended_inside(setup, "sc.ApiError('Test API', 'GET', 'https://server.example/api', status=503, "
                                "http_version=version)")
    assert ended.parked, ended
